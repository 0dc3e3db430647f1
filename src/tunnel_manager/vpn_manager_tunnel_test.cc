// The tunnel manager's configuration, start, stop, status, observer and
// provider messages against fake preferences and connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_platform.h"
#include "tunnel_manager/vpn_manager.h"

namespace zen {
namespace {

using ::testing::ElementsAre;
using testing::FakeTunnelPreferences;
using testing::FakeVPNConnection;
using Handled =
    std::pair<std::optional<TunnelConfiguration>, std::optional<PlatformError>>;

// Its code, 5, is what the tables below expect wherever loading or saving is made to fail.
const PlatformError kStoreError{kVPNErrorDomain, 5, "store broken", {}};

// What an operation's completion received, if it ran.
using Outcome = std::optional<std::optional<PlatformError>>;
// The two layers tell two things apart: an empty outer optional means the completion never ran, an
// empty inner one means it ran without an error. std::in_place is needed because building from
// std::nullopt alone would leave the outer layer empty.
const Outcome kDone(std::in_place, std::nullopt);
Outcome failed(const PlatformError& error) {
  return Outcome(std::in_place, error);
}

// Each test sets up the fake preferences and connections, runs one operation through reload() or
// run(), which drain the fake main queue, and then looks at what the fakes recorded and what the
// manager stored.
class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() {
    // The identifier becomes the domain of the "VPN Manager not found" error, which the tests
    // compare in full.
    env_.bundle.info["CFBundleIdentifier"] = "com.zentrio.app";
    vpn_ = std::make_shared<VPNManager>(env_.platform());
  }

  FakeTunnelPreferences& prefs() { return env_.tunnelPreferences; }
  // The default id is the identifier ours() gives its entry, so connection() without an argument
  // is the connection of that entry.
  FakeVPNConnection& connection(const std::string& id = "ours") {
    return env_.vpnConnections.connection(id);
  }
  // The server address is what marks an entry as belonging to this application; the identifier
  // "ours" only serves the tests.
  static TunnelConfiguration ours(bool enabled = true) {
    return FakeTunnelPreferences::entry("ours", enabled, kTunnelServerAddress);
  }

  // Returns an empty optional if the handler never ran. The handler writes to a local by
  // reference, so it has to run before this function returns, which draining the queue is there to
  // ensure.
  std::optional<Handled> reload(const std::string& operation) {
    std::optional<Handled> handled;
    vpn_->reload(operation, [&](auto configuration, auto error) {
      EXPECT_FALSE(handled) << "handler ran twice";
      handled.emplace(std::move(configuration), std::move(error));
    });
    env_.mainQueue.runUntilIdle();
    return handled;
  }

  // Runs an operation that completes with an optional error.
  template <typename Op>
  Outcome run(Op op) {
    // The completion refers to this local, so run() suits only operations that finish while the
    // queue drains. One that waits for a provider reply would complete after the variable is gone;
    // such tests keep an outcome of their own.
    Outcome outcome;
    op([&](std::optional<PlatformError> error) {
      EXPECT_FALSE(outcome) << "completion ran twice";
      // Assigning an error that holds nothing still fills the outer optional, because the whole
      // std::optional is the inner value. Success therefore compares equal to kDone and not to
      // "never ran".
      outcome = std::move(error);
    });
    env_.mainQueue.runUntilIdle();
    return outcome;
  }

  // These are the nine settings start() insists on. All get the same "v", so a test that cares
  // about a particular one sets it again afterwards.
  void giveRequiredSettings() {
    for (auto setter :
         {&VPNManager::setApp, &VPNManager::setToken, &VPNManager::setUid,
          &VPNManager::setDevice, &VPNManager::setVersion, &VPNManager::setIp,
          &VPNManager::setHive, &VPNManager::setPort, &VPNManager::setState}) {
      ((*vpn_).*setter)("v");
    }
  }

