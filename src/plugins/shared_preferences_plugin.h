// SharedPreferencesPlugin: the key-value preferences plug-in's two generated
// APIs as its macOS implementation serves them, up to its last version that
// uses message channels: the legacy one, whose keys carry the caller's
// prefix, and the newer one, whose options name a suite. Each suite is one
// JSON object in a file of its own, in the folder and the format the
// package's own Linux implementation uses, so that each reads what the other
// wrote. Main queue only.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "engine/encodable_value.h"
#include "engine/plugin_registrar.h"

namespace zen {

class Bundle;
class Log;
class UserDirectories;
class UserFiles;

inline constexpr char kLegacyPreferencesApi[] =
    "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi";
inline constexpr char kPreferencesApi[] =
    "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi";
// The newer API's options, on the wire under their own tag as [suiteName];
// the first 2.5 releases' older generator sends them under the tag before.
inline constexpr uint8_t kPreferencesOptionsTag = 129;
inline constexpr uint8_t kPreferencesOlderOptionsTag = 128;
// The file of the suite the options leave unnamed, as the Linux
// implementation names it.
inline constexpr char kStandardPreferencesFile[] = "shared_preferences.json";

class SharedPreferencesPlugin final {
 public:
  struct Failure {
    std::string code;
    std::string message;
    engine::EncodableValue details;
  };
  // What a method answers: its result, or an error.
  using Outcome = std::variant<engine::EncodableValue, Failure>;

  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    const Bundle& bundle,
                                    const UserDirectories& directories,
                                    UserFiles& files, Log& log);

  SharedPreferencesPlugin(const Bundle& bundle,
                          const UserDirectories& directories, UserFiles& files,
                          Log& log);

  // The file of `suite` (none: the standard one); none when the name cannot
  // be a file of this application's folder, or there is no such folder.
  std::optional<std::string> fileOf(
      const std::optional<std::string>& suite) const;

  // One call on a suite's values as just read from its file, and what a
  // method does with them.
  struct Loaded;
  using Operation = Outcome (*)(Loaded& call);

  // One method of either API, with the arguments it was sent: reads the
  // suite's file, then runs `operation` on it.
  Outcome handle(bool legacy, const std::string& method, Operation operation,
                 const engine::EncodableList& arguments);

 private:
  const Bundle& bundle_;
  const UserDirectories& directories_;
  UserFiles& files_;
  Log& log_;
};

}  // namespace zen
