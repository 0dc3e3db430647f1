#include "tests/rig/rig_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/chaos/processes.h"

namespace zen::rig {
namespace {

namespace fs = std::filesystem;

// The cgroup v2 hierarchy as mounted here, and the cgroup of PID 1, which
// sd-login takes as the root of the sessions' paths.
std::string cgroupBase() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  std::string mountPoint;
  while (std::getline(mounts, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream fields(line);
    std::string skip;
    for (int i = 0; i < 4; ++i) fields >> skip;
    fields >> mountPoint;
    break;
  }
  if (mountPoint.empty()) return "";
  std::ifstream init("/proc/1/cgroup");
  while (std::getline(init, line)) {
    if (line.rfind("0::", 0) == 0) {
      std::string path = line.substr(3);
      if (path == "/") path.clear();
      return mountPoint + path;
    }
  }
  return "";
}

// The cgroup tree is the machine's, shared by every rig running on it: the
// sessions of this rig live under a slice of its own, so that another
// rig's sessions of the same name never remove or fill this one's.
const std::string& rigSlice() {
  static const std::string slice = [] {
    std::string uuid = readFile("/proc/sys/kernel/random/uuid");
    std::erase_if(uuid, [](char c) { return !std::isalnum(c); });
    return "/zenrig" + uuid + ".slice";
  }();
  return slice;
}

void joinCgroup(const LoginSession* session) {
  if (!session) return;
  std::ofstream procs(session->cgroup() + "/cgroup.procs");
  procs << "0\n";
}

bool becomeUser(const std::string& user) {
  const passwd* pw = getpwnam(user.c_str());
  if (!pw) return false;
  return setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 &&
         setuid(pw->pw_uid) == 0;
}

bool polkitAnswers() {
  return shell(
             "dbus-send --system --print-reply "
             "--dest=org.freedesktop.PolicyKit1 "
             "/org/freedesktop/PolicyKit1/Authority "
             "org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1") == 0;
}

}  // namespace

bool waitFor(const std::function<bool()>& done, int limitMs) {
  for (int waited = 0; waited < limitMs; waited += 50) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::optional<std::string> unavailable() {
  if (!std::getenv("ZEN_ISOLATED_ROOT")) {
    return "not inside the isolated root: run through the rig's ctest entry "
           "(tests/rig/isolated_root.sh), as root";
  }
  if (cgroupBase().empty()) return "no cgroup v2 hierarchy for login sessions";
  return std::nullopt;
}

uid_t uidOf(const std::string& user) {
  const passwd* pw = getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no user " + user);
  return pw->pw_uid;
}

// What logind writes of the open sessions, written again whole after every
// change. Test thread only.
class Logind {
 public:
  static void open(LoginSession* session) {
    sessions().push_back(session);
    if (session->active_) activate(session);
    write();
  }
  static void close(LoginSession* session) {
    auto& all = sessions();
    std::erase(all, session);
    std::error_code ec;
    fs::remove("/run/systemd/sessions/" + session->id_, ec);
    if (std::ranges::none_of(all, [&](const LoginSession* s) {
          return s->uid_ == session->uid_;
        })) {
      fs::remove("/run/systemd/users/" + std::to_string(session->uid_), ec);
    }
    write();
  }
  static void activate(LoginSession* session) {
    for (LoginSession* s : sessions()) {
      if (s == session || (!s->seat_.empty() && s->seat_ == session->seat_)) {
        s->active_ = s == session;
      }
    }
    write();
  }
  static void beginClosing(LoginSession* session) {
    session->closing_ = true;
    session->active_ = false;
    write();
  }

 private:
  static std::vector<LoginSession*>& sessions() {
    static std::vector<LoginSession*> all;
    return all;
  }
  // A seat outlives its sessions, as logind's seat0 does.
  static std::set<std::string>& seats() {
    static std::set<std::string> all;
    return all;
  }

  // Through a temporary in the same folder, hidden from listings as
  // logind's is, and a rename, so that a reader (sd-login, woken by
  // inotify) never sees half a file.
  static void replace(const std::string& path, const std::string& text) {
    const fs::path target(path);
    const std::string temporary =
        (target.parent_path() / (".#" + target.filename().string())).string();
    writeFile(temporary, "# This is private data. Do not parse.\n" + text);
    fs::rename(temporary, path);
  }

  static std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
      if (!text.empty()) text += ' ';
      text += item;
    }
    return text;
  }

