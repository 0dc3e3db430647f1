// UserNotificationCenter: shows a notice to the user at once. Any thread.
#pragma once

#include <string>

namespace zen {

class UserNotificationCenter {
 public:
  virtual ~UserNotificationCenter() = default;
  // Replaces an earlier notice with the same identifier.
  virtual void add(const std::string& identifier, const std::string& title,
                   const std::string& body) = 0;
};

}  // namespace zen
