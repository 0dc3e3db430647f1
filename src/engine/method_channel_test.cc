#include "engine/method_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "engine/plugin_registrar.h"
#include "testing/contract_catcher.h"
#include "testing/hex.h"
#include "testing/interface_client.h"
#include "testing/virtual_time_main_queue.h"

namespace zen::engine {
namespace {

using ::testing::HasSubstr;
using zen::testing::ContractCatcher;
using zen::testing::InterfaceClient;

class MethodChannelTest : public ::testing::Test {
 protected:
  zen::testing::VirtualTimeMainQueue queue_;
  EngineMessenger messenger_{queue_};
  MethodChannel channel_{messenger_, "test/channel"};
  InterfaceClient client_{messenger_};
};

TEST_F(MethodChannelTest, CallReachesTheHandlerAndItsAnswerComesBack) {
  channel_.setMethodCallHandler([](const MethodCall& call,
                                   MethodResultPtr result) {
    result->success(
        call.method + ":" +
        *call.arguments.getIf<EncodableMap>()->find("x")->getIf<std::string>());
  });
  std::optional<MethodReply> answer;
  client_.call("test/channel", "echo", EncodableMap{{"x", "1"}}, &answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, MethodReply(EncodableValue("echo:1")));
}

TEST_F(MethodChannelTest, UndecodableCallIsAnsweredWithAClearError) {
  bool handled = false;
  channel_.setMethodCallHandler([&](const MethodCall&, MethodResultPtr result) {
    handled = true;
    result->success();
  });
  std::vector<uint8_t> reply;
  messenger_.deliverFromInterface(
      "test/channel", zen::testing::hex("07 05 61"),
      [&](std::vector<uint8_t> bytes) { reply = std::move(bytes); });
  EXPECT_FALSE(handled);
  auto decoded = StandardMethodCodec::decodeEnvelope(reply);
  ASSERT_TRUE(decoded.ok());
  const auto& error = std::get<MethodError>(decoded.value());
  EXPECT_EQ(error.code, kMalformedCallCode);
  EXPECT_THAT(*error.message, HasSubstr("test/channel"));
  EXPECT_THAT(*error.message, HasSubstr("size past the end"));
}

TEST_F(MethodChannelTest, ChannelWithoutHandlerAnswersNotImplemented) {
  std::optional<MethodReply> answer;
  client_.call("test/channel", "anything", {}, &answer);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<NotImplemented>(*answer));
}

TEST_F(MethodChannelTest, SecondAnswerIsCaughtAndNotDelivered) {
  channel_.setMethodCallHandler([](const MethodCall&, MethodResultPtr result) {
    result->success("first");
    result->error("late");
  });
  ContractCatcher catcher;
  int replies = 0;
  messenger_.deliverFromInterface(
      "test/channel", StandardMethodCodec::encodeMethodCall({"m", {}}),
      [&](std::vector<uint8_t>) { ++replies; });
  EXPECT_EQ(replies, 1);
  EXPECT_THAT(catcher.violations(),
              ::testing::ElementsAre(HasSubstr("\"m\" answered twice")));
}

TEST_F(MethodChannelTest, DroppedResultIsCaughtAndTheCallerStillHearsBack) {
  channel_.setMethodCallHandler([](const MethodCall&, MethodResultPtr) {});
  ContractCatcher catcher;
  std::optional<MethodReply> answer;
  client_.call("test/channel", "m", {}, &answer);
  EXPECT_THAT(
      catcher.violations(),
      ::testing::ElementsAre(HasSubstr("\"m\" dropped without an answer")));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<NotImplemented>(*answer));
}

