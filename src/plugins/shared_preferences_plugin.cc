#include "plugins/shared_preferences_plugin.h"

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine/host_api.h"
#include "engine/json_values.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/user_directories.h"
#include "platform/user_files.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using Failure = SharedPreferencesPlugin::Failure;
using Json = nlohmann::json;

constexpr char kFileErrorCode[] = "file-error";

Failure invalid(const std::string& message) {
  return {engine::kInvalidArgumentsCode, message, {}};
}

// A suite is a file of this application's folder: a plain name, never one
// that could reach outside it or hide as a dot file.
bool isSuiteName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                       c == '_';
    if (!plain) return false;
  }
  return true;
}

// Which keys a call covers: those with the prefix and, when the caller sent
// a list, only those it lists.
struct Filter {
  std::string prefix;
  std::optional<std::set<std::string>> allowed;

  bool covers(const std::string& key) const {
    return key.starts_with(prefix) && (!allowed || allowed->contains(key));
  }
};

bool readAllowList(const EncodableValue& value, Filter& filter) {
  if (value.isNull()) return true;
  const auto* list = value.getIf<EncodableList>();
  if (!list) return false;
  filter.allowed.emplace();
  for (const EncodableValue& item : *list) {
    const auto* key = item.getIf<std::string>();
    if (!key) return false;
    filter.allowed->insert(*key);
  }
  return true;
}

// The suite the newer API's options name: none for the standard one; false
// when the value is not the options.
bool readOptions(const EncodableValue& value,
                 std::optional<std::string>& suite) {
  const auto* custom = value.getIf<engine::CustomValue>();
  if (!custom || (custom->type() != kPreferencesOptionsTag &&
                  custom->type() != kPreferencesOlderOptionsTag)) {
    return false;
  }
  const auto* fields = custom->value().getIf<EncodableList>();
  if (!fields || fields->empty()) return false;
  if (fields->front().isNull()) return true;
  const auto* name = fields->front().getIf<std::string>();
  if (!name) return false;
  suite = *name;
  return true;
}

// The value as the file keeps it; none for a type the preferences do not
// hold (as the package's own implementations, which keep only these), or a
// number JSON cannot write.
std::optional<Json> storable(const EncodableValue& value) {
  if (const auto* b = value.getIf<bool>()) return Json(*b);
  if (const auto* i = value.getIf<int32_t>()) return Json(*i);
  if (const auto* i = value.getIf<int64_t>()) return Json(*i);
  if (const auto* d = value.getIf<double>()) {
    if (!std::isfinite(*d)) return std::nullopt;
    return Json(*d);
  }
  if (const auto* s = value.getIf<std::string>()) return Json(*s);
  if (const auto* list = value.getIf<EncodableList>()) {
    Json array = Json::array();
    for (const EncodableValue& item : *list) {
      const auto* s = item.getIf<std::string>();
      if (!s) return std::nullopt;
      array.push_back(*s);
    }
    return array;
  }
  return std::nullopt;
}

