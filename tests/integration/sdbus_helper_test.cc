// The sd-bus connection adapter against the real helper daemon on a private
// bus: activation, replies, interruption, invalidation and the owner check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "linux/sdbus_connection.h"
#include "tests/integration/private_bus.h"
#include "tests/integration/test_main_context.h"

namespace zen {
namespace {

using std::chrono::seconds;

const std::string kHelper = ZEN_HELPER_EXECUTABLE;

// The test's main context: the adapter is served from it.
testing::TestMainContext& mainContext() {
  static testing::TestMainContext context;
  return context;
}

// Serves the main context until the value arrives; integration tests meet
// real processes, so they wait on real time, bounded.
template <typename T>
T await(std::future<T>& future) {
  if (!mainContext().spinUntil([&] {
        return future.wait_for(seconds(0)) == std::future_status::ready;
      })) {
    ADD_FAILURE() << "no answer within 20 s";
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return T{};
    }
  }
  return future.get();
}

struct Recorder {
  std::promise<void> interrupted;
  std::promise<void> invalidated;
  std::atomic<bool> interruptedOnce{false};

  HelperConnectionFactory::Handlers handlers() {
    HelperConnectionFactory::Handlers h;
    h.interruption = [this] {
      if (!interruptedOnce.exchange(true)) interrupted.set_value();
    };
    h.invalidation = [this] { invalidated.set_value(); };
    return h;
  }
};

class SdBusHelperTest : public ::testing::Test {
 protected:
  std::shared_ptr<HelperConnection> connect(const testing::PrivateBus& bus,
                                            uid_t uid, Recorder& recorder) {
    factory_ = std::make_unique<SdBusConnectionFactory>(mainContext().queue(),
                                                        bus.address(), uid);
    return factory_->makeConnection("com.zentrio.mac.helper", true,
                                    recorder.handlers());
  }

  // Calls GetStatus; the error's description when it fails.
  static std::string status(HelperConnection& connection) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto proxy = connection.remoteObjectProxy([answer](const PlatformError& e) {
      answer->set_value("error: " + e.localizedDescription);
    });
    proxy->getStatus(
        [answer](bool up) { answer->set_value(up ? "up" : "down"); });
    auto future = answer->get_future();
    return await(future);
  }

  std::unique_ptr<SdBusConnectionFactory> factory_;
};

TEST_F(SdBusHelperTest, ActivatesTheHelperAndCarriesEveryKindOfReply) {
  testing::PrivateBus bus(kHelper);
  Recorder recorder;
  auto connection = connect(bus, getuid(), recorder);
  auto proxy = connection->remoteObjectProxy(
      [](const PlatformError& e) { ADD_FAILURE() << e.localizedDescription; });

  std::promise<std::string> version;
  proxy->getVersion([&](std::string ver, std::string build) {
    version.set_value(ver + "/" + build);
  });
  auto versionFuture = version.get_future();
  // The helper's build is the one the bundle carries: both are the
  // application's version.
  const auto info = nlohmann::json::parse(std::ifstream(ZEN_BUNDLE_INFO));
  EXPECT_EQ(await(versionFuture),
            info.value("HelperCFBundleShortVersionString", "(none)") + "/" +
                info.value("HelperCFBundleVersion", "(none)"));

  std::promise<bool> access;
  proxy->access("/core", [&](bool granted, std::string, std::string) {
    access.set_value(granted);
  });
  auto accessFuture = access.get_future();
  EXPECT_TRUE(await(accessFuture));

  std::promise<void> on;
  proxy->tunnelOn("/core", "31", "", true, [&] { on.set_value(); });
  auto onFuture = on.get_future();
  await(onFuture);
  EXPECT_EQ(status(*connection), "up");

  // The helper's own refusals, whatever it names them, come back as its
  // reply to InAppUpdate, not as a failure of the connection.
  struct HelperRefusal {
    int32_t pid;
    const char* name;
    const char* text;
  };
  for (const HelperRefusal& c : {
           HelperRefusal{getpid(),
                         "com.zentrio.mac.helper.Error.SignatureMissing",
                         "The installer has no usable signature: "},
           HelperRefusal{1, "com.zentrio.mac.helper.Error.CallerMismatch",
                         "The caller is not the process it claims to be."},
       }) {
    SCOPED_TRACE(c.name);
    std::promise<std::optional<PlatformError>> update;
    proxy->inAppUpdate(kHelper, c.pid, [&](std::optional<PlatformError> e) {
      update.set_value(e);
    });
    auto updateFuture = update.get_future();
    auto refusal = await(updateFuture);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->domain, c.name);
    EXPECT_THAT(refusal->localizedDescription, ::testing::StartsWith(c.text));
  }
}

