#include "plugins/local_notifications_plugin.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/contract.h"
#include "engine/host_api.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/user_files.h"
#include "platform/wall_clock.h"

namespace zen {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

namespace {

constexpr int64_t kMinute = 60'000;
constexpr int64_t kDay = kMinute * 60 * 24;
// periodicallyShow's RepeatInterval, by index.
constexpr int64_t kRepeatIntervals[] = {kMinute, 60 * kMinute, kDay, 7 * kDay,
                                        30 * kDay};

std::string textOr(const EncodableMap& map, const char* key) {
  const std::string* text = engine::textIn(map, key);
  return text ? *text : "";
}

// Whether the flag under `key` is true (absent is false).
bool asked(const EncodableMap& map, const char* key) {
  return engine::flagIn(map, key).value_or(false);
}

// Digits at `text[at, at + n)` as a number; none when they are not digits.
std::optional<int> digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<LocalNotificationsPlugin::Instant>
LocalNotificationsPlugin::parseDateTime(std::string_view text) {
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2),
             d = digits(text, 8, 2), h = digits(text, 11, 2),
             mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':' || *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
      std::chrono::day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  size_t at = 19;
  int64_t ms = 0;
  if (at < text.size() && text[at] == '.') {
    // Milliseconds from the first three digits; finer ones are dropped.
    size_t n = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (n++ < 3) ms = ms * 10 + (text[at] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) ms *= 10;
  }
  int offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    const auto oh = digits(text, at + 1, 2);
    const bool colon = at + 3 < text.size() && text[at + 3] == ':';
    const auto om = digits(text, at + (colon ? 4 : 3), 2);
    if (!oh || !om) return std::nullopt;
    offset = sign * (*oh * 60 + *om);
    at += colon ? 6 : 5;
  } else {
    return std::nullopt;  // a local time says nothing of its zone
  }
  if (at != text.size()) return std::nullopt;
  const int64_t local = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::sys_days{date}.time_since_epoch())
                            .count() +
                        ((*h * 60 + *mi) * 60 + *s) * int64_t{1000} + ms;
  return Instant{local - offset * kMinute, offset};
}

std::optional<int64_t> LocalNotificationsPlugin::nextDelivery(
    const Scheduled& s) {
  if (s.everyMs > 0) return s.atMs + s.everyMs;
  if (s.calendar == Calendar::kNone) return std::nullopt;
  // On the calendar of the offset the notice was scheduled in.
  const std::chrono::sys_time<std::chrono::milliseconds> local{
      std::chrono::milliseconds{s.atMs + s.offsetMinutes * kMinute}};
  const std::chrono::sys_days today =
      std::chrono::floor<std::chrono::days>(local);
  const auto timeOfDay = local - today;
  std::chrono::year_month_day date{today};
  switch (s.calendar) {
    case Calendar::kDaily:
      date = std::chrono::year_month_day{today + std::chrono::days{1}};
      break;
    case Calendar::kWeekly:
      date = std::chrono::year_month_day{today + std::chrono::days{7}};
      break;
    case Calendar::kMonthly:
      // A day the next month lacks (the 31st) is next in a month that has it.
      do {
        date += std::chrono::months{1};
      } while (!date.ok());
      break;
    case Calendar::kYearly:
      do {
        date += std::chrono::years{1};
      } while (!date.ok());
      break;
    case Calendar::kNone:
      break;
  }
  const auto next = std::chrono::sys_days{date} + timeOfDay;
  return next.time_since_epoch().count() - s.offsetMinutes * kMinute;
}

void LocalNotificationsPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, Ports ports, std::string storePath) {
  auto plugin = std::make_shared<LocalNotificationsPlugin>(
      std::make_unique<engine::MethodChannel>(registrar.messenger(),
                                              kLocalNotificationsChannel),
      ports, std::move(storePath));
  plugin->channel_->setMethodCallHandler(
      [plugin](const engine::MethodCall& call, engine::MethodResultPtr result) {
        plugin->handle(call, *result);
      });
  std::weak_ptr<LocalNotificationsPlugin> weak = plugin;
  ports.notices.setResponseHandler(
      [weak](const std::string& key, const std::string& buttonId) {
        if (auto self = weak.lock()) self->respond(key, buttonId);
      });
  plugin->load();
}

