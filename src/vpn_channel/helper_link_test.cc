#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "helper_link/install_helper.h"
#include "testing/fake_platform.h"
#include "testing/helper_backend_fixture.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using engine::MethodError;
using engine::MethodReply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kCore[] = "/bundle/lib/core.dylib";

class HelperLinkTest : public zen::testing::HelperBackEndTest {
 protected:
  // A setting routed to the helper as setForce with `value`.
  void routeForce(size_t index, const std::string& value) {
    link().routeHelperSetting(
        result(index),
        [value, this](const HelperProxy& proxy, OnceClosure done) {
          proxy->setForce(state().dylib, value, std::move(done));
        });
  }
  // The helper answers the version check with `build`.
  void answerVersion(const std::string& build) {
    zen::testing::FakeReply reply;
    reply.text2 = build;
    helper().reply("getVersion", reply);
    queue().runUntilIdle();
  }
};

using zen::testing::nothing;

TEST_F(HelperLinkTest, ThreeSettingsShareOneCycleAndRunInArrivalOrder) {
  routeForce(0, "a");
  routeForce(1, "b");
  routeForce(2, "c");
  queue().runUntilIdle();
  // Three settings are waiting, yet a single access is out: the later two join the cycle that the
  // first one started.
  EXPECT_THAT(helper().names(), ElementsAre("access"));
  EXPECT_EQ(platform_.connections.made.size(), 1u);
  EXPECT_EQ(platform_.connections.serviceNames[0], "com.zentrio.mac.helper");
  EXPECT_TRUE(platform_.connections.privileged[0]);

  helper().reply("access");
  queue().runUntilIdle();
  EXPECT_THAT(helper().names(), ElementsAre("access", "tunnelInit"));
  helper().reply("tunnelInit");
  queue().runUntilIdle();
  // The push sends setForce "on" (no state stored); the queue waits for it.
  EXPECT_THAT(helper().names(),
              ElementsAre("access", "tunnelInit", "setForce"));
  // The pushed call can be told from the callers' own by its value, "on" against "a", "b" and "c".
  EXPECT_EQ(helper().calls[2].args[1], "on");
  helper().reply("setForce");
  queue().runUntilIdle();
  // Six calls are access, tunnelInit, the pushed setForce and the three settings. The three go out
  // together, none waiting for the reply to the one before it.
  ASSERT_EQ(helper().calls.size(), 6u);
  EXPECT_EQ(helper().calls[3].args[1], "a");
  EXPECT_EQ(helper().calls[4].args[1], "b");
  EXPECT_EQ(helper().calls[5].args[1], "c");
  helper().replyAll();
  queue().runUntilIdle();
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(answers_[i].size(), 1u) << i;
    EXPECT_EQ(answers_[i][0].reply, nothing());
  }
  // The deadlines that come later answer nothing twice.
  queue().advance(seconds(20));
  // Twenty seconds goes beyond the 15 s limit of a setting that was queued before the link was
  // ready, so its timer has fired by now.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(answers_[i].size(), 1u);
}

TEST_F(HelperLinkTest, ReadyHelperRunsTheCompletionBeforeReturning) {
  becomeReady();
  bool ran = false;
  // The completion has to run inside this call, since the queue is not run before the check.
  // Deferring it would change the order of work for callers that find the link ready.
  link().waitForHelper(
      link().helperProxy(nullptr), [&] { ran = true; },
      [](std::string) { FAIL(); });
  EXPECT_TRUE(ran);
  // No access or push is repeated on a ready link. The list also starts empty because becomeReady
  // leaves no recorded calls behind, and other tests count their call indexes from there.
  EXPECT_THAT(helper().calls, IsEmpty());
}

