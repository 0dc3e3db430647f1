// PosixFileManager: file-system questions answered with stat(2). Any thread.
#pragma once

#include "platform/file_manager.h"

namespace zen {

class PosixFileManager final : public FileManager {
 public:
  bool fileExistsAtPath(const std::string& path) const override;
};

}  // namespace zen