LocalNotificationsPlugin::LocalNotificationsPlugin(
    std::unique_ptr<engine::MethodChannel> channel, Ports ports,
    std::string storePath)
    : channel_(std::move(channel)),
      ports_(ports),
      storePath_(std::move(storePath)) {}

LocalNotificationsPlugin::~LocalNotificationsPlugin() {
  // Nothing is left for the queue to wake for.
  for (auto& [id, s] : pending_) {
    if (s.timerEnded) s.timerEnded->trySet();
  }
}

void LocalNotificationsPlugin::handle(const engine::MethodCall& call,
                                      engine::MethodResult& result) {
  static constexpr Method kMethods[] = {
      {"initialize", &LocalNotificationsPlugin::initialize},
      {"requestPermissions", &LocalNotificationsPlugin::requestPermissions},
      {"checkPermissions", &LocalNotificationsPlugin::checkPermissions},
      {"getNotificationAppLaunchDetails",
       &LocalNotificationsPlugin::answerLaunchDetails},
      {"show", &LocalNotificationsPlugin::showOrSchedule},
      {"zonedSchedule", &LocalNotificationsPlugin::showOrSchedule},
      {"periodicallyShow", &LocalNotificationsPlugin::showOrSchedule},
      {"periodicallyShowWithDuration",
       &LocalNotificationsPlugin::showOrSchedule},
      {"cancel", &LocalNotificationsPlugin::cancelOne},
      {"cancelAll", &LocalNotificationsPlugin::cancelAll},
      {"cancelAllPendingNotifications", &LocalNotificationsPlugin::cancelAll},
      {"pendingNotificationRequests", &LocalNotificationsPlugin::answerPending},
      {"getActiveNotifications", &LocalNotificationsPlugin::answerActive},
  };
  const auto* handler = findMethod(kMethods, call.method);
  if (!handler) return result.notImplemented();
  (this->**handler)(call, engine::mapOrEmpty(call.arguments), result);
}

void LocalNotificationsPlugin::initialize(const engine::MethodCall&,
                                          const EncodableMap& arguments,
                                          engine::MethodResult& result) {
  categories_.clear();
  const EncodableValue* list = arguments.find("notificationCategories");
  const auto* categories = list ? list->getIf<EncodableList>() : nullptr;
  for (const EncodableValue& entry :
       categories ? *categories : EncodableList{}) {
    const EncodableMap& category = engine::mapOrEmpty(entry);
    auto& buttons = categories_[textOr(category, "identifier")];
    const EncodableValue* actions = category.find("actions");
    const auto* items = actions ? actions->getIf<EncodableList>() : nullptr;
    for (const EncodableValue& action : items ? *items : EncodableList{}) {
      buttons.push_back({textOr(engine::mapOrEmpty(action), "identifier"),
                         textOr(engine::mapOrEmpty(action), "title")});
    }
  }
  initialized_ = true;
  // Nothing asks the person on Linux: what is asked for is granted, and a
  // Mac answers false when nothing is asked for.
  result.success(asked(arguments, "requestAlertPermission") ||
                 asked(arguments, "requestSoundPermission") ||
                 asked(arguments, "requestBadgePermission") ||
                 asked(arguments, "requestProvisionalPermission") ||
                 asked(arguments, "requestCriticalPermission"));
}

void LocalNotificationsPlugin::requestPermissions(
    const engine::MethodCall&, const EncodableMap& arguments,
    engine::MethodResult& result) {
  result.success(asked(arguments, "alert") || asked(arguments, "sound") ||
                 asked(arguments, "badge") || asked(arguments, "provisional") ||
                 asked(arguments, "critical"));
}

