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

// Why a probe that never ran has no address: the STUN error's text.
const char* turnedAway(ProbePool::Turn turn) {
  switch (turn) {
    case ProbePool::Turn::kCallerBusy:
      return "too many STUN probes of this caller are running; try again "
             "later";
    case ProbePool::Turn::kPoolBusy:
      return "too many STUN probes are running; try again later";
    case ProbePool::Turn::kNoThread:
      return "no thread for the STUN probe; try again later";
    case ProbePool::Turn::kStopped:
    case ProbePool::Turn::kRun:
      break;
  }
  return "the provider stopped before the STUN probe ran";
}

// The probe itself, on a pool thread: the answer names the request's id.
nlohmann::json exchange(const nlohmann::json& request) {
  nlohmann::json answer = {{"id", request.value("id", nlohmann::json())}};
  const nlohmann::json server = request.value("server", nlohmann::json());
  const nlohmann::json port = request.value("port", nlohmann::json());
  if (!server.is_string() || !port.is_string()) {
    answer["error"] = "STUN server and port are required";
    return answer;
  }
  auto outcome =
      stun::bindingExchange(server.get<std::string>(), port.get<std::string>(),
                            preferIPv6(request), kStunTimeout);
  if (auto* mapped = std::get_if<stun::MappedAddress>(&outcome)) {
    answer["ip"] = mapped->address;
    answer["port"] = mapped->port;
    answer["family"] = mapped->family == 6 ? "IPv6" : "IPv4";
  } else {
    answer["error"] = std::get<std::string>(outcome);
  }
  return answer;
}

}  // namespace

TunnelCommands::TunnelCommands(ProbePool::Limits probeLimits,
                               ProbePool::StartThread startThread)
    : probes_(probeLimits, std::move(startThread)) {}

void TunnelCommands::start(Json options) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(options);
}

void TunnelCommands::message(const std::string& caller, const std::string& text,
                             Reply reply) {
  const Json request = Json::parse(text, nullptr, false);
  const std::string cmd =
      request.is_object() && request.value("cmd", Json()).is_string()
          ? request["cmd"].get<std::string>()
          : "";
  if (cmd == "stun") {
    probe(caller, request, std::move(reply));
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

// The probe blocks for up to its timeout: it runs on the pool so that other
// messages are answered meanwhile.
void TunnelCommands::probe(const std::string& caller, Json request,
                           Reply reply) {
  probes_.submit(caller, [request = std::move(request),
                          reply = std::move(reply)](ProbePool::Turn turn) {
    if (turn == ProbePool::Turn::kRun) {
      reply(exchange(request));
      return;
    }
    reply(
        Json{{"id", request.value("id", Json())}, {"error", turnedAway(turn)}});
  });
}

}  // namespace zen::provider
