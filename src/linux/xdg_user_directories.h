// XdgUserDirectories: the user's folders by the XDG base-directory and
// user-directory specifications, as GLib reads them ($XDG_DATA_HOME,
// $XDG_CACHE_HOME, user-dirs.dirs). Any thread.
#pragma once

#include "platform/user_directories.h"

namespace zen {

class XdgUserDirectories final : public UserDirectories {
 public:
  std::optional<std::string> path(UserDirectory directory) const override;
};

}  // namespace zen