TEST_F(HelperLinkTest, RefusedAccessFailsEveryEntryAndTheNextWaitStartsAgain) {
  std::vector<std::string> log;
  // Each entry logs its name and its outcome: "ready", or the failure text, which is 2000 for a
  // refused access and 1000 for a cycle that ran out of time.
  wait(&log, "first");
  wait(&log, "second");
  helper().reply("access", zen::testing::FakeReply::refused());
  queue().runUntilIdle();
  EXPECT_THAT(log, ElementsAre("first 2000", "second 2000"));
  // A refusal ends the cycle but keeps the connection, so the state goes back to connected and not
  // to none. That is what lets the next wait send a fresh access.
  EXPECT_EQ(link().state(), HelperLink::State::connected);
  EXPECT_THAT(helper().names(), ElementsAre("access"));

  wait(&log, "third");
  EXPECT_THAT(helper().names(), ElementsAre("access", "access"));
  // The refused cycle's 12 s timer finds its guard set and does nothing.
  queue().advance(seconds(11));
  EXPECT_EQ(log.size(), 2u);
  // Both cycles began at the same fake time, so both timers are due at 11 + 1 = 12 s. Only the
  // third entry is still waiting, and it gets the timeout's 1000.
  queue().advance(seconds(1));
  EXPECT_THAT(log, ElementsAre("first 2000", "second 2000", "third 1000"));
}

TEST_F(HelperLinkTest,
       NoAccessReplyFailsAfterTwelveSecondsAndLateRepliesDoNothing) {
  std::vector<std::string> log;
  wait(&log, "x");
  // One millisecond short of the limit nothing has failed; the next one completes the 12 s.
  queue().advance(milliseconds(11999));
  EXPECT_THAT(log, IsEmpty());
  queue().advance(milliseconds(1));
  EXPECT_THAT(log, ElementsAre("x 1000"));
  EXPECT_EQ(link().state(), HelperLink::State::connected);

  // A late grant still sends tunnelInit, but the reply to that neither makes the link ready nor
  // starts a push. The entry that has already failed hears nothing more.
  helper().reply("access");
  queue().runUntilIdle();
  helper().reply("tunnelInit");
  queue().runUntilIdle();
  EXPECT_EQ(link().state(), HelperLink::State::connected);
  EXPECT_THAT(helper().names(), ElementsAre("access", "tunnelInit"));
  EXPECT_THAT(log, ElementsAre("x 1000"));
}

// The first cycle starts at 0 s and is reset at 6 s, and the second starts at 6 s. The first timer
// still fires at 12 s, so the second entry fails after 6 s of waiting instead of 12.
TEST_F(HelperLinkTest, AResetDuringACycleLeavesItsTimerToFailWhatIsQueuedThen) {
  std::vector<std::string> log;
  wait(&log, "before");
  queue().advance(seconds(6));
  // The invalidation empties the queue without calling its entries.
  platform_.connections.last().invalidateFromPeer();
  queue().runUntilIdle();
  EXPECT_FALSE(link().connection());
  EXPECT_EQ(link().state(), HelperLink::State::none);

  // A new connection and cycle; its entry is failed by the old cycle's timer.
  wait(&log, "after");
  // This reaches 12 s on the first cycle's clock but only 6 s on the second's. "before" is missing
  // from the log because the reset dropped it unanswered.
  queue().advance(seconds(6));
  EXPECT_THAT(log, ElementsAre("after 1000"));
  EXPECT_EQ(link().state(), HelperLink::State::connected);
  // The new cycle's own timer then finds nothing more to do.
  queue().advance(seconds(6));
  EXPECT_THAT(log, ElementsAre("after 1000"));
}

// One state of the stored settings and the exact calls, in order, that the push must make from it.
struct PushCase {
  const char* name;
  std::function<void(VPNPluginState&)> store;
  std::vector<std::vector<std::string>> sent;  // name, then arguments
};

