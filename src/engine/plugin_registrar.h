// Plugin, PluginRegistrar and PluginRegistry: how host plug-ins attach to the
// engine's messenger. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"

namespace zen::engine {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void handleMethodCall(const MethodCall& call,
                                MethodResultPtr result) = 0;
};

class PluginRegistrar {
 public:
  explicit PluginRegistrar(BinaryMessenger& messenger)
      : messenger_(messenger) {}

  BinaryMessenger& messenger() { return messenger_; }

  // Routes the channel's calls to `delegate`, which the registrar keeps alive.
  void addMethodCallDelegate(std::shared_ptr<Plugin> delegate,
                             MethodChannel& channel);

 private:
  BinaryMessenger& messenger_;
  std::vector<std::shared_ptr<Plugin>> delegates_;
};

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // The registrar kept under `key`, made on first request.
  virtual PluginRegistrar& registrarForPlugin(const std::string& key) = 0;
};

// The registry of one engine instance: registrars share its messenger, and
// the order in which keys were first asked for is kept.
class EnginePluginRegistry final : public PluginRegistry {
 public:
  explicit EnginePluginRegistry(BinaryMessenger& messenger)
      : messenger_(messenger) {}

  PluginRegistrar& registrarForPlugin(const std::string& key) override;

  const std::vector<std::string>& registrationOrder() const { return order_; }

 private:
  BinaryMessenger& messenger_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::string> order_;
};

}  // namespace zen::engine
