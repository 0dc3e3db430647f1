// MethodResult: the answer of one method call, given exactly once. Answering
// twice or dropping it unanswered is a contract violation (loud in strict
// builds). Any thread may answer; the messenger hops to the main thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/once_callback.h"
#include "engine/method_call.h"

namespace zen::engine {

class MethodResult {
 public:
  using Sink = OnceCallback<void(MethodReply)>;

  // `method` names the call in violation reports.
  MethodResult(std::string method, Sink sink);
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void success(EncodableValue result = {});
  void error(std::string code, std::optional<std::string> message = {},
             EncodableValue details = {});
  void notImplemented();
  // Any of the three, as one reply.
  void answer(MethodReply reply);

  bool answered() const { return answered_.load(); }
  const std::string& method() const { return method_; }

 private:
  std::string method_;
  std::atomic<bool> answered_{false};
  Sink sink_;
};

using MethodResultPtr = std::unique_ptr<MethodResult>;

}  // namespace zen::engine
