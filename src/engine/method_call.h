// MethodCall, MethodError and MethodReply: what travels on a method channel.
// Plain value types, any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "engine/encodable_value.h"

namespace zen::engine {

struct MethodCall {
  std::string method;
  EncodableValue arguments;
  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// A channel error: code, readable message (or none) and details.
struct MethodError {
  std::string code;
  std::optional<std::string> message;
  EncodableValue details;
  friend bool operator==(const MethodError&, const MethodError&) = default;
  // For test failures and logs: the code and the message.
  friend std::ostream& operator<<(std::ostream& out, const MethodError& e) {
    return out << "MethodError{" << e.code << ", "
               << e.message.value_or("(no message)") << "}";
  }
};

// The not-implemented marker: the empty reply.
struct NotImplemented {
  friend bool operator==(NotImplemented, NotImplemented) { return true; }
};

// One answer to a call, as the caller sees it.
using MethodReply = std::variant<EncodableValue, MethodError, NotImplemented>;

}  // namespace zen::engine
