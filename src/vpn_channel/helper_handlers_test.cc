// The VPN channel's methods on the helper back-end: one table per method,
// then the cases that need more than one call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "testing/helper_backend_fixture.h"
#include "vpn_channel/quit_handler.h"

namespace zen {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zen::testing::channelError;
using zen::testing::FakeReply;
using zen::testing::nothing;
using zen::testing::text;

// Runs the channel's methods against a fake helper on a clock moved by hand, and checks the reply,
// its time and the requests the helper received. For each table row `runTable` calls `reset`, the
// row's `before`, the method, then the row's `after`, and at last moves the clock on so that a
// late or second answer would show. The helper stays silent unless `autoReply` names the request
// or a step replies. The other tests use the same fixture directly for overlapping calls, the
// readiness cycle, shutdown and quitting.
constexpr char kCore[] = "/bundle/lib/core.dylib";
const char kInstallRefused[] =
    "Helper installation error. Unable to get a valid loading authorization "
    "reference to load Helper daemon";
// For calls that report a link that cannot be had as a connection error.
const std::optional<MethodReply> kConnectionErrors = std::nullopt;
// Of this error just the message reaches the interface, under the code "xpc_connection_error";
// methods with a fallback answer drop even that.
const PlatformError kLinkError{"d", 1, "The connection was interrupted.", {}};

class HandlersTest : public zen::testing::HelperBackEndTest {
 protected:
  // One scenario of a method. Either callback may be null and is then skipped; a null `after`
  // plays a helper that stays silent until the deadline.
  struct Row {
    const char* name;
    // Runs before the call (set the stage), then after it (play the helper).
    std::function<void(HandlersTest&)> before;
    std::function<void(HandlersTest&)> after;
    MethodReply expected;
    milliseconds at;                // since the call
    std::vector<std::string> sent;  // what the helper received
  };

  // Gives each case a new plugin on the same fake platform and undoes what `noProxy`,
  // `installRefused` and `notInstalled` changed. The recorded calls are cleared after the old
  // plugin is replaced, so nothing it sent is counted. The clock is not set back, which is why
  // times are measured from a start point. A test that wants the packet tunnel must add its file
  // and build the plugin again afterwards.
  void reset() {
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
    helper().calls.clear();
    helper().autoReply.clear();
    answers_.clear();
    platform_.connections.giveProxy = true;
    platform_.fileManager.existing = {kHelperInstalledPath};
    platform_.authorization.refuseAt = 0;
  }

  // What a call answers when it never reaches the helper (no proxy, the
  // installation refused): the same value for both, or, when none, the
  // connection error each failure names.
  using NoLinkAnswer = std::optional<MethodReply>;

  // Runs `rows`, then the two rows of a call that never reaches the helper.
  void runTable(const char* method, EncodableValue arguments,
                std::vector<Row> rows, const NoLinkAnswer& noLink) {
    // These two rows apply to each method run through the table, and both expect an answer at once
    // with nothing sent. "access" gives "1000" in both; "init" passes no value and so gets the
    // error text of each failure.
    rows.push_back({"no proxy",
                    noProxy,
                    nullptr,
                    noLink.value_or(channelError("xpc_connection_error",
                                                 "Failed to get XPC proxy")),
                    seconds(0),
                    {}});
    rows.push_back(
        {"installation refused",
         installRefused,
         nullptr,
         noLink.value_or(channelError("xpc_connection_error", kInstallRefused)),
         seconds(0),
         {}});
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(method) + ": " + row.name);
      reset();
      if (row.before) row.before(*this);
      // `sent` lists what the call itself causes, so requests made while `before` set the stage
      // must not count.
      helper().calls.clear();
      const milliseconds start = queue().now();
      call(0, method, arguments);
      if (row.after) row.after(*this);
      // Well past the longest deadline here, the 15 s of an "on" that waits for readiness. Without
      // it a missing answer would look like a pending one, and a second answer would go unseen.
      queue().advance(seconds(40));
      ASSERT_EQ(answers_[0].size(), 1u);
      EXPECT_EQ(answers_[0][0].reply, row.expected);
      EXPECT_EQ(answers_[0][0].at - start, row.at);
      EXPECT_EQ(helper().names(), row.sent);
    }
  }

  // Builds a step that answers the pending request `name` and runs what this posts without moving
  // the clock, hence the rows expecting 0 s. The default reply is the good one: "access" granted,
  // the tunnel up. `name` is kept as a bare pointer, so it must be a literal or outlive the row.
  static std::function<void(HandlersTest&)> reply(const char* name,
                                                  FakeReply r = {}) {
    return [name, r](HandlersTest& t) {
      t.helper().reply(name, r);
      t.queue().runUntilIdle();
    };
  }
  // Lets time pass first. With 6 s for "access", the 5 s deadline has answered "3000" before the
  // reply arrives, and the reply must change nothing.
  static std::function<void(HandlersTest&)> replyAfter(milliseconds delay,
                                                       const char* name,
                                                       FakeReply r = {}) {
    return [delay, name, r](HandlersTest& t) {
      t.queue().advance(delay);
      t.helper().reply(name, r);
      t.queue().runUntilIdle();
    };
  }
  // Fails the requests in flight, as a link that breaks after sending does; `noProxy` covers the
  // link that cannot send at all.
  static void failLink(HandlersTest& t) {
    t.helper().failAll(kLinkError);
    t.queue().runUntilIdle();
  }
  static void noProxy(HandlersTest& t) {
    t.platform_.connections.giveProxy = false;
  }
  // Removes the helper's file so that the link has to install it, and makes the authorization
  // refuse. The row then expects the installation error instead of the missing proxy.
  static void installRefused(HandlersTest& t) {
    t.platform_.fileManager.existing.clear();
    t.platform_.authorization.refuseAt = 2;
  }
  static void notInstalled(HandlersTest& t) {
    t.platform_.fileManager.existing.clear();
  }
  static void ready(HandlersTest& t) { t.becomeReady(); }
};

