// ConnectivityPlugin: the network-connectivity plug-in's method and event
// channels as its macOS implementation serves them: "check" answers the
// kinds of network in use, and a listener gets them at once and again after
// each change. Main queue only.
#pragma once

#include <memory>
#include <optional>

#include "engine/event_channel.h"
#include "engine/plugin_registrar.h"

namespace zen {

class NetworkMonitor;

inline constexpr char kConnectivityChannel[] =
    "dev.fluttercommunity.plus/connectivity";
inline constexpr char kConnectivityStatusChannel[] =
    "dev.fluttercommunity.plus/connectivity_status";

class ConnectivityPlugin final
    : public engine::StreamHandler,
      public std::enable_shared_from_this<ConnectivityPlugin> {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    NetworkMonitor& monitor);

  explicit ConnectivityPlugin(NetworkMonitor& monitor);
  ~ConnectivityPlugin() override;

  // The list the package reads: the kinds' names, or ["none"].
  engine::EncodableList currentList() const;

  // engine::StreamHandler
  std::optional<engine::MethodError> onListen(
      const engine::EncodableValue& arguments,
      std::unique_ptr<engine::EventSink> sink) override;
  std::optional<engine::MethodError> onCancel(
      const engine::EncodableValue& arguments) override;

 private:
  void changed();

  NetworkMonitor& monitor_;
  std::unique_ptr<engine::EventSink> sink_;
  engine::EncodableList lastSent_;
};

}  // namespace zen
