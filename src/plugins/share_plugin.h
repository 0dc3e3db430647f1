// SharePlugin: the share plug-in's channel as its macOS implementation
// serves it ("share" with a map of what to share, and the older method
// names that take the same map), from what a Linux desktop offers in place
// of a share sheet: text and links to the clipboard with a notice, files
// shown in the file manager. Main queue only; the port outlives it.
#pragma once

#include "engine/plugin_registrar.h"

namespace zen {

class DesktopShare;

inline constexpr char kShareChannel[] = "dev.fluttercommunity.plus/share";

// What a share answers: the title of the service that took it, as a Mac
// answers the chosen service's title, or "" when the person chose none.
inline constexpr char kShareCopiedTitle[] = "Copy";
inline constexpr char kShareShownTitle[] = "Show in Folder";
inline constexpr char kShareChooserTitle[] = "Open With";
// The package's own error code for a call it cannot serve.
inline constexpr char kShareErrorCode[] = "error";

class SharePlugin final {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    DesktopShare& share);
};

}  // namespace zen