TEST_F(HandlersTest, Access) {
  // "getVersion" precedes "access" in each row because the version check starts as soon as a
  // connection exists, before the proxy for the call is asked for. The check's own reply stays
  // out, which shows that the answer does not depend on it. A broken link gives the fallback
  // "1000", a refusal "2000" and silence "3000".
  runTable("access", {},
           {
               {"granted",
                nullptr,
                reply("access"),
                text("0"),
                seconds(0),
                {"getVersion", "access"}},
               {"refused",
                nullptr,
                reply("access", FakeReply::refused()),
                text("2000"),
                seconds(0),
                {"getVersion", "access"}},
               {"link fails",
                nullptr,
                failLink,
                text("1000"),
                seconds(0),
                {"getVersion", "access"}},
               {"no reply",
                nullptr,
                nullptr,
                text("3000"),
                seconds(5),
                {"getVersion", "access"}},
               {"reply after the deadline",
                nullptr,
                replyAfter(seconds(6), "access"),
                text("3000"),
                seconds(5),
                {"getVersion", "access"}},
           },
           text("1000"));
}

TEST_F(HandlersTest, AccessStartsOneVersionCheck) {
  call(0, "access");
  // The check is still unanswered here, and that counts as no update. The second "access" finds it
  // running and adds no second "getVersion".
  EXPECT_EQ(link().hasUpdate(), false);
  call(1, "access");
  EXPECT_THAT(helper().names(), ElementsAre("getVersion", "access", "access"));
  queue().advance(seconds(10));
}

// Once the helper was found current, later "access" calls do not ask again.
TEST_F(HandlersTest, AHelperFoundCurrentIsNotCheckedAgain) {
  FakeReply current;
  current.text1 = "9.9";
  current.text2 = "100";
  // Answers "access" by itself, so that "getVersion" is the one request left for the test to
  // answer by hand.
  helper().autoReply = {"access"};
  call(0, "access");
  helper().reply("getVersion", current);
  // Past the check's own 5 s deadline, which must not undo the finding.
  queue().advance(seconds(6));
  ASSERT_EQ(link().hasUpdate(), false);
  call(1, "access");
  call(2, "access");
  queue().advance(seconds(10));
  EXPECT_THAT(helper().names(),
              ElementsAre("getVersion", "access", "access", "access"));
  EXPECT_EQ(answers_[2].at(0).reply, text("0"));
}

TEST_F(HandlersTest, Init) {
  const std::vector<std::string> sent = {"tunnelInit"};
  // "init" gives the link no fallback value, so failures reach the interface as errors: a broken
  // link with its own message, silence with "timeout" after 5 s.
  runTable("init", EncodableMap{{"app", "zen"}},
           {
               {"initialised", nullptr, reply("tunnelInit"), nothing(),
                seconds(0), sent},
               {"link fails", nullptr, failLink,
                channelError("xpc_connection_error",
                             "The connection was interrupted."),
                seconds(0), sent},
               {"no reply", nullptr, nullptr,
                channelError("timeout", "Helper did not respond in time"),
                seconds(5), sent},
           },
           kConnectionErrors);
}

