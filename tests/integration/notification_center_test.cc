// The notification adapter against a notification service of the test's
// own on a private session bus, and without any session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "linux/desktop_notification_center.h"
#include "linux/gio_notification_center.h"
#include "testing/fake_platform.h"
#include "tests/integration/private_bus.h"

namespace zen {
namespace {

using ::testing::ElementsAre;

// Owns org.freedesktop.Notifications and records each Notify, on a thread.
class FakeNotificationService {
 public:
  struct Notice {
    uint32_t replaces;
    std::string title, body;
  };

  explicit FakeNotificationService(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    sd_bus_start(bus_);
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", kVtable, this);
    sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, uint64_t{20} * 1000);
      }
    });
  }
  ~FakeNotificationService() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationService*>(userdata);
    const char* app = nullptr;
    uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* title = nullptr;
    const char* body = nullptr;
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &title, &body);
    std::lock_guard lock(self->mutex_);
    self->notices_.push_back({replaces, title, body});
    return sd_bus_reply_method_return(m, "u", 7u);
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, 0),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Notice> notices_;
};

// Iterates the thread's main context until `done`, at most 10 s.
template <typename F>
bool spin(GMainContext* context, F done) {
  const gint64 end = g_get_monotonic_time() + gint64{10} * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end) {
    g_main_context_iteration(context, FALSE);
    g_usleep(1000);
  }
  return done();
}

// Both ways of showing a notice speak the same protocol to the service: GIO
// (the window host's) and sd-bus served from the main context (the headless
// host's).
template <typename Center>
class NotificationCenterTest : public ::testing::Test {};
using Centers =
    ::testing::Types<GioNotificationCenter, DesktopNotificationCenter>;
TYPED_TEST_SUITE(NotificationCenterTest, Centers);

TYPED_TEST(NotificationCenterTest, ShowsAndReplacesNoticesOnTheSessionBus) {
  testing::PrivateBus bus("");
  FakeNotificationService service(bus.address());
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    testing::RecordingLog log;
    TypeParam center(log, bus.address());
    center.add("vpn_helper_unavailable", "VPN interrupted", "Helper lost");
    ASSERT_TRUE(spin(context, [&] { return service.notices().size() == 1; }));
    // The service's id comes back before the second notice.
    ASSERT_TRUE(spin(context, [&] {
      return center.shownId("vpn_helper_unavailable").has_value();
    }));
    center.add("vpn_helper_unavailable", "VPN interrupted", "Again");
    ASSERT_TRUE(spin(context, [&] { return service.notices().size() == 2; }));
    const auto notices = service.notices();
    EXPECT_EQ(notices[0].replaces, 0u);
    EXPECT_EQ(notices[0].title, "VPN interrupted");
    EXPECT_EQ(notices[0].body, "Helper lost");
    EXPECT_EQ(notices[1].replaces, 7u);
    EXPECT_EQ(notices[1].body, "Again");
    EXPECT_TRUE(log.systemLines().empty());
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

TYPED_TEST(NotificationCenterTest, WithoutASessionBusItLogsOneLineInstead) {
  testing::RecordingLog log;
  TypeParam center(log, "unix:path=/nonexistent/zen-bus");
  center.add("vpn_helper_unavailable", "VPN interrupted", "Helper lost");
  EXPECT_THAT(log.systemLines(),
              ElementsAre(::testing::StartsWith(
                  "notification \"vpn_helper_unavailable\" not shown: no "
                  "session bus (")));
}

// A session bus that goes away leaves nothing to do on the main context:
// the closed connection is not polled again (its hang-up would otherwise
// wake the loop on every iteration).
TEST(DesktopNotificationCenterTest, ABusThatGoesAwayIsNotPolledAgain) {
  testing::PrivateBus bus("");
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    testing::RecordingLog log;
    DesktopNotificationCenter center(log, bus.address());
    {
      FakeNotificationService service(bus.address());
      center.add("n", "t", "b");
      ASSERT_TRUE(spin(context, [&] { return center.shownId("n") == 7u; }));
    }
    bus.killDaemon();
    // The hang-up is seen and handled, then the context falls quiet.
    bool quiet = false;
    for (int i = 0; i < 5000 && !quiet; ++i) {
      g_main_context_iteration(context, FALSE);
      quiet = !g_main_context_pending(context);
      if (!quiet) continue;
      g_usleep(1000);
      quiet = !g_main_context_pending(context);
    }
    EXPECT_TRUE(quiet);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace zen
