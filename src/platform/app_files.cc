#include "platform/app_files.h"

#include "platform/bundle.h"
#include "platform/user_directories.h"

namespace zen {

std::string appDataFile(const Bundle* bundle,
                        const UserDirectories* directories,
                        const std::string& name) {
  const auto data =
      directories ? directories->path(UserDirectory::kData) : std::nullopt;
  const auto id =
      bundle ? bundle->infoString("CFBundleIdentifier") : std::nullopt;
  return data && id ? *data + "/" + *id + "/" + name : "";
}

std::string buildName(const Bundle& bundle) {
  return bundle.infoString("CFBundleShortVersionString").value_or("?") + " (" +
         bundle.infoString("CFBundleVersion").value_or("?") + ")";
}

}  // namespace zen
