// Files written and opened the way a privileged program must: no symlink
// followed, every folder on the way owned by root or a trusted user and
// writable by no one else, whole files replaced through exclusive
// temporaries, fsync and rename. POSIX only; any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zen::files {

// A descriptor closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// A descriptor, or why there is none.
struct Opened {
  UniqueFd fd;
  std::string error;
  bool ok() const { return fd.valid(); }
};

// Opens the absolute `path` walking from "/" one name at a time, without
// following any symlink. Every folder and the file itself must be owned by
// root or `trustedUid`; a folder writable by others passes only when it is
// sticky (others cannot then swap the entries we walk through); the file
// must be writable by no one else. `directory`: the last name is a folder.
Opened openTrusted(std::string_view path, uid_t trustedUid, bool directory);

// Under the folder `baseFd`, opens the relative folder path `relative`,
// creating what is missing with `mode` (under the umask); each folder passes
// the same checks as in openTrusted.
Opened makeTrustedFolders(int baseFd, std::string_view relative,
                          uid_t trustedUid, mode_t mode = 0755);

// Whether the opened folder or file passes the checks above; the reason
// when it does not. `name` is only for the text.
std::optional<std::string> checkTrusted(int fd, uid_t trustedUid,
                                        bool directory, std::string_view name);

// Fills a new file; false (errno set) when writing fails.
using Writer = std::function<bool(int fd)>;

// Replaces `name` in the folder `dirFd` whole or not at all: a temporary
// created with O_EXCL|O_NOFOLLOW beside it, `write`, fchmod to `mode`,
// fsync, rename over `name`, fsync of the folder. The error's text, or none.
std::optional<std::string> replaceFileAt(int dirFd, std::string_view name,
                                         mode_t mode, const Writer& write);

// Writers for replaceFileAt.
Writer bytesWriter(std::string_view bytes);
Writer copyWriter(int sourceFd);  // from offset 0 to the end

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool writeAll(int fd, std::string_view bytes);

}  // namespace zen::files
