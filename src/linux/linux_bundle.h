// LinuxBundle: the application folder (bin/, lib/, plugins/, libexec/,
// share/locale/, ui/ and the information file Info.json). Read once at
// construction; any thread afterwards.
#pragma once

#include <map>
#include <string>

#include "platform/bundle.h"

namespace zen {

class LinuxBundle final : public Bundle {
 public:
  static constexpr char kInfoFileName[] = "Info.json";
  static constexpr char kTextDomain[] = "zentrio";

  explicit LinuxBundle(std::string root);
  // The bundle holding the running executable (its folder's parent).
  static LinuxBundle forRunningExecutable();

  std::optional<std::string> infoString(std::string_view key) const override;
  std::vector<std::string> infoStringList(std::string_view key) const override;
  std::optional<std::string> privateFrameworksPath() const override;
  std::optional<std::string> builtInPlugInsPath() const override;
  std::string bundlePath() const override { return root_; }
  std::optional<int64_t> modificationTimeMs() const override;
  // From the gettext catalog "zentrio" under share/locale/ in the user's
  // language, else from the English catalog.
  std::string localizedString(std::string_view key,
                              std::string_view defaultValue) const override;

  // Why the information file could not be read, or empty.
  const std::string& infoError() const { return infoError_; }

 private:
  std::string root_;
  std::map<std::string, std::string, std::less<>> info_;
  std::map<std::string, std::vector<std::string>, std::less<>> infoLists_;
  std::string infoError_;
  // The development language's strings, when the user's language has none.
  std::map<std::string, std::string, std::less<>> englishStrings_;
};

}  // namespace zen
