// ProviderLifetime: why the user's provider ends when no host stops it: its
// configuration is removed from the tunnel store, its socket can no longer
// be found (removed, replaced, or its folder gone, as the user's runtime
// folder goes at the last logout), or the user it runs for, logged in when
// it started, is logged in no longer (sd-login's user state leaves
// "online"). Each watch is a source on the provider's sd-event loop; the
// end function runs once, on that loop's thread.
#pragma once

#include <sys/types.h>
#include <systemd/sd-event.h>
#include <systemd/sd-login.h>

#include <functional>
#include <memory>
#include <string>

#include "linux/sd_bus_ptr.h"

namespace zen::provider {

// Whether the configuration `identifier` was removed: the store or its
// folder is gone, or the store reads whole and lists no such entry. A store
// that cannot be read or parsed is not taken for a removal.
bool configurationRemoved(const std::string& storePath,
                          const std::string& identifier);

class ProviderLifetime {
 public:
  using End = std::function<void(const char* why)>;

  ProviderLifetime(sd_event* event, End end);
  ~ProviderLifetime();
  ProviderLifetime(const ProviderLifetime&) = delete;
  ProviderLifetime& operator=(const ProviderLifetime&) = delete;

  // Each returns a negative errno when its watch cannot be set up. The end
  // may come at once, when what is watched is gone already.
  int watchConfiguration(std::string storePath, std::string identifier);
  int watchSocket(int folderFd, std::string name, ino_t inode);
  // Watches only when the user is logged in now; 0 otherwise.
  int watchLogout();

 private:
  static int onStore(sd_event_source*, const struct inotify_event* event,
                     void* userdata);
  static int onFolder(sd_event_source*, const struct inotify_event* event,
                      void* userdata);
  static int onLogin(sd_event_source*, int fd, uint32_t, void* userdata);
  void endOnce(const char* why);
  bool socketGone() const;

  sd_event* event_;
  End end_;
  bool ended_ = false;
  std::string storePath_;
  std::string storeName_;
  std::string identifier_;
  int folderFd_ = -1;
  std::string socketName_;
  ino_t socketInode_ = 0;
  sd_login_monitor* login_ = nullptr;
  EventSourcePtr storeSource_;
  EventSourcePtr folderSource_;
  EventSourcePtr loginSource_;
};

}  // namespace zen::provider
