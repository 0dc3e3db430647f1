#include "helper/copy_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace zen::helper {
namespace {

// Opens and checks; a negative errno when it fails (-EINVAL: not a regular
// file).
int openRegular(const std::string& path) {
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

// In the child: become `uid` with its groups. False when that fails.
bool becomeUser(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  const gid_t gid = pw ? pw->pw_gid : static_cast<gid_t>(uid);
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (pw && getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    getgrouplist(pw->pw_name, gid, groups.data(), &count);
  }
  groups.resize(pw ? static_cast<size_t>(count) : 0);
  return setgroups(groups.size(), groups.data()) == 0 &&
         setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// In the child: one line to the helper.
void say(int out, const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(out, text.data(), text.size());
}

// In the child: the whole of it. Lines: "o I" file I opened, "c I" file I
// copied; "e I ERRNO" not opened, "b I" too large, "r I ERRNO" not copied.
[[noreturn]] void runChild(uid_t uid, const std::vector<UserCopy>& copies,
                           off_t maxBytes, int out) {
  // Nothing of the helper's stays open in a process the caller may signal.
  for (int fd = 3; fd < 4096; ++fd) {
    bool keep = fd == out;
    for (const UserCopy& c : copies) keep = keep || fd == c.destination;
    if (!keep) close(fd);
  }
  if (uid != geteuid() && !becomeUser(uid)) {
    say(out, "e 0 " + std::to_string(EPERM));
    _exit(1);
  }
  std::vector<int> sources;
  for (size_t i = 0; i < copies.size(); ++i) {
    const int fd = openRegular(copies[i].path);
    if (fd < 0) {
      say(out, "e " + std::to_string(i) + " " + std::to_string(-fd));
      _exit(1);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_size > maxBytes) {
      say(out, "b " + std::to_string(i));
      _exit(1);
    }
    sources.push_back(fd);
    say(out, "o " + std::to_string(i));
  }
  char buffer[64 * 1024];
  for (size_t i = 0; i < copies.size(); ++i) {
    off_t copied = 0;
    for (;;) {
      const ssize_t n = read(sources[i], buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      // It may grow while it is read: the bound holds for what is copied.
      copied += n > 0 ? n : 0;
      if (n > 0 && copied > maxBytes) {
        say(out, "b " + std::to_string(i));
        _exit(1);
      }
      if (n < 0 ||
          write(copies[i].destination, buffer, static_cast<size_t>(n)) != n) {
        say(out, "r " + std::to_string(i) + " " + std::to_string(errno));
        _exit(1);
      }
    }
    say(out, "c " + std::to_string(i));
  }
  _exit(0);
}

struct Job {
  std::vector<UserCopy> copies;
  CopyLimits limits;
  CopyDone done;
  pid_t pid = -1;
  int in = -1;
  sd_event_source* io = nullptr;
  sd_event_source* child = nullptr;
  sd_event_source* timer = nullptr;
  std::string heard;
  size_t opened = 0;
  size_t copied = 0;
  bool copying = false;
  bool timedOut = false;
};

// Reads what the child said so far; false at its end.
bool readFrom(Job& job) {
  char chunk[512];
  ssize_t n = 0;
  while ((n = read(job.in, chunk, sizeof chunk)) > 0) {
    job.heard.append(chunk, static_cast<size_t>(n));
  }
  std::istringstream lines(job.heard);
  std::string kind;
  size_t index = 0;
  while (lines >> kind >> index) {
    if (kind == "o") job.opened = index + 1;
    if (kind == "c") job.copied = index + 1;
    int error = 0;
    if (kind == "e" || kind == "r") lines >> error;
  }
  return n != 0;
}

// What the child's lines and its end say.
std::optional<CopyFailure> outcome(const Job& job, bool exitedWell) {
  const auto pathOf = [&](size_t i) -> const std::string& {
    return job.copies[std::min(i, job.copies.size() - 1)].path;
  };
  if (job.timedOut) {
    if (job.opened < job.copies.size()) {
      return CopyFailure{job.opened,
                         pathOf(job.opened) + " could not be opened in time."};
    }
    return CopyFailure{job.copied,
                       pathOf(job.copied) + " could not be read in time."};
  }
  std::istringstream lines(job.heard);
  std::string kind;
  size_t index = 0;
  while (lines >> kind >> index) {
    int error = 0;
    if (kind == "e" || kind == "r") lines >> error;
    if (kind == "e") return CopyFailure{index, why(pathOf(index), error)};
    if (kind == "r") {
      return CopyFailure{
          index, pathOf(index) + " could not be read: " + std::strerror(error)};
    }
    if (kind == "b") {
      return CopyFailure{index, pathOf(index) +
                                    " is larger than any package of this "
                                    "application."};
    }
  }
  if (exitedWell && job.copied == job.copies.size()) return std::nullopt;
  return CopyFailure{job.copied, pathOf(job.copied) + " could not be read."};
}

int onHeard(sd_event_source*, int, uint32_t, void* userdata) {
  auto* job = static_cast<Job*>(userdata);
  if (!readFrom(*job)) sd_event_source_set_enabled(job->io, SD_EVENT_OFF);
  // Every file open: the copy has its own time.
  if (job->opened == job->copies.size() && !job->copying) {
    job->copying = true;
    uint64_t now = 0;
    sd_event_now(sd_event_source_get_event(job->timer), CLOCK_MONOTONIC, &now);
    sd_event_source_set_time(job->timer, now + job->limits.copyUsec);
  }
  return 0;
}

int onLate(sd_event_source*, uint64_t, void* userdata) {
  auto* job = static_cast<Job*>(userdata);
  job->timedOut = true;
  // Its end comes as the child's exit.
  kill(job->pid, SIGKILL);
  return 0;
}

int onEnded(sd_event_source*, const siginfo_t* info, void* userdata) {
  std::unique_ptr<Job> job(static_cast<Job*>(userdata));
  readFrom(*job);
  const bool exitedWell = info->si_code == CLD_EXITED && info->si_status == 0;
  std::optional<CopyFailure> failure = outcome(*job, exitedWell);
  sd_event_source_unref(job->io);
  sd_event_source_unref(job->timer);
  sd_event_source_unref(job->child);
  close(job->in);
  CopyDone done = std::move(job->done);
  done(std::move(failure));
  return 0;
}

}  // namespace

void copyAsUser(sd_event* event, uid_t uid, std::vector<UserCopy> copies,
                CopyLimits limits, CopyDone done) {
  for (size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].path.empty() || copies[i].path[0] != '/') {
      done(CopyFailure{i, copies[i].path + " is not an absolute path."});
      return;
    }
  }
  int pipeFds[2];
  if (copies.empty() || pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    done(CopyFailure{0, "The installer cannot be read: no pipe."});
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    runChild(uid, copies, limits.maxBytes, pipeFds[1]);
  }
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    done(CopyFailure{0, std::string("The installer cannot be read: ") +
                            std::strerror(errno)});
    return;
  }
  auto job = std::make_unique<Job>();
  job->copies = std::move(copies);
  job->limits = limits;
  job->done = std::move(done);
  job->pid = pid;
  job->in = pipeFds[0];
  uint64_t now = 0;
  sd_event_now(event, CLOCK_MONOTONIC, &now);
  int r =
      sd_event_add_io(event, &job->io, job->in, EPOLLIN, onHeard, job.get());
  if (r >= 0) {
    r = sd_event_add_time(event, &job->timer, CLOCK_MONOTONIC,
                          now + limits.openUsec, 0, onLate, job.get());
  }
  if (r >= 0) {
    r = sd_event_add_child(event, &job->child, pid, WEXITED, onEnded,
                           job.get());
  }
  if (r < 0) {
    // Without its sources the loop cannot follow it: it goes at once.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    sd_event_source_unref(job->io);
    sd_event_source_unref(job->timer);
    close(job->in);
    CopyDone failed = std::move(job->done);
    failed(CopyFailure{0, "The installer cannot be read: no event source."});
    return;
  }
  // Owned by its sources until the child ends.
  (void)job.release();
}

}  // namespace zen::helper
