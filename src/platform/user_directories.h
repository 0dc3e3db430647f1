// UserDirectories: the user's standard folders, as the desktop names them.
// Any thread.
#pragma once

#include <optional>
#include <string>

namespace zen {

enum class UserDirectory {
  kDocuments,
  kDownloads,
  kData,   // where applications keep what they need to keep
  kCache,  // where applications keep what they can make again
};

class UserDirectories {
 public:
  virtual ~UserDirectories() = default;
  // None when the desktop names no such folder.
  virtual std::optional<std::string> path(UserDirectory directory) const = 0;
};

}  // namespace zen
