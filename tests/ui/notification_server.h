// NotificationServer: a desktop's notification service standing in on a
// test's session bus: it owns org.freedesktop.Notifications, records each
// notice it is sent and each it is asked to close, and clicks a notice's
// action as a person would. Serves on a thread of its own; call it from
// the test thread.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/ui/bus_service.h"

namespace zen::testing {

class NotificationServer {
 public:
  explicit NotificationServer(const std::string& busAddress);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  struct Notice {
    uint32_t id = 0;
    std::string app, summary, body;
    std::vector<std::string> actions;  // key, label, key, label...
  };
  bool serving() const;
  std::vector<Notice> notices() const;
  std::vector<uint32_t> closed() const;
  // The person clicks `actionKey` of notice `id`.
  void invoke(uint32_t id, const std::string& actionKey);

 private:
  mutable std::mutex mutex_;
  uint32_t nextId_ = 1;
  std::vector<Notice> notices_;
  std::vector<uint32_t> closed_;
  // Last: it serves with the members above, and goes first.
  std::unique_ptr<BusService> service_;
};

}  // namespace zen::testing