// The push sends setToken, setHive, setForce, setRule and setCidrRule in that order and leaves out
// what it cannot fill. setForce goes out in each case, as "on" when no state is stored, so even an
// empty push has one call to wait for.
TEST_F(HelperLinkTest, SettingsPushSendsWhatIsStoredWithDefaults) {
  const PushCase cases[] = {
      {"nothing stored", [](VPNPluginState&) {}, {{"setForce", kCore, "on"}}},
      {"everything stored",
       [](VPNPluginState& s) {
         // All five parts of the token are stored here, which is what makes setToken appear first
         // in the expected calls.
         s.app = "app", s.uid = "u", s.token = "t", s.device = "d",
         s.version = "v";
         s.ip = "1.2.3.4", s.port = "443", s.hive = "h", s.dnsProtocol = "doh";
         s.uploadSpeedLimit = "1", s.downloadSpeedLimit = "2";
         s.ipv6Enable = "on", s.state = "off", s.rules = "r";
         s.cidrRules = "c";
       },
       {{"setToken", kCore, "app", "u", "t", "d", "v"},
        {"setHive", kCore, "1.2.3.4", "443", "h", "doh", "1", "2", "on"},
        {"setForce", kCore, "off"},
        {"setRule", kCore, "r"},
        {"setCidrRule", kCore, "c"}}},
      {"server without optional values",
       [](VPNPluginState& s) {
         // Only the address, port and hive are stored. The other arguments are filled in as "tls",
         // "6400", "0" and "off", so setHive still has its full list.
         s.ip = "1.2.3.4", s.port = "443", s.hive = "h";
       },
       {{"setHive", kCore, "1.2.3.4", "443", "h", "tls", "6400", "0", "off"},
        {"setForce", kCore, "on"}}},
      {"token missing one part, hive missing",
       [](VPNPluginState& s) {
         // Without the token there is no setToken, though its other four parts are stored.
         // Likewise the address and port alone do not produce a setHive.
         s.app = "app", s.uid = "u", s.device = "d", s.version = "v";
         s.ip = "1.2.3.4", s.port = "443";
       },
       {{"setForce", kCore, "on"}}},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plug-in starts with an unready link and no stored settings, so nothing from the case
    // before leaks into this push.
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    c.store(state());
    state().deviceApp = "zen";
    std::vector<std::string> log;
    // The helper's record outlives the plug-in, and the indexes below count from this case's own
    // access call.
    helper().calls.clear();
    wait(&log, "x");
    helper().reply("access");
    queue().runUntilIdle();
    helper().reply("tunnelInit");
    queue().runUntilIdle();
    // Access and tunnelInit come first, then the whole push, sent before any of it is answered.
    // With everything stored that makes 2 + 5 = 7 calls.
    ASSERT_EQ(helper().calls.size(), 2 + c.sent.size());
    // Only the app name was stored, so the four device fields go out as empty strings; the
    // argument count stays the same.
    EXPECT_EQ(helper().calls[1].args,
              (std::vector<std::string>{kCore, "zen", "", "", "", ""}));
    for (size_t i = 0; i < c.sent.size(); ++i) {
      std::vector<std::string> got{helper().calls[2 + i].name};
      got.insert(got.end(), helper().calls[2 + i].args.begin(),
                 helper().calls[2 + i].args.end());
      EXPECT_EQ(got, c.sent[i]);
    }
    // The waiting entry is released by the replies to the push, not by the reply to tunnelInit.
    helper().replyAll();
    queue().runUntilIdle();
    EXPECT_THAT(log, ElementsAre("x ready"));
    // Lets this case's 12 s and 10 s timers run out before the next case starts.
    queue().advance(seconds(30));
  }
}

TEST_F(HelperLinkTest, PushWithoutRepliesReleasesTheQueueAfterTenSeconds) {
  std::vector<std::string> log;
  wait(&log, "x");
  helper().reply("access");
  queue().runUntilIdle();
  helper().reply("tunnelInit");
  queue().runUntilIdle();
  // The state turns ready as soon as tunnelInit is answered, while the queue is still held back by
  // the push. Being ready therefore does not mean that the waiting entries have run.
  EXPECT_EQ(link().state(), HelperLink::State::ready);
  queue().advance(milliseconds(9999));
  EXPECT_THAT(log, IsEmpty());
  queue().advance(milliseconds(1));
  EXPECT_THAT(log, ElementsAre("x ready"));
  // The late reply does not release anything a second time.
  helper().replyAll();
  queue().runUntilIdle();
  EXPECT_THAT(log, ElementsAre("x ready"));
}

// One way for a setting to go unanswered by the helper, with the time, counted from when it was
// routed, at which the caller is answered all the same.
struct DeadlineCase {
  const char* name;
  bool readyFirst;
  bool grantAccess;
  milliseconds answeredAt;
};