  static std::string state(const LoginSession& s) {
    return s.closing_ ? "closing" : s.active_ ? "active" : "online";
  }

  static void write() {
    std::map<uid_t, std::vector<const LoginSession*>> byUser;
    std::map<std::string, std::vector<const LoginSession*>> bySeat;
    for (const std::string& seat : seats()) bySeat[seat];
    for (const LoginSession* s : sessions()) {
      const std::string uid = std::to_string(s->uid_);
      const bool remote = s->seat_.empty();
      replace("/run/systemd/sessions/" + s->id_,
              "UID=" + uid + "\nUSER=" + s->user_ +
                  "\nACTIVE=" + (s->active_ ? "1" : "0") +
                  "\nIS_DISPLAY=0\nSTATE=" + state(*s) +
                  (remote ? "\nREMOTE=1\nREMOTE_HOST=192.0.2.7\nSERVICE=sshd"
                            "\nTYPE=tty\nORIGINAL_TYPE=tty"
                          : "\nREMOTE=0\nTYPE=x11\nORIGINAL_TYPE=x11") +
                  "\nCLASS=user\nSCOPE=session-" + s->id_ + ".scope\n" +
                  (remote ? "" : "SEAT=" + s->seat_ + "\n"));
      byUser[s->uid_].push_back(s);
      if (remote) continue;
      seats().insert(s->seat_);
      bySeat[s->seat_].push_back(s);
    }
    for (const auto& [uid, theirs] : byUser) {
      std::vector<std::string> ids, seats, online, onlineSeats, active,
          activeSeats;
      for (const LoginSession* s : theirs) {
        const bool seated = !s->seat_.empty();
        ids.push_back(s->id_);
        if (seated) seats.push_back(s->seat_);
        if (!s->closing_) {
          online.push_back(s->id_);
          if (seated) onlineSeats.push_back(s->seat_);
        }
        if (s->active_) {
          active.push_back(s->id_);
          if (seated) activeSeats.push_back(s->seat_);
        }
      }
      replace("/run/systemd/users/" + std::to_string(uid),
              "NAME=" + theirs.front()->user_ + "\nSTATE=" +
                  (!active.empty()  ? "active"
                   : online.empty() ? "closing"
                                    : "online") +
                  "\nSTOPPING=no\nRUNTIME=/run/user/" + std::to_string(uid) +
                  "\nSESSIONS=" + joined(ids) + "\nSEATS=" + joined(seats) +
                  "\nACTIVE_SESSIONS=" + joined(active) + "\nONLINE_SESSIONS=" +
                  joined(online) + "\nACTIVE_SEATS=" + joined(activeSeats) +
                  "\nONLINE_SEATS=" + joined(onlineSeats) + "\n");
    }
    for (const auto& [seat, there] : bySeat) {
      std::vector<std::string> ids, uids;
      std::string active;
      for (const LoginSession* s : there) {
        ids.push_back(s->id_);
        if (std::ranges::find(uids, std::to_string(s->uid_)) == uids.end()) {
          uids.push_back(std::to_string(s->uid_));
        }
        if (s->active_) {
          active = "ACTIVE=" + s->id_ +
                   "\nACTIVE_UID=" + std::to_string(s->uid_) + "\n";
        }
      }
      replace("/run/systemd/seats/" + seat,
              std::string("IS_SEAT0=") + (seat == "seat0" ? "1" : "0") +
                  "\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n" +
                  active + "SESSIONS=" + joined(ids) +
                  "\nUIDS=" + joined(uids) + "\n");
    }
  }
};