void LocalNotificationsPlugin::checkPermissions(const engine::MethodCall&,
                                                const EncodableMap&,
                                                engine::MethodResult& result) {
  // Notices with sound; no badges, provisional or critical alerts here.
  result.success(EncodableMap{{"isEnabled", true},
                              {"isSoundEnabled", true},
                              {"isAlertEnabled", true},
                              {"isBadgeEnabled", false},
                              {"isProvisionalEnabled", false},
                              {"isCriticalEnabled", false}});
}

void LocalNotificationsPlugin::answerLaunchDetails(
    const engine::MethodCall&, const EncodableMap&,
    engine::MethodResult& result) {
  EncodableMap details{
      {"notificationLaunchedApp", launchResponse_.has_value()}};
  details.set("notificationResponse", launchResponse_
                                          ? EncodableValue(*launchResponse_)
                                          : EncodableValue());
  result.success(std::move(details));
}

void LocalNotificationsPlugin::showOrSchedule(const engine::MethodCall& call,
                                              const EncodableMap& arguments,
                                              engine::MethodResult& result) {
  const std::string& method = call.method;
  const auto id = engine::integerIn(arguments, "id");
  if (!id || *id < INT32_MIN || *id > INT32_MAX) {
    return result.error(engine::kInvalidArgumentsCode,
                        method + " needs a 32-bit id");
  }
  Scheduled s;
  s.id = static_cast<int32_t>(*id);
  s.title = textOr(arguments, "title");
  s.body = textOr(arguments, "body");
  s.payload = textOr(arguments, "payload");
  const EncodableValue* details = arguments.find("platformSpecifics");
  s.category =
      details ? textOr(engine::mapOrEmpty(*details), "categoryIdentifier") : "";
  const int64_t now = ports_.clock.nowMs();
  if (method == "show") {
    showNow(s.id, s.title, s.body, s.payload, s.category);
    return result.success();
  }
  if (method == "zonedSchedule") {
    const std::string* when =
        engine::textIn(arguments, "scheduledDateTimeISO8601");
    const auto instant = when ? parseDateTime(*when) : std::nullopt;
    if (!instant) {
      return result.error(engine::kInvalidArgumentsCode,
                          "zonedSchedule needs scheduledDateTimeISO8601 "
                          "with its offset");
    }
    s.atMs = instant->ms;
    s.offsetMinutes = instant->offsetMinutes;
    if (const auto match =
            engine::integerIn(arguments, "matchDateTimeComponents")) {
      if (*match < 0 || *match > 3) {
        return result.error(engine::kInvalidArgumentsCode,
                            "unknown matchDateTimeComponents");
      }
      s.calendar = static_cast<Calendar>(*match);
    }
    // A date gone by fires never on a Mac, unless it repeats.
    if (s.calendar == Calendar::kNone && s.atMs <= now) {
      return result.success();
    }
  } else {
    if (method == "periodicallyShow") {
      const auto index = engine::integerIn(arguments, "repeatInterval");
      if (!index || *index < 0 ||
          *index >= static_cast<int64_t>(std::size(kRepeatIntervals))) {
        return result.error(engine::kInvalidArgumentsCode,
                            "unknown repeatInterval");
      }
      s.everyMs = kRepeatIntervals[*index];
    } else {
      const auto every =
          engine::integerIn(arguments, "repeatIntervalMilliseconds");
      // A Mac repeats nothing more often than once a minute.
      if (!every || *every < kMinute) {
        return result.error(engine::kInvalidArgumentsCode,
                            "repeatIntervalMilliseconds must be a minute "
                            "or more");
      }
      s.everyMs = *every;
    }
    s.atMs = now + s.everyMs;
  }
  schedule(std::move(s));
  result.success();
}

void LocalNotificationsPlugin::cancelOne(const engine::MethodCall& call,
                                         const EncodableMap&,
                                         engine::MethodResult& result) {
  // The package sends the bare id here.
  const auto id = engine::anyInteger(call.arguments);
  if (!id)
    return result.error(engine::kInvalidArgumentsCode, "cancel needs an id");
  cancel(static_cast<int32_t>(*id));
  result.success();
}

