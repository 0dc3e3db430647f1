#include "linux/xdg_user_directories.h"

#include <glib.h>

namespace zen {
namespace {

std::optional<std::string> text(const gchar* path) {
  if (!path || !*path) return std::nullopt;
  return std::string(path);
}

// A user folder the user-dirs file does not name is the home folder, as
// xdg-user-dir answers.
std::optional<std::string> special(GUserDirectory directory) {
  if (auto path = text(g_get_user_special_dir(directory))) return path;
  return text(g_get_home_dir());
}

}  // namespace

std::optional<std::string> XdgUserDirectories::path(
    UserDirectory directory) const {
  switch (directory) {
    case UserDirectory::kDocuments:
      return special(G_USER_DIRECTORY_DOCUMENTS);
    case UserDirectory::kDownloads:
      return special(G_USER_DIRECTORY_DOWNLOAD);
    case UserDirectory::kData:
      return text(g_get_user_data_dir());
    case UserDirectory::kCache:
      return text(g_get_user_cache_dir());
  }
  return std::nullopt;
}

}  // namespace zen
