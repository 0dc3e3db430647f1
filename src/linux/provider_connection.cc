#include "linux/provider_connection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/contract.h"
#include "base/one_shot_guard.h"
#include "linux/fd_watch.h"
#include "linux/pidfd.h"
#include "linux/user_runtime.h"
#include "linux/vpn_start_checks.h"

namespace zen {
namespace {

namespace wire = provider_wire;

// A stable name of a configuration's own, whatever its identifier holds:
// FNV-1a, 64 bits.
std::string fnv(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(hash));
  return hex;
}

void disarm(const SharedGuard& guard) {
  if (guard) guard->trySet();
}

}  // namespace

struct ProviderConnection::Run {
  files::UniqueFd fd;
  files::UniqueFd pidfd;  // to kill it by, whatever reuses its pid later
  pid_t pid = 0;
  std::unique_ptr<FdWatch> watch;
  // Set when the run ends: its timers and deferred failures are dropped.
  SharedGuard ended = makeGuard();
  SharedGuard helloTimer = makeGuard();
  SharedGuard stopTimer;
  // Nothing is sent before the provider has said who it is.
  bool greeted = false;
  // A provider of another wire version, asked to end: nothing more it says
  // is read.
  bool foreign = false;
  wire::FrameReader reader;
  std::deque<uint8_t> out;
  std::map<uint32_t, OnceCallback<void(ProviderResponse)>> pending;

  ~Run() {
    ended->trySet();
    helloTimer->trySet();
    disarm(stopTimer);
    watch.reset();
  }
};

std::string ProviderConnection::socketName(const std::string& identifier) {
  return "tunnel-" + fnv(identifier);
}

ProviderConnection::ProviderConnection(Home home, std::string identifier,
                                       GLibMainQueue& mainQueue,
                                       StatusSink sink, Timing timing)
    : home_(std::move(home)),
      identifier_(std::move(identifier)),
      socketName_(socketName(identifier_)),
      mainQueue_(mainQueue),
      sink_(std::move(sink)),
      timing_(timing) {}

ProviderConnection::~ProviderConnection() = default;

void ProviderConnection::setManager(TunnelConfiguration configuration) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  configuration_ = std::move(configuration);
}

void ProviderConnection::setStatus(VPNStatus status) {
  if (std::exchange(status_, status) != status) sink_(shared_from_this());
}

pid_t ProviderConnection::providerPid() const { return run_ ? run_->pid : 0; }

void ProviderConnection::attach() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!run_) tryAttach();
}

ProviderConnection::Attached ProviderConnection::tryAttach() {
  if (run_) return Attached::kYes;
  files::UniqueFd fd = home_.folder.connect(socketName_);
  if (!fd.valid()) return Attached::kNone;
  // The folder is the user's alone; a socket there of anyone else's is
  // not talked to at all.
  const auto peer = peerCredentials(fd.get());
  if (!peer || peer->uid != geteuid()) return Attached::kStranger;
  disarm(launching_);
  run_ = std::make_unique<Run>();
  run_->pid = peer->pid;
  run_->pidfd = files::UniqueFd(openPidfd(peer->pid));
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  run_->fd = std::move(fd);
  run_->watch = std::make_unique<FdWatch>(run_->fd.get(), mainQueue_.context(),
                                          &ProviderConnection::onIo, this);
  arm(run_->helloTimer, timing_.startTimeout, "provider did not greet in time");
  return Attached::kYes;
}

std::optional<PlatformError> ProviderConnection::startVPNTunnel(
    const StartOptions& options) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (auto refusal = startRefusal(configuration_)) return refusal;
  if (startAfterStop_.deferWhileStopping(status_, options)) return std::nullopt;
  if (isUnderway(status_)) return std::nullopt;
  if (access(home_.executable.c_str(), X_OK) != 0) {
    return vpnError(
        kConfigurationInvalid,
        "The tunnel provider " + home_.executable + " cannot be run.");
  }
  if (auto problem = home_.folder.problem()) {
    return vpnError(kConnectionFailed,
                    "The tunnel provider's folder cannot be used: " + *problem);
  }
  if (run_ && run_->foreign) {
    replaceForeign(options);
    return std::nullopt;
  }
  retried_ = false;
  if (auto error = bringUp(options)) return error;
  setStatus(VPNStatus::kConnecting);
  return std::nullopt;
}

