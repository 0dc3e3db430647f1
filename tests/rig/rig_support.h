// What the rig tests share inside an isolated root: login sessions made of
// sd-login's files and a cgroup, processes started as a user inside one,
// line-by-line talk with them, the system bus and polkitd. Test thread only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zen::rig {

// Why the rig cannot run here, or none: the tests skip with this line.
std::optional<std::string> unavailable();

uid_t uidOf(const std::string& user);

// A login session as logind would record it: its files under /run/systemd
// and its cgroup, which polkit reads to find the session of a process.
class LoginSession {
 public:
  LoginSession(std::string id, const std::string& user, bool active);
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  const std::string& id() const { return id_; }
  // The cgroup folder whose cgroup.procs takes a process into the session.
  const std::string& cgroup() const { return cgroup_; }

 private:
  std::string id_;
  uid_t uid_;
  std::string cgroup_;
};

// A child process with pipes to its standard input and output.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::string user = "root";
    const LoginSession* session = nullptr;
    std::map<std::string, std::string> env;
  };
  explicit Child(const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& line);
  // The next line of output, or none when the child said nothing more
  // within `timeoutMs`.
  std::optional<std::string> readLine(int timeoutMs = 30000);
  // The next line that starts with `prefix`, skipping others.
  std::optional<std::string> readLineStartingWith(const std::string& prefix,
                                                  int timeoutMs = 30000);
  void closeInput();
  // Waits for the child to end; its exit status, -1 when killed.
  int wait(int timeoutMs = 30000);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// One call on the system bus as `user` (in `session`, if given), from a
// connection of its own: "ok ARGS" or "error NAME: MESSAGE". `signature`
// holds 's', 'b' ("true"/"false") and 'i' ("$pid": the caller's own).
std::string callHelper(const std::string& user, const LoginSession* session,
                       const std::string& member, const std::string& signature,
                       const std::vector<std::string>& args);

// Sends one call as `user` in `session` without waiting for its answer,
// and leaves the bus as soon as the bus has routed it.
void sendAndLeave(const std::string& user, const LoginSession* session,
                  const std::string& member, const std::string& text);

// Who owns `name` on the system bus: its process and user, or -1.
pid_t busOwnerPid(const std::string& name);
long busOwnerUid(const std::string& name);

// Whether `done` holds within `limitMs`, asked every 50 ms.
bool waitFor(const std::function<bool()>& done, int limitMs);

// Runs a shell command as root; its exit status.
int shell(const std::string& command);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// polkitd, started and stopped by the test.
void stopPolkit();
void startPolkit();

}  // namespace zen::rig