LoginSession::LoginSession(std::string id, const std::string& user, bool active,
                           std::string seat)
    : id_(std::move(id)),
      user_(user),
      uid_(uidOf(user)),
      seat_(std::move(seat)),
      active_(active) {
  cgroup_ = cgroupBase() + rigSlice() + "/user.slice/user-" +
            std::to_string(uid_) + ".slice/session-" + id_ + ".scope";
  fs::create_directories(cgroup_);
  Logind::open(this);
}

LoginSession::~LoginSession() {
  Logind::close(this);
  // Whatever still runs in it leaves with the rig; the folder may stay.
  ::rmdir(cgroup_.c_str());
  // Its slices too, once the rig's last session has gone from them.
  fs::path up = fs::path(cgroup_).parent_path();
  for (int i = 0; i < 3 && ::rmdir(up.c_str()) == 0; ++i) up = up.parent_path();
}

void LoginSession::activate() { Logind::activate(this); }

void LoginSession::beginClosing() { Logind::beginClosing(this); }

Child::Child(const Options& options) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ == 0) {
    joinCgroup(options.session);
    if (!becomeUser(options.user)) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    const passwd* pw = getpwnam(options.user.c_str());
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        std::string("HOME=") + (pw ? pw->pw_dir : "/tmp"), "SHELL=/bin/sh",
        "LANG=C.UTF-8", "USER=" + options.user};
    for (const auto& [key, value] : options.env) {
      std::string entry = key;
      entry += '=';
      entry += value;
      env.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& a : options.argv) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  closeInput();
  if (out_ >= 0) close(out_);
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::send(const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(in_, text.data(), text.size());
}

