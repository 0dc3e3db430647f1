// PosixUserFiles: the user's small files on the local file system, replaced
// through a temporary, fsync and rename so that a crash leaves the old file
// or the new one. Main thread only.
#pragma once

#include "platform/user_files.h"

namespace zen {

class PosixUserFiles final : public UserFiles {
 public:
  // Files larger than this are refused rather than read into memory.
  static constexpr size_t kMaxSize = 8 << 20;

  UserFileContent read(const std::string& path) const override;
  std::optional<std::string> replace(const std::string& path,
                                     std::string_view bytes) override;
  std::optional<std::string> rename(const std::string& from,
                                    const std::string& to) override;
};

}  // namespace zen