TEST_F(HandlersTest, InitSendsTheDeviceAndALateReplyStillMakesTheHelperReady) {
  call(0, "init", EncodableMap{{"app", "zen"}, {"device_model", "T14"}});
  ASSERT_EQ(helper().calls.size(), 1u);
  // Keys that were not given travel as empty strings in their fixed places, so "T14" stays fifth.
  EXPECT_EQ(helper().calls[0].args,
            (std::vector<std::string>{kCore, "zen", "", "", "T14", ""}));
  queue().advance(seconds(6));
  EXPECT_EQ(answers_[0][0].reply,
            channelError("timeout", "Helper did not respond in time"));
  helper().reply("tunnelInit");
  queue().runUntilIdle();
  // The reply marks the link ready before it tries to answer, and without asking whether the call
  // is still open. The deadline's error therefore stays the one answer while the readiness is
  // kept.
  EXPECT_EQ(link().state(), HelperLink::State::ready);
  EXPECT_EQ(answers_[0].size(), 1u);
  // So "on" goes out at once: no readiness cycle.
  call(1, "on");
  EXPECT_THAT(helper().names(), ElementsAre("tunnelInit", "tunnelOn"));
  queue().advance(seconds(10));
}

TEST_F(HandlersTest, GetStatus) {
  // Down and unknown are different answers: the helper's "no" gives false, while a broken link or
  // 1 s of silence gives no value at all, and no error either.
  runTable(
      "get_status", {},
      {
          {"up",
           nullptr,
           reply("getStatus"),
           MethodReply(EncodableValue(true)),
           seconds(0),
           {"getStatus"}},
          {"down",
           nullptr,
           reply("getStatus", FakeReply::refused()),
           MethodReply(EncodableValue(false)),
           seconds(0),
           {"getStatus"}},
          {"link fails",
           nullptr,
           failLink,
           nothing(),
           seconds(0),
           {"getStatus"}},
          {"no reply", nullptr, nullptr, nothing(), seconds(1), {"getStatus"}},
      },
      nothing());
}

TEST_F(HandlersTest, On) {
  // What a helper that is not ready receives, in this order. "setForce" is part of it although no
  // routing state was set, as the link then sends a default.
  const std::vector<std::string> cycle = {"access", "tunnelInit", "setForce",
                                          "tunnelOn"};
  // Plays the readiness cycle to its end. "access" went out with the call, before `autoReply` was
  // set, so it has to be answered by hand; the two requests that follow are answered as they come.
  // "tunnelOn" is left pending for the row to deal with.
  auto readyCycle = [](HandlersTest& t) {
    t.helper().autoReply = {"access", "tunnelInit", "setForce"};
    t.helper().reply("access");
    t.queue().runUntilIdle();
  };
  // The deadline depends on the link's state once the request was made: 8 s if ready, 15 s if not.
  // A readiness cycle that gets no reply ends sooner, at 12 s, with "1000", so the 15 s apply to a
  // helper that became ready but did not confirm the start. A refused "access" ends the cycle at
  // once with "2000", and no start is sent.
  runTable("on", {},
           {
               {"ready: started",
                ready,
                reply("tunnelOn"),
                text("0"),
                seconds(0),
                {"tunnelOn"}},
               {"ready: no reply",
                ready,
                nullptr,
                text("3000"),
                seconds(8),
                {"tunnelOn"}},
               {"not ready: cycle then started", nullptr,
                [readyCycle](HandlersTest& t) {
                  readyCycle(t);
                  t.helper().reply("tunnelOn");
                  t.queue().runUntilIdle();
                },
                text("0"), seconds(0), cycle},
               {"not ready: no start reply", nullptr, readyCycle, text("3000"),
                seconds(15), cycle},
               {"access refused",
                nullptr,
                reply("access", FakeReply::refused()),
                text("2000"),
                seconds(0),
                {"access"}},
               {"readiness never ends",
                nullptr,
                nullptr,
                text("1000"),
                seconds(12),
                {"access"}},
               {"ready: link fails",
                ready,
                failLink,
                text("1000"),
                seconds(0),
                {"tunnelOn"}},
           },
           text("1000"));
}

