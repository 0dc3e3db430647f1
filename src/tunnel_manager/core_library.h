// CoreLibrary: the tunnel core shared object, opened on first use from the
// bundle and kept for the process. Any thread; opening happens once.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/frozen_names.h"

namespace zen {

class Log;

class CoreLibrary {
 public:
  // The library file's name inside the private-frameworks folder.
  static constexpr auto& kFileName = frozen::kCoreLibraryFileName;

  CoreLibrary(std::string path, DynamicLibraryLoader& loader, Log& log);

  const std::string& path() const { return path_; }

  // Each returns false (and the texts none) when the library or the symbol
  // is missing; that is logged once per symbol, naming the path.
  bool tunnelInit(const char* deviceApp, const char* deviceName,
                  const char* deviceBrand, const char* deviceModel,
                  const char* deviceOsVersion);
  // The returned bytes, copied; none when the call could not be made.
  std::optional<std::string> tunnelProperty(const char* name);
  std::optional<std::string> tunnelVersion();

 private:
  using TunnelInitFn = void (*)(const char*, const char*, const char*,
                                const char*, const char*);
  using TunnelPropertyFn = const char* (*)(const char*);
  using TunnelVersionFn = const char* (*)();

  struct Symbols {
    TunnelInitFn tunnelInit = nullptr;
    TunnelPropertyFn tunnelProperty = nullptr;
    TunnelVersionFn tunnelVersion = nullptr;
  };

  const Symbols& symbols();

  const std::string path_;
  DynamicLibraryLoader& loader_;
  Log& log_;
  std::once_flag loadOnce_;
  std::unique_ptr<DynamicLibrary> library_;
  Symbols symbols_;
};

}  // namespace zen
