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

// A login session as logind records it: its file under /run/systemd/
// sessions, its user's under users/ (with ONLINE_SESSIONS and
// ACTIVE_SESSIONS, which NetworkManager follows) and its seat's under
// seats/, each written whole through a rename, as logind writes them, at
// every change of a session; and its cgroup, which polkit reads to find the
// session of a process. One session of a seat is its active one.
class LoginSession {
 public:
  // Opens the session at `seat`; `active`: it becomes the seat's active
  // one, and the one that was goes inactive, as a switch of user does.
  // `seat` "": a login from elsewhere (ssh), on no seat, remote; logind
  // keeps such a session active.
  LoginSession(std::string id, const std::string& user, bool active,
               std::string seat = "seat0");
  // Closes it: a logout. Its user's file goes with their last session.
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // A switch to this session at its seat.
  void activate();
  // A logout that leaves processes of the session running: logind keeps
  // it, marked closing, no longer online or active.
  void beginClosing();

  const std::string& id() const { return id_; }
  // The cgroup folder whose cgroup.procs takes a process into the session.
  const std::string& cgroup() const { return cgroup_; }

 private:
  friend class Logind;

  std::string id_;
  std::string user_;
  uid_t uid_;
  std::string seat_;
  bool active_ = false;
  bool closing_ = false;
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
// `timeoutSec`: how long the call may take (apt, under load, takes long).
std::string callHelper(const std::string& user, const LoginSession* session,
                       const std::string& member, const std::string& signature,
                       const std::vector<std::string>& args,
                       int timeoutSec = 20);

// A connection to the system bus as `user` (in `session`, if given), held
// by a process of its own until this goes: its calls all come from one
// unique name.
class HelperCaller {
 public:
  HelperCaller(const std::string& user, const LoginSession* session);
  ~HelperCaller();
  HelperCaller(const HelperCaller&) = delete;
  HelperCaller& operator=(const HelperCaller&) = delete;

  // One call to the helper, answered as callHelper answers it.
  std::string call(const std::string& member, const std::string& signature,
                   const std::vector<std::string>& args);

 private:
  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
};

// One provider message (com.zentrio.vpn.Messages.SendMessage) as `user`
// (in `session`, if given), from a connection of its own: "ok true TEXT"
// with the provider's answer, "ok false " when it gave none, or
// "error NAME: MESSAGE".
std::string sendProviderMessage(const std::string& user,
                                const LoginSession* session,
                                const std::string& text);

// What a flood of STUN probes at the VPN plug-in service got back.
struct StunFlood {
  int answered = 0;  // with a probe's own outcome
  int bounded = 0;   // with the STUN error of the service's bounds
  // LimitsExceeded: past the caller gate's bound on calls that wait for
  // the caller's user or for polkit.
  int limitsExceeded = 0;
  int refused = 0;      // with another bus error, or not at all
  long maxThreads = 0;  // the most threads the service ran meanwhile
};

// `connections` connections of `user`'s (in `session`, if given), each
// sending `calls` "stun" messages for `server`:`port` at once; waits for
// every answer, counting the threads of process `service` meanwhile.
StunFlood floodStun(const std::string& user, const LoginSession* session,
                    int connections, int calls, const std::string& server,
                    const std::string& port, pid_t service);

// Sends one call as `user` in `session` without waiting for its answer,
// and leaves the bus as soon as the bus has routed it.
void sendAndLeave(const std::string& user, const LoginSession* session,
                  const std::string& member, const std::string& text);

// Many fresh connections of `user` (in no session), each sending `calls`
// copies of one call with text arguments at once, then waiting for every
// answer: a local user's flood of the helper.
class Flood {
 public:
  struct Outcome {
    int answered = 0;
    int limitsExceeded = 0;
    int invalidArgs = 0;
    int accessDenied = 0;
    int other = 0;
  };
  Flood(const std::string& user, int connections, int calls,
        const std::string& member, const std::vector<std::string>& texts);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  // Waits for the flood to end; how its calls were answered.
  Outcome outcome();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The peak resident memory of process `pid` (VmHWM), in KiB; -1 if unknown.
long peakMemoryKiB(pid_t pid);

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
bool polkitRunning();

// Ends the helper if it runs, and returns once its name is free: the next
// call starts a new one, with nothing kept from before.
void stopHelper();

// NetworkManager as nm_rig.sh started it: killed (or asked to stop), and
// started again, which returns once the base connection is up again
// (whether it is).
void stopNetworkManager(bool kill);
bool startNetworkManager();
bool restartNetworkManager(bool kill);

}  // namespace zen::rig
