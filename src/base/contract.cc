/*
 * Hands each violation to the installed handler, or prints it to stderr and, in strict builds,
 * aborts. An installed handler replaces both steps, even in strict builds.
 */
#include "base/contract.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace zen {
namespace {

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

ContractHandler& installedHandler() {
  static ContractHandler handler;
  return handler;
}

}  // namespace

bool strictContracts() {
#if defined(ZEN_STRICT_CONTRACTS)
  return true;
#else
  return false;
#endif
}

void contractViolation(std::string_view message) {
  ContractHandler handler;
  {
    // Copied under the lock but called after it is released, so a handler may itself report or
    // replace the handler without deadlock.
    std::lock_guard lock(handlerMutex());
    handler = installedHandler();
  }
  if (handler) {
    handler(message);
    return;
  }
  std::fprintf(stderr, "contract violation: %.*s\n",
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  if (strictContracts()) std::abort();
}

ContractHandler setContractHandler(ContractHandler handler) {
  std::lock_guard lock(handlerMutex());
  return std::exchange(installedHandler(), std::move(handler));
}

}  // namespace zen
