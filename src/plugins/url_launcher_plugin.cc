#include "plugins/url_launcher_plugin.h"

#include <string>

#include "platform/url_opener.h"

namespace zen {
namespace {

constexpr int32_t kInvalidUrl = 0;

// An answer: whether it could, and whether the URL was invalid.
struct Outcome {
  bool value = false;
  bool invalidUrl = false;
};

// The result class in the form of the caller's generator.
engine::EncodableValue boolResult(Outcome outcome, bool older) {
  engine::EncodableValue error;
  if (outcome.invalidUrl) {
    error = older ? engine::EncodableValue(kInvalidUrl)
                  : engine::EncodableValue(
                        engine::CustomValue(kUrlLauncherErrorTag, kInvalidUrl));
  }
  return engine::CustomValue(
      older ? kUrlLauncherOlderBoolResultTag : kUrlLauncherBoolResultTag,
      engine::EncodableList{outcome.value, std::move(error)});
}

// Runs `step` with the URL argument, or refuses a message without one.
template <typename Step>
engine::HostApi::Method withUrl(const char* method, bool older, Step step) {
  return [method, older, step](const engine::EncodableList& arguments,
                               engine::MethodResultPtr result) {
    const auto* url = arguments[0].getIf<std::string>();
    if (!url) {
      result->error(engine::kInvalidArgumentsCode,
                    std::string(method) + " takes the URL as a string");
      return;
    }
    result->success(boolResult(step(*url), older));
  };
}

}  // namespace

void UrlLauncherPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, UrlOpener& opener) {
  // The messenger keeps the handlers; the opener outlives it.
  for (const bool older : {false, true}) {
    engine::HostApi api(
        registrar.messenger(),
        older ? kUrlLauncherApiWithoutPackage : kUrlLauncherApi);
    api.on("canLaunchUrl", 1,
           withUrl("canLaunchUrl", older, [&opener](const std::string& url) {
             const UrlOpener::Verdict verdict = opener.check(url);
             return Outcome{verdict == UrlOpener::Verdict::kHandled,
                            verdict == UrlOpener::Verdict::kInvalid};
           }));
    api.on("launchUrl", 1,
           withUrl("launchUrl", older, [&opener](const std::string& url) {
             // A URL no application takes is handed over all the same: the
             // opener says it could not, as the Mac's workspace does.
             if (opener.check(url) == UrlOpener::Verdict::kInvalid) {
               return Outcome{false, true};
             }
             return Outcome{opener.open(url), false};
           }));
  }
}

}  // namespace zen
