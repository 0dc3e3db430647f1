// TunnelCommands: what the packet-tunnel provider does with the host's
// messages, whoever carries them (the supervisor's socket, or D-Bus when
// NetworkManager runs the provider): the four setting commands, "settings"
// (what it runs with, the token shown only as "(set)"), and "stun" (a
// Binding exchange on the probe pool, answered at once with an error past
// its bounds). Every message is answered exactly once, through the reply
// function given with it, which may run on a probe's thread. Any thread;
// settings are guarded.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "packet_tunnel/probe_pool.h"

namespace zen::provider {

class TunnelCommands {
 public:
  using Json = nlohmann::json;
  using Reply = std::function<void(const Json& answer)>;

  // A host asks for one probe at a time and its "get_stun_ip" waits 5 s,
  // longer than a probe's 3 s: a few per caller are plenty, and the total
  // lets a few users' hosts probe at once while what waits drains within
  // 12 s.
  static constexpr ProbePool::Limits kProbeLimits{4, 16, 4};

  explicit TunnelCommands(ProbePool::Limits probeLimits = kProbeLimits,
                          ProbePool::StartThread startThread = nullptr);
  // Waits for the probes that run; those still waiting are answered with
  // an error.
  ~TunnelCommands() = default;
  TunnelCommands(const TunnelCommands&) = delete;
  TunnelCommands& operator=(const TunnelCommands&) = delete;

  // The start options: what the tunnel runs with from now on.
  void start(Json options);
  // One message of `caller` (whoever the probe bounds count it against),
  // as JSON text; `reply` runs once.
  void message(const std::string& caller, const std::string& text, Reply reply);
  Json shownSettings();

 private:
  void probe(const std::string& caller, Json request, Reply reply);

  std::mutex mutex_;  // guards settings_
  Json settings_ = Json::object();
  // Last: it waits for its probes, which reply through the caller's own.
  ProbePool probes_;
};

}  // namespace zen::provider
