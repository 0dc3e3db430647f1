// The local-notifications plug-in's channel as the package's macOS
// implementation serves it, over notices and a calendar the test holds:
// what shows and when, the person's clicks, and what survives a restart.
#include "plugins/local_notifications_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/method_codec.h"
#include "platform/wall_clock.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using namespace std::chrono_literals;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calendar = LocalNotificationsPlugin::Calendar;

constexpr char kStore[] = "/data/com.zentrio.app/scheduled_notifications.json";
// 2026-12-17T10:00:00Z.
constexpr int64_t kStart = 1'797'501'600'000;

class FakeNotices final : public LocalNotifications {
 public:
  ResponseHandler handler;
  std::vector<Notice> shown;
  std::vector<std::string> withdrawn;
  void setResponseHandler(ResponseHandler h) override {
    handler = std::move(h);
  }
  void show(const Notice& notice) override { shown.push_back(notice); }
  void withdraw(const std::string& key) override { withdrawn.push_back(key); }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& n : shown) out.push_back(n.title);
    return out;
  }
};

// The calendar moves with the virtual main queue.
class QueueClock final : public WallClock {
 public:
  explicit QueueClock(const testing::VirtualTimeMainQueue& queue)
      : queue_(queue) {}
  int64_t nowMs() const override { return kStart + queue_.now().count(); }

 private:
  const testing::VirtualTimeMainQueue& queue_;
};

// One run of the host: the plug-in on its own engine, over the machine's
// lasting files.
struct HostRun {
  HostRun(testing::TestPlatform& fakes, FakeNotices& notices,
          const QueueClock& clock)
      : messenger(fakes.mainQueue), registry(messenger), client(messenger) {
    LocalNotificationsPlugin::registerWithRegistrar(
        registry.registrarForPlugin("LocalNotificationsPlugin"),
        {notices, fakes.mainQueue, clock, fakes.userFiles, fakes.log}, kStore);
    messenger.setInterfaceHandler(
        kLocalNotificationsChannel,
        [this](std::span<const uint8_t> bytes, engine::BinaryReply reply) {
          auto call = engine::StandardMethodCodec::decodeMethodCall(bytes);
          if (call.ok()) heard.push_back(call.value());
          std::move(reply)({});
        });
  }
  engine::EngineMessenger messenger;
  engine::EnginePluginRegistry registry;
  testing::InterfaceClient client;
  std::vector<engine::MethodCall> heard;
};

class LocalNotificationsTest : public ::testing::Test {
 protected:
  LocalNotificationsTest() { restart(); }

  void restart() {
    run_.reset();
    run_ = std::make_unique<HostRun>(fakes_, notices_, clock_);
  }

  MethodReply call(const std::string& method, EncodableValue arguments = {}) {
    std::optional<MethodReply> answer;
    run_->client.call(kLocalNotificationsChannel, method, std::move(arguments),
                      &answer);
    fakes_.mainQueue.runUntilIdle();
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(engine::NotImplemented{});
  }

  void initialize() {
    EXPECT_EQ(
        call("initialize",
             EncodableMap{{"requestAlertPermission", true},
                          {"notificationCategories",
                           EncodableList{EncodableMap{
                               {"identifier", "tunnel"},
                               {"actions", EncodableList{EncodableMap{
                                               {"identifier", "reconnect"},
                                               {"title", "Reconnect"},
                                               {"options", EncodableList{}},
                                               {"type", "plain"}}}}}}}}),
        MethodReply(EncodableValue(true)));
  }

  static EncodableMap notice(int32_t id, const char* title) {
    return {{"id", id},
            {"title", title},
            {"body", "body"},
            {"payload", std::string("p") + std::to_string(id)}};
  }
  EncodableMap scheduled(int32_t id, const char* title, const char* at) {
    EncodableMap map = notice(id, title);
    map.set("platformSpecifics", EncodableMap{});
    map.set("timeZoneName", "Europe/Berlin");
    map.set("scheduledDateTimeISO8601", at);
    return map;
  }

  testing::TestPlatform fakes_;
  FakeNotices notices_;
  QueueClock clock_{fakes_.mainQueue};
  std::unique_ptr<HostRun> run_;
};

