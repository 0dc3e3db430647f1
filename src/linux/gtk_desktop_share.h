// GtkDesktopShare: sharing on a Linux desktop: text on the CLIPBOARD
// selection of the window's display with a GNotification of the
// registered application, files shown through the session bus's
// org.freedesktop.FileManager1 or, without a file manager, offered to the
// desktop portal's "open with" chooser. Main thread; completions run there.
#pragma once

#include "platform/desktop_share.h"

namespace zen {

class GtkDesktopShare final : public DesktopShare {
 public:
  void copyText(const std::string& text, const Notice& notice,
                Completion done) override;
  void showFiles(const std::vector<std::string>& paths,
                 Completion done) override;
};

}  // namespace zen
