#include "plugins/web_view_plugin.h"

#include <cctype>
#include <optional>
#include <set>
#include <string_view>

#include "base/bounded_json.h"
#include "engine/json_values.h"
#include "plugins/method_table.h"

namespace zen {

using engine::EncodableMap;
using engine::EncodableValue;

namespace {

// The package's macOS code answers every refusal with this code.
constexpr char kErrorCode[] = "0";
// ...and a script that throws with this one.
constexpr char kScriptErrorCode[] = "1";

// The text argument `key`, or null after the package's error for its
// absence.
const std::string* textOrRefuse(const EncodableMap& arguments, const char* key,
                                engine::MethodResult& result) {
  const std::string* value = engine::textIn(arguments, key);
  if (!value) {
    result.error(kErrorCode, std::string("param ") + key + " not found");
  }
  return value;
}

// An absolute http or https URL with a host, and nothing a URL cannot hold
// (spaces, controls). Other schemes (file, data, javascript, the host's own
// pages) never load in a web view.
bool isWebUrl(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(colon + 3);
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') {
    return false;
  }
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

// A page's value as the interface gets it; null when the text is no JSON
// the host will read.
EncodableValue valueOfJson(const std::string& json) {
  BoundedJson parsed = parseBoundedJson(json);
  return parsed.ok() ? encodableFromJson(parsed.value) : EncodableValue();
}

}  // namespace

void WebViewPlugin::registerWithRegistrar(engine::PluginRegistrar& registrar,
                                          WebViews& views) {
  auto plugin = std::make_shared<WebViewPlugin>(
      std::make_unique<engine::MethodChannel>(registrar.messenger(),
                                              kWebViewChannel),
      views);
  plugin->channel_->setMethodCallHandler(
      [plugin](const engine::MethodCall& call, engine::MethodResultPtr result) {
        plugin->handle(call, std::move(result));
      });
}

WebViewPlugin::WebViewPlugin(std::unique_ptr<engine::MethodChannel> channel,
                             WebViews& views)
    : channel_(std::move(channel)), views_(views) {
  views_.setEvents(this);
}

WebViewPlugin::~WebViewPlugin() {
  views_.setEvents(nullptr);
  for (const auto& [id, names] : open_) views_.close(id);
}

// The methods: the two that name no view, then those on an open one
// (`viewId`), each answering its result.
struct WebViewPlugin::Methods {
  using Result = engine::MethodResultPtr;
  using OnPlugin = MethodEntry<void (*)(
      WebViewPlugin& self, const engine::MethodCall& call, Result result)>;
  using OnView =
      MethodEntry<void (*)(WebViewPlugin& self, WebViews::ViewId id,
                           const EncodableMap& arguments, Result result)>;

  static void clearAll(WebViewPlugin& self, const engine::MethodCall&,
                       Result result) {
    auto shared = std::shared_ptr<engine::MethodResult>(std::move(result));
    self.views_.clearData([shared] { shared->success(); });
  }

  static void create(WebViewPlugin& self, const engine::MethodCall& call,
                     Result result) {
    const auto* args = call.arguments.getIf<EncodableMap>();
    if (!args) return result->error(kErrorCode, "arg is not map");
    WebViews::WindowOptions options;
    if (auto width = engine::integerIn(*args, "windowWidth")) {
      options.width = static_cast<int>(*width);
    }
    if (auto height = engine::integerIn(*args, "windowHeight")) {
      options.height = static_cast<int>(*height);
    }
    if (const auto* title = engine::textIn(*args, "title")) {
      options.title = *title;
    }
    // A window too small to use, or larger than any screen, gets the
    // package's default size.
    if (options.width < 1 || options.width > 16384) options.width = 1280;
    if (options.height < 1 || options.height > 16384) options.height = 720;
    const WebViews::ViewId id = self.nextId_++;
    self.open_[id];
    self.views_.create(id, options);
    result->success(EncodableValue(int64_t{id}));
  }

  static void launch(WebViewPlugin& self, WebViews::ViewId id,
                     const EncodableMap& args, Result result) {
    const std::string* url = textOrRefuse(args, "url", *result);
    if (!url) return;
    // The URL itself stays out of the answer: it may carry tokens.
    if (!isWebUrl(*url) || !self.views_.load(id, *url)) {
      return result->error(kErrorCode,
                           "failed to parse url: only http and https "
                           "pages load in a web view");
    }
    result->success();
  }

  static void addMessageName(WebViewPlugin& self, WebViews::ViewId id,
                             const EncodableMap& args, Result result) {
    const std::string* name = textOrRefuse(args, "name", *result);
    if (!name) return;
    if (!name->empty() && self.open_[id].insert(*name).second) {
      self.views_.addMessageName(id, *name);
    }
    result->success();
  }

  static void removeMessageName(WebViewPlugin& self, WebViews::ViewId id,
                                const EncodableMap& args, Result result) {
    const std::string* name = textOrRefuse(args, "name", *result);
    if (!name) return;
    if (self.open_[id].erase(*name) > 0) {
      self.views_.removeMessageName(id, *name);
    }
    result->success();
  }

  static void addStartScript(WebViewPlugin& self, WebViews::ViewId id,
                             const EncodableMap& args, Result result) {
    const std::string* script = textOrRefuse(args, "javaScript", *result);
    if (!script) return;
    self.views_.addStartScript(id, *script);
    result->success();
  }

