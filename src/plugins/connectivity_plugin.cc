#include "plugins/connectivity_plugin.h"

#include "engine/method_channel.h"
#include "platform/network_monitor.h"

namespace zen {
namespace {

const char* nameOf(NetworkKind kind) {
  switch (kind) {
    case NetworkKind::kWifi:
      return "wifi";
    case NetworkKind::kMobile:
      return "mobile";
    case NetworkKind::kEthernet:
      return "ethernet";
    case NetworkKind::kOther:
      return "other";
  }
  return "other";
}

}  // namespace

void ConnectivityPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, NetworkMonitor& monitor) {
  // The messenger keeps the handlers, and they the plug-in.
  auto plugin = std::make_shared<ConnectivityPlugin>(monitor);
  engine::MethodChannel(registrar.messenger(), kConnectivityChannel)
      .setMethodCallHandler([plugin](const engine::MethodCall& call,
                                     engine::MethodResultPtr result) {
        if (call.method == "check") {
          result->success(plugin->currentList());
        } else {
          result->notImplemented();
        }
      });
  engine::EventChannel(registrar.messenger(), kConnectivityStatusChannel)
      .setStreamHandler(plugin);
}

ConnectivityPlugin::ConnectivityPlugin(NetworkMonitor& monitor)
    : monitor_(monitor) {}

ConnectivityPlugin::~ConnectivityPlugin() {
  if (sink_) monitor_.stop();
}

engine::EncodableList ConnectivityPlugin::currentList() const {
  engine::EncodableList list;
  for (const NetworkKind kind : monitor_.current())
    list.emplace_back(nameOf(kind));
  if (list.empty()) list.emplace_back("none");
  return list;
}

std::optional<engine::MethodError> ConnectivityPlugin::onListen(
    const engine::EncodableValue&, std::unique_ptr<engine::EventSink> sink) {
  sink_ = std::move(sink);
  monitor_.start([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->changed();
  });
  // The listener hears the present state at once, as on a Mac.
  lastSent_ = currentList();
  sink_->success(lastSent_);
  return std::nullopt;
}

std::optional<engine::MethodError> ConnectivityPlugin::onCancel(
    const engine::EncodableValue&) {
  monitor_.stop();
  sink_.reset();
  return std::nullopt;
}

void ConnectivityPlugin::changed() {
  if (!sink_) return;
  // The system reports a change several times over while it settles; the
  // listener hears each new state once.
  engine::EncodableList now = currentList();
  if (now == lastSent_) return;
  lastSent_ = now;
  sink_->success(std::move(now));
}

}  // namespace zen
