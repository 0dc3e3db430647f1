// GioNotificationCenter: shows notices through the desktop's notification
// service. With a registered GApplication, as a GNotification; otherwise
// straight to org.freedesktop.Notifications on the session bus; without a
// session bus, one log line instead. Main thread (the one iterating the
// main context).
#pragma once

#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/user_notifications.h"

namespace zen {

class GioNotificationCenter final : public UserNotificationCenter {
 public:
  // `sessionBusAddress`: the session bus to use (empty: the user's own).
  explicit GioNotificationCenter(Log& log, std::string sessionBusAddress = "");
  ~GioNotificationCenter() override;

  void add(const std::string& identifier, const std::string& title,
           const std::string& body) override;

  // The notification service's id for the notice shown last under
  // `identifier`, once the service has answered.
  std::optional<uint32_t> shownId(const std::string& identifier) const;

 private:
  // The session bus, or none with the reason in `*why`.
  GDBusConnection* sessionBus(std::string* why);

  Log& log_;
  std::string address_;
  GDBusConnection* bus_ = nullptr;
  // The id the notification service gave each identifier, so that a new
  // notice replaces the one before it.
  std::shared_ptr<std::map<std::string, uint32_t>> shown_ =
      std::make_shared<std::map<std::string, uint32_t>>();
};

}  // namespace zen