std::optional<std::string> Child::readLine(int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> Child::readLineStartingWith(
    const std::string& prefix, int timeoutMs) {
  for (;;) {
    std::optional<std::string> line = readLine(timeoutMs);
    if (!line || line->rfind(prefix, 0) == 0) return line;
  }
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int Child::wait(int timeoutMs) {
  int status = 0;
  const bool ended = waitFor(
      [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
  if (!ended) return -2;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Runs `body` in a child as `user` (in `session`, if given); what it
// returned.
std::string runAs(const std::string& user, const LoginSession* session,
                  const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "error: pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    joinCgroup(session);
    const std::string result =
        becomeUser(user) ? body() : "error: cannot become " + user;
    (void)!write(out[1], result.data(), result.size());
    _exit(0);
  }
  close(out[1]);
  std::string result;
  char buffer[1024];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0)
    result.append(buffer, n);
  close(out[0]);
  waitpid(child, nullptr, 0);
  return result;
}

std::string busError(const sd_bus_error& error, int r) {
  return std::string("error ") + (error.name ? error.name : "?") + ": " +
         (error.message ? error.message : strerror(-r));
}

// One method call on the system bus as `user` (in `session`, if given),
// from a connection of its own: `append` adds the arguments, `read` makes
// the answer of the reply; "error NAME: MESSAGE" when the call fails.
std::string callAs(const std::string& user, const LoginSession* session,
                   const char* destination, const char* path,
                   const char* interface, const std::string& member,
                   const std::function<int(sd_bus_message*)>& append,
                   const std::function<std::string(sd_bus_message*)>& read,
                   int timeoutSec = 20) {
  return runAs(user, session, [&] {
    sd_bus* bus = nullptr;
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL
    int r = sd_bus_open_system(&bus);
    if (r >= 0) {
      r = sd_bus_message_new_method_call(bus, &m, destination, path, interface,
                                         member.c_str());
    }
    if (r >= 0) r = append(m);
    if (r >= 0) {
      r = sd_bus_call(bus, m, static_cast<uint64_t>(timeoutSec) * 1000 * 1000,
                      &error, &reply);
    }
    std::string result = r >= 0 ? read(reply) : busError(error, r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    return result;
  });
}

}  // namespace

namespace {

// The helper's arguments as `signature` names them (see callHelper).
int appendHelperArguments(sd_bus_message* m, const std::string& signature,
                          const std::vector<std::string>& args) {
  int r = 0;
  for (size_t i = 0; r >= 0 && i < signature.size(); ++i) {
    if (signature[i] == 'b') {
      const int flag = args[i] == "true";
      r = sd_bus_message_append_basic(m, 'b', &flag);
    } else if (signature[i] == 'i') {
      const int32_t value = args[i] == "$pid" ? getpid() : std::stoi(args[i]);
      r = sd_bus_message_append_basic(m, 'i', &value);
    } else {
      r = sd_bus_message_append_basic(m, 's', args[i].c_str());
    }
  }
  return r;
}

// "ok" and the reply's values.
std::string helperAnswer(sd_bus_message* reply) {
  std::string result = "ok";
  char type = 0;
  while (sd_bus_message_peek_type(reply, &type, nullptr) > 0) {
    if (type == 'b') {
      int b = 0;
      sd_bus_message_read_basic(reply, 'b', &b);
      result += b ? " true" : " false";
    } else {
      const char* s = nullptr;
      sd_bus_message_read_basic(reply, 's', &s);
      result += std::string(" '") + s + "'";
    }
  }
  return result;
}

constexpr char kHelperName[] = "com.zentrio.mac.helper";
constexpr char kHelperPath[] = "/com/zentrio/mac/helper";
constexpr char kHelperInterface[] = "com.zentrio.mac.helper.ZENHelperProtocol";

// One call to the helper on `bus`.
std::string callHelperOn(sd_bus* bus, const std::string& member,
                         const std::string& signature,
                         const std::vector<std::string>& args) {
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL
  int r = sd_bus_message_new_method_call(bus, &m, kHelperName, kHelperPath,
                                         kHelperInterface, member.c_str());
  if (r >= 0) r = appendHelperArguments(m, signature, args);
  if (r >= 0) r = sd_bus_call(bus, m, 20ull * 1000 * 1000, &error, &reply);
  std::string result = r >= 0 ? helperAnswer(reply) : busError(error, r);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return result;
}

// Texts over a pipe, each with its length first.
bool sendText(int fd, const std::string& text) {
  const uint32_t size = static_cast<uint32_t>(text.size());
  return write(fd, &size, sizeof size) == sizeof size &&
         write(fd, text.data(), text.size()) ==
             static_cast<ssize_t>(text.size());
}

std::optional<std::string> receiveText(int fd) {
  uint32_t size = 0;
  if (read(fd, &size, sizeof size) != sizeof size) return std::nullopt;
  std::string text(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, text.data() + got, size - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return text;
}

}  // namespace

std::string callHelper(const std::string& user, const LoginSession* session,
                       const std::string& member, const std::string& signature,
                       const std::vector<std::string>& args, int timeoutSec) {
  return callAs(
      user, session, kHelperName, kHelperPath, kHelperInterface, member,
      [&](sd_bus_message* m) {
        return appendHelperArguments(m, signature, args);
      },
      helperAnswer, timeoutSec);
}

HelperCaller::HelperCaller(const std::string& user,
                           const LoginSession* session) {
  int requests[2];
  int answers[2];
  if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(requests[1]);
    close(answers[0]);
    joinCgroup(session);
    sd_bus* bus = nullptr;
    std::string refusal;
    if (!becomeUser(user)) {
      refusal = "error: cannot become " + user;
    } else if (const int r = sd_bus_open_system(&bus); r < 0) {
      refusal = std::string("error: no system bus: ") + strerror(-r);
    }
    // A call: its member, its signature, then one text per argument.
    while (auto member = receiveText(requests[0])) {
      auto signature = receiveText(requests[0]);
      if (!signature) break;
      std::vector<std::string> args;
      for (size_t i = 0; i < signature->size(); ++i) {
        args.push_back(receiveText(requests[0]).value_or(""));
      }
      sendText(answers[1], refusal.empty()
                               ? callHelperOn(bus, *member, *signature, args)
                               : refusal);
    }
    sd_bus_flush_close_unref(bus);
    _exit(0);
  }
  close(requests[0]);
  close(answers[1]);
  requests_ = requests[1];
  answers_ = answers[0];
}

HelperCaller::~HelperCaller() {
  close(requests_);
  close(answers_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::string HelperCaller::call(const std::string& member,
                               const std::string& signature,
                               const std::vector<std::string>& args) {
  bool sent = sendText(requests_, member) && sendText(requests_, signature);
  for (size_t i = 0; sent && i < signature.size(); ++i) {
    sent = sendText(requests_, i < args.size() ? args[i] : "");
  }
  if (!sent) return "error: the caller's process is gone";
  return receiveText(answers_).value_or("error: no answer from the caller");
}

std::string sendProviderMessage(const std::string& user,
                                const LoginSession* session,
                                const std::string& text) {
  return callAs(
      user, session, "com.zentrio.vpn", "/com/zentrio/vpn",
      "com.zentrio.vpn.Messages", "SendMessage",
      [&](sd_bus_message* m) {
        return sd_bus_message_append_array(m, 'y', text.data(), text.size());
      },
      [](sd_bus_message* reply) {
        int answered = 0;
        const void* bytes = nullptr;
        size_t size = 0;
        if (sd_bus_message_read(reply, "b", &answered) < 0 ||
            sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0) {
          return std::string("error: the answer is not (bay)");
        }
        std::string result = answered ? "ok true " : "ok false ";
        if (size > 0) result.append(static_cast<const char*>(bytes), size);
        return result;
      });
}

namespace {

long threadsOf(pid_t pid) {
  std::error_code ec;
  fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return -1;
  return static_cast<long>(std::distance(begin(tasks), end(tasks)));
}

struct FloodState {
  StunFlood outcome;
  int outstanding = 0;
};

int onFloodReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* state = static_cast<FloodState*>(userdata);
  --state->outstanding;
  const void* bytes = nullptr;
  size_t size = 0;
  int answered = 0;
  if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_LIMITS_EXCEEDED)) {
    ++state->outcome.limitsExceeded;
    return 0;
  }
  if (sd_bus_message_is_method_error(reply, nullptr) ||
      sd_bus_message_read(reply, "b", &answered) < 0 ||
      sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0) {
    ++state->outcome.refused;
    return 0;
  }
  const std::string text(static_cast<const char*>(bytes), size);
  if (text.find("too many STUN probes") != std::string::npos) {
    ++state->outcome.bounded;
  } else {
    ++state->outcome.answered;
  }
  return 0;
}

}  // namespace

StunFlood floodStun(const std::string& user, const LoginSession* session,
                    int connections, int calls, const std::string& server,
                    const std::string& port, pid_t service) {
  const std::string said = runAs(user, session, [&] {
    sd_event* event = nullptr;
    sd_event_new(&event);
    FloodState state;
    std::vector<sd_bus*> buses;
    for (int c = 0; c < connections; ++c) {
      sd_bus* bus = nullptr;
      if (sd_bus_open_system(&bus) < 0) return std::string("error: bus");
      sd_bus_attach_event(bus, event, 0);
      buses.push_back(bus);
      for (int i = 0; i < calls; ++i) {
        const std::string text = nlohmann::json{
            {"cmd", "stun"},
            {"id", "flood-" + std::to_string(c) + "-" + std::to_string(i)},
            {"server", server},
            {"port", port},
            {"prefer_ipv6", false}}.dump();
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(
                bus, &m, "com.zentrio.vpn", "/com/zentrio/vpn",
                "com.zentrio.vpn.Messages", "SendMessage") >= 0 &&
            sd_bus_message_append_array(m, 'y', text.data(), text.size()) >=
                0 &&
            sd_bus_call_async(bus, nullptr, m, &onFloodReply, &state,
                              60ull * 1000 * 1000) >= 0) {
          ++state.outstanding;
        } else {
          ++state.outcome.refused;
        }
        sd_bus_message_unref(m);
      }
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state.outstanding > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      state.outcome.maxThreads =
          std::max(state.outcome.maxThreads, threadsOf(service));
      sd_event_run(event, uint64_t{50} * 1000);
    }
    state.outcome.refused += state.outstanding;
    for (sd_bus* bus : buses) sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    return std::to_string(state.outcome.answered) + " " +
           std::to_string(state.outcome.bounded) + " " +
           std::to_string(state.outcome.limitsExceeded) + " " +
           std::to_string(state.outcome.refused) + " " +
           std::to_string(state.outcome.maxThreads);
  });
  StunFlood outcome;
  std::istringstream fields(said);
  if (!(fields >> outcome.answered >> outcome.bounded >>
        outcome.limitsExceeded >> outcome.refused >> outcome.maxThreads)) {
    throw std::runtime_error("STUN flood: " + said);
  }
  return outcome;
}

void sendAndLeave(const std::string& user, const LoginSession* session,
                  const std::string& member, const std::string& text) {
  const pid_t child = fork();
  if (child == 0) {
    joinCgroup(session);
    if (!becomeUser(user)) _exit(1);
    sd_bus* bus = nullptr;
    sd_bus_message* m = nullptr;
    if (sd_bus_open_system(&bus) >= 0 &&
        sd_bus_message_new_method_call(
            bus, &m, "com.zentrio.mac.helper", "/com/zentrio/mac/helper",
            "com.zentrio.mac.helper.ZENHelperProtocol", member.c_str()) >= 0 &&
        sd_bus_message_append(m, "s", text.c_str()) >= 0) {
      sd_bus_message_set_expect_reply(m, 0);
      sd_bus_send(bus, m, nullptr);
      // The bus answers a connection's calls in order: once it answered
      // this, the call before it was routed.
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetId", nullptr, nullptr, "");
    }
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

Flood::Flood(const std::string& user, int connections, int calls,
             const std::string& member, const std::vector<std::string>& texts) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ != 0) {
    close(out[1]);
    out_ = out[0];
    return;
  }
  close(out[0]);
  if (!becomeUser(user)) _exit(1);
  Outcome outcome;
  std::vector<sd_bus*> buses;
  for (int c = 0; c < connections; ++c) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
      outcome.other += calls;
      continue;
    }
    buses.push_back(bus);
    for (int i = 0; i < calls; ++i) {
      sd_bus_message* m = nullptr;
      int r = sd_bus_message_new_method_call(bus, &m, kHelperName, kHelperPath,
                                             kHelperInterface, member.c_str());
      for (const std::string& text : texts) {
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', text.c_str());
      }
      auto count = +[](sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* o = static_cast<Outcome*>(userdata);
        o->answered += 1;
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        if (!e) return 0;
        const std::string name = e->name ? e->name : "";
        if (name == SD_BUS_ERROR_LIMITS_EXCEEDED) {
          o->limitsExceeded += 1;
        } else if (name == SD_BUS_ERROR_INVALID_ARGS) {
          o->invalidArgs += 1;
        } else if (name == SD_BUS_ERROR_ACCESS_DENIED) {
          o->accessDenied += 1;
        } else {
          o->other += 1;
        }
        return 0;
      };
      if (r >= 0) {
        r = sd_bus_call_async(bus, nullptr, m, count, &outcome,
                              120ull * 1000 * 1000);
      }
      if (r < 0) outcome.other += 1;
      sd_bus_message_unref(m);
    }
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (outcome.answered + outcome.other < connections * calls &&
         std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (sd_bus* bus : buses) {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      fds.push_back(
          {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
    }
    poll(fds.data(), fds.size(), 100);
  }
  for (sd_bus* bus : buses) sd_bus_flush_close_unref(bus);
  const std::string line = std::to_string(outcome.answered) + " " +
                           std::to_string(outcome.limitsExceeded) + " " +
                           std::to_string(outcome.invalidArgs) + " " +
                           std::to_string(outcome.accessDenied) + " " +
                           std::to_string(outcome.other);
  (void)!write(out[1], line.data(), line.size());
  _exit(0);
}

Flood::~Flood() {
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Flood::Outcome Flood::outcome() {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  Outcome o;
  std::istringstream in(text);
  in >> o.answered >> o.limitsExceeded >> o.invalidArgs >> o.accessDenied >>
      o.other;
  return o;
}

long peakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

namespace {

long askBus(const char* member, const std::string& name) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_message* reply = nullptr;
  uint32_t value = 0;
  long out = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", member, nullptr, &reply, "s",
                         name.c_str()) >= 0 &&
      sd_bus_message_read(reply, "u", &value) >= 0) {
    out = value;
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return out;
}

}  // namespace

pid_t busOwnerPid(const std::string& name) {
  return static_cast<pid_t>(askBus("GetConnectionUnixProcessID", name));
}

long busOwnerUid(const std::string& name) {
  return askBus("GetConnectionUnixUser", name);
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

bool polkitRunning() { return polkitAnswers(); }

void stopHelper() {
  const pid_t helper = busOwnerPid(kHelperName);
  if (helper <= 0) return;
  kill(helper, SIGTERM);
  if (!waitFor([] { return busOwnerPid(kHelperName) < 0; }, 10000)) {
    throw std::runtime_error("the helper did not end");
  }
}

void stopPolkit() {
  shell("kill $(cat /run/zen-rig/polkitd.pid) 2>/dev/null");
  waitFor([] { return !polkitAnswers(); }, 10000);
}

void startPolkit() {
  shell(
      "/usr/lib/polkit-1/polkitd --no-debug >>/run/zen-rig/polkitd.log 2>&1 "
      "& echo $! > /run/zen-rig/polkitd.pid");
  if (!waitFor(polkitAnswers, 10000)) {
    throw std::runtime_error("polkitd did not come back");
  }
}

namespace {

constexpr char kNmFolder[] = "/run/zen-rig/nm";

}  // namespace

void stopNetworkManager(bool kill) {
  const std::string nm = kNmFolder;
  const auto pid = static_cast<pid_t>(std::atol(readFile(nm + "/pid").c_str()));
  if (pid > 0) ::kill(pid, kill ? SIGKILL : SIGTERM);
  // Gone, or a zombie that nm_rig.sh has not reaped.
  waitFor([&] { return !chaos::running(pid); }, 20000);
}

bool startNetworkManager() {
  const std::string nm = kNmFolder;
  // A bridge NetworkManager did not make itself stays unmanaged here (no
  // udev): it makes the base connection's anew, and the port joins it.
  shell("ip link del br0 2>/dev/null");
  shell("NetworkManager --debug --config " + nm + "/NetworkManager.conf >> " +
        nm + "/NetworkManager.log 2>&1 & echo $! > " + nm + "/pid");
  waitFor([] { return shell("nmcli -t general status > /dev/null 2>&1") == 0; },
          30000);
  // Its autoconnect may be held back after a restart: asked for, as
  // nm_rig.sh does, and waited for (it waits for the port's carrier), so
  // that it is not activated anew once up.
  shell("nmcli --wait 20 connection up base > /dev/null 2>&1 & echo $! > " +
        nm + "/up.pid");
  waitFor([] { return shell("ip link show br0 > /dev/null 2>&1") == 0; },
          30000);
  shell("ip link set zenport0 master br0");
  waitFor(
      [&] {
        return shell("kill -0 $(cat " + nm + "/up.pid) 2>/dev/null") != 0;
      },
      30000);
  return waitFor(
      [] {
        return shell(
                   "nmcli -t -f NAME,STATE connection show --active "
                   "2>/dev/null | grep -qx base:activated") == 0;
      },
      30000);
}

bool restartNetworkManager(bool kill) {
  stopNetworkManager(kill);
  return startNetworkManager();
}

}  // namespace zen::rig
