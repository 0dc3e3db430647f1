// AnalyticsPlugin: the usage-analytics plug-in's generated API. Events are
// recorded in a file of the user's own (capped; the oldest go first), only
// while collection is on and analytics storage is consented to, and sent in
// batches to the endpoint the bundle names, when it names one. No
// identifier beyond the package's own (its app instance id, the user id the
// interface sets) is made or sent. Main queue only.
#pragma once

#include <string>

#include "engine/plugin_registrar.h"

namespace zen {

class Log;
class ReportSender;
class UserFiles;
class WallClock;

inline constexpr char kAnalyticsApi[] =
    "dev.flutter.pigeon.firebase_analytics_platform_interface."
    "FirebaseAnalyticsHostApi";
// The bundle's information key that names the endpoint.
inline constexpr char kAnalyticsEndpointKey[] = "ZENAnalyticsEndpoint";

class AnalyticsPlugin final {
 public:
  // At most this many events wait; a batch goes once this many wait.
  static constexpr size_t kMaxEvents = 500;
  static constexpr size_t kBatchEvents = 20;

  struct Ports {
    UserFiles& files;
    ReportSender& sender;
    const WallClock& clock;
    Log& log;
  };
  struct Setup {
    std::string endpoint;   // empty: events stay recorded here
    std::string storeFile;  // the events and the person's choices
  };

  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    Ports ports, Setup setup);
};

}  // namespace zen
