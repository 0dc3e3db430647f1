// TunnelCore: the tunnel core library a caller names, loaded only when the
// file and every folder above it belong to root (or to the helper's own
// user) and no one else can write them: a path from a caller is data until
// then. The helper's event loop thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace zen::helper {

class TunnelCore {
 public:
  explicit TunnelCore(uid_t trustedUid) : trustedUid_(trustedUid) {}

  // Initialises the core at `path`; the reason when it cannot be used.
  std::optional<std::string> init(const std::string& path,
                                  const std::string& deviceApp,
                                  const std::string& deviceName,
                                  const std::string& deviceBrand,
                                  const std::string& deviceModel,
                                  const std::string& deviceOsVersion);

  // Fills `text` with the core's version; the reason when it cannot be used.
  std::optional<std::string> version(const std::string& path,
                                     std::string& text);

 private:
  struct Library {
    void (*init)(const char*, const char*, const char*, const char*,
                 const char*) = nullptr;
    const char* (*version)() = nullptr;
  };

  // The loaded library, or why it was not loaded.
  std::variant<Library, std::string> load(const std::string& path);

  const uid_t trustedUid_;
  std::map<std::string, Library> loaded_;
};

}  // namespace zen::helper
