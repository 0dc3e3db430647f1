#include "packet_tunnel/provider_wire.h"

#include <gtest/gtest.h>

namespace zen::provider_wire {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ProviderWireTest, FramesSurviveAnySplitOfTheStream) {
  const Bytes text = {'h', 'i'};
  Bytes stream;
  for (const Bytes& frame :
       {encodeHello(kVersion, 1), encode(Kind::kStart, text),
        encodeMessage(7, text), encodeStatus(3), encodeReply(7, std::nullopt),
        encodeReply(8, Bytes{}), encode(Kind::kStop)}) {
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (size_t chunk : {1u, 2u, 5u, 1000u}) {
    FrameReader reader;
    std::vector<Frame> frames;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      reader.append(
          std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      while (auto frame = reader.next()) frames.push_back(*frame);
    }
    ASSERT_EQ(frames.size(), 7u) << chunk;
    EXPECT_EQ(frames[0].kind, Kind::kHello);
    const auto hello = decodeHello(frames[0].payload);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version, kVersion);
    EXPECT_EQ(hello->status, 1);
    frames.erase(frames.begin());
    EXPECT_EQ(frames[0].kind, Kind::kStart);
    EXPECT_EQ(frames[0].payload, text);
    auto message = splitId(frames[1].payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, 7u);
    EXPECT_EQ(Bytes(message->rest.begin(), message->rest.end()), text);
    EXPECT_EQ(frames[2].payload, Bytes{3});
    // No bytes and zero bytes stay apart.
    EXPECT_EQ(decodeReply(frames[3].payload),
              (std::pair{7u, std::optional<Bytes>()}));
    EXPECT_EQ(decodeReply(frames[4].payload),
              (std::pair{8u, std::optional<Bytes>(Bytes{})}));
    EXPECT_EQ(frames[5].kind, Kind::kStop);
    EXPECT_FALSE(reader.broken());
  }
}

TEST(ProviderWireTest, BrokenStreamsAndMalformedPayloads) {
  const struct {
    const char* name;
    Bytes stream;
  } broken[] = {
      {"empty frame", {0, 0, 0, 0}},
      {"too large", {0x7f, 0xff, 0xff, 0xff, 'S'}},
  };
  for (const auto& c : broken) {
    FrameReader reader;
    reader.append(c.stream);
    EXPECT_FALSE(reader.next()) << c.name;
    EXPECT_TRUE(reader.broken()) << c.name;
  }
  EXPECT_FALSE(splitId(Bytes{1, 2, 3}));
  EXPECT_FALSE(decodeHello(Bytes{0, 0, 0, 1}));          // no status
  EXPECT_FALSE(decodeHello(Bytes{0, 0, 0, 1, 3, 0}));    // more after it
  EXPECT_FALSE(decodeReply(Bytes{0, 0, 0, 1}));          // no flag
  EXPECT_FALSE(decodeReply(Bytes{0, 0, 0, 1, 2}));       // flag not 0 or 1
  EXPECT_FALSE(decodeReply(Bytes{0, 0, 0, 1, 0, 'x'}));  // bytes after none
}

}  // namespace
}  // namespace zen::provider_wire
