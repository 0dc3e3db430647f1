#include "plugins/web_view_plugin.h"

#include <cctype>
#include <optional>
#include <set>
#include <string_view>

#include "base/bounded_json.h"
#include "engine/json_values.h"

namespace zen {

using engine::EncodableMap;
using engine::EncodableValue;

namespace {

// The package's macOS code answers every refusal with this code.
constexpr char kErrorCode[] = "0";
// ...and a script that throws with this one.
constexpr char kScriptErrorCode[] = "1";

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

void WebViewPlugin::handle(const engine::MethodCall& call,
                           engine::MethodResultPtr result) {
  const std::string& method = call.method;
  if (method == "clearAll") {
    auto shared = std::shared_ptr<engine::MethodResult>(std::move(result));
    views_.clearData([shared] { shared->success(); });
    return;
  }
  static const std::set<std::string, std::less<>> kViewMethods = {
      "create",
      "launch",
      "registerJavaScripInterface",
      "unregisterJavaScripInterface",
      "setBrightness",
      "addScriptToExecuteOnDocumentCreated",
      "setApplicationNameForUserAgent",
      "back",
      "forward",
      "reload",
      "stop",
      "close",
      "evaluateJavaScript"};
  if (!kViewMethods.contains(method)) {
    result->notImplemented();
    return;
  }
  const auto* args = call.arguments.getIf<EncodableMap>();
  if (!args) {
    result->error(kErrorCode, "arg is not map");
    return;
  }
  if (method == "create") {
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
    const WebViews::ViewId id = nextId_++;
    open_[id];
    views_.create(id, options);
    result->success(EncodableValue(int64_t{id}));
    return;
  }
  const auto id = engine::integerIn(*args, "viewId");
  if (!id) {
    result->error(kErrorCode, "param viewId not found");
    return;
  }
  const auto view = open_.find(*id);
  if (view == open_.end()) {
    result->error(kErrorCode,
                  "can not find webview for id: " + std::to_string(*id));
    return;
  }
  // The text argument `key`, or the package's error for its absence.
  auto text = [&](const char* key) -> const std::string* {
    const std::string* value = engine::textIn(*args, key);
    if (!value)
      result->error(kErrorCode, std::string("param ") + key + " not found");
    return value;
  };
  if (method == "launch") {
    const std::string* url = text("url");
    if (!url) return;
    // The URL itself stays out of the answer: it may carry tokens.
    if (!isWebUrl(*url) || !views_.load(*id, *url)) {
      result->error(kErrorCode,
                    "failed to parse url: only http and https "
                    "pages load in a web view");
      return;
    }
  } else if (method == "registerJavaScripInterface") {
    const std::string* name = text("name");
    if (!name) return;
    if (!name->empty() && view->second.insert(*name).second) {
      views_.addMessageName(*id, *name);
    }
  } else if (method == "unregisterJavaScripInterface") {
    const std::string* name = text("name");
    if (!name) return;
    if (view->second.erase(*name) > 0) views_.removeMessageName(*id, *name);
  } else if (method == "addScriptToExecuteOnDocumentCreated") {
    const std::string* script = text("javaScript");
    if (!script) return;
    views_.addStartScript(*id, *script);
  } else if (method == "setApplicationNameForUserAgent") {
    const std::string* name = text("applicationName");
    if (!name) return;
    views_.setUserAgentSuffix(*id, *name);
  } else if (method == "back") {
    views_.back(*id);
  } else if (method == "forward") {
    views_.forward(*id);
  } else if (method == "reload") {
    views_.reload(*id);
  } else if (method == "stop") {
    views_.stop(*id);
  } else if (method == "close") {
    views_.close(*id);
  } else if (method == "evaluateJavaScript") {
    const std::string* script = text("javaScriptString");
    if (!script) return;
    auto shared = std::shared_ptr<engine::MethodResult>(std::move(result));
    views_.evaluate(*id, *script, [shared](WebViews::ScriptResult outcome) {
      if (outcome.error) {
        shared->error(kScriptErrorCode, *outcome.error);
      } else {
        shared->success(outcome.json ? valueOfJson(*outcome.json)
                                     : EncodableValue());
      }
    });
    return;
  }
  // setBrightness: the desktop's theme decides (no per-window appearance).
  result->success();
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