// A failed cycle answers at 12 s, an unanswered call on a ready link at 5 s, and one that first
// had to wait for readiness at 15 s. All three give the same empty success, so a caller cannot
// tell a timeout from a setting that was applied.
TEST_F(HelperLinkTest, SettingDeadlines) {
  const DeadlineCase cases[] = {
      {"not ready, cycle fails", false, false, seconds(12)},
      {"not ready, cycle succeeds, no reply", false, true, seconds(15)},
      {"ready, no reply", true, true, seconds(5)},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    answers_.clear();
    helper().calls.clear();
    // The second case leaves automatic replies switched on, so they are cleared before each case.
    helper().autoReply = {};
    if (c.readyFirst) becomeReady();
    // Taken after becomeReady, so that only the setting's own wait is measured.
    const milliseconds start = queue().now();
    routeForce(0, "x");
    queue().runUntilIdle();
    if (!c.readyFirst && c.grantAccess) {
      helper().autoReply = {"access", "tunnelInit"};
      helper().reply("access");
      queue().runUntilIdle();
      helper().reply("tunnelInit");
      queue().runUntilIdle();
      helper().reply("setForce");  // the push's, not the call's
      queue().runUntilIdle();
    }
    queue().advance(seconds(30));
    ASSERT_EQ(answers_[0].size(), 1u);
    EXPECT_EQ(answers_[0][0].reply, nothing());
    EXPECT_EQ(answers_[0][0].at - start, c.answeredAt);
  }
}

TEST_F(HelperLinkTest, ProxyFailuresAnswerConnectionErrors) {
  becomeReady();
  routeForce(0, "x");
  // Fails the pending calls through the proxy's error path. Only the description reaches the
  // caller; the domain "d" and the code 1 are replaced by the channel's own error code.
  helper().failAll({"d", 1, "The connection was interrupted.", {}});
  queue().runUntilIdle();
  ASSERT_EQ(answers_[0].size(), 1u);
  EXPECT_EQ(
      answers_[0][0].reply,
      MethodReply(MethodError{
          "xpc_connection_error", "The connection was interrupted.", {}}));

  platform_.connections.last().giveProxy = false;
  // The queue is not run before the check, so a missing proxy has to be answered before the
  // routing call returns.
  routeForce(1, "y");
  ASSERT_EQ(answers_[1].size(), 1u);
  EXPECT_EQ(answers_[1][0].reply,
            MethodReply(MethodError{
                "xpc_connection_error", "Failed to get XPC proxy", {}}));
  queue().advance(seconds(30));
  EXPECT_EQ(answers_[1].size(), 1u);
}

// An invalidation drops the connection and sets the state to none, which forces the next user to
// connect anew. The logged line depends on whether the helper's file exists when the invalidation
// arrives, not when the link was made.
TEST_F(HelperLinkTest, InvalidationSaysWhyAndResetsTheLink) {
  struct Case {
    bool installed;
    const char* line;
  } cases[] = {{true, "Unable to connect to Helper although it is installed"},
               {false, "Helper is not installed"}};
  for (const Case& c : cases) {
    becomeReady();
    if (!c.installed) platform_.fileManager.existing.clear();
    platform_.connections.last().invalidateFromPeer();
    queue().runUntilIdle();
    EXPECT_EQ(platform_.log.stdoutLines().back(), c.line);
    EXPECT_FALSE(link().connection());
    EXPECT_EQ(link().state(), HelperLink::State::none);
    // Puts back the file that the second case removed, so that the helper counts as installed
    // again.
    platform_.fileManager.existing.insert(kHelperInstalledPath);
  }
}

// One course of an installation. refuseAt is the authorization request to refuse, counted from 1,
// and 0 refuses none; blessFailure is the error that the installation itself reports.
struct InstallCase {
  const char* name;
  int refuseAt;
  std::optional<PlatformError> blessFailure;
  const char* message;  // none: installed
};

