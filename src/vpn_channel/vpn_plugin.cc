#include "vpn_channel/vpn_plugin.h"

#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/main_queue.h"
#include "vpn_channel/extension_backend.h"
#include "vpn_channel/helper_backend.h"
#include "vpn_channel/method_table.h"

namespace zen {

VPNPlugin::VPNPlugin(const Platform& platform) : platform_(platform) {
  const Bundle& bundle = *platform.bundle;
  state_.vpn = std::make_shared<VPNManager>(platform);
  state_.dylib = VPNManager::corePath(bundle);
  state_.hasPacketTunnel = platform.fileManager->fileExistsAtPath(
      bundle.builtInPlugInsPath().value_or("") + "/" +
      frozen::kPacketTunnelPlugIn);
  if (state_.hasPacketTunnel) {
    backend_ = std::make_unique<ExtensionBackend>(state_, platform.mainQueue);
  } else {
    // The plug-in outlives its back-end, and with it the link that calls
    // back.
    auto helper = std::make_unique<HelperBackend>(
        platform, state_, [this] { invokeHelperUnavailable(); });
    // Taken before the move, which leaves `helper` null; backend_ stays the owner.
    helperBackend_ = helper.get();
    backend_ = std::move(helper);
  }
}

const std::shared_ptr<VPNPlugin>& VPNPlugin::sharedInstance() {
  // Built under the language's once-only static initialisation and leaked on
  // purpose: the quit path may still use it while statics are destroyed.
  static const auto* instance = new std::shared_ptr<VPNPlugin>(
      std::make_shared<VPNPlugin>(Platform::current()));
  return *instance;
}

void VPNPlugin::registerWithRegistrar(engine::PluginRegistrar& registrar) {
  registerInstance(sharedInstance(), registrar);
}

void VPNPlugin::registerInstance(const std::shared_ptr<VPNPlugin>& instance,
                                 engine::PluginRegistrar& registrar) {
  auto channel = std::make_shared<engine::MethodChannel>(registrar.messenger(),
                                                         kVPNChannelName);
  instance->state().methodChannel = channel;
  registrar.addMethodCallDelegate(instance, *channel);
}

void VPNPlugin::handleMethodCall(const engine::MethodCall& call,
                                 engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const MethodRow* row = findMethodRow(call.method);
  if (!row) {
    result->notImplemented();
    return;
  }
  if (watcher_) result = watched(call.method, std::move(result));
  const ArgumentMap arguments = ArgumentMap::read(call.arguments);
  for (const KeyBinding& binding : row->keys) {
    if (binding.text) {
      state_.*binding.text = arguments.text(binding.key);
    } else if (binding.flag) {
      state_.*binding.flag = arguments.presentAndNonEmpty(binding.key);
    }
  }
  row->handler(*this, arguments, std::move(result));
}

void VPNPlugin::invokeHelperUnavailable() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (state_.methodChannel) {
    state_.methodChannel->invokeMethod(kHelperUnavailableMethod, {});
  }
  if (watcher_ && watcher_->hostCalled) {
    watcher_->hostCalled(kHelperUnavailableMethod);
  }
}

void VPNPlugin::watchTraffic(TrafficWatcher watcher) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (watcher.answered || watcher.hostCalled) {
    watcher_ = std::make_shared<TrafficWatcher>(std::move(watcher));
  } else {
    watcher_.reset();
  }
}

engine::MethodResultPtr VPNPlugin::watched(const std::string& method,
                                           engine::MethodResultPtr result) {
  // An answer may come on any thread: the watcher hears it on the main
  // queue, and only while it is still the one watching.
  std::shared_ptr<engine::MethodResult> caller = std::move(result);
  return std::make_unique<engine::MethodResult>(
      method, [caller, method, queue = platform_.mainQueue,
               weak = std::weak_ptr<TrafficWatcher>(watcher_)](
                  engine::MethodReply reply) {
        queue->post([weak, method, reply] {
          if (auto watcher = weak.lock(); watcher && watcher->answered) {
            watcher->answered(method, reply);
          }
        });
        caller->answer(std::move(reply));
      });
}

}  // namespace zen
