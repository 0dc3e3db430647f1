// Contract checks: a broken caller contract (a result answered twice, a task
// on the wrong thread) is reported here. Strict builds (dev, asan, tsan and
// every test) stop loudly; release builds log and carry on. Any thread.
#pragma once

#include <functional>
#include <string_view>

namespace zen {

// Reports a violated contract. In strict builds without an installed handler
// this prints the message and aborts.
void contractViolation(std::string_view message);

// Replaces how violations are reported (tests turn them into failures).
// Returns the previous handler. Not for use while other threads report.
using ContractHandler = std::function<void(std::string_view)>;
ContractHandler setContractHandler(ContractHandler handler);

// True in builds where violations must stop the program.
bool strictContracts();

}  // namespace zen

#define ZEN_CHECK(condition, message)    \
  do {                                   \
    if (!(condition)) {                  \
      ::zen::contractViolation(message); \
    }                                    \
  } while (false)
