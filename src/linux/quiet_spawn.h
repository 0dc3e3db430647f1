// Starts a program with nothing of its starter's: /dev/null on its input,
// one descriptor of the caller's choice on its output and error, no other
// descriptor, no blocked signal, and only the environment given. Any
// thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zen {

// `argv[0]` is the program's path. `outputFd` below 0: /dev/null there too.
// Zero and the child in `*pid`, or posix_spawn's error number.
int spawnQuiet(const std::vector<std::string>& argv,
               const std::vector<std::string>& env, int outputFd, pid_t* pid);

}  // namespace zen
