// GioNetworkMonitor: GIO's network monitor (NetworkManager's view where it
// runs, the kernel's routes otherwise) tells when the network changes; the
// interfaces themselves tell which kinds carry traffic. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/network_monitor.h"

namespace zen {

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  GioNetworkMonitor();
  ~GioNetworkMonitor() override;
  GioNetworkMonitor(const GioNetworkMonitor&) = delete;
  GioNetworkMonitor& operator=(const GioNetworkMonitor&) = delete;

  std::vector<NetworkKind> current() const override;
  void start(std::function<void()> onChange) override;
  void stop() override;

 private:
  static void onNetworkChanged(void* monitor, int available, void* self);

  void* monitor() const;

  mutable void* monitor_ = nullptr;  // GNetworkMonitor, the process's own
  unsigned long handler_ = 0;
  std::function<void()> onChange_;
};

}  // namespace zen
