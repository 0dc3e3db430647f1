// DeepLinkPlugin: the deep-link plug-in. The delegate hands it universal
// links; it delivers each to the interface with the call "onLink" on its
// channel, and answers the interface's "getInitialLink" (the link the
// application was launched with, or null when it was launched without one)
// and "getLatestLink". Main queue only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/frozen_names.h"

namespace zen {

inline constexpr auto& kDeepLinkChannelName = frozen::kDeepLinkChannel;
inline constexpr char kDeepLinkPluginName[] = "DeepLinkPlugin";

class DeepLinkPlugin final
    : public engine::Plugin,
      public std::enable_shared_from_this<DeepLinkPlugin> {
 public:
  // The process's instance; the delegate reaches it through this.
  static const std::shared_ptr<DeepLinkPlugin>& sharedInstance();
  static void registerWithRegistrar(engine::PluginRegistrar& registrar);
  void bind(engine::PluginRegistrar& registrar);

  // Delivers `link` to the interface; while the launch is being handled it
  // is the initial link too.
  void handleLink(const std::string& link);
  // The application has handled what it was launched with: links from now
  // on came after the launch.
  void launchHandled() { launching_ = false; }

  void handleMethodCall(const engine::MethodCall& call,
                        engine::MethodResultPtr result) override;

 private:
  std::shared_ptr<engine::MethodChannel> channel_;
  std::optional<std::string> initialLink_;
  std::optional<std::string> latestLink_;
  bool launching_ = true;
};

}  // namespace zen
