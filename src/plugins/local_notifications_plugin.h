// LocalNotificationsPlugin: the local-notifications plug-in's channel as its
// macOS implementation serves it: notices now, at a date or repeating,
// their buttons, taking them back, and the person's clicks sent to the
// interface. What is scheduled is kept in a file, so that it survives the
// host's restart. Main queue only; the ports outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/one_shot_guard.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/local_notifications.h"
#include "plugins/method_table.h"

namespace zen {

class Log;
class MainQueue;
class UserFiles;
class WallClock;

inline constexpr char kLocalNotificationsChannel[] =
    "dexterous.com/flutter/local_notifications";

class LocalNotificationsPlugin final
    : public std::enable_shared_from_this<LocalNotificationsPlugin> {
 public:
  struct Ports {
    LocalNotifications& notices;
    MainQueue& mainQueue;
    const WallClock& clock;
    UserFiles& files;
    Log& log;
  };
  // `storePath`: the file that keeps what is scheduled (empty: nothing is
  // kept across restarts).
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    Ports ports, std::string storePath);

  LocalNotificationsPlugin(std::unique_ptr<engine::MethodChannel> channel,
                           Ports ports, std::string storePath);
  ~LocalNotificationsPlugin();

  // An ISO 8601 date and time with its offset ("2026-12-17T10:30:00.000+01:00"
  // or "...Z"): milliseconds since the epoch and the offset in minutes.
  struct Instant {
    int64_t ms = 0;
    int offsetMinutes = 0;
  };
  static std::optional<Instant> parseDateTime(std::string_view text);

  // How a repeating notice repeats: every fixed span, or on the same
  // calendar fields (time of day, weekday, day of month, date).
  enum class Calendar { kNone = -1, kDaily, kWeekly, kMonthly, kYearly };

  struct Scheduled {
    int32_t id = 0;
    std::string title, body, payload, category;
    int64_t atMs = 0;  // the next delivery
    int64_t everyMs = 0;
    Calendar calendar = Calendar::kNone;
    int offsetMinutes = 0;  // the local offset calendar repeats keep
    // Set when this delivery's timer is no longer wanted (cancelled,
    // replaced, re-armed): the queue then drops it and does not wake for it.
    SharedGuard timerEnded;
  };
  // The delivery after `s`'s present one.
  static std::optional<int64_t> nextDelivery(const Scheduled& s);

 private:
  void handle(const engine::MethodCall& call, engine::MethodResult& result);
  // Each method's handler, under its name in `handle`'s table.
  using Method = MethodEntry<void (LocalNotificationsPlugin::*)(
      const engine::MethodCall& call, const engine::EncodableMap& arguments,
      engine::MethodResult& result)>;
  void initialize(const engine::MethodCall& call,
                  const engine::EncodableMap& arguments,
                  engine::MethodResult& result);
  void requestPermissions(const engine::MethodCall& call,
                          const engine::EncodableMap& arguments,
                          engine::MethodResult& result);
  void checkPermissions(const engine::MethodCall& call,
                        const engine::EncodableMap& arguments,
                        engine::MethodResult& result);
  void answerLaunchDetails(const engine::MethodCall& call,
                           const engine::EncodableMap& arguments,
                           engine::MethodResult& result);
  void showOrSchedule(const engine::MethodCall& call,
                      const engine::EncodableMap& arguments,
                      engine::MethodResult& result);
  void cancelOne(const engine::MethodCall& call,
                 const engine::EncodableMap& arguments,
                 engine::MethodResult& result);
  void cancelAll(const engine::MethodCall& call,
                 const engine::EncodableMap& arguments,
                 engine::MethodResult& result);
  void answerPending(const engine::MethodCall& call,
                     const engine::EncodableMap& arguments,
                     engine::MethodResult& result);
  void answerActive(const engine::MethodCall& call,
                    const engine::EncodableMap& arguments,
                    engine::MethodResult& result);
  void showNow(int32_t id, const std::string& title, const std::string& body,
               const std::string& payload, const std::string& category);
  void schedule(Scheduled s);
  void arm(int32_t id);
  void fire(int32_t id, const SharedGuard& timer);
  void forget(std::map<int32_t, Scheduled>::iterator it);
  void cancel(int32_t id);
  void load();
  void save();
  void respond(const std::string& key, const std::string& buttonId);

  std::unique_ptr<engine::MethodChannel> channel_;
  Ports ports_;
  const std::string storePath_;
  bool initialized_ = false;
  // Each category's buttons, from initialize.
  std::map<std::string, std::vector<LocalNotifications::Button>> categories_;
  std::map<int32_t, Scheduled> pending_;
  struct Delivered {
    int32_t id;
    std::string title, body, payload;
  };
  std::vector<Delivered> delivered_;
  // A click that came before initialize, kept for the launch details.
  std::optional<engine::EncodableMap> launchResponse_;
};

}  // namespace zen
