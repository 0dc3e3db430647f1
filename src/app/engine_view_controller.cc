#include "app/engine_view_controller.h"

#include "platform/main_queue.h"

namespace zen {

EngineViewController::EngineViewController(MainQueue& mainQueue,
                                           std::string uiFolder)
    : messenger_(mainQueue) {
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
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(&EngineViewController::onLoadChanged), this);
  attachPage();
  gchar* uri =
      g_filename_to_uri((uiFolder + "/index.html").c_str(), nullptr, nullptr);
  if (uri) webkit_web_view_load_uri(view_, uri);
  g_free(uri);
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

void EngineViewController::onScriptMessage(WebKitUserContentManager*,
                                           WebKitJavascriptResult* result,
                                           gpointer self) {
  auto* controller = static_cast<EngineViewController*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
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
