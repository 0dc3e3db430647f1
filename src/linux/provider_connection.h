// ProviderConnection: the VPN connection of one tunnel configuration. Start
// launches the provider executable with one end of a socketpair as its fd 3
// and hands it the start options over that socket (never on its command
// line: they carry the session token); the provider reports its status and
// answers messages over the same socket; stop asks it to end. A provider
// that dies, closes its socket, speaks garbage, or does not come up in time
// is killed and the connection ends disconnected, with every unanswered
// message answered with none. Public methods: any thread; socket work runs
// on the supervisor's IPC thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "linux/ipc_thread.h"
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

  // `sink` is told of every status change, on the thread that made it.
  ProviderConnection(std::string executable, IpcThread& io, StatusSink sink,
                     Timing timing);
  ~ProviderConnection() override;

  VPNStatus status() const override { return status_.load(); }
  TunnelConfiguration manager() const override;
  void setManager(TunnelConfiguration configuration);
  std::optional<PlatformError> startVPNTunnel(
      const StartOptions& options) override;
  void stopVPNTunnel() override;
  bool isProviderSession() const override { return true; }
  std::optional<PlatformError> sendProviderMessage(
      std::vector<uint8_t> message,
      OnceCallback<void(ProviderResponse)> responseHandler) override;

  // The running provider's process id, or 0. For tests and diagnostics.
  pid_t providerPid() const { return pid_.load(); }
  // Ends a running provider at once. IPC thread only; the supervisor's
  // shutdown.
  void terminate();

 private:
  struct Run;

  void setStatus(VPNStatus status);
  // IPC thread.
  void attach(pid_t pid, int fd, std::vector<uint8_t> startFrame);
  void write(std::vector<uint8_t> bytes);
  void flush();
  void onReadable();
  void onFrame(const provider_wire::Frame& frame);
  void end(const char* why);
  static int onIo(sd_event_source*, int fd, uint32_t events, void* self);
  static int onStartTimer(sd_event_source*, uint64_t, void* self);
  static int onStopTimer(sd_event_source*, uint64_t, void* self);
  void armTimer(sd_event_source** slot, std::chrono::milliseconds after,
                sd_event_time_handler_t handler);

  const std::string executable_;
  IpcThread& io_;
  const StatusSink sink_;
  const Timing timing_;
  std::atomic<VPNStatus> status_{VPNStatus::kDisconnected};
  std::atomic<pid_t> pid_{0};
  // Start and stop decide under this lock, so that two callers never launch
  // two providers; it also guards the configuration.
  mutable std::mutex mutex_;
  TunnelConfiguration configuration_;
  uint32_t nextId_ = 1;  // under mutex_
  // The running provider; IPC thread only.
  std::unique_ptr<Run> run_;
};

}  // namespace zen
