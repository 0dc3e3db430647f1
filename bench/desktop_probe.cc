// desktop_probe: what the host with its window costs, against the bare
// GTK+WebKit baseline (webview_baseline) run beside it. Each subject starts
// fresh in a desktop session of the probe's own: an Xvfb display, one
// private bus standing in for the session and the system bus, and a tray
// watcher on it as a desktop panel has. Both show the same page
// (pages/first-call.html, or ticking.html, as ui/index.html of a copy of
// the bundle).
//
//   desktop_probe launch RUNS [BASELINE]
//                                host and baseline in turn, RUNS each: from
//                                process start to the first channel call
//                                answered (the host's "first answer" line)
//                                and to the page loaded (the baseline's);
//                                each pair's ratio (BASELINE: baseline, or
//                                baseline-host-settings)
//   desktop_probe memory SECONDS each subject SECONDS after that point:
//                                resident and proportional memory of each of
//                                its processes (smaps_rollup)
//   desktop_probe idle MINUTES   host and baselines at once: a minute shown,
//                                then hidden (closed, as a person closes the
//                                window to the tray); per thread, wake-ups
//                                and CPU over the shown minute and from
//                                hidden minute 1 to MINUTES; memory at each.
//                                With `ticking` the page keeps a 100 ms timer
//                                (pages/ticking.html)
//   desktop_probe session CMD... runs CMD in the session's environment, in
//                                which `desktop_probe until SUBJECT` starts
//                                one subject and returns once it is ready
//
// SUBJECT is host, baseline or baseline-host-settings. Single thread (the
// tray watcher serves on a thread of its own).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tests/integration/private_bus.h"
#include "tests/ui/tray_watcher.h"
#include "tests/ui/ui_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Subject {
  std::string name;
  std::vector<std::string> argv;
  std::string marker;  // the line's start that says it is ready
  std::string title;   // its window's title
};

// What every subject runs with: the session, and a home of the probe's own
// so that nothing of the person running it is read or written.
std::map<std::string, std::string> sessionEnv(const std::string& scratch,
                                              const std::string& display,
                                              const std::string& bus) {
  return {{"DISPLAY", display},
          {"DBUS_SESSION_BUS_ADDRESS", bus},
          {"DBUS_SYSTEM_BUS_ADDRESS", bus},
          {"XDG_RUNTIME_DIR", scratch + "/runtime"},
          {"HOME", scratch + "/home"},
          {"XDG_CONFIG_HOME", scratch + "/home/.config"},
          {"XDG_CACHE_HOME", scratch + "/home/.cache"},
          {"XDG_DATA_HOME", scratch + "/home/.local/share"},
          {"XDG_STATE_HOME", scratch + "/home/.local/state"},
          {"NO_AT_BRIDGE", "1"},
          {"ZEN_PROBE_SCRATCH", scratch}};
}

Subject subject(const std::string& name, const std::string& scratch) {
  const std::string page = scratch + "/bundle/ui/index.html";
  if (name == "host") {
    return {
        name, {scratch + "/bundle/bin/zentrio"}, "first answer:", "Zentrio"};
  }
  if (name == "baseline") {
    return {name, {ZEN_WEBVIEW_BASELINE, page}, "page loaded", "Baseline"};
  }
  if (name == "baseline-host-settings") {
    return {name,
            {ZEN_WEBVIEW_BASELINE, page, "--host-settings"},
            "page loaded",
            "Baseline with host settings"};
  }
  std::fprintf(stderr, "desktop_probe: unknown subject %s\n", name.c_str());
  std::exit(2);
}

// The bundle as built, with one of the benchmark's pages as its interface.
void makeBundle(const std::string& scratch, const std::string& page) {
  const fs::path bundle = fs::path(scratch) / "bundle";
  fs::remove_all(bundle);
  fs::copy(ZEN_BUNDLE_DIR, bundle, fs::copy_options::recursive);
  fs::copy_file(std::string(ZEN_BENCH_PAGES) + "/" + page + ".html",
                bundle / "ui/index.html", fs::copy_options::overwrite_existing);
  fs::copy_file(ZEN_BENCH_PAGES "/first-call.js", bundle / "ui/first-call.js",
                fs::copy_options::overwrite_existing);
  for (const char* dir : {"runtime", "home"}) {
    fs::create_directories(fs::path(scratch) / dir);
  }
  fs::permissions(fs::path(scratch) / "runtime", fs::perms::owner_all);
}