// Installing takes two authorizations, first an empty one and then one for loading, and then the
// installation itself. Code 4 in the installer's own domain is worded like a refusal of the second
// authorization, while code 2 in that domain is an ordinary failure whose description is passed
// on.
TEST_F(HelperLinkTest, MissingHelperIsInstalledOrTheCallHearsWhyNot) {
  const InstallCase cases[] = {
      {"installed", 0, std::nullopt, nullptr},
      {"empty authorization refused", 1, std::nullopt,
       "Helper installation error. Unable to get a valid empty authorization "
       "reference to load Helper daemon"},
      {"administrator refused", 2, std::nullopt,
       "Helper installation error. Unable to get a valid loading "
       "authorization reference to load Helper daemon"},
      {"installation service failed", 0,
       PlatformError{
           "CFErrorDomainLaunchd", 2, "The helper is not signed.", {}},
       "Helper installation error. Error while installing the Helper: The "
       "helper is not signed."},
      // The prompt that comes with the installation itself was refused.
      {"administrator refused at the installation's own prompt", 0,
       PlatformError{"com.zentrio.host.HelperInstall", 4, "Dismissed.", {}},
       "Helper installation error. Unable to get a valid loading "
       "authorization reference to load Helper daemon"},
      {"another error of the installer's domain", 0,
       PlatformError{"com.zentrio.host.HelperInstall", 2, "Disk full.", {}},
       "Helper installation error. Error while installing the Helper: Disk "
       "full."},
  };
  for (const InstallCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With no file at the installed path, ensureHelperConnection has to install before it can
    // connect.
    platform_.fileManager.existing.clear();
    platform_.authorization.refuseAt = c.refuseAt;
    platform_.authorization.requests.clear();
    platform_.serviceManagement.failure = c.blessFailure;
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    answers_.clear();
    // The list of connections grows over the cases, so each case compares with its own starting
    // count.
    const size_t made = platform_.connections.made.size();
    auto call = guardResult(result(0));
    const bool connected = link().ensureHelperConnection(call.get());
    if (!c.message) {
      EXPECT_TRUE(connected);
      EXPECT_TRUE(platform_.fileManager.existing.count(kHelperInstalledPath));
      EXPECT_EQ(platform_.connections.made.size(), made + 1);
      ASSERT_EQ(platform_.authorization.requests.size(), 2u);
      EXPECT_THAT(platform_.authorization.requests[0].rights, IsEmpty());
      EXPECT_EQ(platform_.authorization.requests[0].flags, 16u);
      EXPECT_THAT(platform_.authorization.requests[1].rights,
                  ElementsAre("com.apple.ServiceManagement.blesshelper"));
      EXPECT_EQ(platform_.authorization.requests[1].flags, 19u);
      // On success the link only returns true and answering stays with the caller, so the test
      // finishes the call itself.
      call->claim([](engine::MethodResult& r) { r.success(); });
      continue;
    }
    // On failure the link returns false and has already answered the call, without a turn of the
    // queue. A caller must then simply stop.
    EXPECT_FALSE(connected);
    EXPECT_EQ(platform_.connections.made.size(), made);
    ASSERT_EQ(answers_[0].size(), 1u);
    EXPECT_EQ(answers_[0][0].reply,
              MethodReply(MethodError{"xpc_connection_error", c.message, {}}));
  }
}

// The package's helper is the package manager's: the link connects to it,
// and an outdated one reconnects, without installing or asking anyone.
TEST_F(HelperLinkTest, ThePackagesHelperIsNeverInstalledOver) {
  for (const bool outdated : {false, true}) {
    SCOPED_TRACE(outdated ? "outdated" : "missing from /usr/local");
    platform_.fileManager.existing = {kPackagedHelperPath};
    platform_.authorization.requests.clear();
    platform_.serviceManagement.blessed.clear();
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    const size_t made = platform_.connections.made.size();
    ASSERT_TRUE(link().ensureHelperConnection(nullptr));
    if (outdated) {
      helper().calls.clear();
      helper().autoReply = {"access", "tunnelInit", "setForce"};
      link().startHelperVersionCheck();
      answerVersion("99");
      EXPECT_EQ(link().hasUpdate(), true);
      EXPECT_THAT(helper().names(), ElementsAre("getVersion", "access",
                                                "tunnelInit", "setForce"));
    }
    EXPECT_EQ(platform_.connections.made.size(), made + (outdated ? 2 : 1));
    EXPECT_THAT(platform_.authorization.requests, IsEmpty());
    EXPECT_THAT(platform_.serviceManagement.blessed, IsEmpty());
    EXPECT_FALSE(platform_.fileManager.existing.count(kHelperInstalledPath));
  }
}

