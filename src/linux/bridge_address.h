// The remote bridge's address file, zentrio-bridge.json in the user's
// runtime folder: written by the host, read by zentrio-call. The folder
// must be the user's own and closed to others; the file the user's own with
// mode 0600, holding the bridge's URL (with its token) and the host's
// process id. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "linux/secure_files.h"
#include "linux/user_runtime.h"

namespace zen {

inline constexpr char kBridgeFileName[] = "zentrio-bridge.json";

// Writes the address file into `folderFd`: an exclusive temporary, then
// rename; its mode and owner checked after. The error's text, or none.
std::optional<std::string> writeBridgeAddress(int folderFd,
                                              const std::string& url,
                                              pid_t pid);

struct BridgeAddress {
  std::string url;
  pid_t pid = -1;
  int port = 0;
};

// Reads the address file of `runtimeDir` and checks that it leads to the
// user's own running host: the process it names is alive and the user's,
// and it holds the loopback port of the URL, itself a socket of the user's.
// Why not, otherwise: a stale file after a crash, or another user's program
// on that port, must never receive a call's arguments.
std::optional<BridgeAddress> readBridgeAddress(const std::string& runtimeDir,
                                               std::string& why);

}  // namespace zen
