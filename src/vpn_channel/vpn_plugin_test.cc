/*
 * Drives the plug-in through its channel as the interface would and checks the answers, the stored
 * state and what reaches a fake core library. The fixture binds a plug-in to an in-memory
 * messenger; call() sends one method and moves the fake clock on when no answer came at once. The
 * back-end follows from the fake file system at construction, so a test that wants the packet
 * tunnel adds its file before start(). The fake core writes to globals, which outlive a single
 * test.
 */
#include "vpn_channel/vpn_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"
#include "vpn_channel/helper_backend.h"
#include "vpn_channel/method_table.h"

namespace zen {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using engine::NotImplemented;
using ::testing::ElementsAre;

// A core library made of plain functions.
const char* fakeVersion() { return "core 9.9"; }
// A global because the core's entry points are plain functions and cannot capture. It keeps the
// last name asked for until the next call.
std::string gLastProperty;
const char* fakeProperty(const char* name) {
  gLastProperty = name;
  return "value-of-property";
}
// What the core was initialised with, each call a row.
std::vector<std::vector<std::string>> gInits;
// Each pointer becomes a std::string, which needs non-null text, so a null from the plug-in would
// break the test here rather than be recorded.
void fakeInit(const char* app, const char* name, const char* brand,
              const char* model, const char* osVersion) {
  gInits.push_back({app, name, brand, model, osVersion});
}

// Members are built in declaration order and destroyed in reverse: the messenger uses the
// platform's queue, the registry and client use the messenger, and the plug-in goes first.
class VPNPluginTest : public ::testing::Test {
 protected:
  VPNPluginTest() {
    // Keyed by the full path, which must match the core path the plug-in derives from the fake
    // bundle; otherwise the tests see a missing core.
    platform_.libraryLoader.libraries["/bundle/lib/core.dylib"] = {
        {"TunnelVersion", reinterpret_cast<void*>(&fakeVersion)},
        {"TunnelProperty", reinterpret_cast<void*>(&fakeProperty)},
        {"TunnelInit", reinterpret_cast<void*>(&fakeInit)},
    };
  }

  // Builds the plug-in and binds it to a fresh messenger.
  void start() {
    // A second start() in one test replaces the plug-in but keeps the messenger and registry, so
    // later calls reach the new instance.
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
  }

  MethodReply call(const std::string& method, EncodableValue arguments = {}) {
    std::optional<MethodReply> answer;
    client_.call(kVPNChannelName, method, std::move(arguments), &answer);
    // Methods served by the helper answer by their deadline at the latest;
    // the fake helper here never replies.
    if (!answer) platform_.mainQueue.advance(std::chrono::seconds(60));
    EXPECT_TRUE(answer) << method << " was not answered";
    // The fallback lets a test carry on after the failure above instead of reading an empty
    // optional.
    return answer.value_or(NotImplemented{});
  }

  VPNPluginState& state() { return plugin_->state(); }
  // For the helper back-end only: helperBackend() is null when the packet tunnel was selected.
  HelperLink& link() { return plugin_->helperBackend()->link(); }

