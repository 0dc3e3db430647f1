/*
 * Judges a navigation by its text alone: a page strictly below the interface folder loads, an
 * https address goes to the browser on a user's click, and the rest is refused. isInterfacePage is
 * asked first, so the click matters just for https.
 */
#include "shell/page_policy.h"

namespace zen {

bool isInterfacePage(std::string_view uri, std::string_view uiFolderUri) {
  const std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  // Without the final slash, a sibling folder such as "ui-evil" would pass the prefix test.
  if (uiFolderUri.empty() || uiFolderUri.back() != '/' ||
      path.substr(0, uiFolderUri.size()) != uiFolderUri) {
    return false;
  }
  const std::string_view rest = path.substr(uiFolderUri.size());
  if (rest.empty()) return false;
  if (rest.find('%') != std::string_view::npos ||
      rest.find('\\') != std::string_view::npos) {
    return false;
  }
  // No segment may be "." or "..", and none empty ("//").
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" the second pass starts at 2,
  // equal to the size, and finds an empty segment.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

NavigationVerdict decideNavigation(std::string_view uri,
                                   std::string_view uiFolderUri,
                                   bool userAction) {
  if (isInterfacePage(uri, uiFolderUri)) return NavigationVerdict::load;
  if (uri.substr(0, 8) == "https://") {
    return userAction ? NavigationVerdict::openInBrowser
                      : NavigationVerdict::refuse;
  }
  return NavigationVerdict::refuse;
}

std::string_view loggableUri(std::string_view uri) {
  return uri.substr(0, uri.find_first_of("?#"));
}

}  // namespace zen
