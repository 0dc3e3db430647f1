// HelperLinkError: why the helper link could not serve (installation,
// connection or unknown). Plain value type.
#pragma once

#include <string>

namespace zen {

struct HelperLinkError {
  enum class Kind { helperInstallation, helperConnection, unknown };

  static HelperLinkError helperInstallation(std::string message) {
    return {Kind::helperInstallation, std::move(message)};
  }
  static HelperLinkError helperConnection(std::string message) {
    return {Kind::helperConnection, std::move(message)};
  }
  static HelperLinkError unknown() { return {Kind::unknown, {}}; }

  // The text the interface sees in an "xpc_connection_error".
  std::string description() const {
    switch (kind) {
      case Kind::helperInstallation:
        return "Helper installation error. " + message;
      case Kind::helperConnection:
        return "Helper connection error. " + message;
      case Kind::unknown:
        break;
    }
    return "Unknown error";
  }

  Kind kind = Kind::unknown;
  std::string message;
};

}  // namespace zen