  // Members are destroyed in reverse order, so the manager goes before the environment it was
  // built from. Swapping the two would leave the manager with fakes that no longer exist.
  testing::TestPlatform env_;
  std::shared_ptr<VPNManager> vpn_;
};

TEST_F(TunnelTest, LocatingStepFindsTheFirstEntryMarkedAsOurs) {
  TunnelConfiguration noProtocol = ours();
  noProtocol.identifier = "no-protocol";
  noProtocol.protocolConfiguration.reset();
  // The first three entries are passed over for different reasons: no protocol configuration, no
  // server address, and the address of another application. Two entries match, and the stored
  // order decides between them.
  prefs().stored = {noProtocol,
                    FakeTunnelPreferences::entry("no-server", true, {}),
                    FakeTunnelPreferences::entry("other", true, "Other VPN"),
                    FakeTunnelPreferences::entry("first", true, "Zentrio"),
                    FakeTunnelPreferences::entry("second", true, "Zentrio")};
  for (const char* operation : {"access", "stop", "sendStunRequest"}) {
    auto handled = reload(operation);
    ASSERT_TRUE(handled);
    ASSERT_TRUE(handled->first) << operation;
    EXPECT_EQ(handled->first->identifier, "first");
    EXPECT_FALSE(handled->second);
  }
  // The located entry was already enabled, so none of the three operations had a reason to save.
  EXPECT_TRUE(prefs().saves.empty());
}

// The operation's name steers the locating step. For "access" and "start" a disabled entry is
// enabled and saved, for "sethive" it is handed over as it is. With nothing stored, "access"
// creates an entry and "settoken" ends with code -1.
TEST_F(TunnelTest, LocatingStepBranches) {
  const struct {
    const char* name;
    const char* operation;
    std::vector<TunnelConfiguration> stored;
    std::optional<PlatformError> loadError, saveError;
    // A configuration and an error can arrive together: when saving fails, the handler gets both.
    // A handler must therefore look at the error and not take a configuration as proof of success.
    bool expectConfiguration;
    std::optional<int64_t> expectErrorCode;
    size_t expectSaves;
    // Describes the store after the operation. A failed save still counts in expectSaves, but the
    // stored entry stays disabled or absent.
    bool expectEnabledStored;
  } cases[] = {
      {"load fails", "access", {ours()}, kStoreError, {}, false, 5, 0, true},
      {"disabled, access enables",
       "access",
       {ours(false)},
       {},
       {},
       true,
       {},
       1,
       true},
      {"disabled, start enables",
       "start",
       {ours(false)},
       {},
       {},
       true,
       {},
       1,
       true},
      {"disabled, enabling fails",
       "access",
       {ours(false)},
       {},
       kStoreError,
       true,
       5,
       1,
       false},
      {"disabled, other operation gets it as it is",
       "sethive",
       {ours(false)},
       {},
       {},
       true,
       {},
       0,
       false},
      {"none, access creates", "access", {}, {}, {}, true, {}, 1, true},
      {"none, creating fails",
       "access",
       {},
       {},
       kStoreError,
       true,
       5,
       1,
       false},
      {"none, other operation", "settoken", {}, {}, {}, false, -1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform for each case keeps saves, stored entries and injected errors from leaking
    // into the next one.
    testing::TestPlatform env;
    env.bundle.info["CFBundleIdentifier"] = "com.zentrio.app";
    env.tunnelPreferences.stored = c.stored;
    env.tunnelPreferences.loadError = c.loadError;
    env.tunnelPreferences.saveError = c.saveError;
    auto vpn = std::make_shared<VPNManager>(env.platform());
    std::optional<Handled> handled;
    vpn->reload(c.operation, [&](auto configuration, auto error) {
      EXPECT_FALSE(handled);
      handled.emplace(std::move(configuration), std::move(error));
    });
    env.mainQueue.runUntilIdle();
    ASSERT_TRUE(handled);
    EXPECT_EQ(handled->first.has_value(), c.expectConfiguration);
    // Comparing optionals covers both outcomes in one check: no error must match an empty
    // expectation, and an error must match its code.
    EXPECT_EQ(
        handled->second ? std::optional(handled->second->code) : std::nullopt,
        c.expectErrorCode);
    EXPECT_EQ(env.tunnelPreferences.saves.size(), c.expectSaves);
    // An empty store counts as not enabled. The emptiness test has to come first, since front() on
    // an empty vector is undefined.
    const bool enabledStored = !env.tunnelPreferences.stored.empty() &&
                               env.tunnelPreferences.stored.front().enabled;
    EXPECT_EQ(enabledStored, c.expectEnabledStored);
  }
}

TEST_F(TunnelTest, NotFoundIsTheBundlesErrorAndLoggedOnce) {
  auto handled = reload("stop");
  ASSERT_TRUE(handled && handled->second);
  EXPECT_EQ(
      *handled->second,
      (PlatformError{"com.zentrio.app", -1, "VPN Manager not found", {}}));
  // A single reload leaves exactly one line, which spells out the whole error with domain, code
  // and description.
  EXPECT_THAT(env_.log.systemLines(),
              ElementsAre("[vpn] reload init Error Domain=com.zentrio.app "
                          "Code=-1 \"VPN Manager not found\""));

  // The domain is looked up again when the error is made, so clearing the bundle information
  // affects the manager that already exists.
  env_.bundle.info.clear();  // no identifier: the empty domain
  handled = reload("setrule");
  EXPECT_EQ(handled->second->domain, "");
}

TEST_F(TunnelTest, AccessCreatesTheConfigurationWithExactlyItsValues) {
  // The description shown to the user comes from the bundle's strings, while the server address
  // below stays "Zentrio" whatever the translation, because entries are recognised by it.
  env_.bundle.strings["Zentrio"] = "Zentrio VPN";
  ASSERT_EQ(run([&](auto c) { vpn_->access(std::move(c)); }), kDone);
  ASSERT_EQ(prefs().saves.size(), 1u);
  // Fields not set here keep their default values, so the saved configuration must not carry
  // anything beyond these.
  TunnelConfiguration expected;
  expected.enabled = true;
  expected.localizedDescription = "Zentrio VPN";
  expected.protocolConfiguration =
      TunnelProtocolConfiguration{"Zentrio", false};
  EXPECT_EQ(prefs().saves[0], expected);
  EXPECT_TRUE(vpn_->statusChangeObserver());
  EXPECT_EQ(env_.vpnConnections.observers(), 1);

  // A second access finds it and creates nothing; the observer stays one.
  run([&](auto c) { vpn_->access(std::move(c)); });
  EXPECT_EQ(prefs().saves.size(), 1u);
  EXPECT_EQ(env_.vpnConnections.observers(), 1);
  // Each access loads the preferences afresh, one load per call. Nothing is cached between them.
  EXPECT_EQ(prefs().loads, 2);
}

TEST_F(TunnelTest, AccessReadsConnectedFromTheConnection) {
  prefs().stored = {ours()};
  connection().currentStatus = VPNStatus::kConnected;
  bool reported = false;
  // No queue is drained before the check, because status() calls back at once. The connection
  // already reports connected, but the flag only learns of it through the access below.
  vpn_->status([&](bool connected) { reported = connected; });
  EXPECT_FALSE(reported) << "false before any access";
  run([&](auto c) { vpn_->access(std::move(c)); });
  EXPECT_TRUE(vpn_->connected());

  // An error leaves the flag and the observer as they were.
  connection().currentStatus = VPNStatus::kDisconnected;
  prefs().loadError = kStoreError;
  EXPECT_EQ(run([&](auto c) { vpn_->access(std::move(c)); }),
            failed(kStoreError));
  // The connection is down by now, yet the flag still says connected: the failed load ended the
  // access before the status was read again.
  EXPECT_TRUE(vpn_->connected());
}

TEST_F(TunnelTest, StartWithoutARequiredSettingStartsNothing) {
  giveRequiredSettings();
  // Removing one of the nine settings is enough to refuse the start. The argument "5" must then
  // not appear in tlsMode, which shows that the check runs before anything is stored.
  vpn_->setState(std::nullopt);
  prefs().stored = {ours()};
  EXPECT_EQ(run([&](auto c) { vpn_->start("5", std::move(c)); }), kDone);
  EXPECT_EQ(prefs().loads, 0);
  EXPECT_EQ(vpn_->tlsMode(), std::nullopt) << "nothing stored";
  EXPECT_EQ(vpn_->dnsProtocol(), std::nullopt);
  EXPECT_TRUE(connection().starts.empty());
}

TEST_F(TunnelTest, StartOptionsFollowTheTable) {
  giveRequiredSettings();
  vpn_->setApp("app");
  vpn_->setState("force-state");
  // The absent third value is the brand. It must reach the options as "", not drop out of them.
  vpn_->tunnelInit("dApp", "dName", std::nullopt, "dModel", "dOs");
  prefs().stored = {ours()};
  ASSERT_EQ(run([&](auto c) { vpn_->start(std::nullopt, std::move(c)); }),
            kDone);
  ASSERT_EQ(connection().starts.size(), 1u);
  // The whole map is compared, so an extra key would fail as well. cidrRules was never set and
  // must be missing; tlsMode is there because the fake connection reports disconnected. "force"
  // carries the value of the state setting.
  EXPECT_EQ(connection().starts[0], (StartOptions{{"app", "app"},
                                                  {"ip", "v"},
                                                  {"port", "v"},
                                                  {"hive", "v"},
                                                  {"dnsProtocol", "tls"},
                                                  {"uploadSpeedLimit", "6400"},
                                                  {"downloadSpeedLimit", "0"},
                                                  {"ipv6Enable", "off"},
                                                  {"uid", "v"},
                                                  {"token", "v"},
                                                  {"device", "v"},
                                                  {"version", "v"},
                                                  {"force", "force-state"},
                                                  {"rules", ".*"},
                                                  {"deviceApp", "dApp"},
                                                  {"deviceName", "dName"},
                                                  {"deviceBrand", ""},
                                                  {"deviceModel", "dModel"},
                                                  {"deviceOsVersion", "dOs"},
                                                  {"tlsMode", "31"}}));
  EXPECT_EQ(vpn_->tlsMode(), "31") << "defaults stay stored";
  EXPECT_EQ(vpn_->uploadSpeedLimit(), "6400");
}

// startOptions() is called directly, without start(), so no defaults are filled in and tlsMode
// needs a value of its own here.
TEST_F(TunnelTest, StartOptionsOptionalKeys) {
  giveRequiredSettings();
  vpn_->setRules("a|b");
  vpn_->setCidrRules("10.0.0.0/8");
  vpn_->setTlsMode("7");
  const struct {
    VPNStatus status;
    bool tlsModeKey;
  } cases[] = {
      {VPNStatus::kInvalid, false},     {VPNStatus::kDisconnected, true},
      {VPNStatus::kConnecting, false},  {VPNStatus::kConnected, false},
      {VPNStatus::kReasserting, false}, {VPNStatus::kDisconnecting, false},
  };
  // Only the disconnected status adds tlsMode. The two rule settings do not depend on the status
  // and must be the same in each round.
  for (const auto& c : cases) {
    const StartOptions options = vpn_->startOptions(c.status);
    EXPECT_EQ(options.count("tlsMode"), c.tlsModeKey ? 1u : 0u)
        << static_cast<int>(c.status);
    EXPECT_EQ(options.at("rules"), "a|b");
    EXPECT_EQ(options.at("cidrRules"), "10.0.0.0/8");
  }
  // Setting nullopt removes the key again; it is not sent as an empty text.
  vpn_->setCidrRules(std::nullopt);
  EXPECT_EQ(vpn_->startOptions(VPNStatus::kDisconnected).count("cidrRules"),
            0u);
}

TEST_F(TunnelTest, TlsModeArgumentReplacesTheStoredOne) {
  giveRequiredSettings();
  vpn_->setTlsMode("31");
  prefs().stored = {ours()};
  // The argument wins over the stored "31" and replaces it for good, so a later start without an
  // argument would send "0" too.
  run([&](auto c) { vpn_->start("0", std::move(c)); });
  EXPECT_EQ(vpn_->tlsMode(), "0");
  EXPECT_EQ(connection().starts.at(0).at("tlsMode"), "0");
}

TEST_F(TunnelTest, StartPassesTheStartErrorOn) {
  giveRequiredSettings();
  prefs().stored = {ours()};
  const PlatformError disabled{kVPNErrorDomain, 2, "disabled", {}};
  connection().startError = disabled;
  EXPECT_EQ(run([&](auto c) { vpn_->start(std::nullopt, std::move(c)); }),
            failed(disabled));
  // startError is still set at this point. Getting kStoreError back shows that a failed load ends
  // the operation with its own error.
  prefs().loadError = kStoreError;
  EXPECT_EQ(run([&](auto c) { vpn_->start(std::nullopt, std::move(c)); }),
            failed(kStoreError));
}

// The first start on an empty store costs two loads and one save, and the tunnel is started once.
// After the store is cleared, the second start adds only one load, which makes three.
TEST_F(TunnelTest, StartOnANewConfigurationLoadsTwice) {
  giveRequiredSettings();
  run([&](auto c) { vpn_->start(std::nullopt, std::move(c)); });
  EXPECT_EQ(prefs().loads, 2);
  EXPECT_EQ(prefs().saves.size(), 1u);
  ASSERT_EQ(prefs().stored.size(), 1u);
  EXPECT_EQ(connection(prefs().stored[0].identifier).starts.size(), 1u);

  // With the observer registered, creating again starts on the saved entry.
  prefs().stored.clear();
  run([&](auto c) { vpn_->start(std::nullopt, std::move(c)); });
  EXPECT_EQ(prefs().loads, 3);
  EXPECT_EQ(connection(prefs().stored[0].identifier).starts.size(), 1u);
}

TEST_F(TunnelTest, StopStopsTheConnectionAndLeavesTheFlag) {
  prefs().stored = {ours()};
  // The flag is set by hand so that a stop which cleared it would be noticed. It is left to the
  // status notifications to drop it.
  vpn_->setConnected(true);
  EXPECT_EQ(run([&](auto c) { vpn_->stop(std::move(c)); }), kDone);
  EXPECT_EQ(connection().stops, 1);
  EXPECT_TRUE(vpn_->connected());

  prefs().stored.clear();
  auto outcome = run([&](auto c) { vpn_->stop(std::move(c)); });
  // Both layers are checked before the code is read: the completion ran, and it carried an error.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->code, kManagerNotFound);
  EXPECT_TRUE(prefs().saves.empty()) << "stop never creates";
}

TEST_F(TunnelTest, StatusObserver) {
  prefs().stored = {ours(),
                    FakeTunnelPreferences::entry("theirs", true, "Other")};
  run([&](auto c) { vpn_->access(std::move(c)); });
  auto& conns = env_.vpnConnections;
  conns.connectionFor(prefs().stored[1]);
  // Loads are counted from here on, because each access loads the preferences and so shows up as
  // one more.
  const int loadsBefore = prefs().loads;

  // Another application's configuration changes nothing.
  conns.changeStatus(connection("theirs"), VPNStatus::kConnected);
  env_.mainQueue.runUntilIdle();
  EXPECT_FALSE(vpn_->connected());

  // Both changes are queued before the queue is drained, so the observer has to handle them in
  // order within one run.
  conns.changeStatus(connection(), VPNStatus::kConnecting);
  conns.changeStatus(connection(), VPNStatus::kConnected);
  env_.mainQueue.runUntilIdle();
  EXPECT_TRUE(vpn_->connected());
  EXPECT_EQ(prefs().loads, loadsBefore) << "no access while coming up";

  // Connected -> disconnecting: access runs once, the flag drops.
  conns.changeStatus(connection(), VPNStatus::kDisconnecting);
  env_.mainQueue.runUntilIdle();
  EXPECT_FALSE(vpn_->connected());
  EXPECT_EQ(prefs().loads, loadsBefore + 1);

  // Connecting -> disconnected while not connected: no access.
  conns.changeStatus(connection(), VPNStatus::kConnecting);
  conns.changeStatus(connection(), VPNStatus::kDisconnected);
  env_.mainQueue.runUntilIdle();
  EXPECT_EQ(prefs().loads, loadsBefore + 1);
}

// A drop runs access, and access creates an entry when it finds none. A configuration removed
// while the tunnel was up therefore comes back as soon as the tunnel goes down.
TEST_F(TunnelTest, DroppedTunnelReCreatesARemovedConfiguration) {
  prefs().stored = {ours()};
  run([&](auto c) { vpn_->access(std::move(c)); });
  env_.vpnConnections.changeStatus(connection(), VPNStatus::kConnected);
  env_.mainQueue.runUntilIdle();
  // The entry has to disappear after the manager has seen connected, otherwise the change to
  // disconnected would not count as a drop.
  prefs().stored.clear();
  env_.vpnConnections.changeStatus(connection(), VPNStatus::kDisconnected);
  env_.mainQueue.runUntilIdle();
  ASSERT_EQ(prefs().stored.size(), 1u);
  EXPECT_EQ(prefs().stored[0].protocolConfiguration->serverAddress, "Zentrio");
}

TEST_F(TunnelTest, SettingCommands) {
  prefs().stored = {ours()};
  // Not connected: stored, located, nothing sent.
  EXPECT_EQ(run([&](auto c) {
              vpn_->setHive("1.1.1.1", "443", "eu", std::nullopt, "1", "2",
                            "on", std::move(c));
            }),
            kDone);
  EXPECT_TRUE(connection().messages.empty());
  EXPECT_EQ(vpn_->ip(), "1.1.1.1");
  EXPECT_EQ(vpn_->dnsProtocol(), std::nullopt);
  // The configuration is looked up even when nothing is to be sent, so a missing one is reported
  // whether or not the tunnel is up.
  EXPECT_EQ(prefs().loads, 1);

  // Connected: the template goes out; the reply completes it.
  vpn_->setConnected(true);
  // The outcome is kept here instead of in run(), because the completion fires only at reply(),
  // long after run() would have returned.
  Outcome outcome;
  vpn_->setForce("on", [&](auto error) { outcome = error; });
  // The message is compared as text, so the uneven spacing after the colons is part of the
  // expectation.
  ASSERT_THAT(connection().messages,
              ElementsAre(R"({"cmd": "setforce", "state":"on"})"));
  EXPECT_FALSE(outcome) << "waits for the provider";
  // A reply without any bytes is enough to complete the command without an error.
  connection().reply(std::nullopt);
  EXPECT_EQ(outcome, kDone);
  EXPECT_EQ(vpn_->state(), "on");

  // The send call's error is the completion's.
  const PlatformError sendError{kVPNErrorDomain, 3, "not running", {}};
  // When the send call itself fails, the completion runs straight away with that error and no
  // reply is awaited.
  connection().sendError = sendError;
  EXPECT_EQ(run([&](auto c) { vpn_->setRule("x", std::move(c)); }),
            failed(sendError));

  // No configuration: not found, nothing created.
  prefs().stored.clear();
  auto notFound = run(
      [&](auto c) { vpn_->setToken("a", "u", "t", "d", "v", std::move(c)); });
  EXPECT_EQ((*notFound)->code, kManagerNotFound);
  // The settings are stored before the configuration is looked up, so they survive the failure and
  // are used by the next start.
  EXPECT_EQ(vpn_->token(), "t") << "stored before anything else";
  EXPECT_TRUE(prefs().saves.empty());
}

// The tunnel is connected and configured, so another setting command would load and send here.
// This one does neither; the stored value goes out with the options of a later start.
TEST_F(TunnelTest, CidrRulesAreOnlyStored) {
  vpn_->setConnected(true);
  prefs().stored = {ours()};
  EXPECT_EQ(run([&](auto c) { vpn_->setCidrRule("1.0.0.0/8", std::move(c)); }),
            kDone);
  EXPECT_EQ(prefs().loads, 0);
  EXPECT_TRUE(connection().messages.empty());
  EXPECT_EQ(vpn_->cidrRules(), "1.0.0.0/8");
}

// This Outcome hides the one in TunnelTest: it pairs a reply with an error, while the inherited
// run() goes on using the base fixture's type.
class StunTest : public TunnelTest {
 protected:
  using Outcome =
      std::pair<std::optional<nlohmann::json>, std::optional<PlatformError>>;
  // Being a member, it is still there when a test calls reply() after send() has returned. Empty
  // means the request is still waiting.
  std::optional<Outcome> outcome_;
  void send() {
    vpn_->sendStunRequest(
        "stun.example", "3478", true, [this](auto reply, auto error) {
          EXPECT_FALSE(outcome_) << "completed twice";
          outcome_.emplace(std::move(reply), std::move(error));
        });
    env_.mainQueue.runUntilIdle();
  }
  // The id is made when the request is built, so a test has to read it from the last message sent
  // to answer it. At least one message must have gone out, as back() on an empty list is
  // undefined.
  std::string sentId() {
    return nlohmann::json::parse(connection().messages.back())["id"];
  }
};

// Unlike the setting commands, this request goes out although the connected flag was never set.
// The reply comes back complete, including the member "x" that the request knows nothing of.
TEST_F(StunTest, SentWhileNotConnectedAndTheMatchingReplyHandedOnWhole) {
  prefs().stored = {ours()};
  send();
  ASSERT_EQ(connection().messages.size(), 1u);
  const auto request = nlohmann::json::parse(connection().messages[0]);
  EXPECT_EQ(request["server"], "stun.example");
  EXPECT_EQ(request["prefer_ipv6"], true);
  const nlohmann::json reply = {{"id", sentId()}, {"ip", "1.2.3.4"}, {"x", 1}};
  connection().reply(reply.dump());
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(outcome_->first, reply);
  EXPECT_FALSE(outcome_->second);
}

TEST_F(StunTest, Failures) {
  const PlatformError sendError{kVPNErrorDomain, 3, "not running", {}};
  const struct {
    const char* name;
    bool configured, providerSession;
    std::optional<PlatformError> sendError;
    // An empty optional means the case fails before a reply could matter, so none is sent. An
    // empty string is a reply that holds no bytes, and that ends with code -3.
    std::optional<std::string> reply;  // "ID" is replaced by the request's
    int64_t code;
    const char* description;
  } cases[] = {
      {"no configuration", false, true, {}, {}, -1, "VPN Manager not found"},
      {"not a provider session",
       true,
       false,
       {},
       {},
       -1,
       "Invalid tunnel session"},
      {"send fails", true, true, sendError, {}, 3, "not running"},
      {"error member",
       true,
       true,
       {},
       R"({"id":"ID","error":"no route"})",
       -5,
       "no route"},
      {"other id",
       true,
       true,
       {},
       R"({"id":"other"})",
       -4,
       "Mismatched response id"},
      {"no bytes", true, true, {}, "", -3, "No response data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the last result must go, or the "completed twice" check in
    // send() would fire.
    outcome_.reset();
    prefs().stored =
        c.configured ? std::vector{ours()} : std::vector<TunnelConfiguration>{};
    // The connection is also shared between cases. Both fields are written each time, so a failure
    // injected by one case does not reach the next.
    connection().providerSession = c.providerSession;
    connection().sendError = c.sendError;
    send();
    if (c.reply) {
      std::string text = *c.reply;
      // The search is case-sensitive: in {"id":"ID",...} it skips the lower-case key and finds the
      // value at position 7. The text {"id":"other"} has no "ID" and goes out unchanged, which
      // gives the mismatch.
      if (auto at = text.find("ID"); at != std::string::npos) {
        text.replace(at, 2, sentId());
      }
      connection().reply(text);
    }
    ASSERT_TRUE(outcome_);
    // A failed request hands over an error and no reply, even where the provider did answer, as
    // with the error member.
    EXPECT_FALSE(outcome_->first);
    ASSERT_TRUE(outcome_->second);
    EXPECT_EQ(outcome_->second->code, c.code);
    EXPECT_EQ(outcome_->second->localizedDescription, c.description);
  }
}

TEST_F(StunTest, UnreadableReplyCarriesTheRawBytes) {
  prefs().stored = {ours()};
  send();
  // "abc" is not JSON, so it fails in the parser before an id can be compared. The raw text is put
  // at the end of the description.
  connection().reply("abc");
  ASSERT_TRUE(outcome_ && outcome_->second);
  EXPECT_EQ(outcome_->second->domain, "JSONReader");
  EXPECT_THAT(outcome_->second->localizedDescription,
              ::testing::EndsWith(", raw response received: abc"));
}

TEST_F(StunTest, TextThatIsNotUtf8IsTheWritersError) {
  prefs().stored = {ours()};
  // The byte 0xff cannot occur in UTF-8, so the request cannot be written as JSON. The error is
  // there without draining the queue, and no message has reached the connection.
  vpn_->sendStunRequest(std::string("\xff"), "1", false,
                        [this](auto reply, auto error) {
                          outcome_.emplace(std::move(reply), std::move(error));
                        });
  ASSERT_TRUE(outcome_ && outcome_->second);
  EXPECT_EQ(outcome_->second->domain, "JSONWriter");
  EXPECT_TRUE(connection().messages.empty());
}

}  // namespace
}  // namespace zen
