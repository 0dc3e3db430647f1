#include "app/engine_view_controller.h"

#include <cstring>

#include "engine/bridge_frame.h"
#include "linux/web_view_settings.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "shell/page_policy.h"

namespace zen {

namespace {

// The folder's own URI, ending in "/", from its real path.
std::string folderUri(const std::string& folder) {
  gchar* real = g_canonicalize_filename(folder.c_str(), nullptr);
  gchar* uri = g_filename_to_uri(real, nullptr, nullptr);
  std::string out = uri ? std::string(uri) + "/" : "";
  g_free(uri);
  g_free(real);
  return out;
}

}  // namespace

EngineViewController::EngineViewController(MainQueue& mainQueue,
                                           std::string uiFolder, Log& log)
    : messenger_(mainQueue),
      hub_(messenger_,
           [this](const std::string& line) { log_.systemLog(line); }),
      log_(log),
      uiFolderUri_(folderUri(uiFolder)) {
  // The interface's view is the default context's only one (the in-app web
  // views have a context of their own).
  applyHostWebContextSettings(webkit_web_context_get_default());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before registering, so that no early message is missed.
  g_signal_connect(
      content,
      (std::string("script-message-received::") + kScriptMessageHandler)
          .c_str(),
      G_CALLBACK(&EngineViewController::onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(
      content, kScriptMessageHandler);
  view_ =
      WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  g_object_ref_sink(view_);
  applyHostWebViewSettings(view_);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(&EngineViewController::onLoadChanged), this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(&EngineViewController::onDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&EngineViewController::onCreate),
                   this);
  attachPage();
  if (!uiFolderUri_.empty()) {
    webkit_web_view_load_uri(view_, (uiFolderUri_ + "index.html").c_str());
  }
}

EngineViewController::~EngineViewController() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(
      webkit_web_view_get_user_content_manager(view_), this);
  page_.reset();
  g_object_unref(view_);
}

void EngineViewController::attachPage() {
  if (page_) page_->close();
  page_ =
      hub_.attach([this](std::vector<uint8_t> frame) { sendToPage(frame); });
}

void EngineViewController::onLoadChanged(WebKitWebView*, WebKitLoadEvent event,
                                         gpointer self) {
  if (event == WEBKIT_LOAD_STARTED) {
    static_cast<EngineViewController*>(self)->attachPage();
  }
}

gboolean EngineViewController::onDecidePolicy(WebKitWebView*,
                                              WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type,
                                              gpointer self) {
  auto* controller = static_cast<EngineViewController*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A person's click on a link: scripts the host runs to deliver frames
  // count as gestures to WebKit, so the gesture flag alone is not enough.
  const bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                           WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action) &&
                       webkit_navigation_action_get_mouse_button(action) != 0;
  NavigationVerdict verdict =
      decideNavigation(uri, controller->uiFolderUri_, clicked);
  // A new window is never made, not even for a page of the interface.
  if (newWindow && verdict == NavigationVerdict::load) {
    verdict = NavigationVerdict::refuse;
  }
  switch (verdict) {
    case NavigationVerdict::load:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::openInBrowser:
      webkit_policy_decision_ignore(decision);
      controller->openInBrowser(uri);
      return TRUE;
    case NavigationVerdict::refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  controller->log_.systemLog("[view] refused to show " +
                             std::string(loggableUri(uri)));
  return TRUE;
}

GtkWidget* EngineViewController::onCreate(WebKitWebView*,
                                          WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void EngineViewController::openInBrowser(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    log_.systemLog("[view] could not open " + std::string(loggableUri(uri)) +
                   " in the browser: " + (error ? error->message : "?"));
    g_clear_error(&error);
  }
}

void EngineViewController::onScriptMessage(WebKitUserContentManager*,
                                           WebKitJavascriptResult* result,
                                           gpointer self) {
  auto* controller = static_cast<EngineViewController*>(self);
  const gchar* from = webkit_web_view_get_uri(controller->view_);
  if (!from || !isInterfacePage(from, controller->uiFolderUri_)) {
    controller->log_.systemLog(
        "[view] dropped a bridge message from " +
        std::string(from ? loggableUri(from) : "(no page)"));
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // Base64 of 1 MiB is 4/3 of it; a longer text is not decoded at all.
  if (std::strlen(text) > (engine::kMaxBridgeFrame + 2) / 3 * 4) {
    g_free(text);
    controller->log_.systemLog("[view] dropped a frame larger than 1 MiB");
    return;
  }
  gsize length = 0;
  guchar* bytes = g_base64_decode(text, &length);
  g_free(text);
  // A page that sends what is not a frame gets nothing back for it.
  controller->page_->receive(std::span<const uint8_t>(bytes, length));
  g_free(bytes);
}

void EngineViewController::sendToPage(const std::vector<uint8_t>& frame) {
  gchar* encoded = g_base64_encode(frame.data(), frame.size());
  // Base64 needs no quoting inside a string literal.
  const std::string script =
      std::string("window.zentrioBridge && window.zentrioBridge.receive('") +
      encoded + "');";
  g_free(encoded);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace zen
