#include "tests/ui/ui_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zen::testing {
namespace {

namespace fs = std::filesystem;

// Spins the default main context until `done` or `limitMs`.
bool spinUntil(const std::function<bool()>& done, int limitMs) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // The iteration does not block, so the limit holds even when no event comes; the short sleep
  // keeps the loop from taking a whole core.
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Asked once more, so a condition met just as time ran out still counts.
  return done();
}

}  // namespace

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty one.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& done, int limitMs) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // The condition is tested before the clock, so a limit of 0 still gives one test; the UiHost
  // destructor depends on that.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> environmentWith(
    const std::map<std::string, std::string>& env) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [key, value] : env) {
    std::string entry = key;
    entry += '=';
    entry += value;
    envText.push_back(std::move(entry));
  }
  return envText;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err,
            const std::string& in) {
  std::vector<std::string> envText = environmentWith(env);
  std::vector<char*> envp, argv;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {program};
  argText.insert(argText.end(), args.begin(), args.end());
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!in.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  }
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (!err.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr,
                                  argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

std::optional<int> waitExit(pid_t pid, int limitMs) {
  int status = 0;
  std::optional<int> code;
  eventually(
      [&] {
        // 0 means still running. An error also ends the wait, but leaves code empty, so an empty
        // result is not only a timeout. A death by signal follows the shell: SIGKILL, 9, gives
        // 137.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
          code =
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return done != 0;
      },
      limitMs);
  return code;
}

namespace {

// Starts Xvfb on display `number` and waits for it to say, on a pipe, that
// it listens there; none when it ends first (another server holds that
// display: its lock or its sockets). Without -noreset the server resets
// when its last client leaves, and drops a client that connects meanwhile
// (the window manager, while a first look for it leaves).
pid_t startXvfb(int number) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  fcntl(ready[0], F_SETFD, FD_CLOEXEC);
  const pid_t pid = spawn(
      "Xvfb",
      {":" + std::to_string(number), "-displayfd", std::to_string(ready[1]),
       "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
      {}, "/dev/null", "/dev/null");
  close(ready[1]);
  std::string said;
  char c = 0;
  pollfd readable{ready[0], POLLIN, 0};
  while (poll(&readable, 1, kHangLimitMs) > 0 && read(ready[0], &c, 1) == 1 &&
         c != '\n') {
    said += c;
  }
  close(ready[0]);
  if (c == '\n' && said == std::to_string(number)) return pid;
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  // Numbers spread by process, so that tests starting together seldom try
  // the same one; a taken one is told by the server ending, not guessed
  // from another server's files.
  for (int number = 100 + getpid() % 800, tries = 0; tries < 50;
       ++number, ++tries) {
    pid_ = startXvfb(number);
    if (pid_ > 0) {
      name_ = ":" + std::to_string(number);
      return;
    }
  }
  throw std::runtime_error("Xvfb did not start");
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

UiHost::UiHost(const std::string& scratch, const std::string& bundle)
    : scratch_(scratch),
      bin_(bundle + "/bin"),
      runtime_(scratch + "/runtime"),
      bus_("", {}, scratch + "/root") {
  fs::create_directories(runtime_);
  // The XDG rules demand a runtime directory that only its owner can enter.
  fs::permissions(runtime_, fs::perms::owner_all);
  fs::create_directories(scratch_ + "/root");
  // Session and system bus both lead to the test's own bus, and HOME to the scratch directory, so
  // the programs do not use the desktop of whoever runs the tests. The last value is joined to its
  // macro at compile time.
  env_ = {{"DISPLAY", display_.name()},
          {"XDG_RUNTIME_DIR", runtime_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
          {"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()},
          {"ZENTRIO_ROOT", scratch_ + "/root"},
          {"ZENTRIO_HELPER_UID", std::to_string(getuid())},
          {"ZENTRIO_REMOTE_BRIDGE", "1"},
          {"HOME", scratch_},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"NO_AT_BRIDGE", "1"},
          {"LSAN_OPTIONS", "suppressions=" ZEN_LSAN_GUI_SUPPRESSIONS}};
}

UiHost::~UiHost() {
  // With a limit of 0 this looks once: a host that has already exited is reaped here and not
  // signalled.
  if (pid_ > 0 && !waitExit(pid_, 0)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool UiHost::start(const std::vector<std::string>& args) {
  pid_ = spawn(bin_ + "/zentrio", args, env_, scratch_ + "/host.out",
               scratch_ + "/host.err");
  return pid_ > 0 && eventually([&] { return fs::exists(bridgeFile()); });
}

std::optional<int> UiHost::launchAgain(const std::vector<std::string>& args) {
  const pid_t pid = spawn(bin_ + "/zentrio", args, env_,
                          scratch_ + "/second.out", scratch_ + "/second.err");
  return waitExit(pid);
}

int UiHost::runTool(const std::string& name,
                    const std::vector<std::string>& args, std::string* output,
                    const std::string& input) {
  const std::string out = scratch_ + "/" + name + ".out";
  const std::string in = scratch_ + "/" + name + ".in";
  fs::remove(out);
  std::ofstream(in, std::ios::trunc) << input;
  const pid_t pid = spawn(bin_ + "/" + name, args, env_, out, "", in);
  const auto code = waitExit(pid);
  if (output) *output = readFile(out);
  return code.value_or(-1);
}

std::string UiHost::xTool(const std::string& command, const std::string& arg) {
  return xTool(command, std::vector<std::string>{arg});
}

std::string UiHost::xTool(const std::string& command,
                          const std::vector<std::string>& args) {
  const std::string out = scratch_ + "/x-tool.out";
  fs::remove(out);
  std::vector<std::string> argv = {command};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(ZEN_X_TOOL, argv, env_, out);
  if (!waitExit(pid)) {
    // Hung: its output is not an answer, and it must not write one later.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return "";
  }
  return readFile(out);
}

std::string UiHost::bridgeUrl() const {
  // Parsing without exceptions turns a missing or half-written file into a discarded value, which
  // is no object and so yields an empty URL.
  auto json = nlohmann::json::parse(readFile(bridgeFile()), nullptr, false);
  return json.is_object() ? json.value("url", "") : "";
}

BridgeClient::BridgeClient(const std::string& url, const std::string& origin,
                           const std::string& host) {
  session_ = soup_session_new();
  SoupMessage* message = soup_message_new(SOUP_METHOD_GET, url.c_str());
  if (!host.empty()) {
    soup_message_headers_replace(soup_message_get_request_headers(message),
                                 "Host", host.c_str());
  }
  bool finished = false;
  struct Context {
    BridgeClient* self;
    bool* finished;
    SoupMessage* message;
  } context{this, &finished, message};
  soup_session_websocket_connect_async(
      session_, message, origin.empty() ? nullptr : origin.c_str(), nullptr,
      G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* session, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Context*>(data);
        c->self->connection_ = soup_session_websocket_connect_finish(
            SOUP_SESSION(session), result, nullptr);
        if (!c->self->connection_) {
          c->self->refusedStatus_ =
              static_cast<int>(soup_message_get_status(c->message));
        }
        *c->finished = true;
      },
      &context);
  spinUntil([&] { return finished; }, kHangLimitMs);
  g_object_unref(message);
  if (!connection_) return;
  g_signal_connect(connection_, "message",
                   G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes,
                                  gpointer self) {
                     gsize n = 0;
                     const auto* data = static_cast<const uint8_t*>(
                         g_bytes_get_data(bytes, &n));
                     static_cast<BridgeClient*>(self)->received_.emplace_back(
                         data, data + n);
                   }),
                   this);
  g_signal_connect(
      connection_, "closed",
      G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer data) {
        auto* self = static_cast<BridgeClient*>(data);
        self->closed_ = true;
        self->closeCode_ = soup_websocket_connection_get_close_code(c);
        const char* reason = soup_websocket_connection_get_close_data(c);
        self->closeReason_ = reason ? reason : "";
      }),
      this);
}

BridgeClient::~BridgeClient() {
  if (connection_) {
    // The session may still hold the connection after the unref below, and a late signal would
    // then reach a destroyed client.
    g_signal_handlers_disconnect_by_data(connection_, this);
    g_object_unref(connection_);
  }
  g_object_unref(session_);
}

void BridgeClient::send(const std::vector<uint8_t>& bytes) {
  soup_websocket_connection_send_binary(connection_, bytes.data(),
                                        bytes.size());
}

void BridgeClient::sendText(const std::string& text) {
  soup_websocket_connection_send_text(connection_, text.c_str());
}

std::optional<std::vector<uint8_t>> BridgeClient::next(int limitMs) {
  // Messages that came in during an earlier wait are still queued, so this may return at once; the
  // oldest goes first.
  if (!spinUntil([&] { return !received_.empty(); }, limitMs)) {
    return std::nullopt;
  }
  auto first = std::move(received_.front());
  received_.erase(received_.begin());
  return first;
}

std::optional<int> BridgeClient::closedCode(int limitMs) {
  // Empty means that the connection was still open at the limit. Messages arriving meanwhile stay
  // queued for next().
  if (!spinUntil([&] { return closed_; }, limitMs)) return std::nullopt;
  return closeCode_;
}

}  // namespace zen::testing
