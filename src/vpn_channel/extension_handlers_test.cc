// The VPN channel's methods on the extension back-end: each reaches the
// tunnel manager (over fake preferences and connections) and is answered
// once, by the manager's outcome or at its deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/helper_backend_fixture.h"

namespace zen {
namespace {

using namespace std::chrono_literals;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using testing::channelError;
using ::testing::ElementsAre;
using testing::FakeTunnelPreferences;
using testing::FakeVPNConnection;
using ::testing::IsEmpty;
using testing::nothing;
using testing::text;

// Plays the channel's calls against fake tunnel preferences and a fake connection, on a queue
// whose clock the tests move by hand. `call` files the answers under an index, and `expectOne`
// then checks the reply, its time and that nothing else came. Tests that need a tunnel run
// `configure` first, and those that start it also run `giveSettings`. To play the system's part, a
// test sets an error, a status or `hold` before the call, or replies through the connection after
// it.
class ExtensionHandlersTest : public testing::HelperBackEndTest {
 protected:
  ExtensionHandlersTest() {
    // The plugin file has to exist before VPNPlugin is built, because the back-end is chosen at
    // construction. The check on hasPacketTunnel below confirms that choice; without it the tests
    // would run on the helper.
    platform_.fileManager.existing.insert("/bundle/plugins/PacketTunnel.appex");
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
    EXPECT_TRUE(state().hasPacketTunnel);
  }

