/*
 * Decides whether a URL is one of the application's own links and, if so, returns a copy of it
 * unchanged. universalLink checks the scheme, cuts out the host, checks the path, and then tries
 * the lower-cased host against the entries until hostMatches accepts one; a failed check ends with
 * no link.
 */
#include "shell/universal_link.h"

#include <algorithm>
#include <cctype>

namespace zen {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kService = "applinks:";
constexpr std::string_view kWildcard = "*.";

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower needs a value in the range of unsigned char; a negative char would be undefined
  // behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return out;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.substr(text.size() - tail.size()) == tail;
}

bool hostMatches(const std::string& host, std::string_view entry) {
  if (entry.substr(0, kService.size()) != kService) return false;
  std::string_view domain = entry.substr(kService.size());
  if (domain.substr(0, kWildcard.size()) == kWildcard) {
    const std::string base = lower(domain.substr(kWildcard.size()));
    // The dot put before the base keeps names apart: with base "zentrio.example",
    // "eu.zentrio.example" matches and "evilzentrio.example" does not. A bare "*." matches
    // nothing.
    return !base.empty() && (host == base || endsWith(host, "." + base));
  }
  return host == lower(domain);
}

}  // namespace

std::optional<std::string> universalLink(
    std::string_view url, const std::vector<std::string>& associatedDomains) {
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  // No user, password or port: the host alone decides.
  if (authority.empty() ||
      authority.find_first_of("@:\\%") != std::string_view::npos) {
    return std::nullopt;
  }
  // The npos test must come first, since it guards the index.
  if (authorityEnd == std::string_view::npos || rest[authorityEnd] != '/') {
    return std::nullopt;
  }
  const std::string_view afterHost = rest.substr(authorityEnd);
  const std::string_view path =
      afterHost.substr(0, afterHost.find_first_of("?#"));
  if (path != "/open") return std::nullopt;
  const std::string host = lower(authority);
  for (const std::string& entry : associatedDomains) {
    if (hostMatches(host, entry)) return std::string(url);
  }
  return std::nullopt;
}

}  // namespace zen
