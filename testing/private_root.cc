#include "testing/private_root.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace zen::testing {
namespace {

// Where the file system in memory goes, in this namespace only: the new
// root, or the one writable folder of a read-only machine.
constexpr char kNewRoot[] = "/tmp";

std::string failed(const std::string& step) {
  return step + ": " + std::strerror(errno);
}

bool writeTo(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// The folders right under /tmp that hold this program or its working
// folder.
std::set<std::string> folderNamesUnderTmp() {
  std::set<std::string> found;
  char exe[PATH_MAX] = {};
  char cwd[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  for (const std::string& path :
       {std::string(length > 0 ? exe : ""),
        std::string(getcwd(cwd, sizeof cwd) ? cwd : "")}) {
    const std::string prefix = std::string(kNewRoot) + "/";
    if (path.rfind(prefix, 0) != 0) continue;
    const size_t end = path.find('/', prefix.size());
    found.insert(path.substr(0, end));
  }
  return found;
}

// A mount namespace of this process's own, whose mounts no other sees.
std::optional<std::string> enterOwnMounts() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) return failed("a mount namespace");
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return failed("a user and mount namespace");
    }
    // The same ids inside, so that every owner reads as it does outside.
    if (!writeTo("/proc/self/setgroups", "deny") ||
        !writeTo("/proc/self/uid_map",
                 std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeTo("/proc/self/gid_map",
                 std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return failed("the user namespace's ids");
    }
  }
  // Mounts made from here on stay in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("private mounts");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> enterPrivateRoot() {
  if (auto why = enterOwnMounts()) return why;
  if (mount("zen-private-root", kNewRoot, "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=0755") != 0) {
    return failed("a file system in memory");
  }
  const std::string root = kNewRoot;
  if (mkdir((root + "/tmp").c_str(), 01777) != 0 ||
      chmod((root + "/tmp").c_str(), 01777) != 0 ||
      mkdir((root + "/proc").c_str(), 0555) != 0) {
    return failed("the new root's folders");
  }
  // Sanitizers read /proc/self; nothing there may be written.
  if (mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC,
            nullptr) != 0 ||
      mount(nullptr, (root + "/proc").c_str(), nullptr,
            MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    return failed("a read-only /proc");
  }
  if (chroot(kNewRoot) != 0 || chdir("/") != 0) return failed("the new root");
  return std::nullopt;
}

std::optional<std::string> enterReadOnlyMachine() {
  if (auto why = enterOwnMounts()) return why;
  // Every mount, in one step, before the one writable place is added.
  mount_attr readOnly{};
  readOnly.attr_set = MOUNT_ATTR_RDONLY;
  if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) !=
      0) {
    return failed("a read-only machine");
  }
  // A checkout under /tmp (the test's program, its working folder) stays in
  // view, read-only, over the new /tmp.
  std::vector<std::pair<std::string, int>> kept;
  for (const std::string& path : folderNamesUnderTmp()) {
    const int tree =
        open_tree(AT_FDCWD, path.c_str(),
                  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    if (tree < 0) return failed("a view of " + path);
    kept.emplace_back(path, tree);
  }
  if (mount("zen-private-tmp", kNewRoot, "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=1777") != 0) {
    return failed("a file system in memory");
  }
  for (const auto& [path, tree] : kept) {
    const bool placed = mkdir(path.c_str(), 0755) == 0 &&
                        move_mount(tree, "", AT_FDCWD, path.c_str(),
                                   MOVE_MOUNT_F_EMPTY_PATH) == 0;
    close(tree);
    if (!placed) return failed("the view of " + path);
  }
  return std::nullopt;
}

}  // namespace zen::testing
