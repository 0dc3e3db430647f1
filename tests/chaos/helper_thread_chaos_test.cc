// Exactly-once under chaos with real threads: the VPN and update channels
// with every real adapter of the helper back-end, the sd-bus adapter served
// from the main context and the real helper on a private bus. Each seeded
// schedule picks how the helper behaves (slow around the 1 s deadline, refusing
// access, dying on a method without replying, outdated) and a second thread
// kills the helper at random moments while the main thread sends calls in any
// order. Every call must be answered exactly once, from its method's
// vocabulary, by its deadline (real time, with slack for a loaded machine).
//
// ZEN_THREAD_CHAOS_SCHEDULES sets how many seeds run (default 8);
// ZEN_THREAD_CHAOS_SEED=N replays one. Real time makes a replay reproduce
// the schedule, not every interleaving.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/json_values.h"
#include "engine/method_codec.h"
#include "tests/chaos/vocabulary.h"
#include "tests/integration/helper_host.h"
#include "tests/integration/private_bus.h"
#include "tests/integration/test_main_context.h"
#include "update/in_app_update.h"

namespace zen {
namespace {

using namespace std::chrono_literals;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using Clock = std::chrono::steady_clock;

// Real time runs slower under the sanitizers and on a shared machine.
constexpr auto kSlack = 3s;

struct Call : chaos::Call {
  Clock::time_point sentAt;
  std::vector<std::pair<MethodReply, Clock::time_point>> answers;
};

class ThreadSchedule {
 public:
  explicit ThreadSchedule(uint64_t seed) : rng_(seed) {
    char pattern[] = "/tmp/zen-chaos-root-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~ThreadSchedule() { std::filesystem::remove_all(root_); }

  bool run(std::string* why) {
    static const char* kDelays[] = {"0", "0", "0", "20", "900", "1100"};
    static const char* kExitOn[] = {"GetStatus", "SetForce", "IosOn",
                                    "Access",    "SetHive",  "InAppUpdate"};
    std::map<std::string, std::string> helperEnv = {
        {"ZEN_HELPER_TEST_DELAY_MS", kDelays[pick(std::size(kDelays))]}};
    if (pick(5) == 0) helperEnv["ZEN_HELPER_TEST_REFUSE"] = "1";
    if (pick(4) == 0) {
      helperEnv["ZEN_HELPER_TEST_EXIT_ON"] = kExitOn[pick(std::size(kExitOn))];
    }
    // An outdated helper: build "0" is older than any version of ours.
    if (pick(6) == 0) helperEnv["ZEN_HELPER_TEST_BUILD"] = "0";
    testing::PrivateBus bus("", helperEnv, root_);
    testing::TestMainContext main;
    {
      testing::HelperHost host(main.queue(), bus.address(), root_);
      host_ = &host;
      std::atomic<bool> done{false};
      const int kills = static_cast<int>(pick(3));
      const uint64_t killerSeed = rng_();
      std::thread killer([&bus, &done, kills, killerSeed] {
        std::mt19937_64 rng(killerSeed);
        for (int i = 0; i < kills && !done; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
          const pid_t pid = bus.ownerPid("com.zentrio.mac.helper");
          if (pid > 0) kill(pid, SIGKILL);
        }
      });
      const int steps = 8 + static_cast<int>(pick(16));
      for (int i = 0; i < steps; ++i) {
        callSomething();
        const auto pause = std::chrono::milliseconds(pick(4) == 0 ? 300 : 10);
        const auto until = Clock::now() + pause;
        main.spinUntil([&] { return Clock::now() >= until; });
      }
      // Every deadline and its slack passed: all must have been answered.
      const auto latest = Clock::now() + 40s + kSlack;
      main.spinUntil([&] { return allAnswered() || Clock::now() >= latest; },
                     60000);
      done = true;
      killer.join();
      host.endPlugin();
      main.spinUntil([] { return false; }, 50);
      host_ = nullptr;
    }
    return check(why);
  }

 private:
  size_t pick(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  bool allAnswered() const {
    for (const Call& call : calls_) {
      if (call.answers.empty()) return false;
    }
    return true;
  }

  void callSomething() {
    calls_.push_back({});
    Call& call = calls_.back();
    call.sentAt = Clock::now();
    EncodableValue arguments;
    if (pick(10) == 0) {
      call.update = true;
      call.method = kInAppUpdateMethod;
      arguments = EncodableMap{
          {"installerPath",
           std::string(ZEN_BUNDLE_DIR) + "/libexec/com.zentrio.mac.helper"}};
    } else {
      const auto& [method, args] =
          chaos::vpnCalls()[pick(chaos::vpnCalls().size())];
      call.method = method;
      arguments = args;
    }
    const size_t index = calls_.size() - 1;
    host_->messenger().deliverFromInterface(
        call.update ? kInAppUpdateChannelName : kVPNChannelName,
        engine::StandardMethodCodec::encodeMethodCall(
            {call.method, std::move(arguments)}),
        [this, index](std::vector<uint8_t> bytes) {
          calls_[index].answers.emplace_back(chaos::replyFrom(bytes),
                                             Clock::now());
        });
  }

  bool check(std::string* why) const {
    for (const Call& call : calls_) {
      if (call.answers.size() != 1) {
        *why = call.method + " answered " +
               std::to_string(call.answers.size()) + " times";
        return false;
      }
      const auto& [reply, at] = call.answers[0];
      if (!chaos::inVocabulary(call, reply, /*extension=*/false)) {
        *why = call.method + " answered outside its vocabulary: " +
               jsonFromReply(reply).dump();
        return false;
      }
      if (at - call.sentAt > chaos::deadline(call, false) + kSlack) {
        *why = call.method + " answered after " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       at - call.sentAt)
                       .count()) +
               " ms";
        return false;
      }
    }
    return true;
  }

  std::mt19937_64 rng_;
  std::string root_;
  testing::HelperHost* host_ = nullptr;
  std::deque<Call> calls_;
};

TEST(HelperThreadChaosTest, EveryCallIsAnsweredOnceInItsVocabularyInTime) {
  const auto [first, count] = chaos::seedsFromEnvironment(
      "ZEN_THREAD_CHAOS_SCHEDULES", "ZEN_THREAD_CHAOS_SEED", 8);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    std::string why;
    ThreadSchedule schedule(seed);
    if (!schedule.run(&why)) {
      ADD_FAILURE() << "seed " << seed << ": " << why
                    << " (replay: ZEN_THREAD_CHAOS_SEED=" << seed << ")";
    }
  }
}

}  // namespace
}  // namespace zen
