// DesktopNotificationCenter: shows notices through the desktop's
// notification service (org.freedesktop.Notifications on the session bus),
// speaking to it through sd-bus served from the main context, so a process
// without GTK needs no GIO for it. Without a session bus, one log line
// instead. Main thread (the one iterating the main context).
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/sequence_checker.h"
#include "linux/sd_bus_ptr.h"
#include "linux/sd_bus_source.h"
#include "platform/log.h"
#include "platform/user_notifications.h"

namespace zen {

class DesktopNotificationCenter final : public UserNotificationCenter {
 public:
  // `sessionBusAddress`: the session bus to use (empty: the user's own).
  // Replies are handled on `context` (none: the thread's default).
  explicit DesktopNotificationCenter(Log& log,
                                     std::string sessionBusAddress = "",
                                     GMainContext* context = nullptr);
  ~DesktopNotificationCenter() override;

  void add(const std::string& identifier, const std::string& title,
           const std::string& body) override;

  // The notification service's id for the notice shown last under
  // `identifier`, once the service has answered.
  std::optional<uint32_t> shownId(const std::string& identifier) const;

 private:
  // The session bus, connected on first use; none with the reason in
  // `*why`.
  sd_bus* sessionBus(std::string* why);

  SequenceChecker sequence_;
  Log& log_;
  std::string address_;
  GMainContext* context_;
  // The id the service gave each identifier, so that a new notice replaces
  // the one before it. Shared with the calls still waiting for a reply.
  std::shared_ptr<std::map<std::string, uint32_t>> shown_ =
      std::make_shared<std::map<std::string, uint32_t>>();
  BusPtr bus_;
  std::unique_ptr<SdBusSource> source_;  // after the bus: detached first
};

}  // namespace zen