std::optional<PlatformError> ProviderConnection::bringUp(
    const StartOptions& options) {
  switch (tryAttach()) {
    case Attached::kStranger:
      return vpnError(kConnectionFailed,
                      "The tunnel provider's socket is not the user's own.");
    case Attached::kNone:
      if (auto error = launch()) return error;
      break;
    case Attached::kYes:
      break;
  }
  startOptions_ = options;
  if (run_ && run_->greeted) sendStart();
  armStartTimer();
  return std::nullopt;
}

void ProviderConnection::armStartTimer() {
  disarm(startTimer_);
  startTimer_ = makeGuard();
  arm(startTimer_, timing_.startTimeout, "provider did not come up in time");
}

std::optional<PlatformError> ProviderConnection::launch() {
  disarm(launching_);
  launching_ = makeGuard();
  std::vector<std::string> argv = {
      home_.executable, "--folder",        home_.folder.path(),
      "--name",         socketName_,       "--store",
      home_.storePath,  "--configuration", identifier_};
  auto failed = [weak = weak_from_this(),
                 launching = launching_](const std::string&) {
    auto self = weak.lock();
    if (self && launching->trySet()) {
      self->end("provider could not be started");
    }
  };
  if (auto why = home_.launcher.launch(std::move(argv),
                                       "zentrio-" + socketName_, failed)) {
    disarm(launching_);
    return vpnError(kConnectionFailed, *why);
  }
  return std::nullopt;
}

