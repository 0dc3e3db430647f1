#include "plugins/url_launcher_plugin.h"

#include <string>

#include "platform/url_opener.h"

namespace zen {
namespace {

constexpr int32_t kInvalidUrl = 0;

engine::EncodableValue boolResult(bool value, bool invalidUrl) {
  return engine::CustomValue(
      kUrlLauncherBoolResultTag,
      engine::EncodableList{
          value, invalidUrl ? engine::EncodableValue(engine::CustomValue(
                                  kUrlLauncherErrorTag, kInvalidUrl))
                            : engine::EncodableValue()});
}

// Runs `step` with the URL argument, or refuses a message without one.
template <typename Step>
engine::HostApi::Method withUrl(const char* method, Step step) {
  return [method, step](const engine::EncodableList& arguments,
                        engine::MethodResultPtr result) {
    const auto* url = arguments[0].getIf<std::string>();
    if (!url) {
      result->error(engine::kInvalidArgumentsCode,
                    std::string(method) + " takes the URL as a string");
      return;
    }
    result->success(step(*url));
  };
}

}  // namespace

void UrlLauncherPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, UrlOpener& opener) {
  // The messenger keeps the handlers; the opener outlives it.
  engine::HostApi api(registrar.messenger(), kUrlLauncherApi);
  api.on("canLaunchUrl", 1,
         withUrl("canLaunchUrl", [&opener](const std::string& url) {
           const UrlOpener::Verdict verdict = opener.check(url);
           return boolResult(verdict == UrlOpener::Verdict::kHandled,
                             verdict == UrlOpener::Verdict::kInvalid);
         }));
  api.on("launchUrl", 1,
         withUrl("launchUrl", [&opener](const std::string& url) {
           // A URL no application takes is handed over all the same: the
           // opener says it could not, as the Mac's workspace does.
           if (opener.check(url) == UrlOpener::Verdict::kInvalid) {
             return boolResult(false, true);
           }
           return boolResult(opener.open(url), false);
         }));
}

}  // namespace zen
