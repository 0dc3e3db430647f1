// The user's provider that listens at a socket, as the socket shows it:
// the process the kernel names as its listener and the status its greeting
// gives; what a chaos test reads of a provider that is no one's child. The
// look is a connection like a host's that says nothing and goes, which the
// provider drops. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace zen::chaos {

struct ProviderGreeting {
  pid_t pid = 0;
  // 1 waiting for its start, 3 up, 5 stopping; none while it has not
  // greeted within the wait (stopped, or slow).
  std::optional<int> status;
};

// The provider listening at `socketPath`, or none: no socket, or one whose
// provider has gone (a killed provider leaves it behind).
std::optional<ProviderGreeting> providerAt(const std::string& socketPath,
                                           std::chrono::milliseconds wait);

}  // namespace zen::chaos
