#include "tests/integration/extension_bundle.h"

namespace zen::testing {

namespace fs = std::filesystem;

fs::path extensionBundle(const fs::path& at) {
  const fs::path bundle = ZEN_BUNDLE_DIR;
  fs::create_directories(at / "plugins");
  for (const char* item : {"Info.json", "lib", "share", "bin"}) {
    fs::create_symlink(bundle / item, at / item);
  }
  fs::create_directory_symlink(ZEN_PROVIDER_APPEX,
                               at / "plugins" / "PacketTunnel.appex");
  return at;
}

}  // namespace zen::testing
