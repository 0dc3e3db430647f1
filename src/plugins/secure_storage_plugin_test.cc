// The secure-storage plug-in's channel as the package's macOS
// implementation answers it, over secrets in memory that answer late.
#include "plugins/secure_storage_plugin.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;
using engine::MethodReply;

EncodableMap options(const char* account = nullptr) {
  EncodableMap map{{"accessibility", "unlocked"}};
  if (account) map.set("accountName", account);
  return map;
}

class SecureStorageTest : public ::testing::Test {
 protected:
  SecureStorageTest() {
    SecureStoragePlugin::registerWithRegistrar(
        registry_.registrarForPlugin("SecureStoragePlugin"),
        fakes_.secretStore);
  }

  // Sends the call; its answer once the queue has run dry.
  std::shared_ptr<std::optional<MethodReply>> start(const std::string& method,
                                                    EncodableValue arguments) {
    auto answer = std::make_shared<std::optional<MethodReply>>();
    client_.call(kSecureStorageChannel, method, std::move(arguments),
                 answer.get());
    return answer;
  }
  MethodReply call(const std::string& method, EncodableValue arguments = {}) {
    auto answer = start(method, std::move(arguments));
    fakes_.mainQueue.runUntilIdle();
    EXPECT_TRUE(answer->has_value()) << method;
    return answer->value_or(engine::NotImplemented{});
  }

  testing::TestPlatform fakes_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
};

TEST_F(SecureStorageTest, SecretsAreKeptPerAccount) {
  const MethodReply null = EncodableValue();
  const struct {
    const char* method;
    EncodableMap arguments;
    MethodReply expected;
  } steps[] = {
      {"write",
       {{"key", "token"}, {"value", "s3cr3t"}, {"options", options()}},
       null},
      {"read",
       {{"key", "token"}, {"options", options()}},
       EncodableValue("s3cr3t")},
      {"containsKey",
       {{"key", "token"}, {"options", options()}},
       EncodableValue(true)},
      {"containsKey",
       {{"key", "other"}, {"options", options()}},
       EncodableValue(false)},
      {"read", {{"key", "other"}, {"options", options()}}, null},
      {"write",
       {{"key", "token"}, {"value", "theirs"}, {"options", options("vpn")}},
       null},
      {"write",
       {{"key", "fss.wrapped.token"}, {"value", "w"}, {"options", options()}},
       null},
      {"readAll",
       {{"options", options()}},
       EncodableValue(EncodableMap{{"token", "s3cr3t"}})},
      {"readAll",
       {{"options", options("vpn")}},
       EncodableValue(EncodableMap{{"token", "theirs"}})},
      {"delete", {{"key", "token"}, {"options", options()}}, null},
      {"delete", {{"key", "token"}, {"options", options()}}, null},
      {"read", {{"key", "token"}, {"options", options()}}, null},
      {"deleteAll", {{"options", options("vpn")}}, null},
      {"readAll",
       {{"options", options("vpn")}},
       EncodableValue(EncodableMap{})},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(call(step.method, step.arguments), step.expected) << step.method;
  }
  EXPECT_EQ(fakes_.secretStore.secrets.count(
                {kDefaultSecureStorageAccount, "", "fss.wrapped.token"}),
            1u);
}

// A group named in the options narrows "readAll" and "deleteAll" to its
// own secrets; without one they cover the whole account.
TEST_F(SecureStorageTest, AGroupNarrowsReadAllAndDeleteAll) {
  EncodableMap team = options();
  team.set("groupId", "team");
  call("write",
       EncodableMap{{"key", "own"}, {"value", "1"}, {"options", options()}});
  call("write",
       EncodableMap{{"key", "shared"}, {"value", "2"}, {"options", team}});
  EXPECT_EQ(call("readAll", EncodableMap{{"options", team}}),
            MethodReply(EncodableValue(EncodableMap{{"shared", "2"}})));
  EXPECT_EQ(
      call("readAll", EncodableMap{{"options", options()}}),
      MethodReply(EncodableValue(EncodableMap{{"own", "1"}, {"shared", "2"}})));
  EXPECT_EQ(call("deleteAll", EncodableMap{{"options", team}}),
            MethodReply(EncodableValue()));
  EXPECT_EQ(call("readAll", EncodableMap{{"options", options()}}),
            MethodReply(EncodableValue(EncodableMap{{"own", "1"}})));
}

TEST_F(SecureStorageTest, MissingParametersAreRefusedAsOnAMac) {
  const struct {
    const char* method;
    EncodableMap arguments;
    const char* message;
  } cases[] = {
      {"read", {{"options", options()}}, "read requires key parameter"},
      {"write", {{"key", "k"}}, "write requires key and value parameters"},
      {"write", {{"value", "v"}}, "write requires key and value parameters"},
      {"delete", {}, "delete requires key parameter"},
      {"containsKey",
       {{"key", int32_t{1}}},
       "containsKey requires key parameter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.arguments),
              MethodReply(MethodError{"Missing Parameter", c.message, {}}))
        << c.method;
  }
  EXPECT_TRUE(fakes_.secretStore.secrets.empty());
}

// Calls made together run one after another: a read sent right after a
// write (and a delete) sees them, though the store answers reads sooner.
TEST_F(SecureStorageTest, CallsRunInTheOrderTheyCame) {
  auto write = start("write", EncodableMap{{"key", "k"}, {"value", "v1"}});
  auto firstRead = start("read", EncodableMap{{"key", "k"}});
  auto remove = start("delete", EncodableMap{{"key", "k"}});
  auto secondRead = start("read", EncodableMap{{"key", "k"}});
  fakes_.mainQueue.runUntilIdle();
  EXPECT_EQ(*write, MethodReply(EncodableValue()));
  EXPECT_EQ(*firstRead, MethodReply(EncodableValue("v1")));
  EXPECT_EQ(*remove, MethodReply(EncodableValue()));
  EXPECT_EQ(*secondRead, MethodReply(EncodableValue()));
}

TEST_F(SecureStorageTest, TheServicesFailuresAreAnsweredWithTheirCode) {
  fakes_.secretStore.failure =
      SecretFailure{2, "No Secret Service runs in this session"};
  const MethodError failed{
      kSecurityResultCode,
      "Code: 2, Message: No Secret Service runs in this session", int32_t{2}};
  EXPECT_EQ(call("read", EncodableMap{{"key", "k"}}), MethodReply(failed));
  EXPECT_EQ(call("write", EncodableMap{{"key", "k"}, {"value", "v"}}),
            MethodReply(failed));
  EXPECT_EQ(call("readAll", EncodableMap{}), MethodReply(failed));
  EXPECT_EQ(call("deleteAll", EncodableMap{}), MethodReply(failed));
  // As on a Mac, the check for a key says only the service's message.
  EXPECT_EQ(call("containsKey", EncodableMap{{"key", "k"}}),
            MethodReply(MethodError{kSecurityResultCode,
                                    "No Secret Service runs in this session",
                                    int32_t{2}}));
}

TEST_F(SecureStorageTest, AvailabilityAndOtherCalls) {
  EXPECT_EQ(call("isProtectedDataAvailable"),
            MethodReply(EncodableValue(true)));
  EXPECT_EQ(call("unknown"), MethodReply(engine::NotImplemented{}));
  std::optional<MethodReply> listened;
  client_.call(kSecureStorageEventsChannel, "listen", {}, &listened);
  fakes_.mainQueue.runUntilIdle();
  EXPECT_EQ(listened, MethodReply(EncodableValue()));
}

}  // namespace
}  // namespace zen
