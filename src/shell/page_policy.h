// What the window's web view may show: only the interface's own pages from
// the bundle's ui/ folder get the host's script bridge. Pure logic; any
// thread.
#pragma once

#include <string_view>

namespace zen {

enum class NavigationVerdict {
  load,           // a page of the bundle's interface
  openInBrowser,  // an https link the user clicked: the user's browser
  refuse,
};

// Whether `uri` is a page under `uiFolderUri` ("file:///.../ui/", with its
// final "/"): no climbing out with "..", no encoded dots or slashes.
bool isInterfacePage(std::string_view uri, std::string_view uiFolderUri);

// A navigation (of any frame, or to a new window) to `uri`; `userAction`:
// the user clicked for it (a page cannot open the browser on its own).
NavigationVerdict decideNavigation(std::string_view uri,
                                   std::string_view uiFolderUri,
                                   bool userAction);

// `uri` for a log line: scheme, host and path, no query or fragment (which
// may carry tokens).
std::string_view loggableUri(std::string_view uri);

}  // namespace zen
