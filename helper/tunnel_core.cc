#include "helper/tunnel_core.h"

#include <dlfcn.h>

#include "linux/secure_files.h"

namespace zen::helper {

std::variant<TunnelCore::Library, std::string> TunnelCore::load(
    const std::string& path) {
  if (auto it = loaded_.find(path); it != loaded_.end()) return it->second;
  files::Opened file = files::openTrusted(path, trustedUid_, false);
  if (!file.ok()) {
    return "The core library " + path + " is not loaded: " + file.error;
  }
  // Loaded through the descriptor just checked, so the file cannot be
  // swapped between the check and the load.
  const std::string byDescriptor =
      "/proc/self/fd/" + std::to_string(file.fd.get());
  void* handle = dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return "The core library " + path +
           " could not be loaded: " + (why ? why : "unknown error");
  }
  Library library;
  library.init =
      reinterpret_cast<decltype(library.init)>(dlsym(handle, "TunnelInit"));
  library.version = reinterpret_cast<decltype(library.version)>(
      dlsym(handle, "TunnelVersion"));
  if (!library.init || !library.version) {
    dlclose(handle);
    return "The core library " + path + " lacks TunnelInit or TunnelVersion.";
  }
  // Kept for the process's life: its texts may still be in use.
  loaded_[path] = library;
  return library;
}

std::optional<std::string> TunnelCore::init(
    const std::string& path, const std::string& deviceApp,
    const std::string& deviceName, const std::string& deviceBrand,
    const std::string& deviceModel, const std::string& deviceOsVersion) {
  auto library = load(path);
  if (auto* why = std::get_if<std::string>(&library)) return *why;
  std::get<Library>(library).init(deviceApp.c_str(), deviceName.c_str(),
                                  deviceBrand.c_str(), deviceModel.c_str(),
                                  deviceOsVersion.c_str());
  return std::nullopt;
}

std::optional<std::string> TunnelCore::version(const std::string& path,
                                               std::string& text) {
  auto library = load(path);
  if (auto* why = std::get_if<std::string>(&library)) return *why;
  const char* version = std::get<Library>(library).version();
  text = version ? version : "";
  return std::nullopt;
}

}  // namespace zen::helper
