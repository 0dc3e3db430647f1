#include "update/in_app_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "testing/fake_platform.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;
using engine::MethodReply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zen::testing::FakeReply;

// The channel over fakes, with the interface's side recorded.
class UpdateChannel {
 public:
  // The helper's file exists from the start, so connect() skips the installation unless a test
  // removes the file.
  UpdateChannel() {
    platform_.fileManager.existing.insert(kHelperInstalledPath);
    InAppUpdate::registerWithRegistrar(
        registry_.registrarForPlugin("InAppUpdate"), platform_.platform());
  }

  // Calls the channel; the answers and when they came land in `answers_`.
  void call(const std::string& method, EncodableValue arguments = {}) {
    // Going through the codec both ways means the tests compare what the interface would receive,
    // not the plugin's internal values.
    messenger_.deliverFromInterface(
        kInAppUpdateChannelName,
        engine::StandardMethodCodec::encodeMethodCall(
            {method, std::move(arguments)}),
        [this](std::vector<uint8_t> bytes) {
          auto reply = engine::StandardMethodCodec::decodeEnvelope(bytes);
          ASSERT_TRUE(reply.ok());
          answers_.push_back({reply.value(), platform_.mainQueue.now()});
        });
    // Runs the work that is ready without moving on to the 40-second deadline, so a call the
    // helper has not answered is still open when this returns.
    platform_.mainQueue.runUntilIdle();
  }

  zen::testing::FakeHelper& helper() { return *platform_.connections.helper; }

