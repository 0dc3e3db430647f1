// PacketTunnel: the packet-tunnel provider process. The host's supervisor
// starts it with one end of a socketpair as fd 3, sends the start options,
// then provider messages; this process applies the setting commands, runs
// the STUN probe, answers every message exactly once, and ends on "stop" or
// when the host's end closes. It moves no packets. Besides the four setting
// commands and "stun" it answers "settings" with what it runs with.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packet_tunnel/provider_wire.h"
#include "packet_tunnel/stun_client.h"

namespace {

namespace wire = zen::provider_wire;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr int kHostFd = 3;
// Below the host's own 5 s bound on a probe.
constexpr std::chrono::milliseconds kStunTimeout{3000};

// The members each command carries, besides "cmd".
const std::map<std::string, std::set<std::string>> kCommands = {
    {"sethive",
     {"ip", "port", "hive", "dnsProtocol", "uploadSpeedLimit",
      "downloadSpeedLimit", "ipv6Enable"}},
    {"settoken", {"app", "uid", "token", "device", "version"}},
    {"setforce", {"state"}},
    {"setrule", {"rules"}},
};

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
        if (!handle(*frame)) return finish(0);
      }
      if (reader_.broken()) return finish(2);
    }
    return finish(0);
  }

 private:
  // False when the provider should end.
  bool handle(const wire::Frame& frame) {
    switch (frame.kind) {
      case wire::Kind::kStart:
        start(frame.payload);
        return true;
      case wire::Kind::kMessage:
        if (auto addressed = wire::splitId(frame.payload)) {
          message(addressed->id,
                  std::string(addressed->rest.begin(), addressed->rest.end()));
        }
        return true;
      case wire::Kind::kStop:
        return false;
      default:
        return true;
    }
  }

  void start(const Bytes& payload) {
    Json options = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!options.is_object()) {
      std::fprintf(stderr, "PacketTunnel: start options are not an object\n");
      return;
    }
    std::lock_guard lock(mutex_);
    settings_ = std::move(options);
    send(wire::encodeStatus(3));  // connected
  }

  void message(uint32_t id, const std::string& text) {
    const Json request = Json::parse(text, nullptr, false);
    const std::string cmd =
        request.is_object() && request.value("cmd", Json()).is_string()
            ? request["cmd"].get<std::string>()
            : "";
    if (cmd == "stun") {
      probe(id, request);
      return;
    }
    if (cmd == "settings") {
      reply(id, shownSettings());
      return;
    }
    const auto command = kCommands.find(cmd);
    if (command == kCommands.end()) {
      reply(id, Json{{"error", "unknown command"}});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      for (const auto& key : command->second) {
        if (request.contains(key)) {
          // The start options name the forced-routing state "force".
          settings_[key == "state" ? "force" : key] = request[key];
        }
      }
    }
    reply(id, Json{{"cmd", cmd}, {"ok", true}});
  }

  // What the provider runs with, for diagnostics; the token itself is never
  // shown, only whether there is one.
  Json shownSettings() {
    std::lock_guard lock(mutex_);
    Json shown = settings_;
    if (shown.contains("token")) {
      shown["token"] = shown["token"].is_string() &&
                               !shown["token"].get<std::string>().empty()
                           ? "(set)"
                           : "(empty)";
    }
    return shown;
  }

  // The probe blocks for up to its timeout: it runs on a thread of its own
  // so that other messages are answered meanwhile.
  void probe(uint32_t id, Json request) {
    reapFinished();
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, id, request = std::move(request),
                                 &done = worker.done] {
      Json answer = {{"id", request.value("id", Json())}};
      const Json server = request.value("server", Json());
      const Json port = request.value("port", Json());
      if (!server.is_string() || !port.is_string()) {
        answer["error"] = "STUN server and port are required";
      } else {
        auto outcome = zen::stun::bindingExchange(
            server.get<std::string>(), port.get<std::string>(),
            preferIPv6(request), kStunTimeout);
        if (auto* mapped = std::get_if<zen::stun::MappedAddress>(&outcome)) {
          answer["ip"] = mapped->address;
          answer["port"] = mapped->port;
          answer["family"] = mapped->family == 6 ? "IPv6" : "IPv4";
        } else {
          answer["error"] = std::get<std::string>(outcome);
        }
      }
      reply(id, answer);
      done.store(true);
    });
  }

  // Joins the probes that have ended, so that threads do not pile up over a
  // long session.
  void reapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Anything but true is no preference; a member of another type must not
  // end the provider.
  static bool preferIPv6(const Json& request) {
    const auto it = request.find("prefer_ipv6");
    return it != request.end() && it->is_boolean() && it->get<bool>();
  }

  void reply(uint32_t id, const Json& answer) {
    const std::string text = answer.dump();
    send(wire::encodeReply(id, Bytes(text.begin(), text.end())));
  }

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

  int finish(int code) {
    for (auto& worker : workers_) worker.thread.join();
    return code;
  }

  wire::FrameReader reader_;
  std::mutex mutex_;       // guards settings_
  std::mutex writeMutex_;  // one frame at a time on the socket
  Json settings_ = Json::object();
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // A list: each worker's flag stays where its thread writes it.
  std::list<Worker> workers_;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  return Provider().run();
}
