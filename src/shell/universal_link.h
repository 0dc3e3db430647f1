// Which URLs are this application's universal links: https links on the
// associated domains the bundle declares, whose path is exactly "/open".
// Pure logic; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/frozen_names.h"

namespace zen {

// The information-file key of the associated domains: entries of the form
// "applinks:*.example.com" (that domain and its subdomains) or
// "applinks:host.example.com" (that host only).
inline constexpr auto& kAssociatedDomainsKey = frozen::kAssociatedDomainsKey;

// `url` when it is an https URL without user, password or port, whose host
// is one of `associatedDomains`' and whose path is exactly "/open"; none
// otherwise. The host ends at the first "/", "?" or "#".
std::optional<std::string> universalLink(
    std::string_view url, const std::vector<std::string>& associatedDomains);

}  // namespace zen
