// CrashReportingPlugin: the crash-reporting plug-in's generated API, over
// the reports the host's crashes leave and the errors the interface
// records. Reports go to the endpoint the bundle names, when it names one
// and collection is on; otherwise they are kept until the interface sends
// or deletes them. Main queue only.
#pragma once

#include <memory>
#include <string>

#include "engine/encodable_value.h"
#include "engine/plugin_registrar.h"

namespace zen {

class CrashReports;
class Log;
class ReportSender;
class UserFiles;

// The earlier generated API, whose methods take maps.
inline constexpr char kCrashReportingApi[] =
    "dev.flutter.pigeon.firebase_crashlytics_platform_interface."
    "CrashlyticsHostApi";
// Its successor, whose methods take typed values and answer plain ones.
inline constexpr char kCrashReportingTypedApi[] =
    "dev.flutter.pigeon.firebase_crashlytics_platform_interface."
    "FirebaseCrashlyticsHostApi";
// Under this name the messaging core reports the plug-in's constants.
inline constexpr char kCrashReportingChannel[] =
    "plugins.flutter.io/firebase_crashlytics";
// The bundle's information key that names the endpoint.
inline constexpr char kCrashReportsEndpointKey[] = "ZENCrashReportsEndpoint";

class CrashReportingPlugin final {
 public:
  struct Ports {
    CrashReports& reports;
    ReportSender& sender;
    UserFiles& files;
    Log& log;
  };
  struct Setup {
    std::string endpoint;      // empty: reports are kept
    std::string settingsFile;  // the person's choice to collect or not
    std::string build;         // names this build in what is recorded
  };

  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    Ports ports, Setup setup);

  // What the core reports for this plug-in in each app's answer.
  static engine::EncodableMap constants(const UserFiles& files,
                                        const std::string& settingsFile);
};

}  // namespace zen
