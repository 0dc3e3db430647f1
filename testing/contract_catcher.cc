/*
 * Swaps in a handler that stores each message under a lock and restores the previous one on
 * destruction, so nested catchers must end in reverse order.
 */
#include "testing/contract_catcher.h"

namespace zen::testing {

ContractCatcher::ContractCatcher() {
  previous_ = setContractHandler([this](std::string_view message) {
    std::lock_guard lock(mutex_);
    violations_.emplace_back(message);
  });
}

ContractCatcher::~ContractCatcher() {
  setContractHandler(std::move(previous_));
}

std::vector<std::string> ContractCatcher::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

}  // namespace zen::testing
