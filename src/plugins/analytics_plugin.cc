#include "plugins/analytics_plugin.h"

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "base/weak_ptr.h"
#include "engine/host_api.h"
#include "platform/log.h"
#include "platform/report_sender.h"
#include "platform/user_files.h"
#include "platform/wall_clock.h"

namespace zen {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodResultPtr;
using nlohmann::json;

namespace {

// The analytics library's own limits: names of at most 40 letters, digits
// and underscores that start with a letter; at most 25 parameters and 25
// user properties; texts of at most 100 characters.
constexpr size_t kMaxNameLength = 40;
constexpr size_t kMaxParameters = 25;
constexpr size_t kMaxUserProperties = 25;
constexpr size_t kMaxValueLength = 100;
// The library's default session: 30 minutes without an event.
constexpr int64_t kDefaultSessionTimeoutMs = int64_t{30} * 60 * 1000;

bool isEventName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// A parameter value as the library keeps it: a text (cut to its limit), an
// integer or a number; anything else is left out.
std::optional<json> parameterValue(const EncodableValue& value) {
  if (const auto* text = value.getIf<std::string>()) {
    return json(text->substr(0, kMaxValueLength));
  }
  if (auto integer = engine::anyInteger(value)) return json(*integer);
  if (const auto* number = value.getIf<double>()) return json(*number);
  if (const auto* flag = value.getIf<bool>()) return json(*flag ? 1 : 0);
  return std::nullopt;
}

json parametersOf(const EncodableMap& map) {
  json out = json::object();
  for (const auto& [key, value] : map) {
    const auto* name = key.getIf<std::string>();
    if (!name || !isEventName(*name) || out.size() >= kMaxParameters) continue;
    if (auto v = parameterValue(value)) out[*name] = std::move(*v);
  }
  return out;
}

// 32 hex digits from the standard library's random source: the package's
// app instance id, made anew when the data is reset.
std::string newInstanceId() {
  std::random_device random;
  std::string id;
  for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[random() % 16];
  return id;
}

class Analytics {
 public:
  Analytics(AnalyticsPlugin::Ports ports, AnalyticsPlugin::Setup setup)
      : ports_(ports), setup_(std::move(setup)) {
    load();
    sendIfDue(/*any=*/true);
  }