// Whether a value of the file is one the API hands out; others (written by
// another program) are kept in the file and left out of every answer, as
// the macOS implementation leaves out what it cannot type.
bool readable(const Json& value) {
  if (value.is_boolean() || value.is_number() || value.is_string()) {
    return true;
  }
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

// One call on one suite's values, as just read from its file.
struct SharedPreferencesPlugin::Loaded {
  bool legacy;
  const std::string& method;
  const EncodableList& arguments;
  UserFiles& files;
  std::string path;
  Json values = Json::object();

  const std::string* text(size_t index) const {
    return arguments[index].getIf<std::string>();
  }
  Outcome save() const {
    if (auto error = files.replace(path, values.dump())) {
      return Failure{kFileErrorCode, *error, {}};
    }
    return EncodableValue();
  }
};

namespace {

using Loaded = SharedPreferencesPlugin::Loaded;
using Outcome = SharedPreferencesPlugin::Outcome;

// The readable keys that the call's prefix (legacy API) and allow-list
// cover, or its refusal.
std::variant<std::vector<std::string>, Failure> coveredKeys(
    const Loaded& call) {
  Filter filter;
  if (call.legacy) {
    const auto* prefix = call.text(0);
    if (!prefix) return invalid(call.method + " takes a prefix");
    filter.prefix = *prefix;
  }
  if (!readAllowList(call.arguments[call.legacy ? 1 : 0], filter)) {
    return invalid(call.method + " takes a list of keys or null");
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : call.values.items()) {
    if (filter.covers(key) && readable(value)) keys.push_back(key);
  }
  return keys;
}

Outcome getKeys(Loaded& call) {
  auto keys = coveredKeys(call);
  if (auto* failure = std::get_if<Failure>(&keys)) return *failure;
  const auto& covered = std::get<std::vector<std::string>>(keys);
  return EncodableValue(EncodableList(covered.begin(), covered.end()));
}

Outcome getAll(Loaded& call) {
  auto keys = coveredKeys(call);
  if (auto* failure = std::get_if<Failure>(&keys)) return *failure;
  EncodableMap map;
  for (const std::string& key : std::get<std::vector<std::string>>(keys)) {
    map.append(EncodableValue(key), encodableFromJson(call.values[key]));
  }
  return EncodableValue(std::move(map));
}

Outcome clear(Loaded& call) {
  auto keys = coveredKeys(call);
  if (auto* failure = std::get_if<Failure>(&keys)) return *failure;
  const auto& covered = std::get<std::vector<std::string>>(keys);
  if (covered.empty()) {
    return call.legacy ? EncodableValue(true) : EncodableValue();
  }
  for (const std::string& key : covered) call.values.erase(key);
  auto saved = call.save();
  if (call.legacy && std::holds_alternative<EncodableValue>(saved)) {
    return true;
  }
  return saved;
}

Outcome getValue(Loaded& call) {
  const auto* key = call.text(0);
  if (!key) return invalid(call.method + " takes a key");
  const auto it = call.values.find(*key);
  if (it == call.values.end() || !readable(*it)) return EncodableValue();
  return encodableFromJson(*it);
}

Outcome removeKey(Loaded& call) {
  const auto* key = call.text(0);
  if (!key) return invalid(call.method + " takes a key");
  if (call.values.erase(*key) == 0) return EncodableValue();
  return call.save();
}

// setBool, setDouble, setValue and set.
Outcome store(Loaded& call) {
  const auto* key = call.text(0);
  if (!key) return invalid(call.method + " takes a key");
  const std::string& method = call.method;
  const EncodableValue& value = call.arguments[1];
  if ((method == "setBool" && !value.getIf<bool>()) ||
      (method == "setDouble" && !value.getIf<double>())) {
    return invalid(method + " takes a key and its value's type");
  }
  auto json = storable(value);
  if (!json) {
    return invalid(method +
                   " takes a bool, an int, a finite double, a String or a "
                   "List<String>");
  }
  call.values[*key] = std::move(*json);
  return call.save();
}

}  // namespace

void SharedPreferencesPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, const Bundle& bundle,
    const UserDirectories& directories, UserFiles& files, Log& log) {
  // The messenger keeps the handlers, and they the plug-in.
  auto plugin = std::make_shared<SharedPreferencesPlugin>(bundle, directories,
                                                          files, log);
  struct Method {
    bool legacy;
    const char* name;
    size_t argumentCount;
    Operation operation;
  };
  static constexpr Method kMethods[] = {
      {true, "remove", 1, removeKey}, {true, "setBool", 2, store},
      {true, "setDouble", 2, store},  {true, "setValue", 2, store},
      {true, "getAll", 2, getAll},    {true, "clear", 2, clear},
      {false, "set", 3, store},       {false, "getValue", 2, getValue},
      {false, "getAll", 2, getAll},   {false, "getKeys", 2, getKeys},
      {false, "clear", 2, clear},
  };
  engine::HostApi legacyApi(registrar.messenger(), kLegacyPreferencesApi);
  engine::HostApi api(registrar.messenger(), kPreferencesApi);
  for (const Method& method : kMethods) {
    (method.legacy ? legacyApi : api)
        .on(method.name, method.argumentCount,
            [plugin, method](const EncodableList& arguments,
                             engine::MethodResultPtr result) {
              auto outcome = plugin->handle(method.legacy, method.name,
                                            method.operation, arguments);
              if (auto* failure = std::get_if<Failure>(&outcome)) {
                result->error(failure->code, failure->message,
                              failure->details);
              } else {
                result->success(std::get<EncodableValue>(std::move(outcome)));
              }
            });
  }
}

SharedPreferencesPlugin::SharedPreferencesPlugin(
    const Bundle& bundle, const UserDirectories& directories, UserFiles& files,
    Log& log)
    : bundle_(bundle), directories_(directories), files_(files), log_(log) {}

std::optional<std::string> SharedPreferencesPlugin::fileOf(
    const std::optional<std::string>& suite) const {
  if (suite && !isSuiteName(*suite)) return std::nullopt;
  const auto data = directories_.path(UserDirectory::kData);
  const auto id = bundle_.infoString("CFBundleIdentifier");
  if (!data || !id || id->empty()) return std::nullopt;
  return *data + "/" + *id + "/" +
         (suite ? *suite + ".json" : std::string(kStandardPreferencesFile));
}

SharedPreferencesPlugin::Outcome SharedPreferencesPlugin::handle(
    bool legacy, const std::string& method, Operation operation,
    const EncodableList& arguments) {
  // The arguments: the legacy API's keys and prefix, the newer API's options
  // last.
  std::optional<std::string> suite;
  if (!legacy && !readOptions(arguments.back(), suite)) {
    return invalid(method + " takes the preferences' options last");
  }
  const auto path = fileOf(suite);
  if (!path) {
    if (suite && !isSuiteName(*suite)) {
      return Failure{"Argument Error",
                     "The provided Suite Name '" + *suite + "' does not exist",
                     ""};
    }
    return Failure{kFileErrorCode, "This desktop names no data folder", {}};
  }

  // Every call reads the file afresh: another program (the package's Linux
  // implementation, another copy of this one) may have written it since.
  Loaded loaded{legacy, method, arguments, files_, *path};
  const UserFileContent content = files_.read(*path);
  if (content.error) return Failure{kFileErrorCode, *content.error, {}};
  if (content.bytes) {
    Json parsed = Json::parse(*content.bytes, nullptr, false);
    if (!parsed.is_object()) {
      // Kept aside for the user to look at; never written over.
      const std::string aside = *path + ".corrupt";
      if (auto error = files_.rename(*path, aside)) {
        return Failure{kFileErrorCode, *error, {}};
      }
      log_.systemLog("The preferences in " + *path +
                     " were not a JSON object; kept as " + aside);
    } else {
      loaded.values = std::move(parsed);
    }
  }
  return operation(loaded);
}

}  // namespace zen
