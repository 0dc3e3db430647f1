#include "shell/deep_link_plugin.h"

namespace zen {

const std::shared_ptr<DeepLinkPlugin>& DeepLinkPlugin::sharedInstance() {
  static const auto* instance =
      new std::shared_ptr<DeepLinkPlugin>(std::make_shared<DeepLinkPlugin>());
  return *instance;
}

void DeepLinkPlugin::registerWithRegistrar(engine::PluginRegistrar& registrar) {
  sharedInstance()->bind(registrar);
}

void DeepLinkPlugin::bind(engine::PluginRegistrar& registrar) {
  channel_ = std::make_shared<engine::MethodChannel>(registrar.messenger(),
                                                     kDeepLinkChannelName);
  registrar.addMethodCallDelegate(shared_from_this(), *channel_);
}

void DeepLinkPlugin::handleLink(const std::string& link) {
  if (!initialLink_) initialLink_ = link;
  latestLink_ = link;
  if (channel_) channel_->invokeMethod("onLink", engine::EncodableValue(link));
}

void DeepLinkPlugin::handleMethodCall(const engine::MethodCall& call,
                                      engine::MethodResultPtr result) {
  auto answer = [&](const std::optional<std::string>& link) {
    if (link) {
      result->success(engine::EncodableValue(*link));
    } else {
      result->success();
    }
  };
  if (call.method == "getInitialLink") {
    answer(initialLink_);
  } else if (call.method == "getLatestLink") {
    answer(latestLink_);
  } else {
    result->notImplemented();
  }
}

}  // namespace zen
