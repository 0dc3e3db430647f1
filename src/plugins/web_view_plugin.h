// WebViewPlugin: the in-app web view plug-in's channel as its macOS
// implementation serves it: web pages in windows of their own, their
// navigation and scripts, and what happens in them sent to the interface.
// Main queue only; the port outlives it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/web_views.h"

namespace zen {

inline constexpr char kWebViewChannel[] = "webview_window";

class WebViewPlugin final : public WebViews::Events,
                            public std::enable_shared_from_this<WebViewPlugin> {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    WebViews& views);

  WebViewPlugin(std::unique_ptr<engine::MethodChannel> channel,
                WebViews& views);
  ~WebViewPlugin() override;
  WebViewPlugin(const WebViewPlugin&) = delete;
  WebViewPlugin& operator=(const WebViewPlugin&) = delete;

  // WebViews::Events
  void urlRequested(WebViews::ViewId id, const std::string& url) override;
  void navigationStarted(WebViews::ViewId id) override;
  void navigationCompleted(WebViews::ViewId id) override;
  void historyChanged(WebViews::ViewId id, bool canGoBack,
                      bool canGoForward) override;
  void scriptMessage(WebViews::ViewId id, const std::string& name,
                     const std::string& bodyJson) override;
  void prompt(WebViews::ViewId id, const std::string& message,
              const std::string& defaultText,
              std::function<void(std::string)> answer) override;
  void closed(WebViews::ViewId id) override;

 private:
  struct Methods;  // the channel's method table

  void handle(const engine::MethodCall& call, engine::MethodResultPtr result);
  void send(const char* method, engine::EncodableMap arguments);

  std::unique_ptr<engine::MethodChannel> channel_;
  WebViews& views_;
  // The open views and the names each page may post to.
  std::map<WebViews::ViewId, std::set<std::string>> open_;
  WebViews::ViewId nextId_ = 0;
};

}  // namespace zen
