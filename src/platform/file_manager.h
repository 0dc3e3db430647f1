// FileManager: the file-system questions the logic asks. Any thread.
#pragma once

#include <string>

namespace zen {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // True when any item (file, folder, link target) is at `path`.
  virtual bool fileExistsAtPath(const std::string& path) const = 0;
};

}  // namespace zen
