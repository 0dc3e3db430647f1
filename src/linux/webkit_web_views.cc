#include "linux/webkit_web_views.h"

#include <cstring>
#include <utility>

#include "engine/bridge_frame.h"
#include "platform/log.h"

namespace zen {
namespace {

// What a page hands the host (a message, a prompt's texts, a script's
// value) goes on to the interface in one bridge frame: more than a frame
// holds is dropped, so that a page cannot fill the host's memory.
constexpr size_t kMaxPageText = engine::kMaxBridgeFrame;

}  // namespace

namespace {

// Only web pages load: no file (the user's files, the host's own pages),
// data, javascript or custom schemes.
bool isWebUri(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  const bool web = scheme && (std::strcmp(scheme, "http") == 0 ||
                              std::strcmp(scheme, "https") == 0);
  return web;
}

// The scheme alone, for a log line: the rest may carry tokens.
std::string schemeOf(const char* uri) {
  gchar* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
  std::string out = scheme ? scheme : "(none)";
  g_free(scheme);
  return out;
}

}  // namespace

struct WebKitWebViews::Pending {
  ScriptDone done;
  Log* log = nullptr;
  bool finished = false;
  void answer(ScriptResult result) {
    if (finished) return;
    finished = true;
    done(std::move(result));
  }
};

struct WebKitWebViews::MessageName {
  View* view;
  std::string name;
};

struct WebKitWebViews::View {
  WebKitWebViews* owner = nullptr;
  ViewId id = 0;
  GtkWindow* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* settings = nullptr;
  std::string defaultAgent;
  bool pageTitle = false;  // the window shows the page's title
  bool canGoBack = false, canGoForward = false;
  std::set<std::string> connectedNames;
  std::vector<std::shared_ptr<Pending>> pending;
};

WebKitWebViews::WebKitWebViews(Log& log, GtkApplication* application)
    : log_(log),
      application_(application),
      context_(webkit_web_context_new_ephemeral()) {
  // A page never saves a file on the person's disk: what a view cannot
  // show is refused (onDecidePolicy), and a download started another way
  // is cancelled here.
  g_signal_connect(context_, "download-started",
                   G_CALLBACK(&WebKitWebViews::onDownload), this);
}

WebKitWebViews::~WebKitWebViews() {
  events_ = nullptr;
  while (!views_.empty()) {
    gtk_widget_destroy(GTK_WIDGET(views_.begin()->second->window));
  }
  g_object_unref(context_);
}

WebKitWebViews::View* WebKitWebViews::find(ViewId id) {
  const auto it = views_.find(id);
  return it == views_.end() ? nullptr : it->second.get();
}

void WebKitWebViews::create(ViewId id, const WindowOptions& options) {
  auto view = std::make_unique<View>();
  View* v = view.get();
  v->owner = this;
  v->id = id;
  v->content = webkit_user_content_manager_new();
  v->settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(v->settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(v->settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(v->settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(v->settings, FALSE);
  v->defaultAgent = webkit_settings_get_user_agent(v->settings);
  // Its own context and content manager: nothing of the main view's.
  v->web = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
      v->content, "settings", v->settings, nullptr));
  g_object_ref_sink(v->web);
  v->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(v->window);
  if (application_) gtk_window_set_application(v->window, application_);
  v->pageTitle = options.title.empty();
  gtk_window_set_title(v->window, options.title.c_str());
  gtk_window_set_default_size(v->window, options.width, options.height);
  gtk_window_set_position(v->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
  g_signal_connect(v->window, "destroy", G_CALLBACK(&WebKitWebViews::onDestroy),
                   v);
  g_signal_connect(v->web, "load-changed",
                   G_CALLBACK(&WebKitWebViews::onLoadChanged), v);
  g_signal_connect(v->web, "decide-policy",
                   G_CALLBACK(&WebKitWebViews::onDecidePolicy), v);
  g_signal_connect(v->web, "create", G_CALLBACK(&WebKitWebViews::onCreate), v);
  g_signal_connect(v->web, "notify::title",
                   G_CALLBACK(&WebKitWebViews::onTitle), v);
  g_signal_connect(v->web, "script-dialog",
                   G_CALLBACK(&WebKitWebViews::onScriptDialog), v);
  g_signal_connect(webkit_web_view_get_back_forward_list(v->web), "changed",
                   G_CALLBACK(&WebKitWebViews::onHistory), v);
  views_[id] = std::move(view);
  gtk_widget_show_all(GTK_WIDGET(v->window));
}

bool WebKitWebViews::load(ViewId id, const std::string& url) {
  View* view = find(id);
  if (!view || !isWebUri(url.c_str())) return false;
  webkit_web_view_load_uri(view->web, url.c_str());
  return true;
}

void WebKitWebViews::addMessageName(ViewId id, const std::string& name) {
  View* view = find(id);
  if (!view) return;
  // Connected once per name and before registering, so that no early
  // message is missed and none is heard twice.
  if (view->connectedNames.insert(name).second) {
    g_signal_connect_data(
        view->content, ("script-message-received::" + name).c_str(),
        G_CALLBACK(&WebKitWebViews::onScriptMessage),
        new MessageName{view, name},
        [](gpointer data, GClosure*) {
          delete static_cast<MessageName*>(data);
        },
        GConnectFlags{});
  }
  webkit_user_content_manager_register_script_message_handler(view->content,
                                                              name.c_str());
}

void WebKitWebViews::removeMessageName(ViewId id, const std::string& name) {
  if (View* view = find(id)) {
    webkit_user_content_manager_unregister_script_message_handler(view->content,
                                                                  name.c_str());
  }
}

void WebKitWebViews::addStartScript(ViewId id, const std::string& script) {
  View* view = find(id);
  if (!view) return;
  WebKitUserScript* user = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(view->content, user);
  webkit_user_script_unref(user);
}

void WebKitWebViews::setUserAgentSuffix(ViewId id, const std::string& suffix) {
  if (View* view = find(id)) {
    webkit_settings_set_user_agent(view->settings,
                                   (view->defaultAgent + suffix).c_str());
  }
}

void WebKitWebViews::back(ViewId id) {
  View* view = find(id);
  if (view && webkit_web_view_can_go_back(view->web)) {
    webkit_web_view_go_back(view->web);
  }
}

void WebKitWebViews::forward(ViewId id) {
  View* view = find(id);
  if (view && webkit_web_view_can_go_forward(view->web)) {
    webkit_web_view_go_forward(view->web);
  }
}

void WebKitWebViews::reload(ViewId id) {
  if (View* view = find(id)) webkit_web_view_reload(view->web);
}

void WebKitWebViews::stop(ViewId id) {
  if (View* view = find(id)) webkit_web_view_stop_loading(view->web);
}

void WebKitWebViews::evaluate(ViewId id, const std::string& script,
                              ScriptDone done) {
  View* view = find(id);
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  if (!view) {
    pending->answer({.json = {}, .error = "the web view is closed"});
    return;
  }
  pending->log = &log_;
  view->pending.push_back(pending);
  webkit_web_view_evaluate_javascript(
      view->web, script.c_str(), -1, nullptr, nullptr, nullptr,
      &WebKitWebViews::onEvaluated, new std::shared_ptr<Pending>(pending));
}

void WebKitWebViews::onEvaluated(GObject* source, GAsyncResult* result,
                                 gpointer data) {
  std::unique_ptr<std::shared_ptr<Pending>> pending(
      static_cast<std::shared_ptr<Pending>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  ScriptResult outcome;
  if (!value) {
    outcome.error = error ? error->message : "the script failed";
    g_clear_error(&error);
  } else {
    // undefined, functions and cycles have no JSON form: null.
    gchar* json =
        jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    if (json && std::strlen(json) > kMaxPageText) {
      outcome.error = "the script's value is larger than 1 MiB";
      (*pending)->log->systemLog(
          "[web view] dropped a script's value larger than 1 MiB");
    } else if (json) {
      outcome.json = json;
    }
    g_free(json);
    g_object_unref(value);
  }
  (*pending)->answer(std::move(outcome));
}

void WebKitWebViews::close(ViewId id) {
  // The destroy handler finishes the view and reports the close.
  if (View* view = find(id)) gtk_widget_destroy(GTK_WIDGET(view->window));
}

void WebKitWebViews::clearData(std::function<void()> done) {
  webkit_website_data_manager_clear(
      webkit_web_context_get_website_data_manager(context_),
      static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_COOKIES |
                                          WEBKIT_WEBSITE_DATA_LOCAL_STORAGE),
      0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> done(
            static_cast<std::function<void()>*>(data));
        webkit_website_data_manager_clear_finish(
            WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
        (*done)();
      },
      new std::function<void()>(std::move(done)));
}

void WebKitWebViews::sendHistory(View& view) {
  const bool back = webkit_web_view_can_go_back(view.web);
  const bool forward = webkit_web_view_can_go_forward(view.web);
  if (back == view.canGoBack && forward == view.canGoForward) return;
  view.canGoBack = back;
  view.canGoForward = forward;
  if (events_) events_->historyChanged(view.id, back, forward);
}

void WebKitWebViews::finish(View& view) {
  g_signal_handlers_disconnect_by_data(view.web, &view);
  g_signal_handlers_disconnect_by_data(
      webkit_web_view_get_back_forward_list(view.web), &view);
  g_signal_handlers_disconnect_by_data(view.window, &view);
  for (const std::string& name : view.connectedNames) {
    webkit_user_content_manager_unregister_script_message_handler(view.content,
                                                                  name.c_str());
  }
  g_signal_handlers_disconnect_matched(
      view.content, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
      reinterpret_cast<gpointer>(&WebKitWebViews::onScriptMessage), nullptr);
  for (const auto& pending : view.pending) {
    pending->answer({.json = {}, .error = "the web view was closed"});
  }
  const ViewId id = view.id;
  auto owned = std::move(views_[id]);
  views_.erase(id);
  g_object_unref(owned->web);
  g_object_unref(owned->window);
  g_object_unref(owned->settings);
  g_object_unref(owned->content);
  if (events_) events_->closed(id);
}

void WebKitWebViews::onDestroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->owner->finish(*view);
}

void WebKitWebViews::onLoadChanged(WebKitWebView*, WebKitLoadEvent event,
                                   gpointer data) {
  auto* view = static_cast<View*>(data);
  Events* events = view->owner->events_;
  if (!events) return;
  if (event == WEBKIT_LOAD_STARTED) {
    events->navigationStarted(view->id);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    events->navigationCompleted(view->id);
  }
}

gboolean WebKitWebViews::onDecidePolicy(WebKitWebView* web,
                                        WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type,
                                        gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      view->owner->log_.systemLog("[web view] refused a download");
    }
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!isWebUri(uri)) {
    webkit_policy_decision_ignore(decision);
    view->owner->log_.systemLog("[web view] refused a " + schemeOf(uri) +
                                " page");
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: the page opens in this one, as on a Mac.
    webkit_policy_decision_ignore(decision);
    webkit_web_view_load_uri(web, uri);
    return TRUE;
  }
  if (view->owner->events_) view->owner->events_->urlRequested(view->id, uri);
  webkit_policy_decision_use(decision);
  return TRUE;
}