struct Running {
  pid_t pid = -1;
  int out = -1;  // its standard output
  Clock::time_point started;
};

// Starts `s` in a process group of its own, its standard error to a file.
Running start(const Subject& s, const std::map<std::string, std::string>& env,
              const std::string& errFile) {
  std::vector<std::string> envText = zen::testing::environmentWith(env);
  std::vector<char*> envp, argv;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = s.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  Running r;
  r.started = Clock::now();
  if (posix_spawn(&r.pid, argv[0], &actions, &attr, argv.data(), envp.data()) !=
      0) {
    std::fprintf(stderr, "desktop_probe: cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  r.out = pipeFds[0];
  return r;
}

// Reads `r`'s output until a line starts with `marker`; the time from its
// start, or none when its output ends or 60 s pass first.
std::optional<double> waitReady(const Running& r, const std::string& marker) {
  std::string pending;
  const auto limit = r.started + 60s;
  while (Clock::now() < limit) {
    pollfd ready = {r.out, POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) continue;
    char buffer[4096];
    const ssize_t n = read(r.out, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind(marker, 0) == 0) {
        return std::chrono::duration<double, std::milli>(Clock::now() -
                                                         r.started)
            .count();
      }
    }
  }
  return std::nullopt;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t parentOf(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t parent = -1;
  rest >> state >> parent;
  return state == 'Z' ? -1 : parent;
}

// `root` and every live process below it, root first.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      all.push_back(std::stoi(name));
    }
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t pid : all) {
      if (parentOf(pid) == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

std::string commOf(const std::string& procDir) {
  std::string comm = readText(procDir + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Kills `r` and every process below it, and waits until all are gone (the
// probe is their subreaper, so the orphans come back to it to reap).
void stop(Running& r) {
  const std::vector<pid_t> tree = processTree(r.pid);
  for (pid_t pid : tree) kill(pid, SIGKILL);
  kill(-r.pid, SIGKILL);
  const auto limit = Clock::now() + 10s;
  while (Clock::now() < limit) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    bool left = false;
    for (pid_t pid : tree) left = left || parentOf(pid) != -1;
    if (!left) break;
    std::this_thread::sleep_for(10ms);
  }
  close(r.out);
}

std::map<std::string, long> rollup(pid_t pid) {
  std::map<std::string, long> kib;
  std::istringstream in(
      readText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  long value;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> key >> value >> unit && key.back() == ':') {
      key.pop_back();
      kib[key] = value;
    }
  }
  return kib;
}

struct ThreadSample {
  std::string name;   // process/thread
  long switches = 0;  // voluntary: each one a sleep, so a later wake-up
  long ticks = 0;     // user + system
};

// Every thread of every process in `tree`, by thread id.
std::map<pid_t, ThreadSample> threads(const std::vector<pid_t>& tree) {
  std::map<pid_t, ThreadSample> out;
  for (pid_t pid : tree) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string process = commOf(dir);
    std::error_code error;
    for (const auto& task : fs::directory_iterator(dir + "/task", error)) {
      ThreadSample s;
      s.name = process + "/" + commOf(task.path());
      std::istringstream status(readText(task.path() / "status"));
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
          s.switches = std::stol(line.substr(line.find(':') + 1));
        }
      }
      const std::string stat = readText(task.path() / "stat");
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) s.ticks += std::stol(field);
      }
      out[std::stoi(task.path().filename())] = s;
    }
  }
  return out;
}

