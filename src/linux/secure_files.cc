#include "linux/secure_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zen::files {
namespace {

std::string systemError(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The names of a path, without empty ones and ".".
std::vector<std::string> namesOf(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// "..", which would climb out of the folder being walked, is never taken.
std::optional<std::string> refuseParent(const std::vector<std::string>& names,
                                        std::string_view path) {
  for (const std::string& n : names) {
    if (n == "..") return "The path " + std::string(path) + " climbs up.";
  }
  return std::nullopt;
}

// Opens one name under a folder; the error reads after the walked path.
Opened openChild(int parentFd, const std::string& name, bool directory) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW |
                    (directory ? O_DIRECTORY : O_NOCTTY | O_NONBLOCK);
  const int fd = openat(parentFd, name.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP || (directory && errno == ENOTDIR)) {
      // O_DIRECTORY reports a link to a folder as "not a folder": tell
      // which it is.
      struct stat info {};
      const bool link =
          fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode);
      return {UniqueFd(), link ? " is a symbolic link." : " is not a folder."};
    }
    return {UniqueFd(), systemError(" cannot be opened")};
  }
  return {UniqueFd(fd), ""};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<std::string> checkTrusted(int fd, uid_t trustedUid,
                                        bool directory, std::string_view name) {
  struct stat info {};
  if (fstat(fd, &info) != 0)
    return systemError("Cannot inspect " + std::string(name));
  const std::string what(name.empty() ? "/" : name);
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return what + (directory ? " is not a folder." : " is not a regular file.");
  }
  if (info.st_uid != 0 && info.st_uid != trustedUid) {
    return what + " is owned by user " + std::to_string(info.st_uid) +
           ", not by root.";
  }
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(directory && (info.st_mode & S_ISVTX))) {
    return what + " can be written by other users.";
  }
  return std::nullopt;
}

Opened openTrusted(std::string_view path, uid_t trustedUid, bool directory) {
  if (path.empty() || path[0] != '/') {
    return {UniqueFd(), "The path " + std::string(path) + " is not absolute."};
  }
  const std::vector<std::string> names = namesOf(path);
  if (auto why = refuseParent(names, path)) return {UniqueFd(), *why};
  UniqueFd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return {UniqueFd(), systemError("Cannot open /")};
  if (auto why = checkTrusted(current.get(), trustedUid, true, "/")) {
    return {UniqueFd(), *why};
  }
  std::string walked;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const bool isFolder = !last || directory;
    walked += "/" + names[i];
    Opened next = openChild(current.get(), names[i], isFolder);
    if (!next.ok()) {
      next.error = walked + next.error;
      return next;
    }
    if (auto why = checkTrusted(next.fd.get(), trustedUid, isFolder, walked)) {
      return {UniqueFd(), *why};
    }
    current = std::move(next.fd);
  }
  return {std::move(current), ""};
}

Opened makeTrustedFolders(int baseFd, std::string_view relative,
                          uid_t trustedUid, mode_t mode) {
  const std::vector<std::string> names = namesOf(relative);
  if (auto why = refuseParent(names, relative)) return {UniqueFd(), *why};
  UniqueFd current(fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return {UniqueFd(), systemError("Cannot duplicate")};
  std::string walked;
  for (const std::string& name : names) {
    walked += "/" + name;
    if (mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return {UniqueFd(), systemError("Cannot create " + walked)};
    }
    Opened next = openChild(current.get(), name, true);
    if (!next.ok()) {
      next.error = walked + next.error;
      return next;
    }
    if (auto why = checkTrusted(next.fd.get(), trustedUid, true, walked)) {
      return {UniqueFd(), *why};
    }
    current = std::move(next.fd);
  }
  return {std::move(current), ""};
}

bool writeAll(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

Writer bytesWriter(std::string_view bytes) {
  return [bytes](int fd) { return writeAll(fd, bytes); };
}

Writer copyWriter(int sourceFd) {
  return [sourceFd](int fd) {
    char buffer[1 << 16];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = pread(sourceFd, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!writeAll(fd, std::string_view(buffer, static_cast<size_t>(n)))) {
        return false;
      }
      offset += n;
    }
  };
}

std::optional<std::string> replaceFileAt(int dirFd, std::string_view name,
                                         mode_t mode, const Writer& write) {
  const std::string target(name);
  if (target.empty() || target.find('/') != std::string::npos ||
      target == "." || target == "..") {
    return "The file name " + target + " is not a plain name.";
  }
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) {
      return systemError("Cannot name a temporary for " + target);
    }
    temporary = "." + target + "." + std::to_string(nonce) + ".tmp";
    fd = openat(dirFd, temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return systemError("Cannot create a temporary for " + target);
    }
  }
  if (fd < 0) return "No free temporary name for " + target + ".";
  UniqueFd file(fd);
  std::optional<std::string> error;
  if (!write(fd)) {
    error = systemError("Cannot write " + target);
  } else if (fchmod(fd, mode) != 0) {
    error = systemError("Cannot set the mode of " + target);
  } else if (fsync(fd) != 0) {
    error = systemError("Cannot flush " + target);
  } else if (renameat(dirFd, temporary.c_str(), dirFd, target.c_str()) != 0) {
    error = systemError("Cannot put " + target + " in place");
  }
  if (error) {
    unlinkat(dirFd, temporary.c_str(), 0);
    return error;
  }
  // The rename itself survives a crash only once the folder is on disk.
  if (fsync(dirFd) != 0)
    return systemError("Cannot flush the folder of " + target);
  return std::nullopt;
}

}  // namespace zen::files