// An update the bus could not deliver, or whose answer never came back, is
// the connection's failure: the error handler hears it, never the reply,
// whatever the error's name.
struct UndeliveredUpdate {
  const char* name;
  const char* helper;  // "" for none activatable
  std::map<std::string, std::string> helperEnv;
};

TEST_F(SdBusHelperTest, AnUpdateTheBusCouldNotDeliverIsTheConnectionsFailure) {
  for (const UndeliveredUpdate& c : {
           UndeliveredUpdate{"no helper to start", "", {}},
           UndeliveredUpdate{"the helper ends without replying",
                             kHelper.c_str(),
                             {{"ZEN_HELPER_TEST_EXIT_ON", "InAppUpdate"}}},
       }) {
    SCOPED_TRACE(c.name);
    testing::PrivateBus bus(c.helper, c.helperEnv);
    Recorder recorder;
    auto connection = connect(bus, getuid(), recorder);
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto proxy =
        connection->remoteObjectProxy([outcome](const PlatformError& e) {
          outcome->set_value("connection: " + e.domain);
        });
    proxy->inAppUpdate(
        kHelper, getpid(), [outcome](std::optional<PlatformError> e) {
          outcome->set_value("reply: " + (e ? e->domain : "none"));
        });
    auto future = outcome->get_future();
    EXPECT_THAT(await(future), ::testing::StartsWith("connection: "));
  }
}

TEST_F(SdBusHelperTest, KilledHelperInterruptsAndTheNextCallStartsItAgain) {
  testing::PrivateBus bus(kHelper);
  Recorder recorder;
  auto connection = connect(bus, getuid(), recorder);
  std::promise<void> on;
  connection->remoteObjectProxy(nullptr)->tunnelOn("/core", "31", "", false,
                                                   [&] { on.set_value(); });
  auto onFuture = on.get_future();
  await(onFuture);
  const pid_t first = bus.ownerPid("com.zentrio.mac.helper");
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  auto interrupted = recorder.interrupted.get_future();
  await(interrupted);
  // A new helper process, with the state a fresh start has.
  EXPECT_EQ(status(*connection), "down");
  EXPECT_NE(bus.ownerPid("com.zentrio.mac.helper"), first);
}

TEST_F(SdBusHelperTest, SlowHelperStillAnswersEachCallOnce) {
  testing::PrivateBus bus(kHelper, {{"ZEN_HELPER_TEST_DELAY_MS", "200"}});
  Recorder recorder;
  auto connection = connect(bus, getuid(), recorder);
  auto answers = std::make_shared<std::atomic<int>>(0);
  std::promise<void> both;
  auto proxy = connection->remoteObjectProxy(
      [](const PlatformError& e) { ADD_FAILURE() << e.localizedDescription; });
  for (int i = 0; i < 2; ++i) {
    proxy->setForce("/core", "on", [answers, &both] {
      if (++*answers == 2) both.set_value();
    });
  }
  auto done = both.get_future();
  await(done);
  EXPECT_EQ(answers->load(), 2);
}

TEST_F(SdBusHelperTest, HelperDyingMidCallFailsTheCall) {
  testing::PrivateBus bus(kHelper, {{"ZEN_HELPER_TEST_EXIT_ON", "GetStatus"}});
  Recorder recorder;
  auto connection = connect(bus, getuid(), recorder);
  EXPECT_THAT(status(*connection), ::testing::StartsWith("error: "));
}

struct UnreachableCase {
  const char* name;
  bool activatable;
  bool wrongOwner;
};

TEST_F(SdBusHelperTest, UnreachableHelperInvalidatesAndLaterCallsFailAtOnce) {
  const UnreachableCase cases[] = {
      {"service unknown", false, false},
      {"owned by an unexpected user", true, true},
  };
  for (const UnreachableCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PrivateBus bus(c.activatable ? kHelper : "");
    Recorder recorder;
    auto connection =
        connect(bus, c.wrongOwner ? getuid() + 1 : getuid(), recorder);
    EXPECT_THAT(status(*connection), ::testing::StartsWith("error: "));
    auto invalidated = recorder.invalidated.get_future();
    await(invalidated);
    EXPECT_EQ(status(*connection),
              "error: The connection to service named com.zentrio.mac.helper "
              "was invalidated.");
    connection.reset();
  }
}

TEST_F(SdBusHelperTest, InvalidateRunsTheHandlerOnceAndFailsLaterCalls) {
  testing::PrivateBus bus(kHelper);
  Recorder recorder;
  auto connection = connect(bus, getuid(), recorder);
  EXPECT_EQ(status(*connection), "down");
  connection->invalidate();
  connection->invalidate();
  auto invalidated = recorder.invalidated.get_future();
  await(invalidated);
  EXPECT_THAT(status(*connection), ::testing::HasSubstr("invalidated"));
}

}  // namespace
}  // namespace zen