TEST(LocalNotificationsDatesTest, DatesAndTheirOffsets) {
  const struct {
    const char* text;
    std::optional<int64_t> ms;
    int offset;
  } cases[] = {
      {"2026-12-17T10:00:00.000Z", kStart, 0},
      {"2026-12-17T11:00:00.000+01:00", kStart, 60},
      {"2026-12-17T11:00:00.000+0100", kStart, 60},
      {"2026-12-17T04:30:00.250123-05:30", kStart + 250, -330},
      {"2026-12-17T10:00:00Z", kStart, 0},
      {"2026-12-17T10:00:00.000", std::nullopt, 0},  // no zone
      {"2026-02-30T10:00:00.000Z", std::nullopt, 0},
      {"2026-12-17T24:00:00.000Z", std::nullopt, 0},
      {"2026-12-17T10:00:00.000Z trailing", std::nullopt, 0},
      {"2026-12-17", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto instant = LocalNotificationsPlugin::parseDateTime(c.text);
    ASSERT_EQ(instant.has_value(), c.ms.has_value()) << c.text;
    if (!instant) continue;
    EXPECT_EQ(instant->ms, *c.ms) << c.text;
    EXPECT_EQ(instant->offsetMinutes, c.offset) << c.text;
  }
}

TEST(LocalNotificationsDatesTest, CalendarRepeatsKeepTheLocalFields) {
  auto at = [](const char* text) {
    return LocalNotificationsPlugin::parseDateTime(text).value();
  };
  const struct {
    const char* from;
    Calendar calendar;
    const char* next;
  } cases[] = {
      {"2026-12-31T23:30:00.000+01:00", Calendar::kDaily,
       "2027-01-01T23:30:00.000+01:00"},
      {"2026-12-17T08:00:00.000+01:00", Calendar::kWeekly,
       "2026-12-24T08:00:00.000+01:00"},
      // The 31st is next in the next month that has one.
      {"2027-01-31T09:00:00.000+01:00", Calendar::kMonthly,
       "2027-03-31T09:00:00.000+01:00"},
      {"2028-02-29T09:00:00.000+01:00", Calendar::kYearly,
       "2032-02-29T09:00:00.000+01:00"},
  };
  for (const auto& c : cases) {
    LocalNotificationsPlugin::Scheduled s;
    s.atMs = at(c.from).ms;
    s.offsetMinutes = at(c.from).offsetMinutes;
    s.calendar = c.calendar;
    EXPECT_EQ(LocalNotificationsPlugin::nextDelivery(s), at(c.next).ms)
        << c.from;
  }
  LocalNotificationsPlugin::Scheduled once;
  EXPECT_EQ(LocalNotificationsPlugin::nextDelivery(once), std::nullopt);
}

TEST_F(LocalNotificationsTest, ShowWithButtonsAndTheClicksTheInterfaceHears) {
  // A click before initialize is kept for the launch details, not sent.
  EXPECT_EQ(call("show", notice(1, "Early")), MethodReply(EncodableValue()));
  notices_.handler("1", "");
  fakes_.mainQueue.runUntilIdle();
  EXPECT_THAT(run_->heard, IsEmpty());
  initialize();
  EXPECT_EQ(
      call("getNotificationAppLaunchDetails"),
      MethodReply(EncodableValue(EncodableMap{
          {"notificationLaunchedApp", true},
          {"notificationResponse", EncodableMap{{"notificationId", 1},
                                                {"notificationResponseType", 0},
                                                {"payload", "p1"}}}})));

  EncodableMap withButtons = notice(2, "Tunnel dropped");
  withButtons.set("platformSpecifics",
                  EncodableMap{{"categoryIdentifier", "tunnel"}});
  EXPECT_EQ(call("show", withButtons), MethodReply(EncodableValue()));
  ASSERT_EQ(notices_.shown.size(), 2u);
  const auto& shown = notices_.shown.back();
  EXPECT_EQ(shown.key, "2");
  EXPECT_EQ(shown.title, "Tunnel dropped");
  ASSERT_EQ(shown.buttons.size(), 1u);
  EXPECT_EQ(shown.buttons[0].id, "reconnect");
  EXPECT_EQ(shown.buttons[0].title, "Reconnect");

  notices_.handler("2", "");
  withButtons.set("id", int32_t{10});
  withButtons.set("payload", "p10");
  EXPECT_EQ(call("show", withButtons), MethodReply(EncodableValue()));
  notices_.handler("10", "reconnect");
  notices_.handler("not ours", "");
  fakes_.mainQueue.runUntilIdle();
  ASSERT_EQ(run_->heard.size(), 2u);
  EXPECT_EQ(run_->heard[0],
            (engine::MethodCall{"didReceiveNotificationResponse",
                                EncodableMap{{"notificationId", 2},
                                             {"notificationResponseType", 0},
                                             {"payload", "p2"}}}));
  EXPECT_EQ(run_->heard[1].arguments,
            EncodableValue(EncodableMap{{"notificationId", 10},
                                        {"actionId", "reconnect"},
                                        {"notificationResponseType", 1},
                                        {"payload", "p10"}}));

  // Clicked notices are gone; the others stay until taken back.
  EXPECT_EQ(call("show", notice(3, "Third")), MethodReply(EncodableValue()));
  EXPECT_EQ(call("show", notice(4, "Fourth")), MethodReply(EncodableValue()));
  EXPECT_EQ(call("getActiveNotifications"),
            MethodReply(EncodableValue(
                EncodableList{EncodableMap{{"id", 3},
                                           {"title", "Third"},
                                           {"body", "body"},
                                           {"payload", "p3"}},
                              EncodableMap{{"id", 4},
                                           {"title", "Fourth"},
                                           {"body", "body"},
                                           {"payload", "p4"}}})));
  EXPECT_EQ(call("cancel", EncodableValue(int32_t{2})),
            MethodReply(EncodableValue()));
  EXPECT_THAT(notices_.withdrawn, IsEmpty());
  EXPECT_EQ(call("cancel", EncodableValue(int32_t{3})),
            MethodReply(EncodableValue()));
  EXPECT_THAT(notices_.withdrawn, ElementsAre("3"));
  EXPECT_EQ(call("cancelAll"), MethodReply(EncodableValue()));
  EXPECT_THAT(notices_.withdrawn, ElementsAre("3", "4"));
  EXPECT_EQ(call("getActiveNotifications"),
            MethodReply(EncodableValue(EncodableList{})));
}

TEST_F(LocalNotificationsTest,
       ScheduledNoticesShowAtTheirDateAndSurviveARestart) {
  initialize();
  EXPECT_EQ(call("zonedSchedule",
                 scheduled(7, "In an hour", "2026-12-17T12:00:00.000+01:00")),
            MethodReply(EncodableValue()));
  EXPECT_EQ(call("zonedSchedule",
                 scheduled(8, "In two hours", "2026-12-17T12:00:00.000Z")),
            MethodReply(EncodableValue()));
  // A date gone by never fires, as on a Mac.
  EXPECT_EQ(call("zonedSchedule",
                 scheduled(9, "Yesterday", "2026-12-16T10:00:00.000Z")),
            MethodReply(EncodableValue()));
  EXPECT_EQ(call("pendingNotificationRequests"),
            MethodReply(EncodableValue(
                EncodableList{EncodableMap{{"id", 7},
                                           {"title", "In an hour"},
                                           {"body", "body"},
                                           {"payload", "p7"}},
                              EncodableMap{{"id", 8},
                                           {"title", "In two hours"},
                                           {"body", "body"},
                                           {"payload", "p8"}}})));
  fakes_.mainQueue.advance(59min);
  EXPECT_THAT(notices_.titles(), IsEmpty());
  fakes_.mainQueue.advance(1min);
  EXPECT_THAT(notices_.titles(), ElementsAre("In an hour"));

  // The host ends and starts again later: the other one is still due, and
  // shows late when it fell due meanwhile.
  restart();
  fakes_.mainQueue.advance(3h);
  restart();
  fakes_.mainQueue.runUntilIdle();
  EXPECT_THAT(notices_.titles(), ElementsAre("In an hour", "In two hours"));
  EXPECT_EQ(call("pendingNotificationRequests"),
            MethodReply(EncodableValue(EncodableList{})));
}

TEST_F(LocalNotificationsTest, RepeatingNoticesAndCancellingThem) {
  initialize();
  EncodableMap daily = scheduled(3, "Daily", "2026-12-17T11:30:00.000+01:00");
  daily.set("matchDateTimeComponents", int32_t{0});
  EXPECT_EQ(call("zonedSchedule", daily), MethodReply(EncodableValue()));
  EncodableMap hourly = notice(4, "Hourly");
  hourly.set("calledAt", kStart);
  hourly.set("repeatInterval", int32_t{1});
  EXPECT_EQ(call("periodicallyShow", hourly), MethodReply(EncodableValue()));

  fakes_.mainQueue.advance(30min);
  EXPECT_THAT(notices_.titles(), ElementsAre("Daily"));
  fakes_.mainQueue.advance(2h);
  EXPECT_THAT(notices_.titles(), ElementsAre("Daily", "Hourly", "Hourly"));
  // Both are still pending, and still so after a restart.
  restart();
  fakes_.mainQueue.advance(24h);
  const auto titles = notices_.titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), std::string("Daily")), 2);
  EXPECT_EQ(call("cancel", EncodableValue(int32_t{4})),
            MethodReply(EncodableValue()));
  EXPECT_EQ(call("cancelAllPendingNotifications"),
            MethodReply(EncodableValue()));
  const size_t before = notices_.shown.size();
  fakes_.mainQueue.advance(48h);
  EXPECT_EQ(notices_.shown.size(), before);
}

