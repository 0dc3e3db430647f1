#include "engine/method_result.h"

#include <utility>

#include "base/contract.h"

namespace zen::engine {

MethodResult::MethodResult(std::string method, Sink sink)
    : method_(std::move(method)), sink_(std::move(sink)) {}

MethodResult::~MethodResult() {
  if (answered_.load()) return;
  contractViolation("method \"" + method_ + "\" dropped without an answer");
  // Outside strict builds the caller must not wait forever.
  answer(NotImplemented{});
}

void MethodResult::success(EncodableValue result) { answer(std::move(result)); }

void MethodResult::error(std::string code, std::optional<std::string> message,
                         EncodableValue details) {
  answer(MethodError{std::move(code), std::move(message), std::move(details)});
}

void MethodResult::notImplemented() { answer(NotImplemented{}); }

void MethodResult::answer(MethodReply reply) {
  if (answered_.exchange(true)) {
    contractViolation("method \"" + method_ + "\" answered twice");
    return;
  }
  if (sink_) std::move(sink_)(std::move(reply));
}

}  // namespace zen::engine