TEST_F(HelperLinkTest, ReconnectRestartsARunningTunnel) {
  becomeReady();
  state().vpnOn = true;
  state().useProxy = true;
  // tunnelOn is not among the automatic replies, yet the reconnection counts as finished below. It
  // ends when tunnelOn is sent, not when it is answered.
  helper().autoReply = {"access", "tunnelInit", "setForce"};
  platform_.connections.last().interrupt();
  queue().runUntilIdle();
  EXPECT_THAT(helper().names(),
              ElementsAre("access", "tunnelInit", "setForce", "tunnelOn"));
  // The stored useProxy flag travels as the text "true" in the last argument.
  EXPECT_EQ(helper().calls[3].args,
            (std::vector<std::string>{kCore, "31", "", "true"}));
  EXPECT_FALSE(link().reconnecting());
  // Goes past the attempt's 30 s timer, which must not report a failure for a reconnection that
  // has succeeded.
  queue().advance(seconds(40));
  EXPECT_THAT(platform_.notifications.notices, IsEmpty());
  EXPECT_THAT(hostCalls_, IsEmpty());
}

struct ReconnectFailureCase {
  const char* name;
  bool vpnOn;
  size_t notices;
};

// The user is warned only if a running tunnel was lost. In both cases the attempt itself ends in
// the same way and clears the reconnecting mark, so that a later interruption can start another.
TEST_F(HelperLinkTest, ReconnectThatFailsWarnsOnlyWhenTheTunnelWasOn) {
  const ReconnectFailureCase cases[] = {{"tunnel on", true, 1},
                                        {"tunnel off", false, 0}};
  for (const ReconnectFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    // The replacement plug-in has to be registered by hand, or its calls to the host would have no
    // channel to go through.
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
    platform_.notifications.notices.clear();
    hostCalls_.clear();
    becomeReady();
    state().vpnOn = c.vpnOn;
    state().tlsMode = "7";
    platform_.connections.last().interrupt();
    queue().runUntilIdle();
    EXPECT_TRUE(link().reconnecting());
    // A second interruption during the attempt adds nothing.
    platform_.connections.last().interrupt();
    // The helper never answers access: the readiness cycle gives up at 12 s,
    // before the attempt's own 30 s.
    queue().advance(milliseconds(11999));
    EXPECT_THAT(platform_.notifications.notices, IsEmpty());
    queue().advance(milliseconds(1));
    // A lost tunnel is reported twice over, as one system notice and one call to the host, both
    // carrying the same identifier.
    ASSERT_EQ(platform_.notifications.notices.size(), c.notices);
    EXPECT_EQ(hostCalls_.size(), c.notices);
    if (c.notices) {
      const auto& notice = platform_.notifications.notices[0];
      EXPECT_EQ(notice.identifier, "vpn_helper_unavailable");
      EXPECT_EQ(notice.title, "VPN paused");
      EXPECT_EQ(notice.body, "Helper lost");
      EXPECT_EQ(hostCalls_[0], "vpn_helper_unavailable");
    }
    EXPECT_FALSE(link().reconnecting());
    // The readiness cycle's late failure adds nothing either.
    queue().advance(seconds(60));
    EXPECT_EQ(platform_.notifications.notices.size(), c.notices);
    // One access in total: the second interruption joined the running attempt, and the failure did
    // not start another.
    EXPECT_THAT(helper().names(), ElementsAre("access"));
  }
}

