/*
 * Opens the core library on the first call that needs it, looks up three functions by name and
 * forwards calls to them. The forwarding methods get their function from symbols(), which does the
 * loading, and return false or no value when it was not found, so callers need not check for the
 * library first.
 */
#include "tunnel_manager/core_library.h"

#include <utility>

#include "platform/log.h"

namespace zen {

CoreLibrary::CoreLibrary(std::string path, DynamicLibraryLoader& loader,
                         Log& log)
    : path_(std::move(path)), loader_(loader), log_(log) {}

const CoreLibrary::Symbols& CoreLibrary::symbols() {
  // Concurrent first callers wait here until the load has finished. A failed open also counts as
  // done: later calls neither retry it nor log it again.
  std::call_once(loadOnce_, [this] {
    auto opened = loader_.open(path_);
    if (auto* error = std::get_if<PlatformError>(&opened)) {
      log_.systemLog("core library unavailable at " + path_ + ": " +
                     error->localizedDescription);
      return;
    }
    library_ = std::move(std::get<std::unique_ptr<DynamicLibrary>>(opened));
    std::string missing;
    auto resolve = [&](const char* name) {
      void* address = library_->symbol(name);
      // Missing names are gathered into one log line, and the symbols that were found stay usable.
      if (!address) missing += std::string(missing.empty() ? "" : ", ") + name;
      return address;
    };
    symbols_.tunnelInit = reinterpret_cast<TunnelInitFn>(resolve("TunnelInit"));
    symbols_.tunnelProperty =
        reinterpret_cast<TunnelPropertyFn>(resolve("TunnelProperty"));
    symbols_.tunnelVersion =
        reinterpret_cast<TunnelVersionFn>(resolve("TunnelVersion"));
    if (!missing.empty()) {
      log_.systemLog("core library at " + path_ + " lacks " + missing);
    }
  });
  return symbols_;
}

bool CoreLibrary::tunnelInit(const char* deviceApp, const char* deviceName,
                             const char* deviceBrand, const char* deviceModel,
                             const char* deviceOsVersion) {
  TunnelInitFn fn = symbols().tunnelInit;
  if (!fn) return false;
  fn(deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion);
  // True says that the function was found and called, not that it succeeded.
  return true;
}

std::optional<std::string> CoreLibrary::tunnelProperty(const char* name) {
  TunnelPropertyFn fn = symbols().tunnelProperty;
  if (!fn) return std::nullopt;
  const char* result = fn(name);
  if (!result) return std::nullopt;
  // Copied, so the caller's string does not depend on the library's buffer.
  return std::string(result);
}

std::optional<std::string> CoreLibrary::tunnelVersion() {
  TunnelVersionFn fn = symbols().tunnelVersion;
  if (!fn) return std::nullopt;
  const char* result = fn();
  if (!result) return std::nullopt;
  return std::string(result);
}

}  // namespace zen
