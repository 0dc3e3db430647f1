// DlLibraryLoader: shared objects opened with dlopen(3). Any thread.
#pragma once

#include "platform/dynamic_library.h"

namespace zen {

class DlLibraryLoader final : public DynamicLibraryLoader {
 public:
  static constexpr char kErrorDomain[] = "zen.dynamic-library";

  std::variant<std::unique_ptr<DynamicLibrary>, PlatformError> open(
      const std::string& path) override;
};

}  // namespace zen
