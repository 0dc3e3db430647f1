// InAppUpdate: the "com.zentrio.app/inAppUpdate" channel, which hands a
// downloaded installer to the helper over a connection of its own. One per
// process; main queue only, where the helper's answers arrive too.
#pragma once

#include <chrono>
#include <memory>

#include "base/sequence_checker.h"
#include "engine/plugin_registrar.h"
#include "helper_link/zen_xpc.h"
#include "platform/frozen_names.h"
#include "platform/platform.h"

namespace zen {

class HelperConnection;

inline constexpr auto& kInAppUpdateChannelName = frozen::kInAppUpdateChannel;
inline constexpr char kInAppUpdateMethod[] = "inAppUpdate";
inline constexpr std::chrono::seconds kInAppUpdateTimeout{40};

class InAppUpdate final : public engine::Plugin,
                          public std::enable_shared_from_this<InAppUpdate> {
 public:
  explicit InAppUpdate(const Platform& platform);

  // Creates the channel, one InAppUpdate, and makes it the channel's
  // delegate; the registrar keeps both for the process's lifetime.
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    const Platform& platform);

  void handleMethodCall(const engine::MethodCall& call,
                        engine::MethodResultPtr result) override;

  const std::shared_ptr<HelperConnection>& xpcConnection() const {
    return xpcConnection_;
  }

 private:
  void handleInAppUpdate(const engine::EncodableValue& arguments,
                         engine::MethodResultPtr result);
  // The connection to use, made (and the helper installed) when needed.
  // False when the installation failed; the call has been answered.
  bool connect(engine::MethodResult& result);
  void dropConnection();

  const Platform platform_;
  SequenceChecker sequence_;
  ZENXPC xpcService_;
  std::shared_ptr<HelperConnection> xpcConnection_;
  // The channel the registrar keeps alive with this delegate.
  std::shared_ptr<engine::MethodChannel> channel_;
};

}  // namespace zen
