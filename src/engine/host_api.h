// HostApi: the host side of a message API made by the engine's code
// generator. Each method has a message channel of its own, named
// "<prefix>.<method>"; each message is the list of the method's arguments,
// in the standard codec with the API's own types (tags 128 and up, read as
// CustomValue); each reply a list: [result] on success, [code, message,
// details] on error. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "base/sequence_checker.h"
#include "engine/binary_messenger.h"
#include "engine/encodable_value.h"
#include "engine/method_result.h"

namespace zen::engine {

// The code of the error that answers a message the method cannot take: it
// does not decode, is not a list, or has another number of arguments.
inline constexpr char kInvalidArgumentsCode[] = "invalid-arguments";

class HostApi {
 public:
  // Answered through the result: success(value) goes out as [value],
  // error(code, message, details) as [code, message, details], and
  // notImplemented as an empty reply (the caller's "channel-error").
  using Method =
      std::function<void(const EncodableList& arguments, MethodResultPtr)>;

  // `prefix`: "dev.flutter.pigeon.<package>.<Api>".
  HostApi(BinaryMessenger& messenger, std::string prefix);

  // Serves `method`, which takes exactly `argumentCount` arguments. The
  // messenger keeps the handler; this object may go once methods are set.
  void on(const std::string& method, size_t argumentCount, Method handler);

  // The reply bytes of an answer, as the generated caller reads them.
  static std::vector<uint8_t> encodeReply(const MethodReply& reply);

 private:
  SequenceChecker sequence_;
  BinaryMessenger& messenger_;
  const std::string prefix_;
};

}  // namespace zen::engine
