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

namespace zen {
namespace {

namespace wire = provider_wire;

PlatformError vpnError(int64_t code, std::string description) {
  return {kVPNErrorDomain, code, std::move(description), {}};
}

}  // namespace

struct ProviderConnection::Run {
  pid_t pid = 0;
  int fd = -1;
  sd_event_source* io = nullptr;
  sd_event_source* startTimer = nullptr;
  sd_event_source* stopTimer = nullptr;
  wire::FrameReader reader;
  std::deque<uint8_t> out;
  std::map<uint32_t, OnceCallback<void(ProviderResponse)>> pending;

  ~Run() {
    sd_event_source_disable_unref(io);
    sd_event_source_disable_unref(startTimer);
    sd_event_source_disable_unref(stopTimer);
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

ProviderConnection::ProviderConnection(std::string executable, IpcThread& io,
                                       StatusSink sink, Timing timing)
    : executable_(std::move(executable)),
      io_(io),
      sink_(std::move(sink)),
      timing_(timing) {}

ProviderConnection::~ProviderConnection() = default;

TunnelConfiguration ProviderConnection::manager() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void ProviderConnection::setManager(TunnelConfiguration configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
}

void ProviderConnection::setStatus(VPNStatus status) {
  if (status_.exchange(status) != status) sink_(shared_from_this());
}

std::optional<PlatformError> ProviderConnection::startVPNTunnel(
    const StartOptions& options) {
  std::lock_guard lock(mutex_);
  if (!configuration_.protocolConfiguration) {
    return vpnError(kConfigurationInvalid,
                    "The VPN configuration has no protocol configuration.");
  }
  if (!configuration_.enabled) {
    return vpnError(kConfigurationDisabled,
                    "The VPN configuration is disabled.");
  }
  const VPNStatus now = status_.load();
  if (now != VPNStatus::kDisconnected && now != VPNStatus::kInvalid) {
    return std::nullopt;  // already running or on its way
  }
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
  pid_.store(pid);
  nlohmann::json json(options);
  const std::string text = json.dump();
  auto frame = wire::encode(
      wire::Kind::kStart,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  setStatus(VPNStatus::kConnecting);
  io_.post([self = shared_from_this(), pid, fd = pair[0],
            frame = std::move(frame)]() mutable {
    self->attach(pid, fd, std::move(frame));
  });
  return std::nullopt;
}

void ProviderConnection::stopVPNTunnel() {
  {
    std::lock_guard lock(mutex_);
    const VPNStatus now = status_.load();
    if (now == VPNStatus::kDisconnected || now == VPNStatus::kInvalid ||
        now == VPNStatus::kDisconnecting) {
      return;
    }
    setStatus(VPNStatus::kDisconnecting);
  }
  io_.post([self = shared_from_this()] {
    if (!self->run_) return;
    self->write(wire::encode(wire::Kind::kStop));
    self->armTimer(&self->run_->stopTimer, self->timing_.stopTimeout,
                   &ProviderConnection::onStopTimer);
  });
}

std::optional<PlatformError> ProviderConnection::sendProviderMessage(
    std::vector<uint8_t> message,
    OnceCallback<void(ProviderResponse)> responseHandler) {
  uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const VPNStatus now = status_.load();
    if (now != VPNStatus::kConnected && now != VPNStatus::kConnecting &&
        now != VPNStatus::kReasserting) {
      return vpnError(kConnectionFailed, "The tunnel provider is not running.");
    }
    id = nextId_++;
  }
  io_.post([self = shared_from_this(), id, message = std::move(message),
            handler = std::move(responseHandler)]() mutable {
    // The provider ended in between: the message goes unanswered.
    if (!self->run_) {
      std::move(handler)(std::nullopt);
      return;
    }
    self->run_->pending.emplace(id, std::move(handler));
    self->write(wire::encodeMessage(id, message));
  });
  return std::nullopt;
}

void ProviderConnection::attach(pid_t pid, int fd,
                                std::vector<uint8_t> startFrame) {
  run_ = std::make_unique<Run>();
  run_->pid = pid;
  run_->fd = fd;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sd_event_add_io(io_.event(), &run_->io, fd, EPOLLIN,
                  &ProviderConnection::onIo, this);
  armTimer(&run_->startTimer, timing_.startTimeout,
           &ProviderConnection::onStartTimer);
  write(std::move(startFrame));
}

void ProviderConnection::armTimer(sd_event_source** slot,
                                  std::chrono::milliseconds after,
                                  sd_event_time_handler_t handler) {
  sd_event_source_disable_unref(*slot);
  *slot = nullptr;
  sd_event_add_time_relative(io_.event(), slot, CLOCK_MONOTONIC,
                             static_cast<uint64_t>(after.count()) * 1000, 0,
                             handler, this);
}

void ProviderConnection::write(std::vector<uint8_t> bytes) {
  if (!run_) return;
  run_->out.insert(run_->out.end(), bytes.begin(), bytes.end());
  flush();
}

void ProviderConnection::flush() {
  while (run_ && !run_->out.empty()) {
    uint8_t chunk[16384];
    const size_t n = std::min(run_->out.size(), sizeof chunk);
    std::copy_n(run_->out.begin(), n, chunk);
    const ssize_t written = send(run_->fd, chunk, n, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      end("write failed");
      return;
    }
    run_->out.erase(run_->out.begin(), run_->out.begin() + written);
  }
  // Waiting to write only while something is left: a provider that does
  // not read never blocks this thread.
  if (run_) {
    sd_event_source_set_io_events(
        run_->io, run_->out.empty() ? EPOLLIN : (EPOLLIN | EPOLLOUT));
  }
}

int ProviderConnection::onIo(sd_event_source*, int, uint32_t events,
                             void* userdata) {
  auto* self = static_cast<ProviderConnection*>(userdata);
  // Keep the connection alive through end(), which may drop the last
  // reference held by a handler.
  auto keep = self->shared_from_this();
  if (events & EPOLLOUT) self->flush();
  if (self->run_ && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    self->onReadable();
  }
  return 0;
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
        sd_event_source_disable_unref(run_->startTimer);
        run_->startTimer = nullptr;
      }
      if (value >= static_cast<int>(VPNStatus::kConnecting) &&
          value <= static_cast<int>(VPNStatus::kReasserting)) {
        // Checked and set under the lock that stopVPNTunnel holds: a status
        // sent just as the host stops the tunnel cannot bring it back.
        std::lock_guard lock(mutex_);
        if (status() != VPNStatus::kDisconnecting) {
          setStatus(static_cast<VPNStatus>(value));
        }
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

int ProviderConnection::onStartTimer(sd_event_source*, uint64_t,
                                     void* userdata) {
  auto* self = static_cast<ProviderConnection*>(userdata);
  auto keep = self->shared_from_this();
  self->end("provider did not come up in time");
  return 0;
}

int ProviderConnection::onStopTimer(sd_event_source*, uint64_t,
                                    void* userdata) {
  auto* self = static_cast<ProviderConnection*>(userdata);
  auto keep = self->shared_from_this();
  self->end("provider did not stop in time");
  return 0;
}

void ProviderConnection::end(const char*) {
  if (!run_) return;
  std::unique_ptr<Run> run = std::move(run_);
  auto pending = std::move(run->pending);
  run.reset();  // kills and reaps the provider
  pid_.store(0);
  {
    std::lock_guard lock(mutex_);
    setStatus(VPNStatus::kDisconnected);
  }
  for (auto& [id, handler] : pending) std::move(handler)(std::nullopt);
}

void ProviderConnection::terminate() { end("host is shutting down"); }

}  // namespace zen
