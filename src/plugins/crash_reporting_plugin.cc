#include "plugins/crash_reporting_plugin.h"

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/weak_ptr.h"
#include "engine/host_api.h"
#include "platform/crash_reports.h"
#include "platform/log.h"
#include "platform/report_sender.h"
#include "platform/user_files.h"

namespace zen {

using engine::CustomValue;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodResultPtr;

namespace {

// As the reporting library keeps them: the last log messages and a bounded
// set of keys go with each recorded error.
constexpr size_t kLogMessages = 64;
constexpr size_t kCustomKeys = 64;
constexpr size_t kMaxFieldBytes = 4096;

// The generated types of the typed API, in its declaration order.
constexpr uint8_t kStackFrameTag = 129;
constexpr uint8_t kRecordErrorTag = 130;

constexpr char kErrorReportHeader[] = "zentrio error report\n";
constexpr char kCrashReportHeader[] = "zentrio crash report\n";

nlohmann::json readSettings(const UserFiles& files, const std::string& path) {
  if (path.empty()) return nlohmann::json::object();
  const auto content = files.read(path);
  auto json = content.bytes
                  ? nlohmann::json::parse(*content.bytes, nullptr, false)
                  : nlohmann::json::object();
  return json.is_object() ? json : nlohmann::json::object();
}

bool collectionEnabled(const UserFiles& files, const std::string& path) {
  const auto settings = readSettings(files, path);
  // Collecting unless the person said no, as the library starts.
  return !(settings.contains("collectionEnabled") &&
           settings["collectionEnabled"].is_boolean() &&
           !settings["collectionEnabled"].get<bool>());
}

// One line per field, bounded: a value never starts a field of its own.
std::string oneLine(std::string text) {
  text.resize(std::min(text.size(), kMaxFieldBytes));
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// What either generation of the API records, read from its own shape.
struct ErrorRecord {
  std::string exception;
  std::string reason;
  std::string information;
  bool fatal = false;
  std::string buildId;
  struct Frame {
    std::string owner, method, file, line;
  };
  std::vector<Frame> frames;
};

std::string textOr(const EncodableValue& value) {
  const auto* text = value.getIf<std::string>();
  return text ? *text : "";
}

std::string textAt(const EncodableMap& map, const char* key) {
  const auto* value = map.find(key);
  return value ? textOr(*value) : "";
}

// The older generation: one map with the frames as maps, the line a number.
ErrorRecord recordFromMap(const EncodableMap& args) {
  ErrorRecord record;
  record.exception = textAt(args, "exception");
  record.reason = textAt(args, "reason");
  record.information = textAt(args, "information");
  record.fatal = engine::flagIn(args, "fatal").value_or(false);
  record.buildId = textAt(args, "buildId");
  const auto* frames = args.find("stackTraceElements");
  if (const auto* list = frames ? frames->getIf<EncodableList>() : nullptr) {
    for (const auto& frame : *list) {
      const auto& f = engine::mapOrEmpty(frame);
      const auto line = engine::integerIn(f, "line");
      record.frames.push_back({textAt(f, "class"), textAt(f, "method"),
                               textAt(f, "file"),
                               line ? std::to_string(*line) : ""});
    }
  }
  return record;
}

// The current generation: a RecordErrorRequest, its frames typed too.
std::optional<ErrorRecord> recordFromRequest(const EncodableValue& value) {
  const auto* custom = value.getIf<CustomValue>();
  const auto* fields = custom && custom->type() == kRecordErrorTag
                           ? custom->value().getIf<EncodableList>()
                           : nullptr;
  if (!fields || fields->size() != 7) return std::nullopt;
  ErrorRecord record;
  record.exception = textOr((*fields)[0]);
  record.information = textOr((*fields)[1]);
  record.reason = textOr((*fields)[2]);
  const bool* fatal = (*fields)[3].getIf<bool>();
  record.fatal = fatal && *fatal;
  record.buildId = textOr((*fields)[4]);
  if (const auto* list = (*fields)[6].getIf<EncodableList>()) {
    for (const auto& frame : *list) {
      const auto* f = frame.getIf<CustomValue>();
      const auto* parts = f && f->type() == kStackFrameTag
                              ? f->value().getIf<EncodableList>()
                              : nullptr;
      if (!parts || parts->size() != 4) continue;
      record.frames.push_back({textOr((*parts)[0]), textOr((*parts)[1]),
                               textOr((*parts)[2]), textOr((*parts)[3])});
    }
  }
  return record;
}

class CrashReporting {
 public:
  CrashReporting(CrashReportingPlugin::Ports ports,
                 CrashReportingPlugin::Setup setup)
      : ports_(ports), setup_(std::move(setup)) {
    noteCrashesOfEarlierRuns();
    if (enabled()) sendAll();
  }

  // The handlers keep the plug-in alive as long as the messenger keeps
  // them. Both generations of the API are served over the same state.
  static void serve(engine::BinaryMessenger& messenger,
                    const std::shared_ptr<CrashReporting>& self) {
    serveMapApi(messenger, self);
    serveTypedApi(messenger, self);
  }

 private:
  static void serveMapApi(engine::BinaryMessenger& messenger,
                          const std::shared_ptr<CrashReporting>& self) {
    engine::HostApi api(messenger, kCrashReportingApi);
    auto map = [](const EncodableList& args) -> const EncodableMap& {
      return engine::mapOrEmpty(args[0]);
    };
    // A missing value is taken as empty, as the macOS code reads it.
    api.on("recordError", 1,
           [self, map](const EncodableList& args, MethodResultPtr result) {
             self->recordError(recordFromMap(map(args)));
             result->success();
           });
    api.on("setCustomKey", 1,
           [self, map](const EncodableList& args, MethodResultPtr result) {
             const auto* key = engine::textIn(map(args), "key");
             const auto* value = engine::textIn(map(args), "value");
             if (key) self->setCustomKey(*key, value ? *value : "");
             result->success();
           });
    api.on("setUserIdentifier", 1,
           [self, map](const EncodableList& args, MethodResultPtr result) {
             const auto* id = engine::textIn(map(args), "identifier");
             self->userId_ = id ? oneLine(*id) : "";
             result->success();
           });
    api.on("log", 1,
           [self, map](const EncodableList& args, MethodResultPtr result) {
             const auto* message = engine::textIn(map(args), "message");
             if (message) self->log(*message);
             result->success();
           });
    api.on("setCrashlyticsCollectionEnabled", 1,
           [self, map](const EncodableList& args, MethodResultPtr result) {
             const auto on = engine::flagIn(map(args), "enabled");
             if (!on) {
               return result->error(engine::kInvalidArgumentsCode,
                                    "setCrashlyticsCollectionEnabled takes "
                                    "enabled");
             }
             result->success(EncodableMap{
                 {"isCrashlyticsCollectionEnabled", self->setEnabled(*on)}});
           });
    api.on(
        "checkForUnsentReports", 0,
        [self](const EncodableList&, MethodResultPtr result) {
          result->success(EncodableMap{{"unsentReports", self->anyUnsent()}});
        });
    api.on("didCrashOnPreviousExecution", 0,
           [self](const EncodableList&, MethodResultPtr result) {
             result->success(EncodableMap{
                 {"didCrashOnPreviousExecution", self->crashedBefore_}});
           });
    serveCommon(api, self);
  }

  static void serveTypedApi(engine::BinaryMessenger& messenger,
                            const std::shared_ptr<CrashReporting>& self) {
    engine::HostApi api(messenger, kCrashReportingTypedApi);
    api.on("recordError", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             auto record = recordFromRequest(args[0]);
             if (!record) {
               return result->error(engine::kInvalidArgumentsCode,
                                    "recordError takes a RecordErrorRequest");
             }
             self->recordError(*record);
             result->success();
           });
    api.on("setCustomKey", 2,
           [self](const EncodableList& args, MethodResultPtr result) {
             const auto* key = args[0].getIf<std::string>();
             const auto* value = args[1].getIf<std::string>();
             if (!key || !value) {
               return result->error(engine::kInvalidArgumentsCode,
                                    "setCustomKey takes a key and a value");
             }
             self->setCustomKey(*key, *value);
             result->success();
           });
    api.on("setUserIdentifier", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             self->userId_ = oneLine(textOr(args[0]));
             result->success();
           });
    api.on("log", 1, [self](const EncodableList& args, MethodResultPtr result) {
      const auto* message = args[0].getIf<std::string>();
      if (!message) {
        return result->error(engine::kInvalidArgumentsCode,
                             "log takes a message");
      }
      self->log(*message);
      result->success();
    });
    api.on("setCrashlyticsCollectionEnabled", 1,
           [self](const EncodableList& args, MethodResultPtr result) {
             const bool* on = args[0].getIf<bool>();
             if (!on) {
               return result->error(engine::kInvalidArgumentsCode,
                                    "setCrashlyticsCollectionEnabled takes "
                                    "a flag");
             }
             result->success(self->setEnabled(*on));
           });
    api.on("checkForUnsentReports", 0,
           [self](const EncodableList&, MethodResultPtr result) {
             result->success(self->anyUnsent());
           });
    api.on("didCrashOnPreviousExecution", 0,
           [self](const EncodableList&, MethodResultPtr result) {
             result->success(self->crashedBefore_);
           });
    serveCommon(api, self);
  }

