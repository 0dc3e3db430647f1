#include "linux/provider_connection.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/one_shot_guard.h"
#include "linux/fd_watch.h"
#include "linux/vpn_start_checks.h"

namespace zen {
namespace {

namespace wire = provider_wire;

}  // namespace

struct ProviderConnection::Run {
  pid_t pid = 0;
  int fd = -1;
  std::unique_ptr<FdWatch> watch;
  // Set when the run ends: its timers and deferred failures are dropped.
  SharedGuard ended = makeGuard();
  SharedGuard startTimer = makeGuard();
  SharedGuard stopTimer;
  wire::FrameReader reader;
  std::deque<uint8_t> out;
  std::map<uint32_t, OnceCallback<void(ProviderResponse)>> pending;

  ~Run() {
    ended->trySet();
    startTimer->trySet();
    if (stopTimer) stopTimer->trySet();
    watch.reset();
    if (fd >= 0) close(fd);
    if (pid > 0) {
      // Killing first means the wait cannot hang on a provider that closed
      // its socket but lives on.
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

ProviderConnection::ProviderConnection(std::string executable,
                                       GLibMainQueue& mainQueue,
                                       StatusSink sink, Timing timing)
    : executable_(std::move(executable)),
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

std::optional<PlatformError> ProviderConnection::startVPNTunnel(
    const StartOptions& options) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (auto refusal = startRefusal(configuration_)) return refusal;
  if (startAfterStop_.deferWhileStopping(status_, options)) return std::nullopt;
  if (isUnderway(status_)) return std::nullopt;
  if (access(executable_.c_str(), X_OK) != 0) {
    return vpnError(kConfigurationInvalid,
                    "The tunnel provider " + executable_ + " cannot be run.");
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return vpnError(kConnectionFailed,
                    std::string("socketpair: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its socket as fd 3 and its standard streams; nothing else of the host's
  // goes along, close-on-exec or not.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  char* argv[] = {const_cast<char*>(executable_.c_str()), nullptr};
  // A minimal environment: the host's (its session, its variables) is not
  // the provider's business.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang[] = "LANG=C.UTF-8";
  char* env[] = {path, lang, nullptr};
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, executable_.c_str(), &actions, nullptr, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (spawned != 0) {
    close(pair[0]);
    return vpnError(kConnectionFailed, std::string("cannot start provider: ") +
                                           std::strerror(spawned));
  }
  pid_ = pid;
  run_ = std::make_unique<Run>();
  run_->pid = pid;
  run_->fd = pair[0];
  // Only the host's end: the provider's blocks, as it expects.
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  run_->watch = std::make_unique<FdWatch>(pair[0], mainQueue_.context(),
                                          &ProviderConnection::onIo, this);
  arm(run_->startTimer, timing_.startTimeout,
      "provider did not come up in time");
  setStatus(VPNStatus::kConnecting);
  nlohmann::json json(options);
  const std::string text = json.dump();
  write(wire::encode(
      wire::Kind::kStart,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return std::nullopt;
}

void ProviderConnection::stopVPNTunnel() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  startAfterStop_.cancel();
  if (!run_ || status_ == VPNStatus::kDisconnecting) return;
  setStatus(VPNStatus::kDisconnecting);
  write(wire::encode(wire::Kind::kStop));
  run_->stopTimer = makeGuard();
  arm(run_->stopTimer, timing_.stopTimeout, "provider did not stop in time");
}

std::optional<PlatformError> ProviderConnection::sendProviderMessage(
    std::vector<uint8_t> message,
    OnceCallback<void(ProviderResponse)> responseHandler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!run_ ||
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
                            if (self && disarmed->trySet()) self->end(why);
                          });
}

void ProviderConnection::write(std::vector<uint8_t> bytes) {
  run_->out.insert(run_->out.end(), bytes.begin(), bytes.end());
  flush();
}

void ProviderConnection::flush() {
  while (!run_->out.empty()) {
    uint8_t chunk[16384];
    const size_t n = std::min(run_->out.size(), sizeof chunk);
    std::copy_n(run_->out.begin(), n, chunk);
    const ssize_t written = send(run_->fd, chunk, n, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Ended on a turn of its own: a caller that is writing never sees its
      // handlers run inside its own call.
      run_->out.clear();
      arm(run_->ended, std::chrono::milliseconds(0), "write failed");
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
  if (reported & G_IO_OUT) self->flush();
  if (self->run_ && (reported & (G_IO_IN | G_IO_HUP | G_IO_ERR))) {
    self->onReadable();
  }
}

void ProviderConnection::onReadable() {
  uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = recv(run_->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      run_->reader.append(std::span(buffer, static_cast<size_t>(n)));
      while (run_) {
        auto frame = run_->reader.next();
        if (!frame) break;
        onFrame(*frame);
      }
      if (run_ && run_->reader.broken()) end("unreadable frame");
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
  switch (frame.kind) {
    case wire::Kind::kStatus: {
      if (frame.payload.size() != 1) break;
      const int value = frame.payload[0];
      // A provider may say it is coming up, up, or reasserting; going down
      // is the supervisor's to report.
      if (value == static_cast<int>(VPNStatus::kConnected)) {
        run_->startTimer->trySet();
      }
      // A status sent just as the host stops the tunnel cannot bring it
      // back.
      if (value >= static_cast<int>(VPNStatus::kConnecting) &&
          value <= static_cast<int>(VPNStatus::kReasserting) &&
          status_ != VPNStatus::kDisconnecting) {
        setStatus(static_cast<VPNStatus>(value));
      }
      return;
    }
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
  end("unexpected frame");
}

void ProviderConnection::end(const char*) {
  if (!run_) return;
  std::unique_ptr<Run> run = std::move(run_);
  auto pending = std::move(run->pending);
  run.reset();  // kills and reaps the provider
  pid_ = 0;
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

void ProviderConnection::terminate() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  startAfterStop_.cancel();
  end("host is shutting down");
}

}  // namespace zen
