#include "testing/fake_platform.h"

namespace zen::testing {
namespace {

class FakeLibrary final : public DynamicLibrary {
 public:
  explicit FakeLibrary(std::map<std::string, void*> symbols)
      : symbols_(std::move(symbols)) {}
  void* symbol(const std::string& name) const override {
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, void*> symbols_;
};

}  // namespace

std::variant<std::unique_ptr<DynamicLibrary>, PlatformError>
FakeLibraryLoader::open(const std::string& path) {
  opened.push_back(path);
  auto it = libraries.find(path);
  if (it == libraries.end()) {
    return PlatformError{"fake", 2, path + ": no such library", {}};
  }
  return std::unique_ptr<DynamicLibrary>(
      std::make_unique<FakeLibrary>(it->second));
}

}  // namespace zen::testing
