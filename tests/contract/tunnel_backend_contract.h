// What every extension back-end must do, whatever keeps the configurations
// and runs the provider: the same cases for the embedded fallback and for
// NetworkManager. A test binary instantiates the suite with a factory of its
// back-end. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/vpn_connection.h"
#include "tests/integration/test_main_context.h"

namespace zen::testing {

// One back-end, fresh for a test, on the test's main context.
class BackendUnderTest {
 public:
  virtual ~BackendUnderTest() = default;
  virtual TestMainContext& main() = 0;
  virtual TunnelPreferences& preferences() = 0;
  virtual VPNConnections& connections() = 0;
  // Start options its provider can come up with (a gateway it can reach).
  virtual StartOptions startOptions() = 0;
  // The host quits, its adapters ending as the process entry ends them,
  // and a new host of the same user starts on the same machine: the ports
  // are new ones after this.
  virtual void restartHost() = 0;
};

struct BackendFactory {
  std::string name;
  std::function<std::unique_ptr<BackendUnderTest>()> make;
};

// Shown by name in a test's output.
inline void PrintTo(const BackendFactory& factory, std::ostream* out) {
  *out << factory.name;
}

class TunnelBackendContract : public ::testing::TestWithParam<BackendFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;

  TunnelConfiguration save(const TunnelConfiguration& configuration);
  std::vector<TunnelConfiguration> loadAll();
  // A new enabled configuration of a name of this test's own.
  TunnelConfiguration savedConfiguration();
  // The back-end's start options with a session's token.
  StartOptions sessionOptions();
  // The provider's answer to `message`, or none.
  ProviderResponse ask(VPNConnection& connection, const std::string& message);
  bool statusBecomes(VPNConnection& connection, VPNStatus status);

  std::unique_ptr<BackendUnderTest> backend_;
};

}  // namespace zen::testing
