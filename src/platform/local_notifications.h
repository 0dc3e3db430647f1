// LocalNotifications: notices the interface shows, with buttons, that the
// person may click, and that the interface may take back. Main queue only;
// responses arrive on the main queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zen {

class LocalNotifications {
 public:
  virtual ~LocalNotifications() = default;

  struct Button {
    std::string id;
    std::string title;
  };
  struct Notice {
    std::string key;  // a later notice with the same key replaces it
    std::string title;
    std::string body;
    std::vector<Button> buttons;
  };
  // `buttonId` empty: the notice itself was clicked.
  using ResponseHandler =
      std::function<void(const std::string& key, const std::string& buttonId)>;
  virtual void setResponseHandler(ResponseHandler handler) = 0;

  virtual void show(const Notice& notice) = 0;
  virtual void withdraw(const std::string& key) = 0;
};

}  // namespace zen
