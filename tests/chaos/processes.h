// The processes running an executable, as /proc lists them (zombies,
// which have no executable left, are not among them): what a chaos test
// counts to find a provider left over. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zen::chaos {

// Those running `executable`; with `parent`, only its children.
std::vector<pid_t> processesOf(const std::string& executable, pid_t parent = 0);
// Whether `pid` runs (a zombie does not).
bool running(pid_t pid);

}  // namespace zen::chaos
