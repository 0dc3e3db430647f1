// ContractCatcher: collects the contract violations reported while it lives,
// for tests that provoke one on purpose. Without it, the test main turns any
// violation into a test failure. Test thread; reports may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/contract.h"

namespace zen::testing {

class ContractCatcher {
 public:
  ContractCatcher();
  ~ContractCatcher();
  ContractCatcher(const ContractCatcher&) = delete;
  ContractCatcher& operator=(const ContractCatcher&) = delete;

  std::vector<std::string> violations() const;

 private:
  ContractHandler previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> violations_;
};

}  // namespace zen::testing
