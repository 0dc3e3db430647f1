#include "linux/dl_library_loader.h"

#include <dlfcn.h>

#include <mutex>

namespace zen {
namespace {

// dlerror's text is per-thread but the pair (call, dlerror) must not be split
// by another dl call on the same thread; the lock keeps the messages honest
// across threads too.
std::mutex& dlMutex() {
  static std::mutex mutex;
  return mutex;
}

class DlLibrary final : public DynamicLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { ::dlclose(handle_); }
  DlLibrary(const DlLibrary&) = delete;
  DlLibrary& operator=(const DlLibrary&) = delete;

  void* symbol(const std::string& name) const override {
    std::lock_guard lock(dlMutex());
    return ::dlsym(handle_, name.c_str());
  }

 private:
  void* handle_;
};

}  // namespace

std::variant<std::unique_ptr<DynamicLibrary>, PlatformError>
DlLibraryLoader::open(const std::string& path) {
  std::lock_guard lock(dlMutex());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    return PlatformError{kErrorDomain,
                         1,
                         reason ? reason : ("cannot open " + path),
                         {{"path", path}}};
  }
  return std::unique_ptr<DynamicLibrary>(std::make_unique<DlLibrary>(handle));
}

}  // namespace zen