  // The methods both generations take without arguments and answer null.
  static void serveCommon(engine::HostApi& api,
                          const std::shared_ptr<CrashReporting>& self) {
    api.on("sendUnsentReports", 0,
           [self](const EncodableList&, MethodResultPtr result) {
             self->sendAll();
             result->success();
           });
    api.on("deleteUnsentReports", 0,
           [self](const EncodableList&, MethodResultPtr result) {
             for (const auto& report : self->ports_.reports.pending()) {
               self->ports_.reports.remove(report.id);
             }
             result->success();
           });
    api.on("crash", 0, [self](const EncodableList&, MethodResultPtr result) {
      self->ports_.log.systemLog("crash reporting: a crash was asked for");
      self->ports_.reports.crashNow();
      // Only a stand-in that cannot end the process comes back.
      result->success();
    });
  }

  bool enabled() const {
    return collectionEnabled(ports_.files, setup_.settingsFile);
  }
  bool anyUnsent() const { return !ports_.reports.pending().empty(); }

  // The last run crashed when a crash report came that no earlier start
  // saw: kept reports alone do not make every later start a crashed one.
  void noteCrashesOfEarlierRuns() {
    std::string newest;
    for (const auto& report : ports_.reports.pending()) {
      if (report.text.rfind(kCrashReportHeader, 0) == 0) newest = report.id;
    }
    auto settings = readSettings(ports_.files, setup_.settingsFile);
    const std::string seen = settings.value("lastCrashSeen", "");
    crashedBefore_ = !newest.empty() && newest > seen;
    if (crashedBefore_) {
      settings["lastCrashSeen"] = newest;
      saveSettings(settings);
    }
  }

