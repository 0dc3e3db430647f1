// PosixFileManager: file-system questions answered with stat(2), with the
// system paths the host manages looked up under the system root. Any thread.
#pragma once

#include "linux/system_root.h"
#include "platform/file_manager.h"

namespace zen {

class PosixFileManager final : public FileManager {
 public:
  explicit PosixFileManager(SystemRoot root = SystemRoot()) : root_(root) {}
  bool fileExistsAtPath(const std::string& path) const override;

 private:
  SystemRoot root_;
};

}  // namespace zen
