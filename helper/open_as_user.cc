/*
 * Turns a path and a uid into a read-only descriptor or a worded reason. If the process already
 * runs as that uid it opens the file directly; otherwise a forked child switches user, opens it
 * and passes the descriptor back over a socket pair. On both routes a failure travels as a
 * negative errno until `why` words it.
 */
#include "helper/open_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zen::helper {
namespace {

// Opens and checks; a negative errno when it fails (-EINVAL: not a regular
// file).
int openRegular(const std::string& path) {
  // `O_NONBLOCK` keeps a FIFO without a writer from hanging the open. The type is then checked on
  // the descriptor, not the path, so the file checked is the file opened.
  const int fd = open(
      path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -EINVAL;
  }
  return fd;
}

std::string why(const std::string& path, int error) {
  if (error == ELOOP) return path + " is a symbolic link.";
  if (error == EINVAL) return path + " is not a regular file.";
  if (error == EACCES || error == EPERM) {
    return path + " cannot be read by the caller.";
  }
  return path + " cannot be opened: " + std::strerror(error);
}

// Sends the descriptor, or (when `fd` is negative) the negative errno.
bool sendFd(int socket, int fd) {
  // Descriptor 7 goes as payload 0 with 7 in the control data, which the kernel turns into a new
  // number for the receiver. A failure such as -EACCES is the payload itself, with no control
  // data.
  int payload = fd < 0 ? fd : 0;
  iovec io{&payload, sizeof payload};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  return sendmsg(socket, &message, 0) >= 0;
}

// The descriptor, or a negative errno.
int receiveFd(int socket) {
  int payload = -EIO;
  iovec io{&payload, sizeof payload};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // A child that died without sending gives end of file, a result of 0, reported as -EIO.
  if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) <= 0) return -EIO;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
      return fd;
    }
  }
  return payload < 0 ? payload : -EIO;
}

// In the child: become `uid` with its groups. False when that fails.
bool becomeUser(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  const gid_t gid = pw ? pw->pw_gid : static_cast<gid_t>(uid);
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // With 70 groups the first call fails and sets `count` to 70, so the list is enlarged and read
  // again.
  if (pw && getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    getgrouplist(pw->pw_name, gid, groups.data(), &count);
  }
  groups.resize(pw ? static_cast<size_t>(count) : 0);
  // The uid goes last: once it is given up, the process may no longer change its groups. Setting
  // the real, effective and saved ids leaves no way back.
  return setgroups(groups.size(), groups.data()) == 0 &&
         setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

}  // namespace

files::Opened openAsUser(const std::string& path, uid_t uid) {
  if (path.empty() || path[0] != '/') {
    return {files::UniqueFd(), path + " is not an absolute path."};
  }
  if (uid == geteuid()) {
    const int fd = openRegular(path);
    if (fd < 0) return {files::UniqueFd(), why(path, -fd)};
    return {files::UniqueFd(fd), ""};
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return {files::UniqueFd(), why(path, errno)};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    int fd = -EPERM;
    if (becomeUser(uid)) fd = openRegular(path);
    sendFd(pair[1], fd);
    _exit(0);
  }
  // The parent must drop its copy of the child's end, or `receiveFd` would wait forever on a child
  // that died silently.
  close(pair[1]);
  const int fd = child > 0 ? receiveFd(pair[0]) : -errno;
  close(pair[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  if (fd < 0) return {files::UniqueFd(), why(path, -fd)};
  return {files::UniqueFd(fd), ""};
}

}  // namespace zen::helper