  FakeTunnelPreferences& prefs() { return platform_.tunnelPreferences; }
  FakeVPNConnection& connection() {
    return platform_.vpnConnections.connection("ours");
  }
  // Replaces the whole stored list by one entry. Its id must stay "ours", the key under which
  // `connection` looks up the fake.
  void configure(bool enabled = true) {
    prefs().stored = {
        FakeTunnelPreferences::entry("ours", enabled, kTunnelServerAddress)};
  }
  // The settings "on" needs before it starts anything. Indexes 90 to 92 keep their answers clear
  // of the low ones the tests check.
  void giveSettings() {
    call(90, "set_hive",
         EncodableMap{{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu"}});
    call(91, "set_token",
         EncodableMap{{"app", "a"},
                      {"uid", "u"},
                      {"token", "t"},
                      {"device", "d"},
                      {"version", "v"}});
    call(92, "set_force_routing", EncodableMap{{"state", "on"}});
  }
  // The answers of call `index`: exactly one, at `at`.
  void expectOne(size_t index, const MethodReply& reply,
                 std::chrono::milliseconds at = 0ms) {
    // ASSERT leaves this function, not the calling test; it is here so that the indexing below
    // stays in range.
    ASSERT_LT(index, answers_.size());
    ASSERT_EQ(answers_[index].size(), 1u) << "call " << index;
    EXPECT_EQ(answers_[index][0].reply, reply) << "call " << index;
    // `at` counts from the start of the test, not from the call: a call made at 5 s and answered
    // at once is expected at 5000ms.
    EXPECT_EQ(answers_[index][0].at, at) << "call " << index;
  }
};

TEST_F(ExtensionHandlersTest, AccessCreatesTheConfigurationAndAnswersNothing) {
  call(0, "access");
  expectOne(0, nothing());
  ASSERT_EQ(prefs().stored.size(), 1u);
  EXPECT_EQ(prefs().stored[0].protocolConfiguration->serverAddress, "Zentrio");

  // An error is not reported either.
  prefs().loadError = PlatformError{kVPNErrorDomain, 5, "broken", {}};
  call(1, "access");
  expectOne(1, nothing());

  // A manager that does not complete: "3000" at 5 s, and only that.
  prefs().loadError.reset();
  // Holds the preferences' completion back until `release`, which comes after the deadline, so the
  // late outcome meets a call that is already answered.
  prefs().hold = true;
  call(2, "access");
  queue().advance(5s);
  prefs().release();
  queue().runUntilIdle();
  expectOne(2, text("3000"), 5000ms);
  EXPECT_THAT(helper().calls, IsEmpty()) << "the helper is never involved";
}

TEST_F(ExtensionHandlersTest, GetStatusAnswersTheManagersFlag) {
  call(0, "get_status");
  expectOne(0, MethodReply(EncodableValue(false)));
  configure();
  connection().currentStatus = VPNStatus::kConnected;
  call(1, "access");
  call(2, "get_status");
  expectOne(2, MethodReply(EncodableValue(true)));
}

TEST_F(ExtensionHandlersTest, OnAnswersTheStartFailureText) {
  // Domain and code both decide: code 2 gives "2005" in the VPN domain but "2006" in another, and
  // a VPN code without a text of its own, such as 6, also falls to "2006".
  const struct {
    std::optional<PlatformError> error;
    const char* answer;
  } cases[] = {
      {std::nullopt, "0"},
      {PlatformError{kVPNErrorDomain, 1, "invalid", {}}, "2008"},
      {PlatformError{kVPNErrorDomain, 2, "disabled", {}}, "2005"},
      {PlatformError{kVPNErrorDomain, 3, "failed", {}}, "2009"},
      {PlatformError{kVPNErrorDomain, 4, "stale", {}}, "2010"},
      {PlatformError{kVPNErrorDomain, 5, "read/write", {}}, "2011"},
      {PlatformError{kVPNErrorDomain, 6, "other code", {}}, "2006"},
      {PlatformError{"OtherDomain", 2, "other domain", {}}, "2006"},
  };
  configure();
  giveSettings();
  size_t index = 0;
  for (const auto& c : cases) {
    connection().startError = c.error;
    call(index, "on", EncodableMap{{"tlsMode", "7"}});
    expectOne(index, text(c.answer));
    ++index;
  }
  EXPECT_EQ(connection().starts.size(), std::size(cases));
  EXPECT_EQ(connection().starts[0].at("tlsMode"), "7");
  EXPECT_FALSE(state().vpnOn) << "the helper back-end's flag";
}

TEST_F(ExtensionHandlersTest, OnBeforeTheSettingsStartsNothingAndAnswersZero) {
  configure();
  call(0, "on");
  // "0" is also the answer of a successful start, so the empty `starts` is what tells the two
  // apart.
  expectOne(0, text("0"));
  EXPECT_THAT(connection().starts, IsEmpty());
}

TEST_F(ExtensionHandlersTest, OnAndOffDeadlines) {
  configure();
  giveSettings();
  // Set after the settings are in, so that the two calls below are the ones left hanging. At 5 s
  // "on" reports "3000" while "off" ends as if it were done.
  prefs().hold = true;
  call(0, "on");
  call(1, "off");
  queue().advance(5s);
  prefs().release();
  queue().runUntilIdle();
  expectOne(0, text("3000"), 5000ms);
  expectOne(1, nothing(), 5000ms);
}

TEST_F(ExtensionHandlersTest, OffStopsAndAnswersNothingWhateverHappens) {
  // Set by hand, as "on" leaves this flag alone on the extension back-end; "off" clears it even
  // though the manager fails.
  state().vpnOn = true;
  call(0, "off");  // no configuration: the manager reports not found
  expectOne(0, nothing());
  EXPECT_FALSE(state().vpnOn);
  configure();
  call(1, "off");
  expectOne(1, nothing());
  EXPECT_EQ(connection().stops, 1);
}

TEST_F(ExtensionHandlersTest, SettingsReachTheManagerAndTheConnectedProvider) {
  configure();
  connection().currentStatus = VPNStatus::kConnected;
  call(0, "access");
  call(1, "set_hive",
       EncodableMap{{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu"}});
  // Absent values reach the manager as none: it sends "(null)".
  ASSERT_THAT(connection().messages,
              ElementsAre(R"x({"cmd": "sethive", "ip":"10.0.0.1", )x"
                          R"x("port":"443", "hive":"eu", )x"
                          R"x("dnsProtocol":"(null)", )x"
                          R"x("uploadSpeedLimit":"(null)", )x"
                          R"x("downloadSpeedLimit":"(null)", )x"
                          R"x("ipv6Enable":"(null)"})x"));
  EXPECT_TRUE(answers_[1].empty()) << "waits for the provider";
  connection().reply(std::nullopt);
  queue().runUntilIdle();
  expectOne(1, nothing());

  // A provider that never answers: nothing at 5 s.
  call(2, "set_rules", EncodableMap{{"rules", "a"}});
  queue().advance(5s);
  expectOne(2, nothing(), 5000ms);

  // CIDR rules are only stored; a call without its key sends nothing.
  call(3, "set_cidr_rules", EncodableMap{{"cidrRules", "10.0.0.0/8"}});
  call(4, "set_hive", EncodableMap{{"ip", "10.0.0.2"}});
  expectOne(3, nothing(), 5000ms);
  expectOne(4, nothing(), 5000ms);
  EXPECT_EQ(state().vpn->cidrRules(), "10.0.0.0/8");
  EXPECT_EQ(connection().messages.size(), 2u);
  EXPECT_THAT(helper().calls, IsEmpty());
}

class ExtensionStunTest : public ExtensionHandlersTest {
 protected:
  // Reads the id from the newest message, so it must be called after the probe it is meant for.
  // The tests copy it into their replies.
  std::string sentId() {
    return nlohmann::json::parse(connection().messages.back())["id"];
  }
};

TEST_F(ExtensionStunTest, ReplyObjectIsPassedOnWhole) {
  configure();
  call(0, "get_stun_ip",
       EncodableMap{{"server", "stun.example"},
                    {"port", "3478"},
                    {"prefer_ipv6", "true"}});
  const auto request = nlohmann::json::parse(connection().messages.at(0));
  // The text "true" becomes a JSON boolean; the next test shows that other spellings do not.
  EXPECT_EQ(request["prefer_ipv6"], true);
  connection().reply(nlohmann::json{
      {"id", sentId()},
      {"ip", "1.2.3.4"},
      {"port", 5000}}.dump());
  queue().runUntilIdle();
  expectOne(0, MethodReply(EncodableValue(EncodableMap{
                   {"id", sentId()}, {"ip", "1.2.3.4"}, {"port", 5000}})));
}

TEST_F(ExtensionStunTest, EmptyArgumentsAndPreferFlagSpellings) {
  configure();
  call(0, "get_stun_ip");
  auto request = nlohmann::json::parse(connection().messages.at(0));
  EXPECT_TRUE(request["server"].is_null());
  EXPECT_TRUE(request["port"].is_null());
  EXPECT_EQ(request["prefer_ipv6"], false);
  for (const char* spelling : {"TRUE", "1", "yes"}) {
    call(1, "get_stun_ip", EncodableMap{{"prefer_ipv6", spelling}});
    request = nlohmann::json::parse(connection().messages.back());
    EXPECT_EQ(request["prefer_ipv6"], false) << spelling;
  }
  queue().advance(5s);  // the unanswered probes end at their deadline
}

TEST_F(ExtensionStunTest, ErrorsAndSilence) {
  configure();
  call(0, "get_stun_ip");
  connection().reply(
      nlohmann::json{{"id", sentId()}, {"error", "no route"}}.dump());
  queue().runUntilIdle();
  expectOne(0, channelError("STUN_ERROR", "no route"));

  prefs().stored.clear();
  call(1, "get_stun_ip");
  expectOne(1, channelError("STUN_ERROR", "VPN Manager not found"));

  // No answer in 5 s: nothing; the late reply is dropped.
  configure();
  call(2, "get_stun_ip");
  queue().advance(5s);
  // Carries the probe's own id, so it is dropped for being late and not for failing to match.
  connection().reply(nlohmann::json{{"id", sentId()}}.dump());
  queue().runUntilIdle();
  expectOne(2, nothing(), 5000ms);
}

TEST_F(ExtensionHandlersTest, RepairAnswersZeroAndSendsNothing) {
  call(0, "repair_network");
  expectOne(0, text("0"));
  // The "0" comes without even loading the preferences.
  EXPECT_EQ(prefs().loads, 0);
  EXPECT_THAT(helper().calls, IsEmpty());
}

}  // namespace
}  // namespace zen