  // The time is read from the fake queue's clock inside the reply callback, so it is the moment of
  // the answer and not of the check.
  struct Answer {
    MethodReply reply;
    milliseconds at;
  };
  // The declaration order matters: the messenger is built on this platform's queue and the
  // registry on the messenger, and destruction runs the other way round.
  zen::testing::TestPlatform platform_;
  engine::EngineMessenger messenger_{platform_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  std::vector<Answer> answers_;
};

class InAppUpdateTest : public ::testing::Test, public UpdateChannel {};

// Details left out become a null value, which is what an error answered with only a code and a
// message decodes to.
MethodReply error(const char* code, const char* message,
                  EncodableValue details = {}) {
  return MethodReply(MethodError{code, message, std::move(details)});
}

const EncodableMap kPath{{"installerPath", "/tmp/Zentrio-2.0.deb"}};

// One row of the table. `before` prepares the fakes ahead of the call and `after` plays the
// helper's part once the request is out; either may be null. `at` counts from the channel's
// creation, and `helperCalls` is 0 for rows answered before anything is sent.
struct Case {
  const char* name;
  EncodableValue arguments;
  std::function<void(UpdateChannel&)> before;
  std::function<void(UpdateChannel&)> after;
  MethodReply expected;
  milliseconds at;
  size_t helperCalls;
};

TEST(InAppUpdateTableTest, EveryAnswerOfTheChannel) {
  const PlatformError installerError{"d", 3, "Signature check failed.", {}};
  const Case cases[] = {
      {"installed", kPath, nullptr,
       [](UpdateChannel& t) { t.helper().reply("inAppUpdate"); },
       MethodReply(EncodableValue()), seconds(0), 1},
      {"helper's error", kPath, nullptr,
       [installerError](UpdateChannel& t) {
         FakeReply r;
         r.error = installerError;
         t.helper().reply("inAppUpdate", r);
       },
       error("INSTALL_FAILED", "Installer failed", "Signature check failed."),
       seconds(0), 1},
      {"link fails", kPath, nullptr,
       [](UpdateChannel& t) {
         t.helper().failAll({"d", 1, "The connection was invalidated.", {}});
       },
       error("xpc_connection_error", "The connection was invalidated."),
       seconds(0), 1},
      {"no reply", kPath, nullptr, nullptr,
       error("TIMEOUT", "Installer operation timed out"), seconds(40), 1},
      {"reply after the time-out", kPath, nullptr,
       [](UpdateChannel& t) {
         t.platform_.mainQueue.advance(seconds(41));
         t.helper().reply("inAppUpdate");
       },
       error("TIMEOUT", "Installer operation timed out"), seconds(40), 1},
      {"no proxy", kPath,
       [](UpdateChannel& t) { t.platform_.connections.giveProxy = false; },
       nullptr, error("xpc_connection_error", "Failed to get XPC proxy"),
       seconds(0), 0},
      {"installation refused", kPath,
       [](UpdateChannel& t) {
         t.platform_.fileManager.existing.clear();
         t.platform_.authorization.refuseAt = 2;
       },
       nullptr,
       error("XPC_CONNECTION_ERROR",
             "Helper installation error. Unable to get a valid loading "
             "authorization reference to load Helper daemon"),
       seconds(0), 0},
      // Installed by the package: nothing to install, nobody asked.
      {"the package's helper", kPath,
       [](UpdateChannel& t) {
         t.platform_.fileManager.existing = {kPackagedHelperPath};
         t.platform_.authorization.refuseAt = 1;
       },
       [](UpdateChannel& t) { t.helper().reply("inAppUpdate"); },
       MethodReply(EncodableValue()), seconds(0), 1},
      {"no arguments", EncodableValue(), nullptr, nullptr,
       error("INVALID_ARGUMENT", "Invalid arguments"), seconds(0), 0},
      {"no installer path", EncodableMap{{"path", "/x"}}, nullptr, nullptr,
       error("INVALID_ARGUMENT", "Invalid arguments"), seconds(0), 0},
      {"a value that is not text",
       EncodableMap{{"installerPath", "/x"}, {"force", true}}, nullptr, nullptr,
       error("INVALID_ARGUMENT", "Invalid arguments"), seconds(0), 0},
      {"a null value",
       EncodableMap{{"installerPath", "/x"}, {"n", EncodableValue()}}, nullptr,
       nullptr, error("INVALID_ARGUMENT", "Invalid arguments"), seconds(0), 0},
      {"a list", EncodableList{"/x"}, nullptr, nullptr,
       error("INVALID_ARGUMENT", "Invalid arguments"), seconds(0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateChannel t;
    if (c.before) c.before(t);
    t.call("inAppUpdate", c.arguments);
    if (c.after) c.after(t);
    t.platform_.mainQueue.advance(seconds(60));
    ASSERT_EQ(t.answers_.size(), 1u);
    EXPECT_EQ(t.answers_[0].reply, c.expected);
    EXPECT_EQ(t.answers_[0].at, c.at);
    EXPECT_EQ(t.helper().calls.size(), c.helperCalls);
  }
}

TEST_F(InAppUpdateTest, SendsThePathAndTheHostsOwnProcessId) {
  call("inAppUpdate", kPath);
  call("inAppUpdate", EncodableMap{{"installerPath", "relative/x.deb"}});
  // Stops the test here if a request is missing, since the lines below index both.
  ASSERT_EQ(helper().calls.size(), 2u);
  EXPECT_THAT(helper().calls[0].args,
              ElementsAre("/tmp/Zentrio-2.0.deb", "4242"));
  EXPECT_THAT(helper().calls[1].args, ElementsAre("relative/x.deb", "4242"));
  // The second call reused the connection.
  EXPECT_EQ(platform_.connections.made.size(), 1u);
  // Both requests were open at once on the one connection, and each must get its own answer.
  helper().replyAll();
  platform_.mainQueue.runUntilIdle();
  EXPECT_EQ(answers_.size(), 2u);
}

TEST_F(InAppUpdateTest, ReusesItsConnectionUntilItIsInvalidated) {
  call("inAppUpdate", kPath);
  helper().replyAll();
  platform_.fileManager.existing.clear();  // not looked at again
  call("inAppUpdate", kPath);
  // The second call went out with the helper's file gone, which shows that an open connection
  // skips both the lookup and the installation.
  EXPECT_EQ(platform_.connections.made.size(), 1u);
  EXPECT_THAT(platform_.serviceManagement.blessed, IsEmpty());
  helper().replyAll();

  // The invalidation handler drops the plugin's connection. As the file is still missing, the next
  // call has to install the helper as well as connect.
  platform_.connections.last().invalidateFromPeer();
  platform_.mainQueue.runUntilIdle();
  EXPECT_EQ(platform_.log.stdoutLines().back(), "Helper is not installed");
  // The next call installs the helper again and opens a new connection.
  call("inAppUpdate", kPath);
  EXPECT_EQ(platform_.connections.made.size(), 2u);
  EXPECT_THAT(platform_.serviceManagement.blessed,
              ElementsAre("com.zentrio.mac.helper"));
  helper().replyAll();
  platform_.mainQueue.runUntilIdle();
  EXPECT_EQ(answers_.size(), 3u);
  // Interruptions of this connection trigger nothing.
  platform_.connections.last().interrupt();
  platform_.mainQueue.runUntilIdle();
  EXPECT_EQ(helper().calls.size(), 3u);
}

TEST_F(InAppUpdateTest, OtherMethodsAreNotImplemented) {
  // Method names are matched exactly, so a capital first letter is enough to make this one
  // unknown.
  call("InAppUpdate", kPath);
  call("update", kPath);
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[0].reply, MethodReply(engine::NotImplemented{}));
  EXPECT_EQ(answers_[1].reply, MethodReply(engine::NotImplemented{}));
  EXPECT_THAT(helper().calls, IsEmpty());
}

}  // namespace
}  // namespace zen
