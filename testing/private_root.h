// enterPrivateRoot, enterReadOnlyMachine: move this process into a mount
// namespace of its own (inside a user namespace of its own when it is not
// root), where whatever it writes afterwards stays in memory and goes with
// it: a test of code that must refuse to write where it should not cannot
// reach the machine's files even when that code is wrong. Call either before
// any thread starts (the kernel refuses a new namespace to a threaded
// process), and once.
#pragma once

#include <optional>
#include <string>

namespace zen::testing {

// The root becomes an empty file system in memory with a sticky /tmp and a
// read-only /proc. Why the process could not move, or none.
std::optional<std::string> enterPrivateRoot();

// The machine's files stay in view, for programs the test runs, but every
// file system is read-only, and /tmp is an empty, sticky one in memory:
// the only place left to write (a checkout under /tmp holding the program
// or its working folder stays in view there, read-only). Why the process
// could not move, or none.
std::optional<std::string> enterReadOnlyMachine();

}  // namespace zen::testing