// The messenger and its channels belong to the main thread: a use from
// another thread is a contract violation, reported, not a silent race.
TEST_F(MethodChannelTest, UseFromAnotherThreadIsCaught) {
  channel_.setMethodCallHandler(
      [](const MethodCall&, MethodResultPtr result) { result->success(); });
  ContractCatcher catcher;
  std::thread([&] {
    channel_.invokeMethod("m", {}, nullptr);
    messenger_.setInterfaceHandler("other", nullptr);
  }).join();
  // The channel's call, the messenger's send under it, and the handler.
  EXPECT_THAT(catcher.violations(),
              ::testing::ElementsAre(HasSubstr("method_channel.cc"),
                                     HasSubstr("engine_messenger.cc"),
                                     HasSubstr("engine_messenger.cc")));
}

TEST_F(MethodChannelTest, AnswerFromAnotherThreadArrivesOnTheMainQueue) {
  std::thread worker;
  channel_.setMethodCallHandler([&](const MethodCall&, MethodResultPtr result) {
    worker = std::thread(
        [result = std::move(result)]() mutable { result->success("done"); });
  });
  std::optional<MethodReply> answer;
  client_.call("test/channel", "m", {}, &answer);
  worker.join();
  EXPECT_FALSE(answer) << "the reply must wait for the main queue";
  queue_.runUntilIdle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, MethodReply(EncodableValue("done")));
}

TEST_F(MethodChannelTest, InvokeMethodReachesTheInterfaceOnItsOwnTurn) {
  std::vector<std::string> seen;
  messenger_.setInterfaceHandler(
      "test/channel", [&](std::span<const uint8_t> message, BinaryReply reply) {
        seen.push_back(
            StandardMethodCodec::decodeMethodCall(message).value().method);
        std::move(reply)(StandardMethodCodec::encodeSuccessEnvelope("ok"));
      });
  std::optional<MethodReply> reply;
  channel_.invokeMethod("ping", {}, [&](MethodReply r) { reply = r; });
  EXPECT_TRUE(seen.empty()) << "delivered inside the host's call";
  queue_.runUntilIdle();
  EXPECT_THAT(seen, ::testing::ElementsAre("ping"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, MethodReply(EncodableValue("ok")));
}

TEST_F(MethodChannelTest, InvokeMethodReplyCases) {
  struct Case {
    const char* name;
    bool interfaceListens;
    std::vector<uint8_t> replyBytes;
    std::function<void(const MethodReply&)> check;
  } cases[] = {
      {"nobody listens",
       false,
       {},
       [](const MethodReply& r) {
         EXPECT_TRUE(std::holds_alternative<NotImplemented>(r));
       }},
      {"undecodable reply", true, zen::testing::hex("05"),
       [](const MethodReply& r) {
         EXPECT_EQ(std::get<MethodError>(r).code, kMalformedReplyCode);
       }},
      {"error reply", true,
       StandardMethodCodec::encodeErrorEnvelope({"E", "m", {}}),
       [](const MethodReply& r) {
         EXPECT_EQ(std::get<MethodError>(r).code, "E");
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    messenger_.setInterfaceHandler(
        "test/channel", c.interfaceListens
                            ? BinaryMessageHandler([bytes = c.replyBytes](
                                                       std::span<const uint8_t>,
                                                       BinaryReply reply) {
                                std::move(reply)(bytes);
                              })
                            : BinaryMessageHandler());
    std::optional<MethodReply> reply;
    channel_.invokeMethod("ping", {}, [&](MethodReply r) { reply = r; });
    queue_.runUntilIdle();
    ASSERT_TRUE(reply);
    c.check(*reply);
  }
}

TEST(PluginRegistryTest, KeepsOneRegistrarPerKeyInFirstRequestOrder) {
  zen::testing::VirtualTimeMainQueue queue;
  EngineMessenger messenger(queue);
  EnginePluginRegistry registry(messenger);
  PluginRegistrar& a = registry.registrarForPlugin("A");
  registry.registrarForPlugin("B");
  EXPECT_EQ(&registry.registrarForPlugin("A"), &a);
  EXPECT_THAT(registry.registrationOrder(), ::testing::ElementsAre("A", "B"));
}

}  // namespace
}  // namespace zen::engine
