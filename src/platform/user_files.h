// UserFiles: the user's own small files (preferences, for example), read
// whole and replaced whole, never left half written. Main queue only; each
// call finishes before it returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zen {

struct UserFileContent {
  std::optional<std::string> bytes;  // none when there is no such file
  std::optional<std::string> error;  // the file is there but cannot be read
};

class UserFiles {
 public:
  virtual ~UserFiles() = default;
  virtual UserFileContent read(const std::string& path) const = 0;
  // Replaces `path` whole, readable by its owner only, making its missing
  // folders (owner only). The error's text, or none.
  virtual std::optional<std::string> replace(const std::string& path,
                                             std::string_view bytes) = 0;
  // Renames `from` to `to`, replacing `to`. The error's text, or none.
  virtual std::optional<std::string> rename(const std::string& from,
                                            const std::string& to) = 0;
};

}  // namespace zen