TEST_F(HandlersTest, OnSendsTheModesAsTheyStandWhenTheHelperIsReady) {
  // Both calls wait for the same cycle and read the stored modes when it ends. Had the first call
  // kept its own, it would have sent "31" and a true proxy flag, since the text "false" is not
  // empty. The second call gives no useProxy, which clears the stored one, so both starts carry
  // "7", "doh" and false.
  call(0, "on", EncodableMap{{"useProxy", "false"}});
  // A later "on" changes the stored modes before the cycle ends.
  call(1, "on", EncodableMap{{"tlsMode", "7"}, {"dnsMode", "doh"}});
  settle();
  std::vector<std::vector<std::string>> starts;
  for (const auto& c : helper().calls) {
    if (c.name == "tunnelOn") starts.push_back(c.args);
  }
  const std::vector<std::string> now = {kCore, "7", "doh", "false"};
  EXPECT_THAT(starts, ElementsAre(now, now));
  EXPECT_TRUE(state().vpnOn);
  queue().advance(seconds(20));
}

// What the helper is started with: its own defaults for absent modes, and
// any non-empty proxy text (even "false") as true.
TEST_F(HandlersTest, OnStartsTheHelperWithDefaultsForAbsentModes) {
  // One value that is not text voids the whole map: with tlsMode "7" next to a boolean useProxy
  // the helper is started with "31", as if no argument had been given.
  const struct {
    const char* name;
    EncodableValue arguments;
    std::vector<std::string> started;  // core, TLS mode, DNS mode, proxy
  } cases[] = {
      {"no arguments", EncodableValue(), {kCore, "31", "", "false"}},
      {"proxy \"false\"",
       EncodableMap{{"useProxy", "false"}},
       {kCore, "31", "", "true"}},
      {"empty proxy text",
       EncodableMap{{"useProxy", ""}, {"dnsMode", "doh"}},
       {kCore, "31", "doh", "false"}},
      {"every mode",
       EncodableMap{{"tlsMode", "7"}, {"dnsMode", "doh"}, {"useProxy", "x"}},
       {kCore, "7", "doh", "true"}},
      {"a boolean makes every key absent",
       EncodableMap{{"tlsMode", "7"}, {"useProxy", true}},
       {kCore, "31", "", "false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    becomeReady();
    helper().calls.clear();
    call(0, "on", c.arguments);
    ASSERT_EQ(helper().names(), std::vector<std::string>{"tunnelOn"});
    EXPECT_EQ(helper().calls[0].args, c.started);
    helper().reply("tunnelOn");
    queue().runUntilIdle();
    EXPECT_EQ(answers_[0].at(0).reply, text("0"));
  }
}

TEST_F(HandlersTest, OnAnsweredByItsDeadlineStartsNothingAndLeavesVpnOff) {
  call(0, "on");
  // Traces a cycle that outlives its call. "access" is answered at 11 s, inside the 12 s limit,
  // and "tunnelInit" right after; at 15 s the deadline answers "3000". The reply to "setForce"
  // then completes the cycle, but the waiting step sees the call claimed and sends no "tunnelOn".
  queue().advance(seconds(11));
  helper().reply("access");
  queue().runUntilIdle();
  helper().reply("tunnelInit");
  queue().runUntilIdle();
  queue().advance(seconds(4));  // 15 s: "3000"
  EXPECT_EQ(answers_[0][0].reply, text("3000"));
  helper().reply("setForce");
  queue().runUntilIdle();
  EXPECT_THAT(helper().names(),
              ElementsAre("access", "tunnelInit", "setForce"));

  // Ready now: a start whose reply comes after 8 s leaves vpnOn false.
  call(1, "on");
  // One second past the 8 s deadline. vpnOn is set inside the claim, so a reply that loses the
  // guard cannot set it.
  queue().advance(seconds(9));
  helper().reply("tunnelOn");
  queue().runUntilIdle();
  EXPECT_EQ(answers_[1][0].reply, text("3000"));
  EXPECT_FALSE(state().vpnOn);
}

TEST_F(HandlersTest, Off) {
  // Silence counts as done after 5 s, but a broken link is an error: unlike "get_status", "off"
  // gives the link no fallback value.
  runTable(
      "off", {},
      {
          {"stopped",
           nullptr,
           reply("tunnelOff"),
           nothing(),
           seconds(0),
           {"tunnelOff"}},
          {"no reply", nullptr, nullptr, nothing(), seconds(5), {"tunnelOff"}},
          {"link fails",
           nullptr,
           failLink,
           channelError("xpc_connection_error",
                        "The connection was interrupted."),
           seconds(0),
           {"tunnelOff"}},
      },
      kConnectionErrors);
}

TEST_F(HandlersTest, OffClearsVpnOnAtOnceAndDoesNotWaitForReadiness) {
  becomeReady();
  call(0, "on");
  helper().reply("tunnelOn");
  queue().runUntilIdle();
  EXPECT_TRUE(state().vpnOn);

  // An "on" sent before an "off" is answered, but leaves the tunnel off:
  // the helper had the "off" last, and a reconnection must not restore it.
  call(1, "on");
  call(2, "off");
  EXPECT_FALSE(state().vpnOn);
  helper().reply("tunnelOn");
  queue().runUntilIdle();
  EXPECT_EQ(answers_[1].at(0).reply, text("0"));
  EXPECT_FALSE(state().vpnOn);
  // One sent after it turns it on.
  call(5, "on");
  helper().reply("tunnelOn");
  queue().runUntilIdle();
  EXPECT_TRUE(state().vpnOn);

  // While a readiness cycle runs, "off" goes out at once.
  platform_.connections.last().invalidateFromPeer();
  queue().runUntilIdle();
  helper().calls.clear();
  call(3, "on");
  call(4, "off");
  EXPECT_THAT(helper().names(), ElementsAre("access", "tunnelOff"));
  queue().advance(seconds(20));
}

// One setting call and the request it causes, flattened to a single list. The arguments start with
// the core library's path; an empty `sent` means that nothing goes out.
struct SettingCase {
  const char* method;
  EncodableMap arguments;
  std::vector<std::string> sent;  // name, then arguments
};

TEST_F(HandlersTest, SettingsSendTheirValuesWithTheHelpersDefaults) {
  // The first row leaves out the four optional values and gets "tls", "6400", "0" and "off" in
  // their places; the second gives all four. The extension back-end sends "(null)" for the same
  // gaps.
  const SettingCase cases[] = {
      {"set_hive",
       {{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "h"}},
       {"setHive", kCore, "1.2.3.4", "443", "h", "tls", "6400", "0", "off"}},
      {"set_hive",
       {{"ip", "1.2.3.4"},
        {"port", "443"},
        {"hive", "h"},
        {"dnsProtocol", "doh"},
        {"uploadSpeedLimit", "1"},
        {"downloadSpeedLimit", "2"},
        {"ipv6Enable", "on"}},
       {"setHive", kCore, "1.2.3.4", "443", "h", "doh", "1", "2", "on"}},
      {"set_token",
       {{"app", "a"},
        {"uid", "u"},
        {"token", "t"},
        {"device", "d"},
        {"version", "v"}},
       {"setToken", kCore, "a", "u", "t", "d", "v"}},
      {"set_force_routing", {{"state", "off"}}, {"setForce", kCore, "off"}},
      {"set_rules", {{"rules", "r"}}, {"setRule", kCore, "r"}},
      {"set_cidr_rules",
       {{"cidrRules", "10.0.0.0/8"}},
       {"setCidrRule", kCore, "10.0.0.0/8"}},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.method);
    reset();
    becomeReady();
    call(0, c.method, c.arguments);
    ASSERT_EQ(helper().calls.size(), 1u);
    std::vector<std::string> got{helper().calls[0].name};
    got.insert(got.end(), helper().calls[0].args.begin(),
               helper().calls[0].args.end());
    EXPECT_EQ(got, c.sent);
    // The request is out, but the call stays open until the helper has replied.
    EXPECT_THAT(answers_[0], IsEmpty());
    helper().replyAll();
    queue().runUntilIdle();
    ASSERT_EQ(answers_[0].size(), 1u);
    EXPECT_EQ(answers_[0][0].reply, nothing());
  }
}

TEST_F(HandlersTest, SettingsWithoutTheirRequiredValuesSendNothing) {
  // Each row lacks at least one required value: `hive` in the first, `version` in the second, the
  // sole key in the others. Such a call is answered at once, and not even a connection is made for
  // it.
  const SettingCase cases[] = {
      {"set_hive", {{"ip", "1.2.3.4"}, {"port", "443"}}, {}},
      {"set_token",
       {{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}},
       {}},
      {"set_force_routing", {}, {}},
      {"set_rules", {}, {}},
      {"set_cidr_rules", {}, {}},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.method);
    reset();
    call(0, c.method, c.arguments);
    ASSERT_EQ(answers_[0].size(), 1u);
    EXPECT_EQ(answers_[0][0].reply, nothing());
    EXPECT_THAT(helper().calls, IsEmpty());
    EXPECT_TRUE(platform_.connections.made.empty());
  }
  // What was stored still counts: with a server lacking its hive and the
  // forced-routing state cleared, the next cycle sends no hive and "on".
  reset();
  call(0, "set_force_routing", EncodableMap{{"state", "off"}});
  // A call without its key is not ignored: it removes the "off" stored just before.
  call(1, "set_force_routing", EncodableMap{});
  call(2, "set_hive", EncodableMap{{"ip", "1.2.3.4"}, {"port", "443"}});
  EXPECT_EQ(state().state, std::nullopt);
  EXPECT_EQ(state().hive, std::nullopt);
  call(3, "on");
  helper().reply("access");
  queue().runUntilIdle();
  helper().reply("tunnelInit");
  queue().runUntilIdle();
  EXPECT_THAT(helper().names(),
              ElementsAre("access", "tunnelInit", "setForce"));
  // Index 0 is the core library's path, so index 1 is the state. "on" stands in for the cleared
  // one, not the earlier "off".
  EXPECT_EQ(helper().calls[2].args[1], "on");
  queue().advance(seconds(20));
}

