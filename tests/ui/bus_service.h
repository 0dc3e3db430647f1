// BusService: a D-Bus service of a test's own, served on a thread of its
// own: its connection to the bus, one object with one interface, and the
// well-known name it owns. The vtable's calls run on that thread with
// `data`. Construct and destroy on the test thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zen::testing {

class BusService {
 public:
  BusService(const std::string& address, const char* introspectionXml,
             const char* path, const char* name,
             const GDBusInterfaceVTable* vtable, void* data);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether the name is owned.
  bool owned() const { return owned_; }
  // Runs `task` with the service's connection on its thread.
  void run(std::function<void(GDBusConnection*)> task);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;  // the serving thread's
  std::atomic<bool> owned_{false};
  std::thread thread_;
};

}  // namespace zen::testing
