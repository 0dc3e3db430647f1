// EngineViewController: the UI engine's view for the window: a WebKit view
// that loads the interface from the bundle's ui/ folder, the messenger and
// plug-in registry of that engine instance, and the script bridge that
// carries bridge frames (base64 text) between the page and the messenger
// through a WebKit script-message handler; no network port is involved.
// Only the interface's own pages from the bundle's ui/ folder are shown and
// heard: other navigations are refused (an https link the user follows
// opens in the user's browser), no new window is made, and a message from
// any other page, or a frame over 1 MiB either way, is dropped and logged.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "engine/bridge_session.h"
#include "engine/engine_messenger.h"
#include "engine/plugin_registrar.h"

namespace zen {

class MainQueue;
class Log;

inline constexpr char kScriptMessageHandler[] = "zentrio";

class EngineViewController {
 public:
  EngineViewController(MainQueue& mainQueue, std::string uiFolder, Log& log);
  ~EngineViewController();
  EngineViewController(const EngineViewController&) = delete;
  EngineViewController& operator=(const EngineViewController&) = delete;

  GtkWidget* view() const { return GTK_WIDGET(view_); }
  engine::EngineMessenger& messenger() { return messenger_; }
  engine::EnginePluginRegistry& registry() { return registry_; }
  engine::InterfaceHub& interfaces() { return hub_; }

 private:
  static void onScriptMessage(WebKitUserContentManager*,
                              WebKitJavascriptResult* result, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event,
                            gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action,
                             gpointer self);
  // Opens an https link in the user's browser.
  void openInBrowser(const std::string& uri);
  // A new page gets a session of its own; the old page's calls are over.
  void attachPage();
  void sendToPage(const std::vector<uint8_t>& frame);

  engine::EngineMessenger messenger_;
  engine::EnginePluginRegistry registry_{messenger_};
  // A frame too large for the page is dropped and logged.
  engine::InterfaceHub hub_;
  Log& log_;
  std::string uiFolderUri_;  // "file:///.../ui/"
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<engine::BridgeSession> page_;
};

}  // namespace zen
