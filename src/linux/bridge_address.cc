#include "linux/bridge_address.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zen {
namespace {

// The inode of the socket listening on 127.0.0.1:`port`, with its owner;
// none when no socket listens there.
struct Listener {
  unsigned long inode = 0;
  uid_t uid = 0;
};

std::optional<Listener> loopbackListener(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmit;
    unsigned long uid = 0;
    unsigned long timeout = 0;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >>
        retransmit >> uid >> timeout >> inode;
    // 0A: listening.
    if (local == wanted && state == "0A") {
      return Listener{inode, static_cast<uid_t>(uid)};
    }
  }
  return std::nullopt;
}

bool processHoldsSocket(pid_t pid, unsigned long inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    char link[64] = {};
    const std::string path = folder + "/" + entry->d_name;
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && target == std::string(link, static_cast<size_t>(n))) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

int portOf(const std::string& url) {
  constexpr std::string_view kPrefix = "ws://127.0.0.1:";
  if (url.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  return std::atoi(url.c_str() + kPrefix.size());
}

}  // namespace

std::optional<std::string> writeBridgeAddress(int folderFd,
                                              const std::string& url,
                                              pid_t pid) {
  const std::string text =
      nlohmann::json{{"url", url}, {"pid", pid}}.dump() + "\n";
  if (auto error = files::replaceFileAt(folderFd, kBridgeFileName, 0600,
                                        files::bytesWriter(text))) {
    return "cannot write the bridge file: " + *error;
  }
  struct stat info {};
  if (fstatat(folderFd, kBridgeFileName, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode) || (info.st_mode & 07777) != 0600 ||
      info.st_uid != geteuid()) {
    unlinkat(folderFd, kBridgeFileName, 0);
    return "the bridge file is not the user's own with mode 0600";
  }
  return std::nullopt;
}

std::optional<BridgeAddress> readBridgeAddress(const std::string& runtimeDir,
                                               std::string& why) {
  files::Opened folder = openRuntimeFolder(runtimeDir);
  if (!folder.ok()) {
    why = folder.error;
    return std::nullopt;
  }
  files::UniqueFd file(openat(folder.fd.get(), kBridgeFileName,
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || fstat(file.get(), &info) != 0) {
    why = "no running host with a remote bridge (no readable " + runtimeDir +
          "/" + kBridgeFileName + ")";
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    why = "the bridge file is not the user's own with mode 0600";
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(std::min<off_t>(info.st_size, 4096)),
                   '\0');
  const ssize_t n = read(file.get(), text.data(), text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const auto json = nlohmann::json::parse(text, nullptr, false);
  BridgeAddress address;
  if (!json.is_object() || !json.value("url", nlohmann::json()).is_string() ||
      !json.value("pid", nlohmann::json()).is_number_integer()) {
    why = "the bridge file holds no URL and process id";
    return std::nullopt;
  }
  address.url = json["url"].get<std::string>();
  address.pid = json["pid"].get<pid_t>();
  address.port = portOf(address.url);
  struct stat process {};
  if (address.pid <= 0 ||
      stat(("/proc/" + std::to_string(address.pid)).c_str(), &process) != 0 ||
      process.st_uid != geteuid()) {
    why = "no running host with a remote bridge (the bridge file is stale)";
    return std::nullopt;
  }
  const std::optional<Listener> listener = loopbackListener(address.port);
  if (!listener || listener->uid != geteuid() ||
      !processHoldsSocket(address.pid, listener->inode)) {
    why =
        "the bridge's port is not held by the user's own host; nothing "
        "was sent";
    return std::nullopt;
  }
  return address;
}

}  // namespace zen
