// An event channel as the interface's event channels drive it: listen,
// events, errors, the end, cancel, and listening again.
#include "engine/event_channel.h"

#include <gtest/gtest.h>

#include "engine/engine_messenger.h"
#include "engine/method_channel.h"
#include "engine/method_codec.h"
#include "testing/hex.h"
#include "testing/interface_client.h"
#include "testing/virtual_time_main_queue.h"

namespace zen::engine {
namespace {

constexpr char kChannel[] = "test/events";

// Keeps the sink of the running stream and writes down what it was asked.
class RecordingHandler final : public StreamHandler {
 public:
  std::unique_ptr<EventSink> sink;
  std::vector<std::string> calls;
  std::optional<MethodError> listenError;
  std::optional<MethodError> cancelError;

  std::optional<MethodError> onListen(const EncodableValue& arguments,
                                      std::unique_ptr<EventSink> s) override {
    const auto* text = arguments.getIf<std::string>();
    calls.push_back("listen " + (text ? *text : std::string("-")));
    sink = std::move(s);
    return listenError;
  }
  std::optional<MethodError> onCancel(const EncodableValue&) override {
    calls.push_back("cancel");
    return cancelError;
  }
};

class EventChannelTest : public ::testing::Test {
 protected:
  EventChannelTest() {
    channel_.setStreamHandler(handler_);
    // The interface's side: every message the host sends on the channel.
    messenger_.setInterfaceHandler(
        kChannel, [this](std::span<const uint8_t> bytes, BinaryReply reply) {
          if (bytes.empty()) {
            received_.push_back("end");
          } else {
            auto decoded = StandardMethodCodec::decodeEnvelope(
                std::vector<uint8_t>(bytes.begin(), bytes.end()));
            EXPECT_TRUE(decoded.ok());
            if (decoded.ok()) received_.push_back(describe(decoded.value()));
          }
          std::move(reply)({});
        });
  }

  static std::string describe(const MethodReply& reply) {
    if (const auto* value = std::get_if<EncodableValue>(&reply)) {
      const auto* i = value->getIf<int32_t>();
      return i ? "event " + std::to_string(*i) : "event ?";
    }
    if (const auto* error = std::get_if<MethodError>(&reply)) {
      return "error " + error->code;
    }
    return "not implemented";
  }

  std::string call(const std::string& method, EncodableValue arguments = {}) {
    std::optional<MethodReply> answer;
    client_.call(kChannel, method, std::move(arguments), &answer);
    queue_.runUntilIdle();
    if (!answer) return "no answer";
    if (const auto* error = std::get_if<MethodError>(&*answer)) {
      return "error " + error->code + " " + error->message.value_or("");
    }
    if (std::holds_alternative<NotImplemented>(*answer)) {
      return "not implemented";
    }
    return std::get<EncodableValue>(*answer).isNull() ? "null" : "value";
  }

  void emit(int32_t event) {
    ASSERT_TRUE(handler_->sink);
    handler_->sink->success(event);
    queue_.runUntilIdle();
  }

  zen::testing::VirtualTimeMainQueue queue_;
  EngineMessenger messenger_{queue_};
  EventChannel channel_{messenger_, kChannel};
  std::shared_ptr<RecordingHandler> handler_ =
      std::make_shared<RecordingHandler>();
  zen::testing::InterfaceClient client_{messenger_};
  std::vector<std::string> received_;
};

TEST_F(EventChannelTest, EventsFlowFromListenToTheEnd) {
  EXPECT_EQ(call("listen", "args"), "null");
  emit(1);
  handler_->sink->error({"boom", "it broke", {}});
  emit(2);
  handler_->sink->endOfStream();
  emit(3);  // after the end: dropped
  queue_.runUntilIdle();
  EXPECT_EQ(received_, (std::vector<std::string>{"event 1", "error boom",
                                                 "event 2", "end"}));
  EXPECT_EQ(handler_->calls, std::vector<std::string>{"listen args"});
}

TEST_F(EventChannelTest, CancelEndsTheStreamAndSilencesItsSink) {
  EXPECT_EQ(call("listen"), "null");
  emit(1);
  EXPECT_EQ(call("cancel"), "null");
  emit(2);
  EXPECT_EQ(received_, std::vector<std::string>{"event 1"});
  EXPECT_EQ(call("cancel"), "error error No active stream to cancel");
  EXPECT_EQ(handler_->calls, (std::vector<std::string>{"listen -", "cancel"}));
}

// Listening again cancels the running stream first; only the new sink is
// heard.
TEST_F(EventChannelTest, ListeningAgainReplacesTheStream) {
  EXPECT_EQ(call("listen", "first"), "null");
  std::unique_ptr<EventSink> first = std::move(handler_->sink);
  EXPECT_EQ(call("listen", "second"), "null");
  first->success(int32_t{1});
  emit(2);
  EXPECT_EQ(received_, std::vector<std::string>{"event 2"});
  EXPECT_EQ(handler_->calls, (std::vector<std::string>{"listen first", "cancel",
                                                       "listen second"}));
}

TEST_F(EventChannelTest, ErrorsAnswerTheCallsThatCausedThem) {
  handler_->listenError = MethodError{"denied", "no monitor", {}};
  EXPECT_EQ(call("listen"), "error denied no monitor");
  emit(1);  // no stream started: its sink is silent
  EXPECT_TRUE(received_.empty());
  EXPECT_EQ(call("cancel"), "error error No active stream to cancel");

  handler_->listenError.reset();
  handler_->cancelError = MethodError{"stuck", "could not stop", {}};
  EXPECT_EQ(call("listen"), "null");
  EXPECT_EQ(call("cancel"), "error stuck could not stop");
  emit(2);  // the stream ended anyway
  EXPECT_TRUE(received_.empty());
}

TEST_F(EventChannelTest, OtherCallsAndBadBytesAreAnsweredNotHandled) {
  EXPECT_EQ(call("pause"), "not implemented");
  std::vector<uint8_t> reply;
  messenger_.deliverFromInterface(
      kChannel, zen::testing::hex("07 05 61"),
      [&](std::vector<uint8_t> bytes) { reply = std::move(bytes); });
  queue_.runUntilIdle();
  auto decoded = StandardMethodCodec::decodeEnvelope(reply);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<MethodError>(decoded.value()).code, kMalformedCallCode);
  EXPECT_TRUE(handler_->calls.empty());
}

TEST_F(EventChannelTest, ARemovedHandlerSilencesItsStream) {
  EXPECT_EQ(call("listen"), "null");
  channel_.setStreamHandler(nullptr);
  emit(1);
  EXPECT_TRUE(received_.empty());
  EXPECT_EQ(call("listen"), "not implemented");
}

}  // namespace
}  // namespace zen::engine
