// GioLocalNotifications: the interface's notices as GNotifications of the
// registered GApplication (the desktop's notification service shows them),
// their buttons and the notice itself as application actions. A click also
// activates the application, as clicking a notice does on a Mac. Main
// thread.
#pragma once

#include <gio/gio.h>

#include "platform/local_notifications.h"

namespace zen {

class GioLocalNotifications final : public LocalNotifications {
 public:
  GioLocalNotifications() = default;
  ~GioLocalNotifications() override;
  GioLocalNotifications(const GioLocalNotifications&) = delete;
  GioLocalNotifications& operator=(const GioLocalNotifications&) = delete;

  void setResponseHandler(ResponseHandler handler) override;
  void show(const Notice& notice) override;
  void withdraw(const std::string& key) override;

 private:
  // The registered application, its actions added on first use; none
  // without one.
  GApplication* application();
  static void onAction(GSimpleAction* action, GVariant* parameter,
                       gpointer self);

  ResponseHandler handler_;
  GApplication* app_ = nullptr;
};

}  // namespace zen