  void saveSettings(const nlohmann::json& settings) {
    if (setup_.settingsFile.empty()) return;
    if (auto why = ports_.files.replace(setup_.settingsFile, settings.dump())) {
      ports_.log.systemLog("crash reporting settings not kept: " + *why);
    }
  }

  // The state that holds after the call, as a Mac answers it.
  bool setEnabled(bool on) {
    auto settings = readSettings(ports_.files, setup_.settingsFile);
    settings["collectionEnabled"] = on;
    saveSettings(settings);
    const bool now = enabled();
    // Turned on, what waited goes now, as the library does.
    if (now) sendAll();
    return now;
  }

  void setCustomKey(const std::string& key, const std::string& value) {
    const std::string name = oneLine(key);
    if (keys_.count(name) || keys_.size() < kCustomKeys) {
      keys_[name] = oneLine(value);
    }
  }

  void log(const std::string& message) {
    messages_.push_back(oneLine(message));
    if (messages_.size() > kLogMessages) messages_.pop_front();
  }

  void recordError(const ErrorRecord& record) {
    std::string text = kErrorReportHeader;
    auto field = [&text](const std::string& name, const std::string& value) {
      text += name + ": " + oneLine(value) + "\n";
    };
    field("fatal", record.fatal ? "true" : "false");
    field("exception", record.exception);
    if (!record.reason.empty()) field("reason", record.reason);
    if (!record.information.empty()) field("information", record.information);
    field("build", setup_.build);
    if (!record.buildId.empty()) field("interface build", record.buildId);
    if (!userId_.empty()) field("user", userId_);
    for (const auto& [key, value] : keys_) field("key " + key, value);
    text += "stack:\n";
    for (const auto& f : record.frames) {
      text += "  " +
              oneLine((f.owner.empty() ? "" : f.owner + ".") +
                      (f.method.empty() ? "?" : f.method) + " (" +
                      (f.file.empty() ? "?" : f.file) + ":" +
                      (f.line.empty() ? "0" : f.line) + ")") +
              "\n";
    }
    text += "log:\n";
    for (const auto& message : messages_) text += message + "\n";
    if (!ports_.reports.keep(text)) {
      ports_.log.systemLog("crash reporting: a recorded error was not kept");
    }
    if (enabled()) sendAll();
  }

  // Each kept report to the endpoint; a report leaves only once taken.
  void sendAll() {
    if (setup_.endpoint.empty()) {
      if (!saidKept_) {
        ports_.log.systemLog(
            "crash reports are kept: the bundle names no endpoint");
        saidKept_ = true;
      }
      return;
    }
    for (const auto& report : ports_.reports.pending()) {
      if (!sending_.insert(report.id).second) continue;
      const nlohmann::json body = {{"build", setup_.build},
                                   {"report", report.text}};
      ports_.sender.send(
          setup_.endpoint,
          body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          [weak = weak_.getWeakPtr(), id = report.id](bool taken) {
            CrashReporting* self = weak.get();
            if (!self) return;
            self->sending_.erase(id);
            if (taken) {
              self->ports_.reports.remove(id);
            } else {
              self->ports_.log.systemLog(
                  "crash reporting: the endpoint did not take a report; "
                  "kept for later");
            }
          });
    }
  }

  CrashReportingPlugin::Ports ports_;
  const CrashReportingPlugin::Setup setup_;
  bool crashedBefore_ = false;
  bool saidKept_ = false;
  std::string userId_;
  std::map<std::string, std::string> keys_;
  std::deque<std::string> messages_;
  std::set<std::string> sending_;
  WeakPtrFactory<CrashReporting> weak_{this};
};

}  // namespace

void CrashReportingPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, Ports ports, Setup setup) {
  CrashReporting::serve(registrar.messenger(), std::make_shared<CrashReporting>(
                                                   ports, std::move(setup)));
}

EncodableMap CrashReportingPlugin::constants(const UserFiles& files,
                                             const std::string& settingsFile) {
  return EncodableMap{{"isCrashlyticsCollectionEnabled",
                       collectionEnabled(files, settingsFile)}};
}

}  // namespace zen