  static void serve(engine::BinaryMessenger& messenger,
                    const std::shared_ptr<Analytics>& self) {
    engine::HostApi api(messenger, kAnalyticsApi);
    api.on("logEvent", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             self->logEvent(engine::mapOrEmpty(args[0]));
             result->success();
           });
    api.on("setUserId", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             const auto* id = args[0].getIf<std::string>();
             if (!id && !args[0].isNull()) return invalid(*result, "setUserId");
             self->state_["userId"] = id ? json(*id) : json(nullptr);
             self->save();
             result->success();
           });
    api.on("setUserProperty", 2,
           [self](const EncodableList& args, MethodResultPtr result) {
             const auto* name = args[0].getIf<std::string>();
             const auto* value = args[1].getIf<std::string>();
             if (!name || (!value && !args[1].isNull())) {
               return invalid(*result, "setUserProperty");
             }
             self->setUserProperty(*name, value);
             result->success();
           });
    api.on("setAnalyticsCollectionEnabled", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             const bool* on = args[0].getIf<bool>();
             if (!on) return invalid(*result, "setAnalyticsCollectionEnabled");
             self->state_["collectionEnabled"] = *on;
             // The person said no: what waits to be sent goes too.
             if (!*on) self->state_["events"] = json::array();
             self->save();
             result->success();
           });
    api.on("resetAnalyticsData", 0,
           [self](const EncodableList&, MethodResultPtr result) {
             self->reset();
             result->success();
           });
    api.on("setSessionTimeoutDuration", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             const auto ms = engine::anyInteger(args[0]);
             if (!ms || *ms < 0) {
               return invalid(*result, "setSessionTimeoutDuration");
             }
             self->state_["sessionTimeoutMs"] = *ms;
             self->save();
             result->success();
           });
    api.on("setConsent", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             for (const auto& [key, value] : engine::mapOrEmpty(args[0])) {
               const auto* name = key.getIf<std::string>();
               const bool* granted = value.getIf<bool>();
               if (name && granted) self->state_["consent"][*name] = *granted;
             }
             if (!self->storageGranted()) {
               self->state_["events"] = json::array();
             }
             self->save();
             result->success();
           });
    api.on("setDefaultEventParameters", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             self->state_["defaultParameters"] =
                 parametersOf(engine::mapOrEmpty(args[0]));
             self->save();
             result->success();
           });
    api.on("getAppInstanceId", 0,
           [self](const EncodableList&, MethodResultPtr result) {
             // None while analytics storage is refused, as the library.
             result->success(self->storageGranted()
                                 ? EncodableValue(self->instanceId())
                                 : EncodableValue());
           });
    api.on("getSessionId", 0,
           [self](const EncodableList&, MethodResultPtr result) {
             if (!self->collecting()) return result->success();
             result->success(EncodableValue(self->sessionId(/*touch=*/false)));
           });
    // Conversion measurement matches an email address or a telephone number
    // against ads: nothing of the kind is kept or sent from here.
    api.on("initiateOnDeviceConversionMeasurement", 1,
           [](const EncodableList&, MethodResultPtr result) {
             result->success();
           });
  }

 private:
  static void invalid(engine::MethodResult& result, const char* method) {
    result.error(engine::kInvalidArgumentsCode,
                 std::string(method) + " was given arguments of another type");
  }

  bool storageGranted() const {
    const auto& consent = state_["consent"];
    return !(consent.contains("analyticsStorageConsentGranted") &&
             consent["analyticsStorageConsentGranted"].is_boolean() &&
             !consent["analyticsStorageConsentGranted"].get<bool>());
  }
  bool collecting() const {
    return state_.value("collectionEnabled", true) && storageGranted();
  }

  std::string instanceId() {
    if (!state_["appInstanceId"].is_string()) {
      state_["appInstanceId"] = newInstanceId();
      save();
    }
    return state_["appInstanceId"].get<std::string>();
  }

  // The session's id is the second it began, as the library's; a new one
  // begins after the timeout without an event, and is kept.
  int64_t sessionId(bool touch) {
    const int64_t now = ports_.clock.nowMs();
    const int64_t timeout =
        state_.value("sessionTimeoutMs", kDefaultSessionTimeoutMs);
    const int64_t last = state_.value("lastEventMs", int64_t{0});
    if (!state_.contains("sessionId") || now - last > timeout) {
      state_["sessionId"] = now / 1000;
      state_["lastEventMs"] = now;
      if (!touch) save();
    }
    if (touch) state_["lastEventMs"] = now;
    return state_["sessionId"].get<int64_t>();
  }

  void logEvent(const EncodableMap& event) {
    if (!collecting()) return;
    const auto* name = engine::textIn(event, "eventName");
    // The library drops such an event with a line in its log; so do we.
    if (!name || !isEventName(*name)) {
      ports_.log.systemLog("analytics: an event with an invalid name dropped");
      return;
    }
    json parameters = state_.value("defaultParameters", json::object());
    const auto* given = event.find("parameters");
    if (given) {
      const json own = parametersOf(engine::mapOrEmpty(*given));
      for (const auto& [key, value] : own.items()) parameters[key] = value;
    }
    auto& events = state_["events"];
    const int64_t seq = state_.value("nextSeq", int64_t{0});
    state_["nextSeq"] = seq + 1;
    events.push_back({{"seq", seq},
                      {"name", *name},
                      {"parameters", std::move(parameters)},
                      {"timeMs", ports_.clock.nowMs()},
                      {"sessionId", sessionId(/*touch=*/true)}});
    if (events.size() > AnalyticsPlugin::kMaxEvents) {
      events.erase(
          events.begin(),
          events.begin() + static_cast<std::ptrdiff_t>(
                               events.size() - AnalyticsPlugin::kMaxEvents));
    }
    save();
    sendIfDue(/*any=*/false);
  }

  void setUserProperty(const std::string& name, const std::string* value) {
    if (!isEventName(name) || name.size() > 24) return;
    auto& properties = state_["userProperties"];
    if (!value) {
      properties.erase(name);
    } else if (properties.contains(name) ||
               properties.size() < kMaxUserProperties) {
      properties[name] = value->substr(0, 36);
    }
    save();
  }

  void reset() {
    // The numbering goes on: a batch under way must not take events
    // recorded after the reset for its own.
    const json kept = {
        {"nextSeq", state_.value("nextSeq", int64_t{0})},
        {"collectionEnabled", state_.value("collectionEnabled", true)},
        {"consent", state_["consent"]},
        {"sessionTimeoutMs",
         state_.value("sessionTimeoutMs", kDefaultSessionTimeoutMs)}};
    state_ = kept;
    normalize();
    save();
  }

  // The batch waiting, to the endpoint; the events leave once it took them.
  void sendIfDue(bool any) {
    auto& events = state_["events"];
    if (setup_.endpoint.empty() || sending_ || !collecting() ||
        events.empty() ||
        (!any && events.size() < AnalyticsPlugin::kBatchEvents)) {
      return;
    }
    const int64_t lastSent = events.back()["seq"].get<int64_t>();
    const json batch = {{"appInstanceId", instanceId()},
                        {"userId", state_["userId"]},
                        {"userProperties", state_["userProperties"]},
                        {"events", events}};
    sending_ = true;
    ports_.sender.send(
        setup_.endpoint,
        batch.dump(-1, ' ', false, json::error_handler_t::replace),
        [weak = weak_.getWeakPtr(), lastSent](bool taken) {
          Analytics* self = weak.get();
          if (!self) return;
          self->sending_ = false;
          if (!taken) {
            self->ports_.log.systemLog(
                "analytics: the endpoint did not take a batch; kept");
            return;
          }
          // Only what was sent: events dropped or added meanwhile are
          // told apart by their number.
          json kept = json::array();
          for (const auto& e : self->state_["events"]) {
            if (e["seq"].get<int64_t>() > lastSent) kept.push_back(e);
          }
          self->state_["events"] = std::move(kept);
          self->save();
        });
  }

  void load() {
    if (setup_.storeFile.empty()) return normalize();
    const UserFileContent content = ports_.files.read(setup_.storeFile);
    if (content.bytes) {
      state_ = json::parse(*content.bytes, nullptr, false);
      if (!state_.is_object()) {
        ports_.log.systemLog("analytics: the store is not ours; started anew");
        state_ = json::object();
      }
    }
    normalize();
  }

  // Each field of the type it must have: a store written by hand or by
  // another version never throws later.
  void normalize() {
    if (!state_.is_object()) state_ = json::object();
    auto must = [this](const char* key, bool (json::*is)() const, json fresh) {
      if (!state_.contains(key) || !(state_[key].*is)()) state_[key] = fresh;
    };
    must("events", &json::is_array, json::array());
    must("consent", &json::is_object, json::object());
    must("userProperties", &json::is_object, json::object());
    must("defaultParameters", &json::is_object, json::object());
    must("collectionEnabled", &json::is_boolean, true);
    must("sessionTimeoutMs", &json::is_number_integer,
         kDefaultSessionTimeoutMs);
    must("lastEventMs", &json::is_number_integer, 0);
    if (state_.contains("userId") && !state_["userId"].is_string()) {
      state_["userId"] = nullptr;
    }
    if (state_.contains("appInstanceId") &&
        !state_["appInstanceId"].is_string()) {
      state_.erase("appInstanceId");
    }
    if (state_.contains("sessionId") &&
        !state_["sessionId"].is_number_integer()) {
      state_.erase("sessionId");
    }
    must("nextSeq", &json::is_number_integer, 0);
    // An event is numbered, in order, so that a batch taken removes only
    // what it carried.
    json kept = json::array();
    int64_t next = 0;
    for (auto event : state_["events"]) {
      if (!event.is_object()) continue;
      if (!event.contains("seq") || !event["seq"].is_number_integer() ||
          event["seq"].get<int64_t>() < next) {
        event["seq"] = next;
      }
      next = event["seq"].get<int64_t>() + 1;
      kept.push_back(std::move(event));
    }
    state_["events"] = std::move(kept);
    next = std::max(next, state_["nextSeq"].get<int64_t>());
    state_["nextSeq"] = next;
  }

  void save() {
    if (setup_.storeFile.empty()) return;
    if (auto why = ports_.files.replace(
            setup_.storeFile,
            state_.dump(-1, ' ', false, json::error_handler_t::replace))) {
      ports_.log.systemLog("analytics: not kept: " + *why);
    }
  }

  AnalyticsPlugin::Ports ports_;
  const AnalyticsPlugin::Setup setup_;
  json state_ = json::object();
  bool sending_ = false;
  WeakPtrFactory<Analytics> weak_{this};
};

}  // namespace

void AnalyticsPlugin::registerWithRegistrar(engine::PluginRegistrar& registrar,
                                            Ports ports, Setup setup) {
  Analytics::serve(registrar.messenger(),
                   std::make_shared<Analytics>(ports, std::move(setup)));
}

}  // namespace zen