void LocalNotificationsPlugin::cancelAll(const engine::MethodCall& call,
                                         const EncodableMap&,
                                         engine::MethodResult& result) {
  const std::string& method = call.method;
  while (!pending_.empty()) forget(pending_.begin());
  save();
  if (method == "cancelAll") {
    for (const Delivered& d : delivered_) {
      ports_.notices.withdraw(std::to_string(d.id));
    }
    delivered_.clear();
  }
  result.success();
}

void LocalNotificationsPlugin::answerPending(const engine::MethodCall&,
                                             const EncodableMap&,
                                             engine::MethodResult& result) {
  EncodableList list;
  for (const auto& [id, s] : pending_) {
    list.emplace_back(EncodableMap{{"id", id},
                                   {"title", s.title},
                                   {"body", s.body},
                                   {"payload", s.payload}});
  }
  result.success(std::move(list));
}

void LocalNotificationsPlugin::answerActive(const engine::MethodCall&,
                                            const EncodableMap&,
                                            engine::MethodResult& result) {
  EncodableList list;
  for (const Delivered& d : delivered_) {
    list.emplace_back(EncodableMap{{"id", d.id},
                                   {"title", d.title},
                                   {"body", d.body},
                                   {"payload", d.payload}});
  }
  result.success(std::move(list));
}

void LocalNotificationsPlugin::showNow(int32_t id, const std::string& title,
                                       const std::string& body,
                                       const std::string& payload,
                                       const std::string& category) {
  LocalNotifications::Notice notice{std::to_string(id), title, body, {}};
  if (auto it = categories_.find(category); it != categories_.end()) {
    notice.buttons = it->second;
  }
  ports_.notices.show(notice);
  std::erase_if(delivered_, [id](const Delivered& d) { return d.id == id; });
  delivered_.push_back({id, title, body, payload});
}

void LocalNotificationsPlugin::schedule(Scheduled s) {
  const int32_t id = s.id;
  if (auto it = pending_.find(id); it != pending_.end()) forget(it);
  pending_[id] = std::move(s);
  arm(id);
  save();
}

void LocalNotificationsPlugin::arm(int32_t id) {
  Scheduled& s = pending_.at(id);
  if (s.timerEnded) s.timerEnded->trySet();
  s.timerEnded = makeGuard();
  const int64_t delay = std::max<int64_t>(0, s.atMs - ports_.clock.nowMs());
  std::weak_ptr<LocalNotificationsPlugin> weak = weak_from_this();
  ports_.mainQueue.postDeadline(std::chrono::milliseconds(delay), s.timerEnded,
                                [weak, id, timer = s.timerEnded] {
                                  if (auto self = weak.lock())
                                    self->fire(id, timer);
                                });
}

void LocalNotificationsPlugin::forget(
    std::map<int32_t, Scheduled>::iterator it) {
  if (it->second.timerEnded) it->second.timerEnded->trySet();
  pending_.erase(it);
}

void LocalNotificationsPlugin::fire(int32_t id, const SharedGuard& timer) {
  auto it = pending_.find(id);
  // An ended timer is dropped unrun, so this one is the notice's own.
  const bool own = it != pending_.end() && it->second.timerEnded == timer;
  ZEN_CHECK(own, "a notice's timer ran after it ended");
  if (!own) return;
  Scheduled& s = it->second;
  // A main queue may wake a little early: wait out the rest.
  if (ports_.clock.nowMs() < s.atMs) return arm(id);
  showNow(s.id, s.title, s.body, s.payload, s.category);
  // Deliveries missed while the host was not running are not made up for:
  // the next one is the first still to come.
  std::optional<int64_t> next = nextDelivery(s);
  while (next && *next <= ports_.clock.nowMs()) {
    s.atMs = *next;
    next = nextDelivery(s);
  }
  if (next) {
    s.atMs = *next;
    arm(id);
  } else {
    forget(it);
  }
  save();
}

