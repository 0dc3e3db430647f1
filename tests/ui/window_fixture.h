// The window tests' fixture: the host with its window under Xvfb, and a
// bridge client that speaks as the interface. Test thread only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/bridge_frame.h"
#include "engine/encodable_value.h"
#include "engine/method_codec.h"
#include "engine/standard_codec.h"
#include "tests/ui/ui_host.h"

namespace zen::testing {

// Where screenshots go.
inline const std::filesystem::path kArtifacts = ZEN_ARTIFACTS_DIR;

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    char pattern[] = "/tmp/zen-ui-XXXXXX";
    scratch_ = mkdtemp(pattern);
    host_ = std::make_unique<UiHost>(scratch_);
  }
  ~WindowTest() override {
    host_.reset();
    std::filesystem::remove_all(scratch_);
  }

  void startAndWaitForThePage(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(host_->start(args)) << host_->stderrText();
    ASSERT_TRUE(eventually([&] {
      return host_->stdoutText().find("zentrio page loaded (window)") !=
             std::string::npos;
    })) << host_->stderrText();
  }

  std::string state() { return host_->xTool("state", "Zentrio"); }

  void screenshot(const std::string& name) {
    std::filesystem::create_directories(kArtifacts);
    host_->xTool("screenshot", (kArtifacts / name).string());
    EXPECT_TRUE(std::filesystem::exists(kArtifacts / name));
  }

  // A generated API's method through the bridge, as the interface's
  // generated code sends it; the one value of the reply's list. The host's
  // calls that come meanwhile are kept in hostCalls_.
  engine::EncodableValue apiCall(BridgeClient& interface,
                                 const std::string& channel,
                                 engine::EncodableList arguments) {
    const int64_t id = ++nextId_;
    interface.send(engine::encodeFrame(
        {engine::FrameKind::kInterfaceCall, id, channel,
         engine::StandardMessageCodec::encodeMessage(arguments)}));
    auto frame = nextReply(interface);
    EXPECT_TRUE(frame && frame->kind == engine::FrameKind::kHostReply &&
                frame->id == id);
    if (!frame) return {};
    auto reply = engine::StandardMessageCodec::decodeMessage(
        frame->bytes, engine::StandardMessageCodec::CustomTypes::kAccepted);
    EXPECT_TRUE(reply.ok()) << reply.error().describe();
    const auto* list =
        reply.ok() ? reply.value().getIf<engine::EncodableList>() : nullptr;
    EXPECT_TRUE(list && list->size() == 1) << channel;
    return list && list->size() == 1 ? list->front() : engine::EncodableValue();
  }

  // The next frame that is not the host's own call; those are kept in
  // hostCalls_.
  std::optional<engine::BridgeFrame> nextReply(BridgeClient& interface) {
    for (;;) {
      auto frame = engine::decodeFrame(
          interface.next().value_or(std::vector<uint8_t>{}));
      if (!frame || frame->kind != engine::FrameKind::kHostCall) return frame;
      hostCalls_.push_back(std::move(*frame));
    }
  }

  // The next call of the host's on `channel`, kept or still to come; none
  // within `limitMs`.
  std::optional<engine::MethodCall> nextHostCall(BridgeClient& interface,
                                                 const std::string& channel,
                                                 int limitMs = kHangLimitMs) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      for (auto it = hostCalls_.begin(); it != hostCalls_.end(); ++it) {
        if (it->channel != channel) continue;
        auto call = engine::StandardMethodCodec::decodeMethodCall(it->bytes);
        hostCalls_.erase(it);
        if (call.ok()) return call.value();
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto bytes = interface.next(static_cast<int>(left.count()));
      if (!bytes) return std::nullopt;
      if (auto frame = engine::decodeFrame(*bytes)) {
        hostCalls_.push_back(std::move(*frame));
      }
    }
  }

  // A method call through the bridge; its answer. The host's calls that
  // come meanwhile are kept in hostCalls_.
  engine::MethodReply methodCall(BridgeClient& interface,
                                 const std::string& channel,
                                 const std::string& name,
                                 engine::EncodableValue arguments) {
    const int64_t id = ++nextId_;
    interface.send(
        engine::encodeFrame({engine::FrameKind::kInterfaceCall, id, channel,
                             engine::StandardMethodCodec::encodeMethodCall(
                                 {name, std::move(arguments)})}));
    auto frame = nextReply(interface);
    EXPECT_TRUE(frame && frame->kind == engine::FrameKind::kHostReply &&
                frame->id == id);
    auto reply = engine::StandardMethodCodec::decodeEnvelope(
        frame ? frame->bytes : std::vector<uint8_t>{});
    return reply.ok() ? reply.value() : engine::MethodReply{};
  }

  std::string scratch_;
  std::unique_ptr<UiHost> host_;
  int64_t nextId_ = 0;
  std::vector<engine::BridgeFrame> hostCalls_;
};

}  // namespace zen::testing
