/*
 * Pins the exact command texts and the way each kind of STUN reply maps to an outcome. The
 * commands are compared with literals and also read back by a JSON parser, and the reply tests
 * feed raw bytes to the reader and inspect the variant it returns. Error codes are written as
 * numbers and not through the header's constants, so changing a constant fails here. The tests
 * share no state and can run in any order.
 */
#include "tunnel_manager/provider_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace zen {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(ProviderCommandsTest, TemplatesAreExact) {
  // The raw strings need the x delimiter because "(null)" contains a closing parenthesis followed
  // by a quotation mark, which would end a plain raw string.
  const struct {
    std::string built;
    const char* expected;
  } cases[] = {
      {setHiveCommand("1.2.3.4", "443", "eu", std::nullopt, "6400", "0", "off"),
       R"x({"cmd": "sethive", "ip":"1.2.3.4", "port":"443", "hive":"eu", )x"
       R"x("dnsProtocol":"(null)", "uploadSpeedLimit":"6400", )x"
       R"x("downloadSpeedLimit":"0", "ipv6Enable":"off"})x"},
      {setTokenCommand("a", "u", "t", "d", "v"),
       R"x({"cmd": "settoken", "app":"a", "uid":"u", "token":"t", )x"
       R"x("device":"d", "version":"v"})x"},
      {setForceCommand("on"), R"x({"cmd": "setforce", "state":"on"})x"},
      {setForceCommand(std::nullopt),
       R"x({"cmd": "setforce", "state":"(null)"})x"},
      {setRuleCommand("a,b"), R"x({"cmd": "setrule", "rules":"a,b"})x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(ProviderCommandsTest, ValuesAreEscapedSoTheCommandStaysOneObject) {
  const std::string token = "to\"ken\\ with\nnew line\x01 and é";
  const std::string built = setTokenCommand("a", "u", token, "d", "v");
  const auto parsed = nlohmann::json::parse(built);
  // An unescaped quotation mark in the token would end its text early and break the parse.
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.size(), 6u);  // "cmd" and the five values
  EXPECT_EQ(parsed["token"], token);
  EXPECT_EQ(parsed["cmd"], "settoken");
}

TEST(ProviderCommandsTest, StunRequestHasItsFiveMembers) {
  const std::string id = newRequestId();
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                     "[0-9A-F]{12}")))
      << id;
  // Guards against a generator that is reseeded to the same state on each call.
  EXPECT_NE(newRequestId(), id);
  const auto request =
      nlohmann::json::parse(stunRequest(id, "stun.example", "3478", true));
  // Object comparison ignores the order of members, so this checks names, values and types only.
  EXPECT_EQ(request, (nlohmann::json{{"cmd", "stun"},
                                     {"id", id},
                                     {"server", "stun.example"},
                                     {"port", "3478"},
                                     {"prefer_ipv6", true}}));
  // None of the values holds a space, so one found here could come only from the formatting.
  EXPECT_EQ(stunRequest(id, "s", "1", false).find(' '), std::string::npos)
      << "compact";
}

// Returns an optional so that the tables can mix byte replies with std::nullopt. An empty text
// gives a present but empty vector, which is a different input from no reply.
std::optional<std::vector<uint8_t>> bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(ProviderCommandsTest, StunReplies) {
  const std::string id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
  // The number and the unknown "extra" array show that the reader hands back the whole object,
  // unfiltered.
  const nlohmann::json whole = {
      {"id", id}, {"ip", "198.51.100.7"}, {"port", 40000}, {"extra", {1, 2}}};
  const auto ok = readStunReply(id, bytes(whole.dump()));
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(ok));
  EXPECT_EQ(std::get<nlohmann::json>(ok), whole);

  // Only the "provider error" row carries the expected identifier, so it alone gets as far as the
  // "error" member.
  const struct {
    const char* name;
    std::optional<std::vector<uint8_t>> reply;
    int64_t code;
    const char* description;
  } errors[] = {
      {"no bytes", std::nullopt, -3, "No response data"},
      {"empty", bytes(""), -3, "No response data"},
      {"provider error", bytes(R"({"id":")" + id + R"(","error":"timed out"})"),
       -5, "timed out"},
      {"other id", bytes(R"({"id":"x"})"), -4, "Mismatched response id"},
      {"id in lower case",
       bytes(R"({"id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"})"), -4,
       "Mismatched response id"},
      {"no id", bytes(R"({"ip":"1.1.1.1"})"), -4, "Mismatched response id"},
      {"id not text", bytes(R"({"id":7})"), -4, "Mismatched response id"},
      {"not an object", bytes(R"(["x"])"), -4, "Mismatched response id"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    const auto outcome = readStunReply(id, c.reply);
    // A failed assertion leaves the whole test, so later rows do not run; the trace names the row
    // that stopped it.
    ASSERT_TRUE(std::holds_alternative<PlatformError>(outcome));
    const auto& error = std::get<PlatformError>(outcome);
    EXPECT_EQ(error.domain, "StunRequest");
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.localizedDescription, c.description);
  }
}

TEST(ProviderCommandsTest, UnreadableRepliesKeepTheReadersErrorAndTheBytes) {
  const auto abc = readStunReply("id", bytes("abc"));
  ASSERT_TRUE(std::holds_alternative<PlatformError>(abc));
  const auto& error = std::get<PlatformError>(abc);
  EXPECT_EQ(error.domain, "JSONReader");
  EXPECT_EQ(error.code, 101);  // the reader's own code for a syntax error
  // Only the start and the end of the description are pinned, leaving the JSON library's wording
  // in between free to change.
  EXPECT_THAT(error.localizedDescription, StartsWith("[json.exception."));
  EXPECT_THAT(error.localizedDescription,
              EndsWith(", raw response received: abc"));

  // A number too large for any type is the reader's range error, not a throw.
  const auto huge = readStunReply("id", bytes("7E88888888"));
  ASSERT_TRUE(std::holds_alternative<PlatformError>(huge));
  EXPECT_EQ(std::get<PlatformError>(huge).domain, "JSONReader");
  // The input is well-formed JSON, hence a code other than the 101 of a syntax error.
  EXPECT_EQ(std::get<PlatformError>(huge).code, 406);

  // Past the reader's limits: nesting and integers beyond int64.
  const std::string deep = "{\"id\":\"id\",\"x\":" + std::string(100, '[') +
                           std::string(100, ']') + "}";
  // Both texts are well-formed and carry the matching identifier, so only the reader's limits can
  // refuse them. The integer is 2^64 - 1, which fits an unsigned 64-bit type but not int64.
  for (const std::string& text :
       {deep, std::string("{\"id\":\"id\",\"port\":18446744073709551615}")}) {
    SCOPED_TRACE(text);
    const auto refused = readStunReply("id", bytes(text));
    ASSERT_TRUE(std::holds_alternative<PlatformError>(refused));
    EXPECT_EQ(std::get<PlatformError>(refused).domain, "JSONReader");
  }

  // Neither byte can occur in UTF-8, so the fixed placeholder stands in for the reply.
  const auto binary = readStunReply("id", bytes("\xff\xfe"));
  EXPECT_THAT(std::get<PlatformError>(binary).localizedDescription,
              EndsWith(", raw response received: (unreadable response)"));
}

}  // namespace
}  // namespace zen