// The physical pages resident in any process of `tree`, each counted once
// however many of them map it: what the processes hold together. Reads the
// page map of each mapping that has resident pages (root only).
long uniqueKiB(const std::vector<pid_t>& tree) {
  std::unordered_set<uint64_t> frames;
  const long page = sysconf(_SC_PAGESIZE);
  for (pid_t pid : tree) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::istringstream smaps(readText(dir + "/smaps"));
    std::string line;
    uint64_t from = 0, to = 0;
    while (std::getline(smaps, line)) {
      unsigned long long a, b;
      long rss;
      // A mapping's first line starts "FROM-TO "; its fields ("Rss:")
      // never parse as two hex numbers.
      if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2) {
        from = a;
        to = b;
      } else if (std::sscanf(line.c_str(), "Rss: %ld kB", &rss) == 1 &&
                 rss > 0) {
        std::vector<uint64_t> entries(4096);
        for (uint64_t at = from; at < to;) {
          const size_t count =
              std::min<uint64_t>(entries.size(), (to - at) / page);
          const ssize_t n = pread(pagemap, entries.data(), count * 8,
                                  static_cast<off_t>(at / page * 8));
          if (n <= 0) break;
          for (size_t i = 0; i < static_cast<size_t>(n) / 8; ++i) {
            if (entries[i] >> 63)
              frames.insert(entries[i] & ((1ULL << 55) - 1));
          }
          at += count * page;
        }
      }
    }
    close(pagemap);
  }
  return static_cast<long>(frames.size()) * page / 1024;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void printMemory(const std::string& who, pid_t root) {
  long rss = 0, pss = 0;
  for (pid_t pid : processTree(root)) {
    auto m = rollup(pid);
    std::printf(
        "%-24s %-22s rss %7.1f MiB  pss %7.1f MiB  (anon %6.1f, "
        "file %6.1f, shmem %6.1f)\n",
        who.c_str(), commOf("/proc/" + std::to_string(pid)).c_str(),
        mib(m["Rss"]), mib(m["Pss"]), mib(m["Pss_Anon"]), mib(m["Pss_File"]),
        mib(m["Pss_Shmem"]));
    rss += m["Rss"];
    pss += m["Pss"];
  }
  std::printf(
      "%-24s %-22s rss %7.1f MiB  pss %7.1f MiB  each page once "
      "%7.1f MiB\n",
      who.c_str(), "(all processes)", mib(rss), mib(pss),
      mib(uniqueKiB(processTree(root))));
}

// Wake-ups and CPU per thread between two samples, over `seconds`; a thread
// that was not there at the first counts from zero.
void printWakeups(const std::string& who, const std::string& span,
                  const std::map<pid_t, ThreadSample>& before,
                  const std::map<pid_t, ThreadSample>& after, double seconds) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<std::string, std::pair<long, long>> byName;  // switches, ticks
  long allSwitches = 0;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    const long switches =
        s.switches - (it != before.end() ? it->second.switches : 0);
    const long ticks = s.ticks - (it != before.end() ? it->second.ticks : 0);
    byName[s.name].first += switches;
    byName[s.name].second += ticks;
    allSwitches += switches;
  }
  for (const auto& [name, counts] : byName) {
    if (counts.first == 0 && counts.second == 0) continue;
    std::printf("%-24s %-10s %-40s %7.3f wake-ups/s  %6.3f%% of a core\n",
                who.c_str(), span.c_str(), name.c_str(),
                static_cast<double>(counts.first) / seconds,
                100.0 * static_cast<double>(counts.second) / tick / seconds);
  }
  std::printf("%-24s %-10s %-40s %7.3f wake-ups/s\n", who.c_str(), span.c_str(),
              "(all threads)", static_cast<double>(allSwitches) / seconds);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Session {
  std::string scratch;
  zen::testing::XvfbDisplay display;
  zen::testing::PrivateBus bus{""};
  zen::testing::TrayWatcher watcher{bus.address()};
  std::map<std::string, std::string> env;
  explicit Session(std::string dir, const std::string& page = "first-call")
      : scratch(std::move(dir)) {
    makeBundle(scratch, page);
    env = sessionEnv(scratch, display.name(), bus.address());
  }
  ~Session() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
};

std::string scratchDir() {
  char pattern[] = "/tmp/zen-desktop-probe-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) std::exit(1);
  return dir;
}

