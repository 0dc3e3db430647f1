#include "helper/tunnel_core.h"

#include <dlfcn.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "helper/bundle_core.h"
#include "linux/secure_files.h"

namespace zen::helper {
namespace {

constexpr char kNotOurs[] = "The core library is not this application's.";
// The core is a few hundred kilobytes; a file past this is not it, and is
// not read through.
constexpr off_t kMaxCoreBytes = 64ll * 1024 * 1024;

// Whether the opened file is the core built with this helper.
bool hasTheBundlesDigest(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size > kMaxCoreBytes) return false;
  if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
    if (!gcry_check_version(nullptr)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
  gcry_md_hd_t hash = nullptr;
  if (gcry_md_open(&hash, GCRY_MD_SHA256, 0) != 0) return false;
  char buffer[64 * 1024];
  off_t offset = 0;
  ssize_t n = 0;
  while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    gcry_md_write(hash, buffer, static_cast<size_t>(n));
    offset += n;
  }
  const unsigned char* digest = gcry_md_read(hash, GCRY_MD_SHA256);
  const bool same =
      n == 0 && digest &&
      std::memcmp(digest, kBundleCoreDigest, sizeof kBundleCoreDigest) == 0;
  gcry_md_close(hash);
  return same;
}

}  // namespace

std::variant<TunnelCore::Library, std::string> TunnelCore::load(
    const std::string& path) {
  if (auto it = loaded_.find(path); it != loaded_.end()) return it->second;
  files::Opened file = files::openTrusted(path, trustedUid_, false);
  if (!file.ok()) {
    return "The core library " + path + " is not loaded: " + file.error;
  }
  if (path != kBundleCorePath && !hasTheBundlesDigest(file.fd.get())) {
    return "The core library " + path + " is not loaded: it is neither " +
           kBundleCorePath + " nor a copy of the core built with the helper.";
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

std::variant<TunnelCore::Library, std::string> TunnelCore::loadFor(
    uid_t caller, const std::string& path) {
  auto library = load(path);
  // Whether a file exists, and whose it is, is root's to know.
  if (std::holds_alternative<std::string>(library) && caller != 0 &&
      caller != trustedUid_) {
    return std::string(kNotOurs);
  }
  return library;
}

std::optional<std::string> TunnelCore::init(
    uid_t caller, const std::string& path, const std::string& deviceApp,
    const std::string& deviceName, const std::string& deviceBrand,
    const std::string& deviceModel, const std::string& deviceOsVersion) {
  auto library = loadFor(caller, path);
  if (auto* why = std::get_if<std::string>(&library)) return *why;
  std::get<Library>(library).init(deviceApp.c_str(), deviceName.c_str(),
                                  deviceBrand.c_str(), deviceModel.c_str(),
                                  deviceOsVersion.c_str());
  return std::nullopt;
}

std::optional<std::string> TunnelCore::version(uid_t caller,
                                               const std::string& path,
                                               std::string& text) {
  auto library = loadFor(caller, path);
  if (auto* why = std::get_if<std::string>(&library)) return *why;
  const char* version = std::get<Library>(library).version();
  text = version ? version : "";
  return std::nullopt;
}

}  // namespace zen::helper