TEST_F(HandlersTest, QueuedSettingsSendTheValuesOfTheLastCall) {
  call(0, "set_hive",
       EncodableMap{{"ip", "1.1.1.1"}, {"port", "1"}, {"hive", "a"}});
  call(1, "set_hive",
       EncodableMap{{"ip", "2.2.2.2"}, {"port", "2"}, {"hive", "b"}});
  settle();
  std::vector<std::string> ips;
  for (const auto& c : helper().calls) {
    if (c.name == "setHive") ips.push_back(c.args[1]);
  }
  // The push, then each call's own operation, all with the second values.
  EXPECT_THAT(ips, ElementsAre("2.2.2.2", "2.2.2.2", "2.2.2.2"));
  EXPECT_EQ(answers_[0].size(), 1u);
  EXPECT_EQ(answers_[1].size(), 1u);
}

TEST_F(HandlersTest, AValueClearedWhileWaitingSendsNothing) {
  call(0, "set_rules", EncodableMap{{"rules", "r"}});
  // Clears the rules while the first call still waits for the helper. When the cycle ends, the
  // first call's operation finds its required value gone, sends no "setRule" and reports itself
  // done, so the call is answered by that and not by a deadline.
  call(1, "set_rules", EncodableMap{});
  settle();
  EXPECT_THAT(helper().names(),
              ElementsAre("access", "tunnelInit", "setForce"));
  ASSERT_EQ(answers_[0].size(), 1u);
  EXPECT_EQ(answers_[0][0].reply, nothing());
  EXPECT_EQ(answers_[0][0].at, milliseconds(0));
}