// A notice that is cancelled, replaced or delivered for the last time
// leaves no timer behind: the queue has nothing to wake for.
TEST_F(LocalNotificationsTest, NoTimerOutlivesItsNotice) {
  initialize();
  const size_t before = fakes_.mainQueue.liveTasks();
  const EncodableMap later =
      scheduled(5, "Later", "2026-12-18T10:30:00.000+01:00");
  const EncodableMap again =
      scheduled(5, "Again", "2026-12-19T10:30:00.000+01:00");
  EXPECT_EQ(call("zonedSchedule", later), MethodReply(EncodableValue()));
  EXPECT_EQ(call("zonedSchedule", again), MethodReply(EncodableValue()));
  EXPECT_EQ(fakes_.mainQueue.liveTasks(),
            before + 1);  // the replaced one's gone
  EXPECT_EQ(call("cancel", EncodableValue(int32_t{5})),
            MethodReply(EncodableValue()));
  EXPECT_EQ(fakes_.mainQueue.liveTasks(), before);
  EXPECT_EQ(call("zonedSchedule", later), MethodReply(EncodableValue()));
  EXPECT_EQ(call("cancelAllPendingNotifications"),
            MethodReply(EncodableValue()));
  EXPECT_EQ(fakes_.mainQueue.liveTasks(), before);
  EXPECT_EQ(call("zonedSchedule", later), MethodReply(EncodableValue()));
  fakes_.mainQueue.advance(48h);
  EXPECT_THAT(notices_.titles(), ElementsAre("Later"));
  EXPECT_EQ(fakes_.mainQueue.liveTasks(), before);
}