  static void setUserAgentSuffix(WebViewPlugin& self, WebViews::ViewId id,
                                 const EncodableMap& args, Result result) {
    const std::string* name = textOrRefuse(args, "applicationName", *result);
    if (!name) return;
    self.views_.setUserAgentSuffix(id, *name);
    result->success();
  }

  // The view's own call with nothing to read or answer but null.
  template <void (WebViews::*kCall)(WebViews::ViewId)>
  static void onView(WebViewPlugin& self, WebViews::ViewId id,
                     const EncodableMap&, Result result) {
    (self.views_.*kCall)(id);
    result->success();
  }

  // The desktop's theme decides (no per-window appearance).
  static void setBrightness(WebViewPlugin&, WebViews::ViewId,
                            const EncodableMap&, Result result) {
    result->success();
  }

  static void evaluate(WebViewPlugin& self, WebViews::ViewId id,
                       const EncodableMap& args, Result result) {
    const std::string* script = textOrRefuse(args, "javaScriptString", *result);
    if (!script) return;
    auto shared = std::shared_ptr<engine::MethodResult>(std::move(result));
    self.views_.evaluate(id, *script, [shared](WebViews::ScriptResult outcome) {
      if (outcome.error) {
        shared->error(kScriptErrorCode, *outcome.error);
      } else {
        shared->success(outcome.json ? valueOfJson(*outcome.json)
                                     : EncodableValue());
      }
    });
  }

  static constexpr OnPlugin kOnPlugin[] = {
      {"clearAll", clearAll},
      {"create", create},
  };
  static constexpr OnView kOnView[] = {
      {"launch", launch},
      {"registerJavaScripInterface", addMessageName},
      {"unregisterJavaScripInterface", removeMessageName},
      {"setBrightness", setBrightness},
      {"addScriptToExecuteOnDocumentCreated", addStartScript},
      {"setApplicationNameForUserAgent", setUserAgentSuffix},
      {"back", onView<&WebViews::back>},
      {"forward", onView<&WebViews::forward>},
      {"reload", onView<&WebViews::reload>},
      {"stop", onView<&WebViews::stop>},
      {"close", onView<&WebViews::close>},
      {"evaluateJavaScript", evaluate},
  };
};

void WebViewPlugin::handle(const engine::MethodCall& call,
                           engine::MethodResultPtr result) {
  if (const auto* handler = findMethod(Methods::kOnPlugin, call.method)) {
    return (*handler)(*this, call, std::move(result));
  }
  const auto* handler = findMethod(Methods::kOnView, call.method);
  if (!handler) return result->notImplemented();
  const auto* args = call.arguments.getIf<EncodableMap>();
  if (!args) return result->error(kErrorCode, "arg is not map");
  const auto id = engine::integerIn(*args, "viewId");
  if (!id) return result->error(kErrorCode, "param viewId not found");
  if (!open_.contains(*id)) {
    return result->error(kErrorCode,
                         "can not find webview for id: " + std::to_string(*id));
  }
  (*handler)(*this, *id, *args, std::move(result));
}

void WebViewPlugin::send(const char* method, EncodableMap arguments) {
  channel_->invokeMethod(method, EncodableValue(std::move(arguments)));
}

void WebViewPlugin::urlRequested(WebViews::ViewId id, const std::string& url) {
  if (!open_.contains(id)) return;
  send("onUrlRequested", {{"id", int64_t{id}}, {"url", url}});
}

void WebViewPlugin::navigationStarted(WebViews::ViewId id) {
  if (!open_.contains(id)) return;
  send("onNavigationStarted", {{"id", int64_t{id}}});
}

void WebViewPlugin::navigationCompleted(WebViews::ViewId id) {
  if (!open_.contains(id)) return;
  send("onNavigationCompleted", {{"id", int64_t{id}}});
}

void WebViewPlugin::historyChanged(WebViews::ViewId id, bool canGoBack,
                                   bool canGoForward) {
  if (!open_.contains(id)) return;
  send("onHistoryChanged", {{"id", int64_t{id}},
                            {"canGoBack", canGoBack},
                            {"canGoForward", canGoForward}});
}

void WebViewPlugin::scriptMessage(WebViews::ViewId id, const std::string& name,
                                  const std::string& bodyJson) {
  const auto view = open_.find(id);
  // Only a name the interface registered for this view carries a message.
  if (view == open_.end() || !view->second.contains(name)) return;
  send("onJavaScriptMessage",
       {{"id", int64_t{id}}, {"name", name}, {"body", valueOfJson(bodyJson)}});
}

void WebViewPlugin::prompt(WebViews::ViewId id, const std::string& message,
                           const std::string& defaultText,
                           std::function<void(std::string)> answer) {
  if (!open_.contains(id)) {
    answer("");
    return;
  }
  // Any answer that is not a text, or none, is the empty text, as on a Mac.
  channel_->invokeMethod(
      "runJavaScriptTextInputPanelWithPrompt",
      EncodableValue(EncodableMap{{"id", int64_t{id}},
                                  {"prompt", message},
                                  {"defaultText", defaultText}}),
      [answer = std::move(answer)](engine::MethodReply reply) {
        const auto* value = std::get_if<EncodableValue>(&reply);
        const auto* text = value ? value->getIf<std::string>() : nullptr;
        answer(text ? *text : "");
      });
}

void WebViewPlugin::closed(WebViews::ViewId id) {
  if (open_.erase(id) == 0) return;
  send("onWindowClose", {{"id", int64_t{id}}});
}

}  // namespace zen
