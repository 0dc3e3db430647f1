#include "plugins/firebase_core_plugin.h"

#include <memory>

#include "engine/host_api.h"
#include "platform/bundle.h"

namespace zen {

using engine::CustomValue;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

namespace {

// The options' fields, in the generated type's order.
constexpr size_t kOptionsFields = 15;
// The information keys of the bundle's default app, by field; the names of
// GoogleService-Info.plist's keys, which a Mac reads them from.
constexpr const char* kBundleKeys[kOptionsFields] = {
    "API_KEY",      "GOOGLE_APP_ID",  "GCM_SENDER_ID", "PROJECT_ID", nullptr,
    "DATABASE_URL", "STORAGE_BUCKET", nullptr,         nullptr,      nullptr,
    nullptr,        "CLIENT_ID",      "BUNDLE_ID",     nullptr,      nullptr};

// One form of the APIs: their channels and their types' tags.
struct Form {
  const char* coreApi;
  const char* appApi;
  uint8_t optionsTag;
  uint8_t responseTag;
};
constexpr Form kForms[] = {
    {kFirebaseCoreApi, kFirebaseAppApi, kFirebaseOptionsTag,
     kFirebaseInitializeResponseTag},
    {kFirebaseCoreApiWithoutPackage, kFirebaseAppApiWithoutPackage,
     kFirebaseOlderOptionsTag, kFirebaseOlderInitializeResponseTag},
};

struct App {
  EncodableList options;
  bool dataCollection = true;
};

struct Apps {
  std::map<std::string, App> byName;
  FirebaseCorePlugin::PluginConstants constants;

  EncodableValue response(const std::string& name, const App& app,
                          const Form& form) const {
    return CustomValue(
        form.responseTag,
        EncodableList{name, CustomValue(form.optionsTag, app.options),
                      app.dataCollection,
                      constants ? constants() : EncodableMap{}});
  }
};

// Options as the interface sends them: 14 fields from older versions, 15
// from newer; the first four texts. Always 15 on the way back.
std::optional<EncodableList> optionsOf(const EncodableValue& value,
                                       const Form& form) {
  const auto* custom = value.getIf<CustomValue>();
  const auto* fields = custom && custom->type() == form.optionsTag
                           ? custom->value().getIf<EncodableList>()
                           : nullptr;
  if (!fields || fields->size() < kOptionsFields - 1 ||
      fields->size() > kOptionsFields) {
    return std::nullopt;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!(*fields)[i].getIf<std::string>()) return std::nullopt;
  }
  EncodableList options = *fields;
  options.resize(kOptionsFields);
  return options;
}

// Serves both APIs in one form; the messenger keeps the handlers, and they
// the apps, shared by the forms.
void serve(engine::BinaryMessenger& messenger,
           const std::shared_ptr<Apps>& apps, const Form& form) {
  engine::HostApi core(messenger, form.coreApi);
  core.on("initializeCore", 0,
          [apps, &form](const EncodableList&, engine::MethodResultPtr result) {
            EncodableList all;
            for (const auto& [name, app] : apps->byName) {
              all.push_back(apps->response(name, app, form));
            }
            result->success(std::move(all));
          });
  core.on("initializeApp", 2,
          [apps, &form](const EncodableList& arguments,
                        engine::MethodResultPtr result) {
            const std::string* name = arguments[0].getIf<std::string>();
            const auto options = optionsOf(arguments[1], form);
            if (!name || !options) {
              return result->error(engine::kInvalidArgumentsCode,
                                   "initializeApp takes a name and options "
                                   "with apiKey, appId, messagingSenderId "
                                   "and projectId");
            }
            // An app of that name answers as it is, as on a Mac.
            auto [it, added] = apps->byName.try_emplace(*name);
            if (added) it->second.options = *options;
            result->success(apps->response(it->first, it->second, form));
          });
  // A Mac reads no options from resources: the interface asks only on
  // Android.
  core.on("optionsFromResource", 0,
          [&form](const EncodableList&, engine::MethodResultPtr result) {
            EncodableList empty(kOptionsFields);
            for (size_t i = 0; i < 4; ++i) empty[i] = std::string();
            result->success(CustomValue(form.optionsTag, std::move(empty)));
          });

  engine::HostApi app(messenger, form.appApi);
  app.on(
      "setAutomaticDataCollectionEnabled", 2,
      [apps](const EncodableList& arguments, engine::MethodResultPtr result) {
        const std::string* name = arguments[0].getIf<std::string>();
        const bool* enabled = arguments[1].getIf<bool>();
        if (!name || !enabled) {
          return result->error(engine::kInvalidArgumentsCode,
                               "takes an app name and a flag");
        }
        if (auto it = apps->byName.find(*name); it != apps->byName.end()) {
          it->second.dataCollection = *enabled;
        }
        result->success();
      });
  // Nothing to manage on Apple's platforms, nor here.
  app.on("setAutomaticResourceManagementEnabled", 2,
         [](const EncodableList&, engine::MethodResultPtr result) {
           result->success();
         });
  app.on(
      "delete", 1,
      [apps](const EncodableList& arguments, engine::MethodResultPtr result) {
        if (const std::string* name = arguments[0].getIf<std::string>()) {
          apps->byName.erase(*name);
        }
        result->success();
      });
}

}  // namespace

std::optional<EncodableList> FirebaseCorePlugin::bundleOptions(
    const Bundle& bundle) {
  EncodableList options(kOptionsFields);
  for (size_t i = 0; i < kOptionsFields; ++i) {
    if (!kBundleKeys[i]) continue;
    const auto value =
        bundle.infoString(std::string("Firebase.") + kBundleKeys[i]);
    // Without the four a Mac configures no default app either.
    if (!value && i < 4) return std::nullopt;
    if (value) options[i] = *value;
  }
  return options;
}

void FirebaseCorePlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, const Bundle& bundle,
    PluginConstants constants) {
  auto apps = std::make_shared<Apps>();
  apps->constants = std::move(constants);
  if (auto options = bundleOptions(bundle)) {
    apps->byName[kFirebaseDefaultApp] = {std::move(*options), true};
  }
  for (const Form& form : kForms) serve(registrar.messenger(), apps, form);
}

}  // namespace zen
