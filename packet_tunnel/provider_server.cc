#include "packet_tunnel/provider_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "linux/user_runtime.h"

namespace zen::provider {
namespace {

namespace wire = provider_wire;
using Json = nlohmann::json;

// A host that reads nothing while this much waits for it is dropped, so
// that it cannot make the provider hold its answers without bound.
constexpr size_t kMaxPending = 8u << 20;

}  // namespace

ProviderServer::ProviderServer(sd_event* event, files::UniqueFd listener)
    : event_(event), listener_(std::move(listener)), mailbox_(event) {}

ProviderServer::~ProviderServer() {
  // The hosts hear the end before the probes still running are joined.
  hosts_.clear();
  listenSource_.reset();
  startWait_.reset();
}

int ProviderServer::start(uint64_t startWaitUsec) {
  int r = mailbox_.start();
  if (r < 0) return r;
  sd_event_source* source = nullptr;
  r = sd_event_add_io(event_, &source, listener_.get(), EPOLLIN,
                      &ProviderServer::onAccept, this);
  listenSource_.reset(source);
  if (r < 0) return r;
  source = nullptr;
  r = sd_event_add_time_relative(event_, &source, CLOCK_MONOTONIC,
                                 startWaitUsec, 0, &ProviderServer::onStartWait,
                                 this);
  startWait_.reset(source);
  return r < 0 ? r : 0;
}

void ProviderServer::end(const char* why) {
  if (!endReason_.empty()) return;
  endReason_ = why;
  setStatus(5);
  sd_event_exit(event_, 0);
}

int ProviderServer::onAccept(sd_event_source*, int, uint32_t, void* userdata) {
  static_cast<ProviderServer*>(userdata)->accept();
  return 0;
}

void ProviderServer::accept() {
  for (;;) {
    files::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none waiting (or out of descriptors: tried again later)
    }
    // The folder is the user's alone; this is the second lock on the door.
    const auto peer = peerCredentials(fd.get());
    if (!peer || peer->uid != geteuid()) continue;
    auto host = std::make_unique<Host>();
    host->server = this;
    host->serial = nextSerial_++;
    host->fd = std::move(fd);
    sd_event_source* source = nullptr;
    if (sd_event_add_io(event_, &source, host->fd.get(), EPOLLIN,
                        &ProviderServer::onHost, host.get()) < 0) {
      continue;
    }
    host->source.reset(source);
    Host& added = *hosts_.emplace(host->serial, std::move(host)).first->second;
    send(added, wire::encodeHello(wire::kVersion, status_));
  }
}

int ProviderServer::onHost(sd_event_source*, int, uint32_t events,
                           void* userdata) {
  auto* host = static_cast<Host*>(userdata);
  ProviderServer* self = host->server;
  const uint64_t serial = host->serial;
  if (events & EPOLLOUT) self->flush(*host);
  // Flushing may have dropped it.
  const auto it = self->hosts_.find(serial);
  if (it != self->hosts_.end() && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    self->read(*it->second);
  }
  return 0;
}

void ProviderServer::read(Host& host) {
  const uint64_t serial = host.serial;
  uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = recv(host.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      drop(serial);  // the host is gone; the tunnel is not
      return;
    }
    host.reader.append(std::span(buffer, static_cast<size_t>(n)));
    while (auto frame = host.reader.next()) {
      if (!handle(host, *frame)) return;
    }
    if (host.reader.broken()) {
      drop(serial);
      return;
    }
  }
}

bool ProviderServer::handle(Host& host, const wire::Frame& frame) {
  // What is sent may drop the host: looked up again by its serial after.
  const uint64_t serial = host.serial;
  switch (frame.kind) {
    case wire::Kind::kStart: {
      Json options = Json::parse(frame.payload.begin(), frame.payload.end(),
                                 nullptr, false);
      if (!options.is_object()) break;
      if (status_ == 1) {
        commands_.start(std::move(options));
        startWait_.reset();
        setStatus(3);  // connected
      } else if (status_ == 3) {
        // Another host started it first: this one learns it is up.
        send(host, wire::encodeStatus(3));
      }
      return hosts_.contains(serial);
    }
    case wire::Kind::kMessage: {
      const auto addressed = wire::splitId(frame.payload);
      if (!addressed) break;
      const uint32_t id = addressed->id;
      // Each host's probes count as one caller's.
      commands_.message(
          "host " + std::to_string(serial),
          std::string(addressed->rest.begin(), addressed->rest.end()),
          [this, serial, id](const Json& answer) {
            // Back on the loop's thread, to the host that asked, if it is
            // still there.
            mailbox_.post([this, serial, id, text = answer.dump()] {
              const auto it = hosts_.find(serial);
              if (it == hosts_.end()) return;
              send(*it->second,
                   wire::encodeReply(
                       id, std::vector<uint8_t>(text.begin(), text.end())));
            });
          });
      return true;
    }
    case wire::Kind::kStop:
      end("stopped by its host");
      return hosts_.contains(serial);
    default:
      break;
  }
  // A host that speaks garbage is dropped; the tunnel stays.
  drop(serial);
  return false;
}

void ProviderServer::send(Host& host, const std::vector<uint8_t>& bytes) {
  host.out.insert(host.out.end(), bytes.begin(), bytes.end());
  if (host.out.size() > kMaxPending) {
    drop(host.serial);
    return;
  }
  flush(host);
}

void ProviderServer::flush(Host& host) {
  while (!host.out.empty()) {
    uint8_t chunk[16384];
    const size_t n = std::min(host.out.size(), sizeof chunk);
    std::copy_n(host.out.begin(), n, chunk);
    const ssize_t written =
        ::send(host.fd.get(), chunk, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (written < 0) {
      // Gone; its reader finds out on the loop's next turn.
      host.out.clear();
      break;
    }
    host.out.erase(host.out.begin(), host.out.begin() + written);
  }
  sd_event_source_set_io_events(
      host.source.get(), host.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
}

void ProviderServer::drop(uint64_t serial) { hosts_.erase(serial); }

int ProviderServer::onStartWait(sd_event_source*, uint64_t, void* userdata) {
  auto* self = static_cast<ProviderServer*>(userdata);
  if (self->status_ == 1) self->end("no start came in time");
  return 0;
}

void ProviderServer::setStatus(int status) {
  if (std::exchange(status_, status) == status) return;
  // Copied first: a host that cannot take it is dropped on the way.
  std::vector<uint64_t> serials;
  for (const auto& entry : hosts_) serials.push_back(entry.first);
  for (uint64_t serial : serials) {
    const auto it = hosts_.find(serial);
    if (it != hosts_.end()) send(*it->second, wire::encodeStatus(status));
  }
}

}  // namespace zen::provider
