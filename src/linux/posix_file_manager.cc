#include "linux/posix_file_manager.h"

#include <sys/stat.h>

namespace zen {

bool PosixFileManager::fileExistsAtPath(const std::string& path) const {
  struct stat info {};
  return ::stat(root_.map(path).c_str(), &info) == 0;
}

}  // namespace zen
