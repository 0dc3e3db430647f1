// HelperBackEndTest: a VPNPlugin on the helper back-end, bound to a channel,
// over fakes and the virtual-time main queue; the fake helper answers only
// when the test says so. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "testing/fake_platform.h"
#include "vpn_channel/helper_backend.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen::testing {

// One answer as the interface would see it, and when it came.
struct Answer {
  engine::MethodReply reply;
  std::chrono::milliseconds at;
};

inline engine::MethodReply nothing() {
  return engine::MethodReply(engine::EncodableValue());
}
inline engine::MethodReply text(const char* value) {
  return engine::MethodReply(engine::EncodableValue(std::string(value)));
}
inline engine::MethodReply channelError(const char* code, const char* message) {
  return engine::MethodReply(engine::MethodError{code, message, {}});
}

class HelperBackEndTest : public ::testing::Test {
 public:
  HelperBackEndTest() {
    platform_.bundle.info = {{"HelperCFBundleShortVersionString", "1.0"},
                             {"HelperCFBundleVersion", "100"}};
    platform_.bundle.strings = {{"vpn_helper_unavailable_title", "VPN paused"},
                                {"vpn_helper_unavailable_body", "Helper lost"}};
    platform_.fileManager.existing.insert(kHelperInstalledPath);
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
    messenger_.setInterfaceHandler(
        kVPNChannelName,
        [this](std::span<const uint8_t> message, engine::BinaryReply reply) {
          hostCalls_.push_back(
              engine::StandardMethodCodec::decodeMethodCall(message)
                  .value()
                  .method);
          std::move(reply)({});
        });
  }

  FakeHelper& helper() { return *platform_.connections.helper; }
  VirtualTimeMainQueue& queue() { return platform_.mainQueue; }
  VPNPluginState& state() { return plugin_->state(); }
  HelperBackend& helperBackend() { return *plugin_->helperBackend(); }
  HelperLink& link() { return helperBackend().link(); }

  // A result whose answers land in `answers_[index]`.
  engine::MethodResultPtr result(size_t index) {
    if (answers_.size() <= index) answers_.resize(index + 1);
    return std::make_unique<engine::MethodResult>(
        "test", [this, index](engine::MethodReply reply) {
          answers_[index].push_back({std::move(reply), queue().now()});
        });
  }

  // A call from the interface, through the channel; its answers land in
  // `answers_[index]`.
  void call(size_t index, const std::string& method,
            engine::EncodableValue arguments = {}) {
    if (answers_.size() <= index) answers_.resize(index + 1);
    messenger_.deliverFromInterface(
        kVPNChannelName,
        engine::StandardMethodCodec::encodeMethodCall(
            {method, std::move(arguments)}),
        [this, index](std::vector<uint8_t> bytes) {
          auto decoded = engine::StandardMethodCodec::decodeEnvelope(bytes);
          ASSERT_TRUE(decoded.ok());
          answers_[index].push_back(
              {std::move(decoded.value()), queue().now()});
        });
    queue().runUntilIdle();
  }

  // Starts a readiness cycle with recording completions.
  void wait(std::vector<std::string>* log, const std::string& name) {
    ASSERT_TRUE(link().ensureHelperConnection(nullptr));
    HelperProxy proxy = link().helperProxy([](const PlatformError&) {});
    link().waitForHelper(
        proxy, [log, name] { log->push_back(name + " ready"); },
        [log, name](std::string code) { log->push_back(name + " " + code); });
  }

  // Answers every call, including those the answers lead to.
  void settle() {
    for (int round = 0; round < 10; ++round) {
      helper().replyAll();
      queue().runUntilIdle();
    }
  }

  // Brings the helper to ready: access granted, init and push answered.
  void becomeReady() {
    std::vector<std::string> log;
    wait(&log, "x");
    settle();
    ASSERT_EQ(link().state(), HelperLink::State::ready);
    ASSERT_EQ(log, std::vector<std::string>{"x ready"});
    helper().calls.clear();
  }

  TestPlatform platform_;
  engine::EngineMessenger messenger_{platform_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  std::shared_ptr<VPNPlugin> plugin_;
  std::vector<std::vector<Answer>> answers_;
  std::vector<std::string> hostCalls_;
};

}  // namespace zen::testing