TEST_F(HelperLinkTest, ReconnectWithoutAProxyFailsAtOnce) {
  becomeReady();
  state().vpnOn = true;
  // Without a proxy there is no cycle to wait for, so the failure must come with the clock
  // standing still.
  platform_.connections.last().giveProxy = false;
  platform_.connections.last().interrupt();
  queue().runUntilIdle();
  EXPECT_EQ(platform_.notifications.notices.size(), 1u);
  EXPECT_FALSE(link().reconnecting());
}

TEST_F(HelperLinkTest, ReconnectWaitsOutAHangingPushThenRestores) {
  becomeReady();
  state().vpnOn = true;
  platform_.connections.last().interrupt();
  queue().runUntilIdle();
  // Access and init come back at 11 s; the push's reply never does, so the
  // queue is released by its 10 s timer at 21 s, inside the 30 s attempt.
  queue().advance(seconds(11));
  helper().reply("access");
  queue().runUntilIdle();
  helper().reply("tunnelInit");
  queue().runUntilIdle();
  // This stretch also passes the cycle's 12 s mark, which fails nothing because tunnelInit was
  // answered at 11 s.
  queue().advance(milliseconds(9999));
  EXPECT_THAT(helper().names(),
              ElementsAre("access", "tunnelInit", "setForce"));
  queue().advance(milliseconds(1));
  EXPECT_THAT(helper().names(),
              ElementsAre("access", "tunnelInit", "setForce", "tunnelOn"));
  // The attempt's 30 s timer finds it finished.
  queue().advance(seconds(30));
  EXPECT_THAT(platform_.notifications.notices, IsEmpty());
  EXPECT_FALSE(link().reconnecting());
}

struct VersionCase {
  const char* name;
  std::optional<std::string> build;  // none: no reply
  std::optional<bool> hasUpdate;
};

// Builds are compared as numbers: 99 is older than 100, though as text "99" would sort after "100"
// and the outdated helper would pass as current. A newer helper, 101, is left alone.
TEST_F(HelperLinkTest, VersionCheckSetsHasUpdateFromTheHelpersBuild) {
  const VersionCase cases[] = {
      {"current", "100", false},
      {"newer", "101", false},
      {"outdated", "99", true},
      {"no reply within 5 s", std::nullopt, std::nullopt},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    helper().calls.clear();
    platform_.serviceManagement.blessed.clear();
    ASSERT_TRUE(link().ensureHelperConnection(nullptr));
    link().startHelperVersionCheck();
    // Starting the check sets the value to false at once. It also marks the check as begun, which
    // is why the second start below sends no second getVersion.
    EXPECT_EQ(link().hasUpdate(), false) << "set before the reply";
    link().startHelperVersionCheck();
    EXPECT_THAT(helper().names(), ElementsAre("getVersion"));
    if (c.build) {
      zen::testing::FakeReply reply;
      reply.text1 = "9.9";
      reply.text2 = *c.build;
      helper().reply("getVersion", reply);
    }
    queue().advance(milliseconds(4999));
    // Without a reply the value stays false until the full 5 s have passed, then becomes empty,
    // meaning unknown.
    EXPECT_EQ(link().hasUpdate(), c.build ? c.hasUpdate : false);
    queue().advance(milliseconds(1));
    EXPECT_EQ(link().hasUpdate(), c.hasUpdate);
    // An empty optional does not equal true, so a check without a reply expects no installation.
    EXPECT_EQ(platform_.serviceManagement.blessed.size(),
              c.hasUpdate == true ? 1u : 0u);
    queue().advance(seconds(60));
  }
}

TEST_F(HelperLinkTest, LateVersionReplyChangesNothingAndTheNextAccessChecks) {
  ASSERT_TRUE(link().ensureHelperConnection(nullptr));
  link().startHelperVersionCheck();
  queue().advance(seconds(5));
  EXPECT_EQ(link().hasUpdate(), std::nullopt);
  answerVersion("1");
  EXPECT_EQ(link().hasUpdate(), std::nullopt);
  link().startHelperVersionCheck();
  EXPECT_THAT(helper().names(), ElementsAre("getVersion", "getVersion"));
}

