// Reads a gettext .mo catalog into a table. Used for the bundle's English
// strings, which stand in when the user's language has no translation (or
// the locale is C, where gettext translates nothing). Any thread.
#pragma once

#include <map>
#include <string>

namespace zen {

// The catalog's messages by id; empty when the file is missing or malformed.
std::map<std::string, std::string, std::less<>> readMoCatalog(
    const std::string& path);

}  // namespace zen
