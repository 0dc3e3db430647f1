// ProbePool: runs blocking probes (the STUN exchange) on a few threads of
// its own, started as probes come and kept until the pool goes. It holds at
// most `total` probes, running or waiting, and `perCaller` of one caller;
// a probe past either bound is turned away at once, so that no caller can
// make the process grow. Any thread may submit; a task runs on a pool
// thread, or at once on the submitting thread when it is turned away, or on
// the destroying thread when the pool goes before it ran.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/once_callback.h"

namespace zen::provider {

class ProbePool {
 public:
  struct Limits {
    size_t threads;
    size_t total;
    size_t perCaller;
  };
  // What became of a probe: it runs, or why it never will.
  enum class Turn {
    kRun,
    kCallerBusy,  // its caller holds perCaller probes already
    kPoolBusy,    // the pool holds total probes already
    kNoThread,    // no thread could be started and none runs
    kStopped,     // the pool went before the probe's turn came
  };
  using Task = OnceCallback<void(Turn)>;
  // Starts a thread running `body`; throws std::system_error when the
  // system has none to give, as std::thread does. Tests pass their own.
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  explicit ProbePool(Limits limits, StartThread startThread = nullptr);
  // Waits for the probes that run; those still waiting get kStopped.
  ~ProbePool();
  ProbePool(const ProbePool&) = delete;
  ProbePool& operator=(const ProbePool&) = delete;

  // `task` runs exactly once, with kRun on a pool thread or with the reason
  // it never will.
  void submit(const std::string& caller, Task task);

 private:
  struct Waiting {
    std::string caller;
    Task task;
  };

  void work();
  // Under mutex_: why a probe of `caller` may not be taken now, if it may
  // not.
  std::optional<Turn> refusal(const std::string& caller);
  // Under mutex_: a thread for the waiting probe, if one may be started;
  // false when none could be and none runs.
  bool ensureThread();

  const Limits limits_;
  const StartThread startThread_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;
  std::deque<Waiting> waiting_;
  std::map<std::string, size_t> held_;  // running or waiting, per caller
  size_t heldTotal_ = 0;
  size_t idle_ = 0;  // threads waiting for a probe
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zen::provider