TEST_F(HelperLinkTest, VersionCheckWithoutAConnectionSaysSo) {
  link().startHelperVersionCheck();
  queue().runUntilIdle();
  EXPECT_EQ(platform_.log.stdoutLines().back(), "Helper not initialized");
  // The value stays empty here, so a check made once there is a connection is not held back by
  // this one.
  EXPECT_EQ(link().hasUpdate(), std::nullopt);
}

TEST_F(HelperLinkTest, OutdatedHelperIsReinstalledAndTheLinkReconnects) {
  becomeReady();
  state().vpnOn = true;
  std::shared_ptr<HelperConnection> old = link().connection();
  helper().autoReply = {"access", "tunnelInit", "setForce"};
  link().startHelperVersionCheck();
  answerVersion("99");
  EXPECT_EQ(platform_.backgroundQueue.posted, 1);
  EXPECT_EQ(link().hasUpdate(), true);
  EXPECT_THAT(platform_.serviceManagement.blessed,
              ElementsAre("com.zentrio.mac.helper"));
  // The old connection is dropped, not invalidated; a new one serves.
  EXPECT_EQ(platform_.connections.made[0]->invalidateCalls, 0);
  ASSERT_EQ(platform_.connections.made.size(), 2u);
  EXPECT_EQ(link().connection(), platform_.connections.made[1]);
  EXPECT_THAT(helper().names(),
              ElementsAre("getVersion", "access", "tunnelInit", "setForce",
                          "tunnelOn"));
}

// The old helper's end may reach the link as an interruption before the
// update finishes: the reconnection it started must still restore the tunnel.
TEST_F(HelperLinkTest, AnUpdateLandingDuringAReconnectionLetsItFinish) {
  becomeReady();
  state().vpnOn = true;
  link().startHelperVersionCheck();
  platform_.connections.last().interrupt();
  queue().runUntilIdle();
  ASSERT_TRUE(link().reconnecting());
  answerVersion("99");
  ASSERT_THAT(platform_.serviceManagement.blessed,
              ElementsAre("com.zentrio.mac.helper"));
  EXPECT_EQ(link().state(), HelperLink::State::none);

  helper().autoReply = {"access", "tunnelInit", "setForce"};
  helper().replyAll();
  queue().runUntilIdle();
  EXPECT_THAT(helper().names(),
              ElementsAre("getVersion", "access", "tunnelInit", "setForce",
                          "tunnelOn"));
  EXPECT_FALSE(link().reconnecting());
  queue().advance(seconds(40));
  EXPECT_THAT(platform_.notifications.notices, IsEmpty());
}

// The installation may wait long for the user; the plug-in may go meanwhile
// and must then end where it lives, not with the background task.
TEST_F(HelperLinkTest, TheBackgroundUpdateDoesNotKeepThePlugInAlive) {
  plugin_ = std::make_shared<VPNPlugin>(platform_.platform());  // ours alone
  ASSERT_TRUE(link().ensureHelperConnection(nullptr));
  link().startHelperVersionCheck();
  std::weak_ptr<VPNPlugin> weak = plugin_;
  bool heldDuringInstallation = true;
  platform_.serviceManagement.whileBlessing = [&] {
    plugin_.reset();
    heldDuringInstallation = !weak.expired();
  };
  answerVersion("99");
  EXPECT_THAT(platform_.serviceManagement.blessed,
              ElementsAre("com.zentrio.mac.helper"));
  EXPECT_FALSE(heldDuringInstallation);
}

TEST_F(HelperLinkTest, FailedUpdateKeepsTheOldConnectionAndChecksAgainLater) {
  ASSERT_TRUE(link().ensureHelperConnection(nullptr));
  std::shared_ptr<HelperConnection> old = link().connection();
  platform_.authorization.refuseAt = 2;  // the administrator cancels
  link().startHelperVersionCheck();
  answerVersion("99");
  EXPECT_EQ(link().hasUpdate(), std::nullopt);
  EXPECT_EQ(link().connection(), old);
  platform_.authorization.requests.clear();
  link().startHelperVersionCheck();
  EXPECT_THAT(helper().names(), ElementsAre("getVersion", "getVersion"));
}

}  // namespace
}  // namespace zen
