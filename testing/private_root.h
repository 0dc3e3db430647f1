// enterPrivateRoot: moves this process into a mount namespace of its own
// (inside a user namespace of its own when it is not root) whose root is an
// empty file system in memory with a sticky /tmp and a read-only /proc.
// Whatever the process writes afterwards stays there and goes with it: a
// test of code that must refuse to write where it should not cannot reach
// the machine's files even when that code is wrong. Call it before any
// thread starts (the kernel refuses a new namespace to a threaded process).
#pragma once

#include <optional>
#include <string>

namespace zen::testing {

// Why the process could not move, or none.
std::optional<std::string> enterPrivateRoot();

}  // namespace zen::testing
