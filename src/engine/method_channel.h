// MethodChannel: method calls over one named channel of a BinaryMessenger,
// in the standard method codec. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "base/sequence_checker.h"
#include "engine/binary_messenger.h"
#include "engine/method_call.h"
#include "engine/method_result.h"

namespace zen::engine {

// Code of the error that answers a call whose bytes do not decode.
inline constexpr char kMalformedCallCode[] = "malformed_call";
// Code handed to an invokeMethod caller whose reply does not decode.
inline constexpr char kMalformedReplyCode[] = "malformed_reply";

class MethodChannel {
 public:
  using Handler =
      std::function<void(const MethodCall& call, MethodResultPtr result)>;
  using ReplyHandler = OnceCallback<void(MethodReply)>;

  MethodChannel(BinaryMessenger& messenger, std::string name);

  const std::string& name() const { return name_; }

  // Replaces the handler of this channel's name; an empty one removes it.
  void setMethodCallHandler(Handler handler);

  // A call towards the interface. `onReply`, when set, gets the answer.
  void invokeMethod(const std::string& method, EncodableValue arguments,
                    ReplyHandler onReply = {});

 private:
  SequenceChecker sequence_;
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace zen::engine
