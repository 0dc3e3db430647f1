// ProviderConnection: the VPN connection of one tunnel configuration, whose
// tunnel is the user's provider process: it outlives the host, and the next
// host of the same user finds it. The connection attaches to the provider's
// socket in the user's private folder (the peer must be the user's own),
// learns its status from its greeting, starts one through the launcher when
// none runs, and hands it the start options over the socket (never on a
// command line: they carry the session token); the provider reports its
// status and answers messages over the same socket; stop asks it to end. A
// provider that speaks garbage or does not come up or stop in time is
// killed, and the connection ends disconnected, with every unanswered
// message answered with none. One of another wire version (an older build)
// is found as it is and told nothing but "stop": a stop, or a start, ends
// it. A host that goes lets go of its provider, once what it asked of it
// has reached it. Main thread only: the socket is served from the main context,
// so a message and its answer never cross a thread.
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
#include "linux/provider_folder.h"
#include "linux/provider_launcher.h"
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
    std::chrono::milliseconds stopTimeout{3000};    // until it has ended
    // How long a host that goes waits for its start or stop to reach the
    // provider.
    std::chrono::milliseconds handOver{5000};
  };

  // What the connection needs of its supervisor, which outlives its use.
  struct Home {
    std::string executable;  // the provider
    std::string storePath;   // the store that lists the configurations
    ProviderFolder& folder;
    ProviderLauncher& launcher;
  };

  // The socket name of the configuration `identifier`'s provider.
  static std::string socketName(const std::string& identifier);

  // `sink` is told of every status change when it is made; it must not call
  // back into the connection.
  ProviderConnection(Home home, std::string identifier,
                     GLibMainQueue& mainQueue, StatusSink sink, Timing timing);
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

  // Looks for a running provider; the supervisor's, when one may have
  // appeared.
  void attach();
  // The attached provider's process id, or 0. For tests and diagnostics.
  pid_t providerPid() const;
  // Whether a start or stop this host asked for, or a message, has not
  // reached the provider yet: the host must not go before it has.
  bool busy() const;
  // Lets go of the provider, which runs on; the supervisor's shutdown.
  // Unanswered messages are answered with none; no status is told.
  void detach();

 private:
  struct Run;
  enum class Attached { kYes, kNone, kStranger };

  Attached tryAttach();
  // Finds or launches the provider and hands it `options`, in time.
  std::optional<PlatformError> bringUp(const StartOptions& options);
  std::optional<PlatformError> launch();
  void armStartTimer();
  void sendStart();
  // Hands the start options of a provider that went before it greeted to
  // the next one.
  void retryStart();
  void setStatus(VPNStatus status);
  void write(std::vector<uint8_t> bytes);
  void flush();
  void onReadable();
  void onFrame(const provider_wire::Frame& frame);
  void onHello(const provider_wire::Frame& frame);
  void onProviderStatus(int status);
  // Sends "stop"; the provider must be gone in time.
  void askToStop();
  // The provider is on its way out, whoever asked: told, and bounded.
  void stopping();
  // Ends a provider of another wire version; `options` start this build's
  // once it has gone.
  void replaceForeign(const StartOptions& options);
  // Ends the run, the provider killed first when `kill`.
  void end(const char* why, bool kill = false);
  static void onIo(void* self, GIOCondition reported);
  // Ends the run (killing the provider) with `why` after `delay`, unless
  // `disarmed` is set first.
  void arm(const SharedGuard& disarmed, std::chrono::milliseconds delay,
           const char* why);

  SequenceChecker sequence_;
  const Home home_;
  const std::string identifier_;
  const std::string socketName_;
  GLibMainQueue& mainQueue_;
  const StatusSink sink_;
  const Timing timing_;
  VPNStatus status_ = VPNStatus::kDisconnected;
  TunnelConfiguration configuration_;
  uint32_t nextId_ = 1;
  // The attached provider.
  std::unique_ptr<Run> run_;
  // A provider launched and not found yet; set when it no longer counts.
  SharedGuard launching_;
  // The start options to hand over once the provider has greeted.
  std::optional<StartOptions> startOptions_;
  // Whether this host handed its provider start options: a provider that
  // waits for them is then coming up, not stopped.
  bool started_ = false;
  // The start options sent, until the provider says it is up after them:
  // should it stop first (another host's "off" got there before this
  // start), they start the next provider.
  std::optional<StartOptions> unconfirmed_;
  // Whether this start went to a second provider already.
  bool retried_ = false;
  // That start, due on the queue; set when a stop or the run's end comes
  // first.
  SharedGuard retrying_;
  SharedGuard startTimer_;
  // A start that came while the provider was stopping: carried out once it
  // has stopped.
  StartAfterStop startAfterStop_;
};

}  // namespace zen
