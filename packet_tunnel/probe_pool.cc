#include "packet_tunnel/probe_pool.h"

#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

namespace zen::provider {

ProbePool::ProbePool(Limits limits, StartThread startThread)
    : limits_(limits),
      startThread_(startThread ? std::move(startThread)
                               : [](std::function<void()> body) {
                                   return std::thread(std::move(body));
                                 }) {}

ProbePool::~ProbePool() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = std::move(waiting_);
    waiting_.clear();
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  for (auto& probe : dropped) std::move(probe.task)(Turn::kStopped);
}

void ProbePool::submit(const std::string& caller, Task task) {
  std::unique_lock lock(mutex_);
  if (const std::optional<Turn> refused = refusal(caller)) {
    lock.unlock();
    std::move(task)(*refused);
    return;
  }
  ++held_[caller];
  ++heldTotal_;
  waiting_.push_back({caller, std::move(task)});
  lock.unlock();
  ready_.notify_one();
}

std::optional<ProbePool::Turn> ProbePool::refusal(const std::string& caller) {
  if (stopping_) return Turn::kStopped;
  if (const auto it = held_.find(caller);
      it != held_.end() && it->second >= limits_.perCaller) {
    return Turn::kCallerBusy;
  }
  if (heldTotal_ >= limits_.total) return Turn::kPoolBusy;
  if (!ensureThread()) return Turn::kNoThread;
  return std::nullopt;
}

bool ProbePool::ensureThread() {
  // An idle thread takes the probe; so does a running one, later, when no
  // more may be started.
  if (idle_ > waiting_.size() || threads_.size() >= limits_.threads) {
    return !threads_.empty();
  }
  try {
    threads_.push_back(startThread_([this] { work(); }));
  } catch (const std::system_error& e) {
    // The process or the machine is out of threads: the probes wait for
    // those that run, or are turned away when none does.
    std::fprintf(stderr, "STUN probe thread: %s\n", e.what());
  }
  return !threads_.empty();
}

void ProbePool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (stopping_) return;
    Waiting probe = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    std::move(probe.task)(Turn::kRun);
    lock.lock();
    --heldTotal_;
    if (--held_[probe.caller] == 0) held_.erase(probe.caller);
  }
}

}  // namespace zen::provider