  zen::testing::TestPlatform platform_;
  engine::EngineMessenger messenger_{platform_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  zen::testing::InterfaceClient client_{messenger_};
  std::shared_ptr<VPNPlugin> plugin_;
};

using TextField = OptionalText VPNPluginState::*;

// Every method with argument keys: each key, in order, and its field.
struct StoredRow {
  const char* method;
  std::vector<std::pair<const char*, TextField>> keys;
};

// The key "app" appears twice with different fields: "init" stores it in deviceApp, "set_token" in
// app. The useProxy key of "on" is not listed because it fills a bool, not a text field.
const StoredRow kStoredRows[] = {
    {"init",
     {{"app", &VPNPluginState::deviceApp},
      {"device_name", &VPNPluginState::deviceName},
      {"device_brand", &VPNPluginState::deviceBrand},
      {"device_model", &VPNPluginState::deviceModel},
      {"device_os_version", &VPNPluginState::deviceOsVersion}}},
    {"on",
     {{"tlsMode", &VPNPluginState::tlsMode},
      {"dnsMode", &VPNPluginState::dnsMode}}},
    {"tunnel_property", {{"key", &VPNPluginState::property}}},
    {"set_hive",
     {{"ip", &VPNPluginState::ip},
      {"port", &VPNPluginState::port},
      {"hive", &VPNPluginState::hive},
      {"dnsProtocol", &VPNPluginState::dnsProtocol},
      {"uploadSpeedLimit", &VPNPluginState::uploadSpeedLimit},
      {"downloadSpeedLimit", &VPNPluginState::downloadSpeedLimit},
      {"ipv6Enable", &VPNPluginState::ipv6Enable}}},
    {"set_token",
     {{"app", &VPNPluginState::app},
      {"uid", &VPNPluginState::uid},
      {"token", &VPNPluginState::token},
      {"device", &VPNPluginState::device},
      {"version", &VPNPluginState::version}}},
    {"set_force_routing", {{"state", &VPNPluginState::state}}},
    {"set_rules", {{"rules", &VPNPluginState::rules}}},
    {"set_cidr_rules", {{"cidrRules", &VPNPluginState::cidrRules}}},
};

// Every value is built from method and key, such as "set_token/app", so a value stored in the
// wrong field cannot pass for the right one. The second call, with no keys, must then turn each of
// those fields back to none.
TEST_F(VPNPluginTest, EveryRowStoresItsKeysAndAbsentKeysClearThem) {
  start();
  for (const StoredRow& row : kStoredRows) {
    SCOPED_TRACE(row.method);
    EncodableMap arguments;
    for (const auto& [key, field] : row.keys) {
      arguments.set(key, std::string(row.method) + "/" + key);
    }
    call(row.method, arguments);
    for (const auto& [key, field] : row.keys) {
      EXPECT_EQ(state().*field, std::string(row.method) + "/" + key) << key;
    }
    call(row.method, EncodableMap{});
    for (const auto& [key, field] : row.keys) {
      EXPECT_EQ(state().*field, std::nullopt) << key;
    }
  }
}

// Clearing stops at the row's own keys. Here "set_token" carries one of its five keys and empties
// the other four, yet the ip stored by "set_hive" stays.
TEST_F(VPNPluginTest, FieldsOfOtherRowsAreLeftAlone) {
  start();
  call("set_hive", EncodableMap{{"ip", "10.0.0.1"}});
  call("set_token", EncodableMap{{"token", "t"}});
  call("on", EncodableMap{{"tlsMode", "31"}});
  EXPECT_EQ(state().ip, "10.0.0.1");
  EXPECT_EQ(state().token, "t");
  EXPECT_EQ(state().tlsMode, "31");
}

TEST_F(VPNPluginTest, UseProxyIsTrueForAnyNonEmptyText) {
  start();
  const struct {
    EncodableMap args;
    bool useProxy;
  } cases[] = {
      {{{"useProxy", "false"}}, true},
      {{{"useProxy", "yes"}}, true},
      {{{"useProxy", ""}}, false},
      {{}, false},
      {{{"useProxy", EncodableValue()}}, false},
  };
  for (const auto& c : cases) {
    // Starts from the opposite value, so a call that left the flag untouched would fail the case.
    state().useProxy = !c.useProxy;
    call("on", c.args);
    EXPECT_EQ(state().useProxy, c.useProxy)
        << ::testing::PrintToString(c.args.find("useProxy") != nullptr);
  }
}

// The first call fills all three fields so that the second has something to clear. One boolean
// among the arguments is enough to lose the two text values next to it, and useProxy ends false
// although true was sent.
TEST_F(VPNPluginTest, ABooleanArgumentMakesEveryKeyAbsent) {
  start();
  call("on",
       EncodableMap{{"tlsMode", "31"}, {"dnsMode", "1"}, {"useProxy", "x"}});
  call("on",
       EncodableMap{{"tlsMode", "31"}, {"dnsMode", "1"}, {"useProxy", true}});
  EXPECT_EQ(state().tlsMode, std::nullopt);
  EXPECT_EQ(state().dnsMode, std::nullopt);
  EXPECT_FALSE(state().useProxy);
}

TEST_F(VPNPluginTest, SetHiveWithoutIpStillOverwritesTheWholeRow) {
  start();
  call("set_hive", EncodableMap{{"ip", "1"}, {"port", "2"}, {"hive", "3"}});
  // Only port is sent, so port goes from "2" to "20" while the old ip "1" and hive "3" become none
  // rather than completing the new call.
  call("set_hive", EncodableMap{{"port", "20"}});
  EXPECT_EQ(state().ip, std::nullopt);
  EXPECT_EQ(state().port, "20");
  EXPECT_EQ(state().hive, std::nullopt);
}

TEST_F(VPNPluginTest, AbsentSingleSettingIsAnsweredNothingAtOnce) {
  start();
  const struct {
    const char* method;
    const char* key;
    TextField field;
  } cases[] = {
      {"set_force_routing", "state", &VPNPluginState::state},
      {"set_rules", "rules", &VPNPluginState::rules},
      {"set_cidr_rules", "cidrRules", &VPNPluginState::cidrRules},
  };
  for (const auto& c : cases) {
    // An old value in the field shows two things: the call clears it, and the handler does not
    // send it in place of the missing one.
    state().*c.field = "old";
    EXPECT_EQ(call(c.method, EncodableMap{}), MethodReply(EncodableValue()))
        << c.method;
    EXPECT_EQ(state().*c.field, std::nullopt) << c.method;
  }
  // An answer given at once leaves the fake clock alone, so a deadline task armed on the way would
  // still be waiting here.
  EXPECT_EQ(platform_.mainQueue.pendingTasks(), 0u) << "nothing may be armed";
}

TEST_F(VPNPluginTest, PrintWritesTheMessageOrAnEmptyLine) {
  start();
  EXPECT_EQ(call("print", EncodableMap{{"message", "hello"}}),
            MethodReply(EncodableValue()));
  // Without a message the line is still written, empty, and the answer is the same.
  EXPECT_EQ(call("print"), MethodReply(EncodableValue()));
  EXPECT_THAT(platform_.log.stdoutLines(), ElementsAre("hello", ""));
}

TEST_F(VPNPluginTest, TunnelVersionOnBothBackEndsBeforeInit) {
  // The helper case must come first: the file inserted for the packet tunnel stays in the fake
  // file system, so every later start() selects the extension.
  for (bool packetTunnel : {false, true}) {
    if (packetTunnel) {
      platform_.fileManager.existing.insert(
          "/bundle/plugins/PacketTunnel.appex");
    }
    start();
    EXPECT_EQ(state().hasPacketTunnel, packetTunnel);
    EXPECT_EQ(call("get_tunnel_version"),
              MethodReply(EncodableValue("core 9.9")));
  }
}

// The core is a C library: an absent value must reach it as "", never as a
// null pointer, on either back-end.
TEST_F(VPNPluginTest, InitHandsTheCoreEmptyTextForAbsentValues) {
  using Row = std::vector<std::string>;
  for (bool packetTunnel : {false, true}) {
    SCOPED_TRACE(packetTunnel ? "extension" : "helper");
    if (packetTunnel) {
      platform_.fileManager.existing.insert(
          "/bundle/plugins/PacketTunnel.appex");
    }
    start();
    // The rows are global and would otherwise carry over from the previous back-end or test.
    gInits.clear();
    // On the helper back-end the fake helper stays silent and the call ends at its deadline. The
    // row is recorded all the same, because the handler initialises the in-process core before it
    // turns to the helper.
    call("init", EncodableMap{{"app", "zen"}, {"device_model", "T14"}});
    call("init");
    // An explicit null counts as absent: app arrives as "" while the four other values pass
    // through.
    call("init", EncodableMap{{"app", EncodableValue()},
                              {"device_name", "n"},
                              {"device_brand", "b"},
                              {"device_model", "m"},
                              {"device_os_version", "6.1"}});
    EXPECT_THAT(gInits, ElementsAre(Row{"zen", "", "", "T14", ""},
                                    Row{"", "", "", "", ""},
                                    Row{"", "n", "b", "m", "6.1"}));
  }
}

TEST_F(VPNPluginTest, TunnelPropertyAsksTheCoreForItsKey) {
  start();
  EXPECT_EQ(call("tunnel_property", EncodableMap{{"key", "k1"}}),
            MethodReply(EncodableValue("value-of-property")));
  EXPECT_EQ(gLastProperty, "k1");
  // The name was "k1" before this call, so an empty one proves that the core was asked again, with
  // "" for the absent key.
  call("tunnel_property");
  EXPECT_EQ(gLastProperty, "");
}

TEST_F(VPNPluginTest, MissingCoreAnswersNothingAndSaysWhere) {
  // Emptied before the plug-in is built, so no core can be loaded at any point of the test.
  platform_.libraryLoader.libraries.clear();
  start();
  EXPECT_EQ(call("get_tunnel_version"), MethodReply(EncodableValue()));
  EXPECT_EQ(call("tunnel_property", EncodableMap{{"key", "k"}}),
            MethodReply(EncodableValue()));
  // Exactly one line is expected although two calls failed: the missing library is reported once,
  // with its path.
  EXPECT_THAT(platform_.log.systemLines(),
              ElementsAre(::testing::HasSubstr("/bundle/lib/core.dylib")));
}

TEST_F(VPNPluginTest, UnknownNamesAreNotImplemented) {
  start();
  // Names must match exactly: a capital letter, a part of a name, an empty name and a trailing
  // space each miss the table.
  for (const char* method : {"Print", "status", "", "get_status "}) {
    EXPECT_TRUE(std::holds_alternative<NotImplemented>(call(method))) << method;
  }
}

TEST_F(VPNPluginTest, EveryMethodIsAnsweredExactlyOnce) {
  start();
  // Walks the real table, so a row added later is covered without a change here. Rows that do not
  // use the message key see it as an unrelated argument.
  for (const MethodRow& row : methodTable()) {
    // The test main fails the test on a second or a missing answer.
    call(std::string(row.method), EncodableMap{{"message", "m"}});
  }
}

TEST_F(VPNPluginTest, ConstructionReadsTheBundle) {
  const struct {
    const char* name;
    std::map<std::string, std::string, std::less<>> info;
    std::optional<std::string> frameworks;
    std::string ver, bld, dylib;
  } cases[] = {
      {"full bundle",
       {{"HelperCFBundleShortVersionString", "1.2"},
        {"HelperCFBundleVersion", "120"}},
       "/b/lib",
       "1.2",
       "120",
       "/b/lib/core.dylib"},
      {"no keys, no frameworks folder",
       {},
       std::nullopt,
       "",
       "",
       "/core.dylib"},
  };
  // Each start() builds a new plug-in from the bundle values set just before. With no frameworks
  // folder the path is an empty folder plus "/core.dylib", and missing version keys give empty
  // text instead of an error.
  for (const auto& c : cases) {
    platform_.bundle.info = c.info;
    platform_.bundle.frameworks = c.frameworks;
    start();
    EXPECT_EQ(link().service().version, c.ver) << c.name;
    EXPECT_EQ(link().service().build, c.bld) << c.name;
    EXPECT_EQ(state().dylib, c.dylib) << c.name;
    // Construction alone opens no connection and leaves the update question unanswered.
    EXPECT_EQ(link().state(), HelperLink::State::none);
    EXPECT_FALSE(link().hasUpdate().has_value());
    EXPECT_FALSE(state().hasPacketTunnel);
  }
}

TEST_F(VPNPluginTest, ASecondRegistrationRebindsTheHostCall) {
  start();
  engine::EngineMessenger second(platform_.mainQueue);
  engine::EnginePluginRegistry secondRegistry(second);
  // start() bound the plug-in to the first messenger; this call replaces the stored channel with
  // one on the second.
  VPNPlugin::registerInstance(
      plugin_, secondRegistry.registrarForPlugin(kVPNChannelName));

  std::vector<std::string> first, latest;
  // Makes a handler that notes the method name of each message and replies with nothing. It keeps
  // a reference to the vector, which must outlive the handler's use.
  auto recorder = [](std::vector<std::string>& into) {
    return
        [&into](std::span<const uint8_t> message, engine::BinaryReply reply) {
          into.push_back(engine::StandardMethodCodec::decodeMethodCall(message)
                             .value()
                             .method);
          std::move(reply)({});
        };
  };
  messenger_.setInterfaceHandler(kVPNChannelName, recorder(first));
  second.setInterfaceHandler(kVPNChannelName, recorder(latest));
  plugin_->invokeHelperUnavailable();
  // The queue is run before the check, so a message wrongly sent to the first messenger would have
  // arrived as well.
  platform_.mainQueue.runUntilIdle();
  EXPECT_TRUE(first.empty());
  EXPECT_THAT(latest, ElementsAre("vpn_helper_unavailable"));

  // The new binding serves calls too.
  std::optional<MethodReply> answer;
  zen::testing::InterfaceClient(second).call(kVPNChannelName, "print", {},
                                             &answer);
  EXPECT_EQ(answer, MethodReply(EncodableValue()));
}

TEST_F(VPNPluginTest, NoHostCallWhileUnbound) {
  // Built directly instead of through start(), which would register it; the state therefore holds
  // no channel.
  plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
  plugin_->invokeHelperUnavailable();
  EXPECT_EQ(platform_.mainQueue.pendingTasks(), 0u);
}

}  // namespace
}  // namespace zen
