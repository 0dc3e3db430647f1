// WebKitWebViews: the interface's web views as windows of their own, each a
// GtkWindow holding a WebKitWebView in a web context apart from the main
// view's (ephemeral website data, its own web process) and with its own
// user content manager, so a page there never sees the host's bridge; it
// posts only to the names the interface registered. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/web_views.h"

namespace zen {

class Log;

class WebKitWebViews final : public WebViews {
 public:
  // Each view's window is one of `application`'s windows, so that the
  // application's reopen finds it.
  WebKitWebViews(Log& log, GtkApplication* application);
  ~WebKitWebViews() override;
  WebKitWebViews(const WebKitWebViews&) = delete;
  WebKitWebViews& operator=(const WebKitWebViews&) = delete;

  void setEvents(Events* events) override { events_ = events; }
  void create(ViewId id, const WindowOptions& options) override;
  bool load(ViewId id, const std::string& url) override;
  void addMessageName(ViewId id, const std::string& name) override;
  void removeMessageName(ViewId id, const std::string& name) override;
  void addStartScript(ViewId id, const std::string& script) override;
  void setUserAgentSuffix(ViewId id, const std::string& suffix) override;
  void back(ViewId id) override;
  void forward(ViewId id) override;
  void reload(ViewId id) override;
  void stop(ViewId id) override;
  void evaluate(ViewId id, const std::string& script, ScriptDone done) override;
  void close(ViewId id) override;
  void clearData(std::function<void()> done) override;

 private:
  struct Pending;
  struct View;
  struct MessageName;

  View* find(ViewId id);
  void sendHistory(View& view);
  // The window is going: scripts still running fail, the interface hears
  // the close once, and the view is forgotten.
  void finish(View& view);

  static void onDestroy(GtkWidget*, gpointer view);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event,
                            gpointer view);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer view);
  static void onDownload(WebKitWebContext*, WebKitDownload* download,
                         gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void onHistory(WebKitBackForwardList*, WebKitBackForwardListItem*,
                        gpointer, gpointer view);
  static void onTitle(GObject*, GParamSpec*, gpointer view);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                 gpointer view);
  static void onScriptMessage(WebKitUserContentManager*,
                              WebKitJavascriptResult* result, gpointer name);
  static void onEvaluated(GObject* source, GAsyncResult* result,
                          gpointer pending);

  Log& log_;
  GtkApplication* const application_;
  Events* events_ = nullptr;
  // One for every web view: their cookies and storage, kept in memory only.
  WebKitWebContext* context_;
  std::map<ViewId, std::unique_ptr<View>> views_;
};

}  // namespace zen
