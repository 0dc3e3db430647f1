#include "engine/plugin_registrar.h"

#include <utility>

namespace zen::engine {

void PluginRegistrar::addMethodCallDelegate(std::shared_ptr<Plugin> delegate,
                                            MethodChannel& channel) {
  Plugin* target = delegate.get();
  delegates_.push_back(std::move(delegate));
  channel.setMethodCallHandler(
      [target](const MethodCall& call, MethodResultPtr result) {
        target->handleMethodCall(call, std::move(result));
      });
}

PluginRegistrar& EnginePluginRegistry::registrarForPlugin(
    const std::string& key) {
  auto [it, inserted] = registrars_.try_emplace(key);
  if (inserted) {
    it->second = std::make_unique<PluginRegistrar>(messenger_);
    order_.push_back(key);
  }
  return *it->second;
}

}  // namespace zen::engine
