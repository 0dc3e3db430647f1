// TunnelCore: the tunnel core library, loaded only when it is the bundle's
// own: the file at the bundle's installed path (known when the helper is
// built), or one whose SHA-256 is that of the core built with the helper;
// and in either case when the file and every folder above it belong to
// root (or to the helper's own user) and no one else can write them. A
// path from a caller is data until then: nothing else is ever loaded, so
// no other library's constructors run as root. Callers other than root
// (and the helper's own user) get one refusal text that says nothing of
// the file system. The helper's event loop thread only.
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

  // Initialises the core at `path` for a caller of user `caller`; the
  // reason when it cannot be used.
  std::optional<std::string> init(uid_t caller, const std::string& path,
                                  const std::string& deviceApp,
                                  const std::string& deviceName,
                                  const std::string& deviceBrand,
                                  const std::string& deviceModel,
                                  const std::string& deviceOsVersion);

  // Fills `text` with the core's version; the reason when it cannot be used.
  std::optional<std::string> version(uid_t caller, const std::string& path,
                                     std::string& text);

 private:
  struct Library {
    void (*init)(const char*, const char*, const char*, const char*,
                 const char*) = nullptr;
    const char* (*version)() = nullptr;
  };

  // The loaded library, or why it was not loaded (the whole reason, for
  // root).
  std::variant<Library, std::string> load(const std::string& path);
  std::variant<Library, std::string> loadFor(uid_t caller,
                                             const std::string& path);

  const uid_t trustedUid_;
  std::map<std::string, Library> loaded_;
};

}  // namespace zen::helper