void ProviderConnection::sendStart() {
  const std::string text = nlohmann::json(*startOptions_).dump();
  unconfirmed_ = std::exchange(startOptions_, std::nullopt);
  started_ = true;
  write(wire::encode(
      wire::Kind::kStart,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

void ProviderConnection::stopVPNTunnel() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  startAfterStop_.cancel();
  startOptions_.reset();
  unconfirmed_.reset();
  // A start on its way to a new provider goes no further.
  const bool retrying = retrying_ && retrying_->trySet();
  if (!run_) {
    // Not found yet: it waits for start options that never come, and ends.
    if (retrying || (launching_ && !launching_->isSet())) {
      end("stopped before it came up");
    }
    return;
  }
  if (status_ == VPNStatus::kDisconnecting) return;
  askToStop();
}

void ProviderConnection::askToStop() {
  write(wire::encode(wire::Kind::kStop));
  stopping();
}

void ProviderConnection::stopping() {
  disarm(startTimer_);
  setStatus(VPNStatus::kDisconnecting);
  if (!run_->stopTimer) {
    run_->stopTimer = makeGuard();
    arm(run_->stopTimer, timing_.stopTimeout, "provider did not stop in time");
  }
}

std::optional<PlatformError> ProviderConnection::sendProviderMessage(
    std::vector<uint8_t> message,
    OnceCallback<void(ProviderResponse)> responseHandler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!run_ || run_->foreign ||
      (status_ != VPNStatus::kConnected && status_ != VPNStatus::kConnecting &&
       status_ != VPNStatus::kReasserting)) {
    return vpnError(kConnectionFailed, "The tunnel provider is not running.");
  }
  const uint32_t id = nextId_++;
  run_->pending.emplace(id, std::move(responseHandler));
  write(wire::encodeMessage(id, message));
  return std::nullopt;
}

void ProviderConnection::arm(const SharedGuard& disarmed,
                             std::chrono::milliseconds delay, const char* why) {
  mainQueue_.postDeadline(delay, disarmed,
                          [weak = weak_from_this(), disarmed, why] {
                            auto self = weak.lock();
                            if (self && disarmed->trySet()) {
                              self->end(why, /*kill=*/true);
                            }
                          });
}

void ProviderConnection::write(std::vector<uint8_t> bytes) {
  run_->out.insert(run_->out.end(), bytes.begin(), bytes.end());
  if (run_->greeted) flush();
}

void ProviderConnection::flush() {
  while (!run_->out.empty()) {
    uint8_t chunk[16384];
    const size_t n = std::min(run_->out.size(), sizeof chunk);
    std::copy_n(run_->out.begin(), n, chunk);
    const ssize_t written = send(run_->fd.get(), chunk, n, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Ended on a turn of its own: a caller that is writing never sees its
      // handlers run inside its own call.
      run_->out.clear();
      mainQueue_.postDeadline(std::chrono::milliseconds(0), run_->ended,
                              [weak = weak_from_this(), ended = run_->ended] {
                                auto self = weak.lock();
                                if (self && !ended->isSet()) {
                                  self->end("write failed");
                                }
                              });
      break;
    }
    run_->out.erase(run_->out.begin(), run_->out.begin() + written);
  }
  // Waiting to write only while something is left: a provider that does
  // not read never holds the main thread.
  run_->watch->setWantsWrite(!run_->out.empty());
}

void ProviderConnection::onIo(void* userdata, GIOCondition reported) {
  auto* self = static_cast<ProviderConnection*>(userdata);
  // Keep the connection alive through end(), which may drop the last
  // reference held by a handler.
  auto keep = self->shared_from_this();
  if ((reported & G_IO_OUT) && self->run_->greeted) self->flush();
  if (self->run_ && (reported & (G_IO_IN | G_IO_HUP | G_IO_ERR))) {
    self->onReadable();
  }
}

void ProviderConnection::onReadable() {
  uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = recv(run_->fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      if (run_->foreign) continue;  // read only to see it go
      run_->reader.append(std::span(buffer, static_cast<size_t>(n)));
      while (run_ && !run_->foreign) {
        auto frame = run_->reader.next();
        if (!frame) break;
        onFrame(*frame);
      }
      if (run_ && run_->reader.broken()) end("unreadable frame", true);
      if (!run_) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    end(n == 0 ? "provider closed its socket" : "read failed");
    return;
  }
}

void ProviderConnection::onFrame(const provider_wire::Frame& frame) {
  if (!run_->greeted) {
    if (frame.kind == wire::Kind::kHello) {
      onHello(frame);
    } else {
      end("provider did not greet", true);
    }
    return;
  }
  switch (frame.kind) {
    case wire::Kind::kStatus:
      if (frame.payload.size() != 1) break;
      // Said after this host's start: it took the start, or was up anyway.
      if (frame.payload[0] == static_cast<uint8_t>(VPNStatus::kConnected)) {
        unconfirmed_.reset();
      }
      onProviderStatus(frame.payload[0]);
      return;
    case wire::Kind::kReply: {
      auto reply = wire::decodeReply(frame.payload);
      if (!reply) break;
      auto it = run_->pending.find(reply->first);
      if (it == run_->pending.end()) return;  // answered twice: ignored
      auto handler = std::move(it->second);
      run_->pending.erase(it);
      std::move(handler)(std::move(reply->second));
      return;
    }
    default:
      break;
  }
  end("unexpected frame", true);
}

void ProviderConnection::onHello(const provider_wire::Frame& frame) {
  const auto hello = wire::decodeHello(frame.payload);
  if (!hello) {
    end("unreadable greeting", true);
    return;
  }
  run_->helloTimer->trySet();
  run_->greeted = true;
  if (hello->version != wire::kVersion) {
    // Another build's provider (one from before an upgrade): found as it
    // is, and left so, though nothing but its stop can be said to it. This
    // host's start replaces it.
    run_->foreign = true;
    run_->out.clear();
    if (startOptions_) {
      replaceForeign(*std::exchange(startOptions_, {}));
      return;
    }
    const auto status = static_cast<VPNStatus>(hello->status);
    if (status == VPNStatus::kConnected) {
      setStatus(status);
    } else if (status == VPNStatus::kDisconnecting) {
      onProviderStatus(hello->status);
    }
    return;
  }
  if (startOptions_) {
    if (hello->status == static_cast<uint8_t>(VPNStatus::kDisconnecting)) {
      // Ending already: the start is for the provider after it.
      startAfterStop_.deferWhileStopping(VPNStatus::kDisconnecting,
                                         *std::exchange(startOptions_, {}));
    } else {
      sendStart();
    }
  }
  onProviderStatus(hello->status);
  if (run_) flush();
}

void ProviderConnection::replaceForeign(const StartOptions& options) {
  startAfterStop_.deferWhileStopping(VPNStatus::kDisconnecting, options);
  askToStop();
}

void ProviderConnection::onProviderStatus(int value) {
  const auto status = static_cast<VPNStatus>(value);
  switch (status) {
    case VPNStatus::kConnected:
      disarm(startTimer_);
      // A status sent just as the host stops the tunnel cannot bring it
      // back.
      if (status_ != VPNStatus::kDisconnecting) setStatus(status);
      return;
    case VPNStatus::kConnecting:
    case VPNStatus::kReasserting:
      if (status_ != VPNStatus::kDisconnecting) setStatus(status);
      return;
    case VPNStatus::kDisconnected:
      // Waiting for its start options: coming up when this host sent them
      // or is about to.
      if (status_ != VPNStatus::kDisconnecting) {
        setStatus(started_ || startOptions_ ? VPNStatus::kConnecting
                                            : VPNStatus::kDisconnected);
      }
      return;
    case VPNStatus::kDisconnecting:
      // Stopping, whoever asked: it must be gone in time. Before it took
      // this host's start, the start is for the provider after it.
      if (unconfirmed_) {
        startAfterStop_.deferWhileStopping(VPNStatus::kDisconnecting,
                                           *std::exchange(unconfirmed_, {}));
      }
      stopping();
      return;
    default:
      end("unknown status", true);
      return;
  }
}

void ProviderConnection::end(const char*, bool kill) {
  disarm(launching_);
  disarm(startTimer_);
  disarm(retrying_);
  started_ = false;
  unconfirmed_.reset();
  // A provider that went before it greeted (one that was ending just as
  // this start found it) never had this start's options: they go to a new
  // one, once.
  std::optional<StartOptions> retry;
  std::map<uint32_t, OnceCallback<void(ProviderResponse)>> pending;
  if (std::unique_ptr<Run> run = std::move(run_)) {
    if (kill && run->pidfd.valid()) {
      signalPidfd(run->pidfd.get(), SIGKILL);
    }
    if (!kill && !run->greeted && !retried_) retry = std::move(startOptions_);
    pending = std::move(run->pending);
  }
  startOptions_.reset();
  if (retry) {
    retried_ = true;
    // Kept for whichever provider greets next: the one the retry launches,
    // or one found before it. Armed before any answer below, which may stop.
    startOptions_ = std::move(retry);
    retrying_ = makeGuard();
    mainQueue_.postDeadline(std::chrono::milliseconds(0), retrying_,
                            [weak = weak_from_this(), retrying = retrying_] {
                              auto self = weak.lock();
                              if (self && retrying->trySet()) {
                                self->retryStart();
                              }
                            });
    for (auto& [id, handler] : pending) std::move(handler)(std::nullopt);
    return;
  }
  setStatus(VPNStatus::kDisconnected);
  for (auto& [id, handler] : pending) std::move(handler)(std::nullopt);
  if (startAfterStop_.pending()) {
    // From the queue, not from inside the run that just ended; a stop
    // before then cancels it.
    mainQueue_.post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      if (auto options = self->startAfterStop_.take()) {
        // Should it not start, it stays disconnected, as observers know.
        (void)self->startVPNTunnel(*options);
      }
    });
  }
}

void ProviderConnection::retryStart() {
  if (run_) {
    // Found meanwhile: its greeting hands it the options, if it has not
    // yet; it must come up in time all the same.
    if (status_ == VPNStatus::kConnecting) armStartTimer();
    return;
  }
  ZEN_CHECK(startOptions_.has_value(), "a retried start has its options");
  const StartOptions options = *std::exchange(startOptions_, std::nullopt);
  if (bringUp(options)) end("provider could not be started");
}

bool ProviderConnection::busy() const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // A retried start keeps its options until it is sent.
  return startOptions_ || startAfterStop_.pending() ||
         (run_ && !run_->out.empty());
}

void ProviderConnection::detach() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  startAfterStop_.cancel();
  disarm(launching_);
  disarm(startTimer_);
  disarm(retrying_);
  std::map<uint32_t, OnceCallback<void(ProviderResponse)>> pending;
  if (std::unique_ptr<Run> run = std::move(run_)) {
    pending = std::move(run->pending);
  }
  for (auto& [id, handler] : pending) std::move(handler)(std::nullopt);
}

}  // namespace zen
