// DynamicLibrary: a shared object loaded at run time, and the loader that
// opens one. The loader and an open library may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "platform/platform_error.h"

namespace zen {

class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The address of an exported symbol, or null when the library lacks it.
  virtual void* symbol(const std::string& name) const = 0;
};

class DynamicLibraryLoader {
 public:
  virtual ~DynamicLibraryLoader() = default;
  // The library at `path`, or why it could not be opened.
  virtual std::variant<std::unique_ptr<DynamicLibrary>, PlatformError> open(
      const std::string& path) = 0;
};

}  // namespace zen