TEST_F(HandlersTest, RepairNetwork) {
  // The flag in the helper's reply is not looked at: a refused reply still gives "0". Just silence
  // for 10 s gives "3000", and a broken link is an error.
  runTable("repair_network", {},
           {
               {"repaired",
                nullptr,
                reply("resetDNS", FakeReply::refused()),
                text("0"),
                seconds(0),
                {"resetDNS"}},
               {"no reply",
                nullptr,
                nullptr,
                text("3000"),
                seconds(10),
                {"resetDNS"}},
               {"reply after the deadline",
                nullptr,
                replyAfter(seconds(11), "resetDNS"),
                text("3000"),
                seconds(10),
                {"resetDNS"}},
               {"link fails",
                nullptr,
                failLink,
                channelError("xpc_connection_error",
                             "The connection was interrupted."),
                seconds(0),
                {"resetDNS"}},
           },
           kConnectionErrors);
}

TEST_F(HandlersTest, RepairDoesNotWaitForReadinessAndStunAnswersNothing) {
  call(0, "on");
  call(1, "repair_network");
  EXPECT_THAT(helper().names(), ElementsAre("access", "resetDNS"));
  // Answered at once and without a value, and the list of requests below stays as it was.
  call(2, "get_stun_ip", EncodableMap{{"server", "stun.example"}});
  ASSERT_EQ(answers_[2].size(), 1u);
  EXPECT_EQ(answers_[2][0].reply, nothing());
  EXPECT_THAT(helper().names(), ElementsAre("access", "resetDNS"));
  queue().advance(seconds(20));
}

