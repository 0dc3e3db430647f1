#include "linux/gio_local_notifications.h"

#include <string>

namespace zen {

namespace {

constexpr char kClickAction[] = "zen-notice";
constexpr char kButtonAction[] = "zen-notice-button";

std::string noticeId(const std::string& key) { return "local-" + key; }

}  // namespace

GioLocalNotifications::~GioLocalNotifications() {
  if (!app_) return;
  g_action_map_remove_action(G_ACTION_MAP(app_), kClickAction);
  g_action_map_remove_action(G_ACTION_MAP(app_), kButtonAction);
  g_object_unref(app_);
}

void GioLocalNotifications::setResponseHandler(ResponseHandler handler) {
  handler_ = std::move(handler);
}

GApplication* GioLocalNotifications::application() {
  if (app_) return app_;
  GApplication* app = g_application_get_default();
  if (!app || !g_application_get_is_registered(app) || !G_IS_ACTION_MAP(app)) {
    return nullptr;
  }
  app_ = G_APPLICATION(g_object_ref(app));
  const struct {
    const char* name;
    const char* type;
  } actions[] = {{kClickAction, "s"}, {kButtonAction, "(ss)"}};
  for (const auto& a : actions) {
    GSimpleAction* action = g_simple_action_new(a.name, G_VARIANT_TYPE(a.type));
    g_signal_connect(action, "activate",
                     G_CALLBACK(&GioLocalNotifications::onAction), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  }
  return app_;
}

void GioLocalNotifications::show(const Notice& notice) {
  GApplication* app = application();
  if (!app) return;
  GNotification* shown = g_notification_new(notice.title.c_str());
  g_notification_set_body(shown, notice.body.c_str());
  g_notification_set_default_action_and_target_value(
      shown, (std::string("app.") + kClickAction).c_str(),
      g_variant_new_string(notice.key.c_str()));
  for (const Button& button : notice.buttons) {
    g_notification_add_button_with_target_value(
        shown, button.title.c_str(),
        (std::string("app.") + kButtonAction).c_str(),
        g_variant_new("(ss)", notice.key.c_str(), button.id.c_str()));
  }
  g_application_send_notification(app, noticeId(notice.key).c_str(), shown);
  g_object_unref(shown);
}

void GioLocalNotifications::withdraw(const std::string& key) {
  if (GApplication* app = application()) {
    g_application_withdraw_notification(app, noticeId(key).c_str());
  }
}

void GioLocalNotifications::onAction(GSimpleAction* action, GVariant* parameter,
                                     gpointer self) {
  auto* notices = static_cast<GioLocalNotifications*>(self);
  const char* key = nullptr;
  const char* button = "";
  if (g_strcmp0(g_action_get_name(G_ACTION(action)), kButtonAction) == 0) {
    g_variant_get(parameter, "(&s&s)", &key, &button);
  } else {
    key = g_variant_get_string(parameter, nullptr);
  }
  if (notices->handler_) notices->handler_(key, button);
  g_application_activate(notices->app_);
}

}  // namespace zen
