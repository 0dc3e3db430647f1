#include "engine/bridge_session.h"

#include <gtest/gtest.h>

#include "engine/standard_codec.h"
#include "testing/virtual_time_main_queue.h"

namespace zen::engine {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BridgeFrameTest, EachKindRoundTrips) {
  const BridgeFrame frames[] = {
      {FrameKind::kInterfaceCall, 1, "com.zentrio.app/vpn", {1, 2}},
      {FrameKind::kHostReply, 1, "", {}},
      {FrameKind::kHostCall, 7000000000, "zentrio/deep_links", {3}},
      {FrameKind::kInterfaceReply, -5, "", {0, 9}},
  };
  for (const auto& frame : frames) {
    EXPECT_EQ(decodeFrame(encodeFrame(frame)), frame);
  }
  // The wire: a reply is a three-element list, a call four.
  const auto reply = StandardMessageCodec::decodeMessage(
      encodeFrame({FrameKind::kHostReply, 4, "", {7}}));
  EXPECT_EQ(reply.value(),
            EncodableValue(EncodableList{EncodableValue(int32_t{1}),
                                         EncodableValue(int32_t{4}),
                                         EncodableValue(Bytes{7})}));
}

TEST(BridgeFrameTest, RefusesWhatIsNotAFrame) {
  auto encode = [](EncodableList list) {
    return StandardMessageCodec::encodeMessage(EncodableValue(std::move(list)));
  };
  using V = EncodableValue;
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"not a codec message", {0xff}},
      {"not a list", StandardMessageCodec::encodeMessage(V("x"))},
      {"unknown kind", encode({V(int32_t{4}), V(int32_t{1}), V(Bytes{})})},
      {"id not an int", encode({V(int32_t{1}), V("1"), V(Bytes{})})},
      {"call without channel",
       encode({V(int32_t{0}), V(int32_t{1}), V(Bytes{})})},
      {"channel not text",
       encode({V(int32_t{0}), V(int32_t{1}), V(int32_t{2}), V(Bytes{})})},
      {"message not bytes",
       encode({V(int32_t{0}), V(int32_t{1}), V("c"), V("m")})},
      {"reply with extra",
       encode({V(int32_t{3}), V(int32_t{1}), V(Bytes{}), V(Bytes{})})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeFrame(c.bytes)) << c.name;
}

class BridgeSessionTest : public ::testing::Test {
 protected:
  BridgeSessionTest() {
    messenger_.setMessageHandler(
        "echo", [](std::span<const uint8_t> m, BinaryReply reply) {
          std::move(reply)(Bytes(m.begin(), m.end()));
        });
  }
  std::shared_ptr<BridgeSession> attach(std::vector<BridgeFrame>* sent) {
    return hub_.attach(
        [sent](Bytes frame) { sent->push_back(*decodeFrame(frame)); });
  }

  testing::VirtualTimeMainQueue queue_;
  EngineMessenger messenger_{queue_};
  InterfaceHub hub_{messenger_};
};

TEST_F(BridgeSessionTest, InterfaceCallsAreAnsweredWithTheirId) {
  std::vector<BridgeFrame> sent;
  auto session = attach(&sent);
  EXPECT_TRUE(session->receive(
      encodeFrame({FrameKind::kInterfaceCall, 42, "echo", {5, 6}})));
  EXPECT_TRUE(session->receive(
      encodeFrame({FrameKind::kInterfaceCall, 43, "nobody", {1}})));
  queue_.runUntilIdle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (BridgeFrame{FrameKind::kHostReply, 42, "", {5, 6}}));
  EXPECT_EQ(sent[1], (BridgeFrame{FrameKind::kHostReply, 43, "", {}}))
      << "no handler: not implemented";
  EXPECT_FALSE(session->receive(Bytes{1, 2, 3}));
  EXPECT_FALSE(
      session->receive(encodeFrame({FrameKind::kHostCall, 1, "echo", {}})))
      << "an interface never sends the host's kinds";
}

TEST_F(BridgeSessionTest, HostCallsReachEveryInterfaceAndTheFirstAnswerWins) {
  std::optional<Bytes> answer;
  messenger_.send("events", {9}, [&](Bytes r) { answer = r; });
  queue_.runUntilIdle();
  EXPECT_EQ(answer, Bytes{}) << "no interface attached";

  std::vector<BridgeFrame> a, b;
  auto first = attach(&a);
  auto second = attach(&b);
  answer.reset();
  messenger_.send("events", {9}, [&](Bytes r) { answer = r; });
  queue_.runUntilIdle();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].kind, FrameKind::kHostCall);
  EXPECT_EQ(a[0].channel, "events");
  // Not implemented from one waits for the other's real answer.
  first->receive(encodeFrame({FrameKind::kInterfaceReply, a[0].id, "", {}}));
  EXPECT_FALSE(answer);
  second->receive(encodeFrame({FrameKind::kInterfaceReply, b[0].id, "", {1}}));
  EXPECT_EQ(answer, Bytes{1});
  // A late or unknown reply is ignored.
  EXPECT_TRUE(second->receive(
      encodeFrame({FrameKind::kInterfaceReply, b[0].id, "", {2}})));
  EXPECT_EQ(answer, Bytes{1});
}

TEST_F(BridgeSessionTest, ClosingAnswersWhatWaitsAndLeavesTheHub) {
  std::vector<BridgeFrame> sent;
  auto session = attach(&sent);
  std::optional<Bytes> answer;
  messenger_.send("events", {9}, [&](Bytes r) { answer = r; });
  queue_.runUntilIdle();
  EXPECT_EQ(hub_.sessions(), 1u);
  session.reset();
  EXPECT_EQ(answer, Bytes{});
  EXPECT_EQ(hub_.sessions(), 0u);
}

// Nothing larger than a frame may hold goes to an interface: the call it
// answers, or the host's own, is answered empty instead, and logged.
TEST(BridgeSessionLimitTest, AFrameOver1MiBForTheInterfaceIsDropped) {
  testing::VirtualTimeMainQueue queue;
  EngineMessenger messenger{queue};
  std::vector<std::string> log;
  InterfaceHub hub{messenger,
                   [&](const std::string& line) { log.push_back(line); }};
  messenger.setMessageHandler(
      "big", [](std::span<const uint8_t> m, BinaryReply reply) {
        std::move(reply)(Bytes(m.empty() ? kMaxBridgeFrame + 1 : 1, 7));
      });
  std::vector<Bytes> sent;
  auto session = hub.attach([&](Bytes frame) { sent.push_back(frame); });

  EXPECT_TRUE(
      session->receive(encodeFrame({FrameKind::kInterfaceCall, 3, "big", {}})));
  EXPECT_TRUE(session->receive(
      encodeFrame({FrameKind::kInterfaceCall, 4, "big", {1}})));
  queue.runUntilIdle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(decodeFrame(sent[0]),
            (BridgeFrame{FrameKind::kHostReply, 3, "", {}}));
  EXPECT_EQ(decodeFrame(sent[1]),
            (BridgeFrame{FrameKind::kHostReply, 4, "", {7}}));

  std::optional<Bytes> answer;
  messenger.send("events", Bytes(kMaxBridgeFrame, 1),
                 [&](Bytes r) { answer = r; });
  queue.runUntilIdle();
  EXPECT_EQ(answer, Bytes{});
  EXPECT_EQ(sent.size(), 2u) << "nothing sent for the call";
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "[bridge] dropped a call larger than 1 MiB on events");
  for (const Bytes& frame : sent) EXPECT_LE(frame.size(), kMaxBridgeFrame);
}

}  // namespace
}  // namespace zen::engine
