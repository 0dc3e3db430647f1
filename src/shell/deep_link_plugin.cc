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
  if (launching_ && !initialLink_) initialLink_ = link;
  latestLink_ = link;
  if (channel_) channel_->invokeMethod("onLink", engine::EncodableValue(link));
}

void DeepLinkPlugin::handleMethodCall(const engine::MethodCall& call,
                                      engine::MethodResultPtr result) {
  if (call.method == "getInitialLink") {
    result->success(engine::nullableText(initialLink_));
  } else if (call.method == "getLatestLink") {
    result->success(engine::nullableText(latestLink_));
  } else {
    result->notImplemented();
  }
}

}  // namespace zen
