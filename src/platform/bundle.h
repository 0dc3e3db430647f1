// Bundle: the application's own folder, its information keys and the paths
// inside it. Read-only after construction; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zen {

class Bundle {
 public:
  virtual ~Bundle() = default;

  // The information value of `key`; none when missing or not text.
  virtual std::optional<std::string> infoString(std::string_view key) const = 0;
  // The information value of `key` when it is a list of texts; empty when
  // missing or of another kind (its entries that are not text are left out).
  virtual std::vector<std::string> infoStringList(
      std::string_view key) const = 0;
  // The private-frameworks folder (holding the core library); none when the
  // bundle has none.
  virtual std::optional<std::string> privateFrameworksPath() const = 0;
  // The built-in plug-ins folder (holding the tunnel provider); none when the
  // bundle has none.
  virtual std::optional<std::string> builtInPlugInsPath() const = 0;
  virtual std::string bundlePath() const = 0;
  // When the bundle's folder last changed (an installation or an update),
  // in milliseconds since the epoch; none when it cannot be read.
  virtual std::optional<int64_t> modificationTimeMs() const = 0;
  // The text for `key` in the bundle's default string table for the user's
  // language; `defaultValue` when it has none.
  virtual std::string localizedString(std::string_view key,
                                      std::string_view defaultValue) const = 0;
};

}  // namespace zen
