// ProviderConnection: the VPN connection of one tunnel configuration. Start
// launches the provider executable with one end of a socketpair as its fd 3
// and hands it the start options over that socket (never on its command
// line: they carry the session token); the provider reports its status and
// answers messages over the same socket; stop asks it to end. A provider
// that dies, closes its socket, speaks garbage, or does not come up in time
// is killed and the connection ends disconnected, with every unanswered
// message answered with none. Main thread only: the socket is served from
// the main context, so a message and its answer never cross a thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/sequence_checker.h"
#include "linux/glib_main_queue.h"
#include "linux/start_after_stop.h"
#include "packet_tunnel/provider_wire.h"
#include "platform/vpn_connection.h"

namespace zen {

class ProviderConnection final
    : public VPNConnection,
      public std::enable_shared_from_this<ProviderConnection> {
 public:
  using StatusSink = std::function<void(const std::shared_ptr<VPNConnection>&)>;

  struct Timing {
    std::chrono::milliseconds startTimeout{10000};  // until "connected"
    std::chrono::milliseconds stopTimeout{3000};    // until it has exited
  };

  // `sink` is told of every status change when it is made; it must not call
  // back into the connection.
  ProviderConnection(std::string executable, GLibMainQueue& mainQueue,
                     StatusSink sink, Timing timing);
  ~ProviderConnection() override;

  VPNStatus status() const override { return status_; }
  TunnelConfiguration manager() const override { return configuration_; }
  void setManager(TunnelConfiguration configuration);
  std::optional<PlatformError> startVPNTunnel(
      const StartOptions& options) override;
  void stopVPNTunnel() override;
  bool isProviderSession() const override { return true; }
  std::optional<PlatformError> sendProviderMessage(
      std::vector<uint8_t> message,
      OnceCallback<void(ProviderResponse)> responseHandler) override;

  // The running provider's process id, or 0. For tests and diagnostics.
  pid_t providerPid() const { return pid_; }
  // Ends a running provider at once; the supervisor's shutdown.
  void terminate();

 private:
  struct Run;

  void setStatus(VPNStatus status);
  void write(std::vector<uint8_t> bytes);
  void flush();
  void onReadable();
  void onFrame(const provider_wire::Frame& frame);
  void end(const char* why);
  static void onIo(void* self, GIOCondition reported);
  // Ends the run with `why` after `delay`, unless `disarmed` is set first
  // (the run's own end sets it).
  void arm(const SharedGuard& disarmed, std::chrono::milliseconds delay,
           const char* why);

  SequenceChecker sequence_;
  const std::string executable_;
  GLibMainQueue& mainQueue_;
  const StatusSink sink_;
  const Timing timing_;
  VPNStatus status_ = VPNStatus::kDisconnected;
  pid_t pid_ = 0;
  TunnelConfiguration configuration_;
  uint32_t nextId_ = 1;
  // The running provider.
  std::unique_ptr<Run> run_;
  // A start that came while the provider was stopping: carried out once it
  // has stopped.
  StartAfterStop startAfterStop_;
};

}  // namespace zen