void LocalNotificationsPlugin::cancel(int32_t id) {
  if (auto it = pending_.find(id); it != pending_.end()) {
    forget(it);
    save();
  }
  const auto before = delivered_.size();
  std::erase_if(delivered_, [id](const Delivered& d) { return d.id == id; });
  if (delivered_.size() != before) ports_.notices.withdraw(std::to_string(id));
}

void LocalNotificationsPlugin::respond(const std::string& key,
                                       const std::string& buttonId) {
  int32_t id = 0;
  try {
    id = static_cast<int32_t>(std::stol(key));
  } catch (const std::exception&) {
    return;  // not one of ours
  }
  std::string payload;
  for (const Delivered& d : delivered_) {
    if (d.id == id) payload = d.payload;
  }
  // A clicked notice is gone from the desktop, as from a Mac's.
  std::erase_if(delivered_, [id](const Delivered& d) { return d.id == id; });
  EncodableMap response{{"notificationId", id}};
  if (!buttonId.empty()) {
    response.set("actionId", buttonId);
    response.set("notificationResponseType", int32_t{1});
  } else {
    response.set("notificationResponseType", int32_t{0});
  }
  response.set("payload", payload);
  if (!initialized_) {
    // As on a Mac: kept for the launch details, not sent.
    if (!launchResponse_) launchResponse_ = std::move(response);
    return;
  }
  channel_->invokeMethod("didReceiveNotificationResponse", std::move(response));
}

void LocalNotificationsPlugin::load() {
  if (storePath_.empty()) return;
  const UserFileContent content = ports_.files.read(storePath_);
  if (content.error) {
    ports_.log.systemLog("scheduled notices not read: " + *content.error);
    return;
  }
  if (!content.bytes) return;
  const auto json = nlohmann::json::parse(*content.bytes, nullptr, false);
  if (!json.is_object() || !json.contains("pending") ||
      !json["pending"].is_array()) {
    ports_.log.systemLog("scheduled notices file is not ours: left alone");
    return;
  }
  for (const auto& entry : json["pending"]) {
    if (!entry.is_object()) continue;
    // A value of another type throws: such an entry is not ours to arm.
    try {
      Scheduled s;
      s.id = entry.value("id", 0);
      s.title = entry.value("title", "");
      s.body = entry.value("body", "");
      s.payload = entry.value("payload", "");
      s.category = entry.value("category", "");
      s.atMs = entry.value("at", int64_t{0});
      s.everyMs = entry.value("everyMs", int64_t{0});
      const int calendar = entry.value("calendar", -1);
      s.calendar = calendar >= 0 && calendar <= 3
                       ? static_cast<Calendar>(calendar)
                       : Calendar::kNone;
      s.offsetMinutes = entry.value("offsetMinutes", 0);
      pending_[s.id] = std::move(s);
    } catch (const nlohmann::json::exception&) {
      ports_.log.systemLog(
          "scheduled notices: an entry of another shape left out");
    }
  }
  // Each is armed; one that fell due while the host was not running is
  // shown now, late.
  for (auto& [id, s] : pending_) arm(id);
}

void LocalNotificationsPlugin::save() {
  if (storePath_.empty()) return;
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& [id, s] : pending_) {
    pending.push_back({{"id", s.id},
                       {"title", s.title},
                       {"body", s.body},
                       {"payload", s.payload},
                       {"category", s.category},
                       {"at", s.atMs},
                       {"everyMs", s.everyMs},
                       {"calendar", static_cast<int>(s.calendar)},
                       {"offsetMinutes", s.offsetMinutes}});
  }
  const nlohmann::json file = {{"version", 1}, {"pending", pending}};
  if (auto why = ports_.files.replace(
          storePath_, file.dump(-1, ' ', false,
                                nlohmann::json::error_handler_t::replace))) {
    ports_.log.systemLog("scheduled notices not kept: " + *why);
  }
}

}  // namespace zen