// Like `Row`, but for a call that runs a completion instead of giving a reply, so a time takes the
// place of the answer.
struct ShutdownCase {
  const char* name;
  std::function<void(HandlersTest&)> before;
  std::function<void(HandlersTest&)> after;
  milliseconds completedAt;
  std::vector<std::string> sent;
};

TEST_F(HandlersTest, ShutdownCompletesOnceWhateverTheHelperDoes) {
  const ShutdownCase cases[] = {
      {"helper answers",
       nullptr,
       reply("exitHelper"),
       seconds(0),
       {"exitHelper"}},
      {"link fails", nullptr, failLink, seconds(0), {"exitHelper"}},
      {"no proxy", noProxy, nullptr, seconds(0), {}},
      {"helper not installed", notInstalled, nullptr, seconds(0), {}},
      {"no answer", nullptr, nullptr, seconds(10), {"exitHelper"}},
      {"answer after the time-out",
       nullptr,
       replyAfter(seconds(12), "exitHelper"),
       seconds(10),
       {"exitHelper"}},
  };
  for (const ShutdownCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    state().vpnOn = true;
    if (c.before) c.before(*this);
    // Keeps the time of each run instead of a flag, so that a completion running twice would show
    // as two entries.
    std::vector<milliseconds> completed;
    const milliseconds start = queue().now();
    helperBackend().shutdown(
        [&] { completed.push_back(queue().now() - start); });
    // Holds before `after` has played the helper's part: the flag does not wait for the exit to be
    // confirmed.
    EXPECT_FALSE(state().vpnOn);
    if (c.after) c.after(*this);
    // Passes the 10 s time-out even in the rows that moved no time themselves, and leaves room for
    // a second completion after the late reply at 12 s.
    queue().advance(seconds(30));
    EXPECT_THAT(completed, ElementsAre(c.completedAt));
    EXPECT_EQ(helper().names(), c.sent);
  }
}

// Quitting must not wait on an administrator's prompt: a helper that is not
// installed has nothing to be asked.
TEST_F(HandlersTest, QuitNeverInstallsTheHelper) {
  platform_.fileManager.existing.clear();
  // True with a wait of zero: the completion has to run during the shutdown call itself, before
  // any waiting could begin.
  EXPECT_TRUE(runQuitHandler(*plugin_, milliseconds(0)));
  EXPECT_THAT(platform_.authorization.requests, IsEmpty());
  EXPECT_THAT(platform_.serviceManagement.blessed, IsEmpty());
  EXPECT_THAT(platform_.connections.made, IsEmpty());
  EXPECT_FALSE(state().vpnOn);
}

TEST_F(HandlersTest, QuitHandlerWaitsForTheHelperOnlyOnTheHelperBackEnd) {
  // Nothing can reply by hand while the quit handler holds the thread, so the fake has to answer
  // by itself.
  helper().autoReply = {"exitHelper"};
  EXPECT_TRUE(runQuitHandler(*plugin_));
  EXPECT_THAT(helper().names(), ElementsAre("exitHelper"));

  // A helper that never answers: the wait gives up at its bound (zero here,
  // so the test does not sleep).
  reset();
  // `reset` has cleared `autoReply`, so the helper is silent again; false means that its exit was
  // not confirmed within the wait.
  EXPECT_FALSE(runQuitHandler(*plugin_, milliseconds(0)));

  // The network-extension back-end quits at once and sends nothing.
  reset();
  // Must come before the new plugin, which looks for the file when it is built; the one made by
  // `reset` runs on the helper.
  platform_.fileManager.existing.insert("/bundle/plugins/PacketTunnel.appex");
  plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
  ASSERT_TRUE(state().hasPacketTunnel);
  state().vpnOn = true;
  EXPECT_TRUE(runQuitHandler(*plugin_, milliseconds(0)));
  EXPECT_THAT(helper().calls, IsEmpty());
  // Quitting here leaves the flag as it was, whereas the helper back-end's shutdown clears it.
  EXPECT_TRUE(state().vpnOn);
  // Lets timers left by the earlier quits, such as the 10 s exit time-out, run out inside the
  // test.
  queue().advance(seconds(20));
}

}  // namespace
}  // namespace zen
