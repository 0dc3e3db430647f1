// TunnelCommands: what the packet-tunnel provider does with the host's
// messages, whoever carries them (the supervisor's socket, or D-Bus when
// NetworkManager runs the provider): the four setting commands, "settings"
// (what it runs with, the token shown only as "(set)"), and "stun" (a
// Binding exchange on a thread of its own). Every message is answered
// exactly once, through the reply function given with it, which may run on
// a probe's thread. Any thread; settings are guarded.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace zen::provider {

class TunnelCommands {
 public:
  using Json = nlohmann::json;
  using Reply = std::function<void(const Json& answer)>;

  TunnelCommands() = default;
  ~TunnelCommands();  // joins the probes still running
  TunnelCommands(const TunnelCommands&) = delete;
  TunnelCommands& operator=(const TunnelCommands&) = delete;

  // The start options: what the tunnel runs with from now on.
  void start(Json options);
  // One message, as JSON text; `reply` runs once.
  void message(const std::string& text, Reply reply);
  Json shownSettings();

 private:
  void probe(Json request, Reply reply);
  void reapFinished();

  std::mutex mutex_;  // guards settings_
  Json settings_ = Json::object();
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // A list: each worker's flag stays where its thread writes it. Touched by
  // the thread that hands messages in only.
  std::list<Worker> workers_;
};

}  // namespace zen::provider
