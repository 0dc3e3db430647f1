// PacketTunnel: the packet-tunnel provider process. The host's supervisor
// starts it with one end of a socketpair as fd 3, sends the start options,
// then provider messages; this process applies the setting commands, runs
// the STUN probe, answers every message exactly once, and ends on "stop" or
// when the host's end closes. It moves no packets. Besides the four setting
// commands and "stun" it answers "settings" with what it runs with.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packet_tunnel/provider_wire.h"
#include "packet_tunnel/tunnel_commands.h"

namespace {

namespace wire = zen::provider_wire;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr int kHostFd = 3;

class Provider {
 public:
  int run() {
    Bytes buffer(16384);
    for (;;) {
      const ssize_t n = recv(kHostFd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the host is gone
      reader_.append(std::span(buffer.data(), static_cast<size_t>(n)));
      while (auto frame = reader_.next()) {
        if (!handle(*frame)) return 0;
      }
      if (reader_.broken()) return 2;
    }
    return 0;
  }

 private:
  // False when the provider should end.
  bool handle(const wire::Frame& frame) {
    switch (frame.kind) {
      case wire::Kind::kStart: {
        Json options = Json::parse(frame.payload.begin(), frame.payload.end(),
                                   nullptr, false);
        if (!options.is_object()) {
          std::fprintf(stderr,
                       "PacketTunnel: start options are not an object\n");
          return true;
        }
        commands_.start(std::move(options));
        send(wire::encodeStatus(3));  // connected
        return true;
      }
      case wire::Kind::kMessage:
        if (auto addressed = wire::splitId(frame.payload)) {
          const uint32_t id = addressed->id;
          // One host is at the other end: all its probes count as one
          // caller's.
          commands_.message(
              "host",
              std::string(addressed->rest.begin(), addressed->rest.end()),
              [this, id](const Json& answer) { reply(id, answer); });
        }
        return true;
      case wire::Kind::kStop:
        return false;
      default:
        return true;
    }
  }

  void reply(uint32_t id, const Json& answer) {
    const std::string text = answer.dump();
    send(wire::encodeReply(id, Bytes(text.begin(), text.end())));
  }

  // Any thread: a probe answers from its own.
  void send(const Bytes& frame) {
    std::lock_guard lock(writeMutex_);
    size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::send(kHostFd, frame.data() + done,
                               frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the host is gone; the reader will see it
      done += static_cast<size_t>(n);
    }
  }

  wire::FrameReader reader_;
  std::mutex writeMutex_;  // one frame at a time on the socket
  // Last: its probes, joined when it goes, still write through the above.
  zen::provider::TunnelCommands commands_;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  // What escapes (memory exhausted, a broken invariant) ends the provider
  // with a line instead of an abort; its host sees it exit and says so.
  try {
    return Provider().run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "provider ended: %s\n", e.what());
    return 1;
  }
}