void WebKitWebViews::onDownload(WebKitWebContext*, WebKitDownload* download,
                                gpointer data) {
  webkit_download_cancel(download);
  static_cast<WebKitWebViews*>(data)->log_.systemLog(
      "[web view] refused a download");
}

GtkWidget* WebKitWebViews::onCreate(WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) {
  return nullptr;
}

void WebKitWebViews::onHistory(WebKitBackForwardList*,
                               WebKitBackForwardListItem*, gpointer,
                               gpointer data) {
  auto* view = static_cast<View*>(data);
  view->owner->sendHistory(*view);
}

void WebKitWebViews::onTitle(GObject*, GParamSpec*, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!view->pageTitle) return;
  const char* title = webkit_web_view_get_title(view->web);
  gtk_window_set_title(view->window, title ? title : "");
}

gboolean WebKitWebViews::onScriptDialog(WebKitWebView*,
                                        WebKitScriptDialog* dialog,
                                        gpointer data) {
  auto* view = static_cast<View*>(data);
  Events* events = view->owner->events_;
  if (!events || webkit_script_dialog_get_dialog_type(dialog) !=
                     WEBKIT_SCRIPT_DIALOG_PROMPT) {
    return FALSE;  // alerts and confirmations: WebKit's own dialogs
  }
  // Answered once by the interface; if its answer never comes (the answer
  // dropped), the dialog still closes, so the page is not held for ever.
  struct Answer {
    explicit Answer(WebKitScriptDialog* d)
        : dialog(webkit_script_dialog_ref(d)) {}
    ~Answer() {
      if (!answered) webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
    }
    WebKitScriptDialog* dialog;
    bool answered = false;
  };
  const char* message = webkit_script_dialog_get_message(dialog);
  const char* defaultText =
      webkit_script_dialog_prompt_get_default_text(dialog);
  if ((message ? std::strlen(message) : 0) +
          (defaultText ? std::strlen(defaultText) : 0) >
      kMaxPageText) {
    // Handled, with no text: the page's prompt gets null.
    view->owner->log_.systemLog(
        "[web view] dropped a prompt larger than 1 MiB");
    return TRUE;
  }
  auto answer = std::make_shared<Answer>(dialog);
  events->prompt(
      view->id, message ? message : "", defaultText ? defaultText : "",
      [answer](const std::string& text) {
        if (answer->answered) return;
        answer->answered = true;
        webkit_script_dialog_prompt_set_text(answer->dialog, text.c_str());
        webkit_script_dialog_close(answer->dialog);
      });
  return TRUE;
}

void WebKitWebViews::onScriptMessage(WebKitUserContentManager*,
                                     WebKitJavascriptResult* result,
                                     gpointer data) {
  auto* message = static_cast<MessageName*>(data);
  Events* events = message->view->owner->events_;
  if (!events) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* json =
      jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  if (json && std::strlen(json) > kMaxPageText) {
    message->view->owner->log_.systemLog(
        "[web view] dropped a message larger than 1 MiB");
  } else {
    events->scriptMessage(message->view->id, message->name,
                          json ? json : "null");
  }
  g_free(json);
}

}  // namespace zen