int launch(int runs, const std::string& baseline) {
  Session session(scratchDir());
  const Subject host = subject("host", session.scratch);
  const Subject base = subject(baseline, session.scratch);
  std::vector<double> hostMs, baseMs, ratios;
  // One unmeasured start of each first: the page cache then holds both.
  for (int i = -1; i < runs; ++i) {
    std::optional<double> a, b;
    for (const Subject* s : {&host, &base}) {
      Running r =
          start(*s, session.env, session.scratch + "/" + s->name + ".err");
      std::optional<double> ms = waitReady(r, s->marker);
      stop(r);
      (s == &host ? a : b) = ms;
    }
    if (!a || !b) {
      std::fprintf(stderr, "desktop_probe: a subject never got ready\n");
      return 1;
    }
    if (i < 0) continue;
    hostMs.push_back(*a);
    baseMs.push_back(*b);
    ratios.push_back(*a / *b);
    std::printf("run %d: host %.1f ms, baseline %.1f ms, ratio %.2f\n", i + 1,
                *a, *b, *a / *b);
  }
  std::printf(
      "median: host %.1f ms, baseline %.1f ms, ratio %.2f (min %.2f, "
      "max %.2f)\n",
      median(hostMs), median(baseMs), median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}

int memory(int seconds) {
  Session session(scratchDir());
  for (const char* name : {"host", "baseline", "baseline-host-settings"}) {
    const Subject s = subject(name, session.scratch);
    Running r = start(s, session.env, session.scratch + "/" + s.name + ".err");
    if (!waitReady(r, s.marker)) {
      std::fprintf(stderr, "desktop_probe: %s never got ready\n", name);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    printMemory(name, r.pid);
    stop(r);
  }
  return 0;
}

int idle(int minutes, const std::string& page) {
  Session session(scratchDir(), page);
  std::vector<std::pair<Subject, Running>> both;
  for (const char* name : {"host", "baseline", "baseline-host-settings"}) {
    Subject s = subject(name, session.scratch);
    Running r = start(s, session.env, session.scratch + "/" + s.name + ".err");
    if (!waitReady(r, s.marker)) {
      std::fprintf(stderr, "desktop_probe: %s never got ready\n", name);
      return 1;
    }
    both.emplace_back(std::move(s), r);
  }
  auto sampleAll = [&] {
    std::vector<std::map<pid_t, ThreadSample>> out;
    out.reserve(both.size());
    for (auto& [s, r] : both) out.push_back(threads(processTree(r.pid)));
    return out;
  };
  // Shown: a minute after both are ready.
  std::this_thread::sleep_for(5s);
  auto shownStart = sampleAll();
  std::this_thread::sleep_for(60s);
  auto shownEnd = sampleAll();
  for (size_t i = 0; i < both.size(); ++i) {
    printWakeups(both[i].first.name, "shown", shownStart[i], shownEnd[i], 60);
  }
  for (auto& [s, r] : both) {
    const std::string out = session.scratch + "/x-tool.out";
    const pid_t tool =
        zen::testing::spawn(ZEN_X_TOOL, {"close", s.title},
                            {{"DISPLAY", session.display.name()}}, out, out);
    zen::testing::waitExit(tool, 10000);
  }
  const auto hidden = Clock::now();
  std::this_thread::sleep_until(hidden + 60s);
  auto minute1 = sampleAll();
  for (auto& [s, r] : both) printMemory(s.name + " hidden 1 min", r.pid);
  std::this_thread::sleep_until(hidden + std::chrono::minutes(minutes));
  auto minuteN = sampleAll();
  for (auto& [s, r] : both) {
    printMemory(s.name + " hidden " + std::to_string(minutes) + " min", r.pid);
  }
  std::fflush(stdout);
  for (size_t i = 0; i < both.size(); ++i) {
    printWakeups(both[i].first.name, "hidden", minute1[i], minuteN[i],
                 60.0 * (minutes - 1));
  }
  for (auto& [s, r] : both) stop(r);
  return 0;
}

// One subject in the session the environment names; returns once ready.
int until(const std::string& name) {
  const char* scratch = std::getenv("ZEN_PROBE_SCRATCH");
  if (!scratch) {
    std::fprintf(stderr, "desktop_probe: `until` runs inside `session`\n");
    return 2;
  }
  const Subject s = subject(name, scratch);
  Running r = start(s, {}, std::string(scratch) + "/" + s.name + ".err");
  const bool ready = waitReady(r, s.marker).has_value();
  stop(r);
  return ready ? 0 : 1;
}

int session(char** command) {
  Session session(scratchDir());
  std::vector<std::string> args;
  for (char** a = command + 1; *a; ++a) args.push_back(*a);
  const pid_t pid = zen::testing::spawn(command[0], args, session.env);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Orphaned WebKit processes come back to the probe, which reaps them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "launch" && (argc == 3 || argc == 4)) {
    return launch(std::atoi(argv[2]), argc == 4 ? argv[3] : "baseline");
  }
  if (mode == "memory" && argc == 3) return memory(std::atoi(argv[2]));
  if (mode == "idle" && (argc == 3 || argc == 4)) {
    return idle(std::atoi(argv[2]), argc == 4 ? argv[3] : "first-call");
  }
  if (mode == "until" && argc == 3) return until(argv[2]);
  if (mode == "session" && argc > 2) return session(argv + 2);
  std::fprintf(
      stderr,
      "usage: desktop_probe launch RUNS [BASELINE] | memory SECONDS | idle "
      "MINUTES [first-call|ticking] | session CMD... | until "
      "SUBJECT\n");
  return 2;
}
