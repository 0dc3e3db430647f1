// The usage-analytics plug-in's generated API: what is recorded and what
// is not, the person's choices across a restart, and batches to the
// endpoint that leave only once taken.
#include "plugins/analytics_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/host_api.h"
#include "platform/wall_clock.h"
#include "testing/fake_platform.h"
#include "testing/fake_report_sender.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kStore[] = "/data/analytics.json";
constexpr char kEndpoint[] = "https://collect.example.com/batch";
const std::string kApi = std::string(kAnalyticsApi) + ".";

class SetClock final : public WallClock {
 public:
  int64_t nowMs() const override { return now; }
  int64_t now = 1'700'000'000'000;
};

EncodableValue event(const std::string& name, EncodableMap parameters = {}) {
  return EncodableMap{{"eventName", name}, {"parameters", parameters}};
}

class AnalyticsTest : public ::testing::Test {
 protected:
  // A start of the host: a new plug-in on the same files.
  void start(std::string endpoint = "") {
    registry_ = std::make_unique<engine::EnginePluginRegistry>(messenger_);
    AnalyticsPlugin::registerWithRegistrar(
        registry_->registrarForPlugin("AnalyticsPlugin"),
        {fakes_.userFiles, sender_, clock_, fakes_.log},
        {std::move(endpoint), kStore});
  }

  std::optional<EncodableList> send(const std::string& method,
                                    EncodableList args) {
    return client_.sendForList(kApi + method, EncodableValue(std::move(args)),
                               fakes_.mainQueue);
  }
  EncodableValue call(const std::string& method, EncodableList args = {}) {
    auto reply = send(method, std::move(args));
    EXPECT_TRUE(reply && reply->size() == 1) << method;
    return reply && reply->size() == 1 ? reply->front() : EncodableValue();
  }
  void log(const std::string& name, EncodableMap parameters = {}) {
    call("logEvent", {event(name, std::move(parameters))});
  }

  json stored() {
    return json::parse(fakes_.userFiles.files[kStore], nullptr, false);
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    const json all = stored();
    for (const auto& e : all["events"]) names.push_back(e["name"]);
    return names;
  }

  testing::TestPlatform fakes_;
  SetClock clock_;
  testing::FakeReportSender sender_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  std::unique_ptr<engine::EnginePluginRegistry> registry_;
  testing::InterfaceClient client_{messenger_};
};

TEST_F(AnalyticsTest, EventsAreRecordedAsTheLibraryKeepsThem) {
  start();
  call("setDefaultEventParameters",
       {EncodableMap{{"app_mode", "tray"}, {"bad key", 1}}});
  log("connect", {{"server", std::string(150, 's')},
                  {"attempt", 2},
                  {"latency", 0.5},
                  {"ok", true},
                  {"list", EncodableList{1}},
                  {"app_mode", "window"}});
  for (const char* invalid : {"", "1st", "has space", "has-dash"}) {
    log(invalid);
  }
  log(std::string(41, 'a'));
  const json events = stored()["events"];
  ASSERT_EQ(events.size(), 1u);
  const json& p = events[0]["parameters"];
  // The event's own value wins over the default; a text is cut at 100; a
  // list is left out; a flag is a number.
  EXPECT_EQ(p["app_mode"], "window");
  EXPECT_EQ(p["server"].get<std::string>().size(), 100u);
  EXPECT_EQ(p["attempt"], 2);
  EXPECT_EQ(p["latency"], 0.5);
  EXPECT_EQ(p["ok"], 1);
  EXPECT_FALSE(p.contains("list"));
  EXPECT_FALSE(p.contains("bad key"));
  EXPECT_EQ(events[0]["timeMs"], clock_.now);
  EXPECT_THAT(fakes_.log.systemLines(),
              ::testing::Contains(HasSubstr("invalid name dropped")));
}

TEST_F(AnalyticsTest, TheOldestGoFirstPastTheCap) {
  start();
  for (size_t i = 0; i < AnalyticsPlugin::kMaxEvents + 3; ++i) {
    log("e" + std::to_string(i));
  }
  const auto names = storedNames();
  ASSERT_EQ(names.size(), AnalyticsPlugin::kMaxEvents);
  EXPECT_EQ(names.front(), "e3");
  EXPECT_EQ(names.back(),
            "e" + std::to_string(AnalyticsPlugin::kMaxEvents + 2));
}

