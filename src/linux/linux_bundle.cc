#include "linux/linux_bundle.h"

#include <libintl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "linux/mo_catalog.h"

namespace zen {

LinuxBundle::LinuxBundle(std::string root) : root_(std::move(root)) {
  bindtextdomain(kTextDomain, (root_ + "/share/locale").c_str());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  englishStrings_ = readMoCatalog(root_ + "/share/locale/en/LC_MESSAGES/" +
                                  kTextDomain + ".mo");
  const std::string path = root_ + "/" + kInfoFileName;
  std::ifstream in(path);
  if (!in) {
    infoError_ = "cannot open " + path;
    return;
  }
  nlohmann::json info = nlohmann::json::parse(in, nullptr, false);
  if (!info.is_object()) {
    infoError_ = path + " is not a JSON object";
    return;
  }
  // Keys whose values are not text read as missing.
  for (const auto& [key, value] : info.items()) {
    if (value.is_string()) info_.emplace(key, value.get<std::string>());
    if (!value.is_array()) continue;
    std::vector<std::string>& list = infoLists_[key];
    for (const auto& entry : value) {
      if (entry.is_string()) list.push_back(entry.get<std::string>());
    }
  }
}

LinuxBundle LinuxBundle::forRunningExecutable() {
  std::error_code error;
  std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe", error);
  return LinuxBundle(exe.parent_path().parent_path().string());
}

std::optional<std::string> LinuxBundle::infoString(std::string_view key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> LinuxBundle::infoStringList(
    std::string_view key) const {
  auto it = infoLists_.find(key);
  return it == infoLists_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::string> LinuxBundle::privateFrameworksPath() const {
  return root_ + "/lib";
}

std::optional<std::string> LinuxBundle::builtInPlugInsPath() const {
  return root_ + "/plugins";
}

std::optional<int64_t> LinuxBundle::modificationTimeMs() const {
  // The information file is written anew by every installation and update,
  // while the folder's own time moves only when an entry of it is added or
  // removed.
  struct stat st {};
  if (stat((root_ + "/" + kInfoFileName).c_str(), &st) != 0 &&
      stat(root_.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 +
         st.st_mtim.tv_nsec / 1000000;
}

}  // namespace zen

namespace zen {

std::string LinuxBundle::localizedString(std::string_view key,
                                         std::string_view defaultValue) const {
  const std::string k(key);
  const char* text = dgettext(kTextDomain, k.c_str());
  // gettext hands the key back when the catalog has no entry for it.
  if (text != nullptr && k != text) return text;
  auto english = englishStrings_.find(key);
  if (english != englishStrings_.end()) return english->second;
  return std::string(defaultValue);
}

}  // namespace zen
