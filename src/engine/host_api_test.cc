#include "engine/host_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "engine/standard_codec.h"
#include "testing/hex.h"

namespace zen::engine {
namespace {

using ::testing::HasSubstr;
using zen::testing::hex;
using zen::testing::toHex;

// Keeps the handlers and delivers to them as the interface would.
class HandlerMessenger final : public BinaryMessenger {
 public:
  void send(const std::string&, std::vector<uint8_t>, BinaryReply) override {}
  void setMessageHandler(const std::string& channel,
                         BinaryMessageHandler handler) override {
    handlers[channel] = std::move(handler);
  }
  // The reply's bytes; none when the handler kept the reply.
  std::optional<std::vector<uint8_t>> deliver(const std::string& channel,
                                              std::vector<uint8_t> message) {
    std::optional<std::vector<uint8_t>> answer;
    handlers.at(channel)(message, [&answer](std::vector<uint8_t> bytes) {
      answer = std::move(bytes);
    });
    return answer;
  }
  std::map<std::string, BinaryMessageHandler> handlers;
};

EncodableValue decoded(const std::optional<std::vector<uint8_t>>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  auto value = StandardMessageCodec::decodeMessage(
      bytes.value_or(std::vector<uint8_t>{}),
      StandardMessageCodec::CustomTypes::kAccepted);
  EXPECT_TRUE(value.ok()) << value.error().describe();
  return value.ok() ? value.value() : EncodableValue();
}

class HostApiTest : public ::testing::Test {
 protected:
  HostApiTest() {
    api_.on("echo", 1, [](const EncodableList& args, MethodResultPtr result) {
      result->success(args[0]);
    });
    api_.on("fail", 0, [](const EncodableList&, MethodResultPtr result) {
      result->error("Argument Error", "no such suite", "");
    });
    api_.on("missing", 0, [](const EncodableList&, MethodResultPtr result) {
      result->notImplemented();
    });
  }

  static constexpr char kPrefix[] = "dev.flutter.pigeon.pkg.Api";
  HandlerMessenger messenger_;
  HostApi api_{messenger_, kPrefix};
};

TEST_F(HostApiTest, RepliesAsTheGeneratedCallerReadsThem) {
  // [Custom 129: 3] comes back as [[Custom 129: 3]]: one list around the
  // result.
  EXPECT_EQ(toHex(*messenger_.deliver("dev.flutter.pigeon.pkg.Api.echo",
                                      hex("0c 01 81 03 03000000"))),
            toHex(hex("0c 01 81 03 03000000")));
  // An error is [code, message, details]; a method without arguments is
  // sent null.
  EXPECT_EQ(
      decoded(messenger_.deliver("dev.flutter.pigeon.pkg.Api.fail", hex("00"))),
      EncodableValue(EncodableList{"Argument Error", "no such suite", ""}));
  EXPECT_EQ(decoded(messenger_.deliver("dev.flutter.pigeon.pkg.Api.fail",
                                       hex("0c 00")))
                .getIf<EncodableList>()
                ->size(),
            3u);
  // Not implemented is no reply at all: the caller's channel error.
  EXPECT_EQ(messenger_.deliver("dev.flutter.pigeon.pkg.Api.missing", hex("00")),
            std::vector<uint8_t>{});
}

TEST_F(HostApiTest, AMessageTheMethodCannotTakeIsAnErrorNotACrash) {
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    const char* why;
  } cases[] = {
      {"undecodable", hex("0c 01 07 05 6869"), "undecodable message"},
      {"not a list", hex("07 01 61"), "not a list"},
      {"too few", hex("0c 00"), "expected 1 arguments, got 0"},
      {"too many", hex("0c 02 00 00"), "expected 1 arguments, got 2"},
      {"null for a method that takes one", hex("00"),
       "expected 1 arguments, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodableValue reply = decoded(
        messenger_.deliver("dev.flutter.pigeon.pkg.Api.echo", c.message));
    const auto* list = reply.getIf<EncodableList>();
    ASSERT_TRUE(list && list->size() == 3);
    EXPECT_EQ((*list)[0], EncodableValue(kInvalidArgumentsCode));
    const auto* message = (*list)[1].getIf<std::string>();
    ASSERT_TRUE(message);
    EXPECT_THAT(*message, HasSubstr("dev.flutter.pigeon.pkg.Api.echo: "));
    EXPECT_THAT(*message, HasSubstr(c.why));
  }
}

}  // namespace
}  // namespace zen::engine