TEST_F(AnalyticsTest, ARefusalStopsRecordingDropsWhatWaitsAndOutlivesARestart) {
  struct Case {
    const char* name;
    const char* method;
    EncodableValue refusal;
    EncodableValue consent;
    bool instanceIdShown;
  };
  const Case cases[] = {
      {"collection off", "setAnalyticsCollectionEnabled", false, true, true},
      {"storage consent refused", "setConsent",
       EncodableMap{{"analyticsStorageConsentGranted", false},
                    {"adStorageConsentGranted", true}},
       EncodableMap{{"analyticsStorageConsentGranted", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.userFiles.files.clear();
    start(kEndpoint);
    log("before");
    call(c.method, {c.refusal});
    EXPECT_TRUE(storedNames().empty());
    start(kEndpoint);  // the choice is kept
    log("after");
    EXPECT_TRUE(storedNames().empty());
    EXPECT_TRUE(call("getSessionId").isNull());
    EXPECT_EQ(call("getAppInstanceId").isNull(), !c.instanceIdShown);
    EXPECT_TRUE(sender_.sent.empty());
  }
  // Consent given again: recording again.
  call("setConsent", {EncodableMap{{"analyticsStorageConsentGranted", true}}});
  log("again");
  EXPECT_EQ(storedNames(), std::vector<std::string>{"again"});
}

TEST_F(AnalyticsTest, BatchesLeaveOnlyOnceTaken) {
  // Events of an earlier run go at start.
  start();
  log("old");
  start(kEndpoint);
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].first, kEndpoint);
  sender_.answerAll(true);
  EXPECT_TRUE(storedNames().empty());

  for (size_t i = 0; i + 1 < AnalyticsPlugin::kBatchEvents; ++i) log("e");
  EXPECT_EQ(sender_.sent.size(), 1u);  // not a batch yet
  call("setUserId", {"user-7"});
  log("last");
  ASSERT_EQ(sender_.sent.size(), 2u);
  const json batch = json::parse(sender_.sent[1].second);
  EXPECT_EQ(batch["events"].size(), AnalyticsPlugin::kBatchEvents);
  EXPECT_EQ(batch["userId"], "user-7");
  EXPECT_EQ(batch["appInstanceId"].get<std::string>().size(), 32u);

  // Refused: kept; an event during the send stays after it is taken.
  sender_.answerAll(false);
  EXPECT_EQ(storedNames().size(), AnalyticsPlugin::kBatchEvents);
  log("retry");
  ASSERT_EQ(sender_.sent.size(), 3u);
  log("during");
  EXPECT_EQ(sender_.sent.size(), 3u);
  sender_.answerAll(true);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"during"});

  // What was dropped while a batch was under way is not made up for by
  // removing later events.
  call("resetAnalyticsData");
  for (size_t i = 0; i < AnalyticsPlugin::kBatchEvents; ++i) log("f");
  ASSERT_EQ(sender_.sent.size(), 4u);
  call("resetAnalyticsData");
  log("new");
  sender_.answerAll(true);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"new"});
}

TEST_F(AnalyticsTest, SessionsAndResetFollowTheLibrary) {
  start();
  const auto id = call("getAppInstanceId");
  ASSERT_TRUE(id.getIf<std::string>());
  log("a");
  const auto session = call("getSessionId");
  EXPECT_EQ(engine::anyInteger(session), clock_.now / 1000);
  clock_.now += int64_t{29} * 60 * 1000;
  log("b");
  EXPECT_EQ(call("getSessionId"), session);
  // 30 minutes without an event begin a new session, or a shorter timeout.
  call("setSessionTimeoutDuration", {int64_t{60'000}});
  clock_.now += 61'000;
  log("c");
  EXPECT_EQ(engine::anyInteger(call("getSessionId")), clock_.now / 1000);
  // Asked again after the timeout with no event between: one new session,
  // which stays, also across a restart.
  clock_.now += 120'000;
  const auto asked = call("getSessionId");
  EXPECT_EQ(engine::anyInteger(asked), clock_.now / 1000);
  clock_.now += 5'000;
  EXPECT_EQ(call("getSessionId"), asked);
  start();
  EXPECT_EQ(call("getSessionId"), asked);

  call("setUserId", {"user-7"});
  call("setUserProperty", {"plan", "pro"});
  call("resetAnalyticsData");
  const json after = stored();
  EXPECT_TRUE(after["events"].empty());
  EXPECT_FALSE(after.contains("userId"));
  EXPECT_TRUE(after["userProperties"].empty());
  EXPECT_EQ(after["sessionTimeoutMs"], 60'000);
  const auto fresh = call("getAppInstanceId");
  ASSERT_TRUE(fresh.getIf<std::string>());
  EXPECT_NE(fresh, id);
}

TEST_F(AnalyticsTest, MalformedCallsAndAStoreNotOursAreHandled) {
  fakes_.userFiles.files[kStore] = R"({"events": "x", "consent": 3})";
  start();
  log("fine");
  EXPECT_EQ(storedNames(), std::vector<std::string>{"fine"});
  fakes_.userFiles.files[kStore] = "[]";
  start();
  EXPECT_THAT(fakes_.log.systemLines(),
              ::testing::Contains(HasSubstr("not ours")));
  for (auto [method, args] : std::vector<std::pair<std::string, EncodableList>>{
           {"setUserId", {1}},
           {"setUserProperty", {1, "x"}},
           {"setAnalyticsCollectionEnabled", {"no"}},
           {"setSessionTimeoutDuration", {-5}}}) {
    auto reply = send(method, args);
    ASSERT_TRUE(reply && reply->size() == 3) << method;
    EXPECT_EQ((*reply)[0], EncodableValue(engine::kInvalidArgumentsCode));
  }
}

}  // namespace
}  // namespace zen