TEST_F(LocalNotificationsTest, PermissionsAndMalformedCalls) {
  EXPECT_EQ(call("initialize", EncodableMap{}),
            MethodReply(EncodableValue(false)))
      << "nothing asked for: false, as on a Mac";
  EXPECT_EQ(call("requestPermissions", EncodableMap{{"alert", true}}),
            MethodReply(EncodableValue(true)));
  EXPECT_EQ(
      call("checkPermissions"),
      MethodReply(EncodableValue(EncodableMap{{"isEnabled", true},
                                              {"isSoundEnabled", true},
                                              {"isAlertEnabled", true},
                                              {"isBadgeEnabled", false},
                                              {"isProvisionalEnabled", false},
                                              {"isCriticalEnabled", false}})));
  EncodableMap noZone = scheduled(5, "x", "2026-12-17T12:00:00.000");
  EncodableMap badRepeat = notice(6, "x");
  badRepeat.set("repeatInterval", int32_t{9});
  EncodableMap tooOften = notice(6, "x");
  tooOften.set("repeatIntervalMilliseconds", int32_t{1000});
  const struct {
    const char* method;
    EncodableValue arguments;
  } cases[] = {
      {"show", EncodableMap{{"title", "no id"}}},
      {"show", EncodableMap{{"id", int64_t{1} << 40}}},
      {"zonedSchedule", noZone},
      {"periodicallyShow", badRepeat},
      {"periodicallyShowWithDuration", tooOften},
      {"cancel", EncodableMap{{"id", 1}}},
  };
  for (const auto& c : cases) {
    const MethodReply reply = call(c.method, c.arguments);
    const auto* error = std::get_if<engine::MethodError>(&reply);
    ASSERT_TRUE(error) << c.method;
    EXPECT_EQ(error->code, "invalid-arguments");
  }
  EXPECT_THAT(notices_.shown, IsEmpty());
  EXPECT_EQ(fakes_.userFiles.writes, 0);
}

TEST_F(LocalNotificationsTest, AStoreEntryOfAnotherShapeIsLeftOut) {
  run_.reset();
  fakes_.userFiles.files[kStore] =
      R"({"version":1,"pending":[{"id":1,"title":5,"at":0},)"
      R"({"id":2,"title":"Kept","body":"","payload":"","at":)" +
      std::to_string(kStart + 60'000) + "}]}";
  restart();
  fakes_.mainQueue.advance(1min);
  EXPECT_THAT(notices_.titles(), ElementsAre("Kept"));
  EXPECT_THAT(fakes_.log.systemLines(),
              ::testing::Contains(
                  "scheduled notices: an entry of another shape left out"));
}

TEST_F(LocalNotificationsTest, AStoreThatIsNotOursIsLeftAlone) {
  run_.reset();
  fakes_.userFiles.files[kStore] = "not json";
  restart();
  EXPECT_EQ(fakes_.userFiles.files[kStore], "not json");
  EXPECT_THAT(fakes_.log.systemLines(),
              ::testing::Contains("scheduled notices file is not ours: left "
                                  "alone"));
}

}  // namespace
}  // namespace zen
