// What the UI tests run: an Xvfb display, one private bus standing in for
// both the session and the system bus, a sandbox root and runtime folder,
// and the host with its window and remote bridge on. Also a WebSocket
// client of the remote bridge. Test thread only; the client iterates the
// thread's default GLib main context.
#pragma once

#include <libsoup/soup.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/private_bus.h"
#include "tests/ui/hang_limit.h"

namespace zen::testing {

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// This process's environment with `env` added ("KEY=VALUE" each), `env`'s
// values winning.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::string>& env);
// Runs `program` with `args` and `env` (added to this process's), its
// output appended to `out` and `err` when given, its input from `in` when
// given. The process id.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env,
            const std::string& out = "", const std::string& err = "",
            const std::string& in = "");
// Waits for `pid` at most `limitMs`; its exit status, or none.
std::optional<int> waitExit(pid_t pid, int limitMs = kHangLimitMs);
// Polls `done` every 20 ms for at most `limitMs`.
bool eventually(const std::function<bool()>& done, int limitMs = kHangLimitMs);
std::string readFile(const std::string& path);

class UiHost {
 public:
  // `bundle`: the application folder to run (the build's own by default).
  explicit UiHost(const std::string& scratch,
                  const std::string& bundle = ZEN_BUNDLE_DIR);
  ~UiHost();

  // The first launch, with `args`: the host with its window; returns once
  // its bridge file is there.
  bool start(const std::vector<std::string>& args = {});
  // A later launch with `args`; its exit status.
  std::optional<int> launchAgain(const std::vector<std::string>& args = {});
  // What the later launches wrote to their standard error.
  std::string launchText() const { return readFile(scratch_ + "/second.err"); }
  // Runs a program of the bundle (zentrio-call) in the host's environment,
  // `input` on its standard input; its exit status, its standard output in
  // `output`.
  int runTool(const std::string& name, const std::vector<std::string>& args,
              std::string* output, const std::string& input = "");
  // The X tool: "screenshot FILE", "close TITLE", "state TITLE",
  // "click TITLE X Y".
  std::string xTool(const std::string& command, const std::string& arg);
  std::string xTool(const std::string& command,
                    const std::vector<std::string>& args);

  pid_t pid() const { return pid_; }
  std::string stdoutText() const { return readFile(scratch_ + "/host.out"); }
  std::string stderrText() const { return readFile(scratch_ + "/host.err"); }
  std::string bridgeFile() const { return runtime_ + "/zentrio-bridge.json"; }
  // The private bus standing in for the session and the system bus.
  const PrivateBus& bus() const { return bus_; }
  std::string bridgeUrl() const;
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::string scratch_;
  std::string bin_;
  std::string runtime_;
  XvfbDisplay display_;
  PrivateBus bus_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// One WebSocket connection to the remote bridge.
class BridgeClient {
 public:
  // Connects to `url`, sending `origin` as Origin and `host` as Host when
  // given. Check ok().
  explicit BridgeClient(const std::string& url, const std::string& origin = "",
                        const std::string& host = "");
  ~BridgeClient();

  bool ok() const { return connection_ != nullptr; }
  // The HTTP status of a refused handshake.
  int refusedStatus() const { return refusedStatus_; }
  void send(const std::vector<uint8_t>& bytes);
  void sendText(const std::string& text);
  // The next binary frame received, waiting up to `limitMs`.
  std::optional<std::vector<uint8_t>> next(int limitMs = kHangLimitMs);
  // Waits for the host to close; its close code, or none.
  std::optional<int> closedCode(int limitMs = kHangLimitMs);
  std::string closeReason() const { return closeReason_; }

 private:
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* connection_ = nullptr;
  int refusedStatus_ = 0;
  std::vector<std::vector<uint8_t>> received_;
  bool closed_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
};

}  // namespace zen::testing
