// PlatformError: an error value from the platform (domain, code, readable
// description, user information), passed on unchanged. Plain value type.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zen {

struct PlatformError {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;
  std::map<std::string, std::string> userInfo;

  friend bool operator==(const PlatformError&, const PlatformError&) = default;

  // One line for logs: domain, code and description, as the platform prints
  // an error.
  std::string describe() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
           localizedDescription + "\"";
  }
};

}  // namespace zen
