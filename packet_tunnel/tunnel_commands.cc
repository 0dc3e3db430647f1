#include "packet_tunnel/tunnel_commands.h"

#include <chrono>
#include <map>
#include <set>

#include "packet_tunnel/stun_client.h"

namespace zen::provider {
namespace {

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

// Anything but true is no preference; a member of another type must not
// end the provider.
bool preferIPv6(const nlohmann::json& request) {
  const auto it = request.find("prefer_ipv6");
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

TunnelCommands::~TunnelCommands() {
  for (auto& worker : workers_) worker.thread.join();
}

void TunnelCommands::start(Json options) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(options);
}

void TunnelCommands::message(const std::string& text, Reply reply) {
  const Json request = Json::parse(text, nullptr, false);
  const std::string cmd =
      request.is_object() && request.value("cmd", Json()).is_string()
          ? request["cmd"].get<std::string>()
          : "";
  if (cmd == "stun") {
    probe(request, std::move(reply));
    return;
  }
  if (cmd == "settings") {
    reply(shownSettings());
    return;
  }
  const auto command = kCommands.find(cmd);
  if (command == kCommands.end()) {
    reply(Json{{"error", "unknown command"}});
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
  reply(Json{{"cmd", cmd}, {"ok", true}});
}

// What the provider runs with, for diagnostics; the token itself is never
// shown, only whether there is one.
TunnelCommands::Json TunnelCommands::shownSettings() {
  std::lock_guard lock(mutex_);
  Json shown = settings_;
  if (shown.contains("token")) {
    shown["token"] =
        shown["token"].is_string() && !shown["token"].get<std::string>().empty()
            ? "(set)"
            : "(empty)";
  }
  return shown;
}

// The probe blocks for up to its timeout: it runs on a thread of its own so
// that other messages are answered meanwhile.
void TunnelCommands::probe(Json request, Reply reply) {
  reapFinished();
  Worker& worker = workers_.emplace_back();
  worker.thread = std::thread([request = std::move(request),
                               reply = std::move(reply), &done = worker.done] {
    Json answer = {{"id", request.value("id", Json())}};
    const Json server = request.value("server", Json());
    const Json port = request.value("port", Json());
    if (!server.is_string() || !port.is_string()) {
      answer["error"] = "STUN server and port are required";
    } else {
      auto outcome = stun::bindingExchange(server.get<std::string>(),
                                           port.get<std::string>(),
                                           preferIPv6(request), kStunTimeout);
      if (auto* mapped = std::get_if<stun::MappedAddress>(&outcome)) {
        answer["ip"] = mapped->address;
        answer["port"] = mapped->port;
        answer["family"] = mapped->family == 6 ? "IPv6" : "IPv4";
      } else {
        answer["error"] = std::get<std::string>(outcome);
      }
    }
    // Marked before the answer goes: the host may ask again at once, and
    // that probe must find this thread ready to be joined (a join waits
    // only for this send to end), or a loaded machine piles threads up.
    done.store(true);
    reply(answer);
  });
}

// Joins the probes that have ended, so that threads do not pile up over a
// long session.
void TunnelCommands::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zen::provider
