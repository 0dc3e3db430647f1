// The unit tests' entry: a contract violation anywhere fails the running test
// instead of passing unseen.
#include <gtest/gtest.h>

#include <string>

#include "base/contract.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zen::setContractHandler([](std::string_view message) {
    ADD_FAILURE() << "contract violation: " << std::string(message);
  });
  return RUN_ALL_TESTS();
}
