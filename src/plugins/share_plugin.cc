#include "plugins/share_plugin.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host_api.h"
#include "engine/method_channel.h"
#include "platform/desktop_share.h"

namespace zen {

using engine::EncodableList;
using engine::EncodableMap;

namespace {

// "share" of 11 and later; the others of 4 to 10, whose maps carry the
// same keys.
constexpr std::string_view kMethods[] = {"share", "shareUri", "shareFiles",
                                         "shareWithResult",
                                         "shareFilesWithResult"};

// The list of texts under `key`; none when absent or holding anything
// else, as the macOS code's cast to a list of strings reads it.
std::optional<std::vector<std::string>> textsIn(const EncodableMap& map,
                                                std::string_view key) {
  const engine::EncodableValue* value = map.find(key);
  const auto* list = value ? value->getIf<EncodableList>() : nullptr;
  if (!list) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& item : *list) {
    const auto* text = item.getIf<std::string>();
    if (!text) return std::nullopt;
    texts.push_back(*text);
  }
  return texts;
}

void answer(engine::MethodResult& result, const DesktopShare::Outcome& out) {
  using Kind = DesktopShare::Outcome::Kind;
  switch (out.kind) {
    case Kind::kCopied:
      result.success(kShareCopiedTitle);
      return;
    case Kind::kShown:
      result.success(kShareShownTitle);
      return;
    case Kind::kChooser:
      result.success(kShareChooserTitle);
      return;
    case Kind::kCancelled:
      result.success("");
      return;
    case Kind::kRefused:
      result.error(kShareErrorCode,
                   "Not a file that can be shared: " + out.detail +
                       " is not a readable regular file");
      return;
    case Kind::kFailed:
      result.error(kShareErrorCode, out.detail);
      return;
  }
}

void share(DesktopShare& desktop, const EncodableMap& args,
           engine::MethodResultPtr result) {
  // One owner for the answer, whichever way the port completes.
  std::shared_ptr<engine::MethodResult> pending = std::move(result);
  auto done = [pending](DesktopShare::Outcome out) { answer(*pending, out); };
  // As on a Mac: a link first, then files, then text; one of them.
  const std::string* uri = engine::textIn(args, "uri");
  const auto paths = textsIn(args, "paths");
  const std::string* text = engine::textIn(args, "text");
  if (!uri && paths && !paths->empty()) {
    for (const auto& path : *paths) {
      // A relative path would name a file of the host's own folder.
      if (path.empty() || path.front() != '/') {
        done({DesktopShare::Outcome::Kind::kRefused, path});
        return;
      }
    }
    desktop.showFiles(*paths, done);
    return;
  }
  const std::string* content = uri ? uri : text;
  if (!content) {
    pending->error(kShareErrorCode, "No content to share");
    return;
  }
  // The title, where given, names what was shared, as a Mac prefers it
  // to the subject.
  const std::string* title = engine::textIn(args, "title");
  if (!title) title = engine::textIn(args, "subject");
  desktop.copyText(
      *content,
      {"Copied to the clipboard", title && !title->empty()
                                      ? *title
                                      : "Paste it where you want to share it."},
      done);
}

}  // namespace

void SharePlugin::registerWithRegistrar(engine::PluginRegistrar& registrar,
                                        DesktopShare& desktop) {
  // The messenger keeps the handler; the port outlives it.
  engine::MethodChannel(registrar.messenger(), kShareChannel)
      .setMethodCallHandler([&desktop](const engine::MethodCall& call,
                                       engine::MethodResultPtr result) {
        bool known = false;
        for (std::string_view m : kMethods) known = known || call.method == m;
        if (!known) {
          result->notImplemented();
          return;
        }
        const auto* args = call.arguments.getIf<EncodableMap>();
        if (!args) {
          result->error(engine::kInvalidArgumentsCode,
                        call.method + " takes a map of what to share");
          return;
        }
        share(desktop, *args, std::move(result));
      });
}

}  // namespace zen
