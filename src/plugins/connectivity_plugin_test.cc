// The connectivity plug-in's check and its stream of changes, as the
// package's macOS implementation serves them, over a network the test sets.
#include "plugins/connectivity_plugin.h"

#include <gtest/gtest.h>

#include "engine/method_codec.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableValue;
using engine::MethodReply;

class ConnectivityTest : public ::testing::Test {
 protected:
  ConnectivityTest() {
    ConnectivityPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("ConnectivityPlugin"),
        fakes_.networkMonitor);
    messenger_.setInterfaceHandler(
        kConnectivityStatusChannel,
        [this](std::span<const uint8_t> bytes, engine::BinaryReply reply) {
          auto decoded = engine::StandardMethodCodec::decodeEnvelope(
              std::vector<uint8_t>(bytes.begin(), bytes.end()));
          EXPECT_TRUE(decoded.ok());
          if (decoded.ok()) events_.push_back(decoded.value());
          std::move(reply)({});
        });
  }

  MethodReply call(const char* channel, const std::string& method) {
    std::optional<MethodReply> answer;
    client_.call(channel, method, {}, &answer);
    fakes_.mainQueue.runUntilIdle();
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(engine::NotImplemented{});
  }

  static MethodReply list(std::initializer_list<const char*> names) {
    EncodableList out;
    for (const char* name : names) out.emplace_back(name);
    return EncodableValue(out);
  }

  testing::TestPlatform fakes_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
  std::vector<MethodReply> events_;
};

// Each kind by its name, in the order a Mac lists them; nothing is "none".
TEST_F(ConnectivityTest, CheckNamesTheKindsInUse) {
  const struct {
    std::vector<NetworkKind> kinds;
    MethodReply expected;
  } cases[] = {
      {{}, list({"none"})},
      {{NetworkKind::kWifi}, list({"wifi"})},
      {{NetworkKind::kEthernet}, list({"ethernet"})},
      {{NetworkKind::kMobile}, list({"mobile"})},
      {{NetworkKind::kOther}, list({"other"})},
      {{NetworkKind::kWifi, NetworkKind::kMobile, NetworkKind::kEthernet,
        NetworkKind::kOther},
       list({"wifi", "mobile", "ethernet", "other"})},
  };
  for (const auto& c : cases) {
    fakes_.networkMonitor.kinds = c.kinds;
    EXPECT_EQ(call(kConnectivityChannel, "check"), c.expected);
  }
  EXPECT_EQ(call(kConnectivityChannel, "unknown"),
            MethodReply(engine::NotImplemented{}));
}

// A listener hears the present state at once, then each new state once,
// until it cancels; listening again starts over with the present state.
TEST_F(ConnectivityTest, ListenersHearThePresentThenEachChange) {
  testing::FakeNetworkMonitor& network = fakes_.networkMonitor;
  network.kinds = {NetworkKind::kWifi};
  EXPECT_EQ(call(kConnectivityStatusChannel, "listen"),
            MethodReply(EncodableValue()));
  network.change({NetworkKind::kWifi});  // the same state again: not news
  network.change({NetworkKind::kWifi, NetworkKind::kOther});
  network.change({});
  fakes_.mainQueue.runUntilIdle();
  EXPECT_EQ(events_,
            (std::vector<MethodReply>{list({"wifi"}), list({"wifi", "other"}),
                                      list({"none"})}));

  EXPECT_EQ(call(kConnectivityStatusChannel, "cancel"),
            MethodReply(EncodableValue()));
  EXPECT_FALSE(network.observer) << "the monitor stops with the stream";
  events_.clear();
  EXPECT_EQ(call(kConnectivityStatusChannel, "listen"),
            MethodReply(EncodableValue()));
  fakes_.mainQueue.runUntilIdle();
  EXPECT_EQ(events_, std::vector<MethodReply>{list({"none"})});
  EXPECT_EQ(network.starts, 2);
}

}  // namespace
}  // namespace zen
