#include "linux/user_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zen {
namespace {

std::optional<std::string> notPrivate(int fd, const std::string& what) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return "cannot look at " + what + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    return what + " is not the user's own with mode 0700";
  }
  return std::nullopt;
}

}  // namespace

files::Opened openRuntimeFolder(const std::string& runtimeDir) {
  if (runtimeDir.empty()) {
    return {files::UniqueFd(), "no runtime directory (XDG_RUNTIME_DIR)"};
  }
  files::UniqueFd fd(open(runtimeDir.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    return {files::UniqueFd(), "cannot open the runtime directory " +
                                   runtimeDir + ": " + std::strerror(errno)};
  }
  if (auto why = notPrivate(fd.get(), "the runtime directory " + runtimeDir)) {
    return {files::UniqueFd(), *why};
  }
  return {std::move(fd), ""};
}

files::Opened openPrivateFolder(int parentFd, std::string_view name) {
  const std::string folder(name);
  if (mkdirat(parentFd, folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return {files::UniqueFd(),
            "cannot make " + folder + ": " + std::strerror(errno)};
  }
  files::UniqueFd fd(openat(parentFd, folder.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    return {files::UniqueFd(),
            "cannot open " + folder + ": " + std::strerror(errno)};
  }
  if (auto why = notPrivate(fd.get(), "the folder " + folder)) {
    return {files::UniqueFd(), *why};
  }
  return {std::move(fd), ""};
}

std::string pathInFolder(int folderFd, std::string_view name) {
  return "/proc/self/fd/" + std::to_string(folderFd) + "/" + std::string(name);
}

std::optional<ucred> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials;
}

}  // namespace zen
