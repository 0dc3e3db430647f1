#include "linux/posix_user_files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linux/secure_files.h"

namespace zen {
namespace {

std::string failure(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

UserFileContent unreadable(std::string error) {
  UserFileContent content;
  content.error = std::move(error);
  return content;
}

}  // namespace

UserFileContent PosixUserFiles::read(const std::string& path) const {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return unreadable(failure("cannot open", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return unreadable(failure("cannot read", path, errno));
  }
  if (!S_ISREG(info.st_mode)) return unreadable(path + " is not a file");
  if (static_cast<size_t>(info.st_size) > kMaxSize) {
    return unreadable(path + " is too large");
  }
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(failure("cannot read", path, errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxSize) {
      return unreadable(path + " is too large");
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  UserFileContent content;
  content.bytes = std::move(bytes);
  return content;
}

std::optional<std::string> PosixUserFiles::replace(const std::string& path,
                                                   std::string_view bytes) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return "not a file path: " + path;
  }
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return failure("cannot make", folder, errno);
  }
  files::UniqueFd dir(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failure("cannot open", folder, errno);
  return files::replaceFileAt(dir.get(), path.substr(slash + 1), 0600,
                              files::bytesWriter(bytes));
}

std::optional<std::string> PosixUserFiles::rename(const std::string& from,
                                                  const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return failure("cannot rename", from, errno);
  }
  return std::nullopt;
}

}  // namespace zen
