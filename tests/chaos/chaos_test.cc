// Exactly-once under chaos: seeded schedules of calls and faults against the
// whole VPN channel (both back-ends) and the update channel, on virtual time.
// The helper and the provider answer at once, just before or just after a
// deadline, never, with an error, late (after the link failed) or not at
// all; access is refused; readiness never ends; connections are interrupted
// and invalidated at any point; installation fails; calls interleave in any
// order. Every call must be answered exactly once, with an answer from its
// method's vocabulary, no later than its deadline.
//
// ZEN_CHAOS_SCHEDULES sets how many seeds run (default 10000);
// ZEN_CHAOS_SEED=N replays the one schedule a failure printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "testing/fake_platform.h"
#include "tests/chaos/vocabulary.h"
#include "update/in_app_update.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using namespace std::chrono_literals;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using Ms = std::chrono::milliseconds;

using chaos::deadline;
using chaos::inVocabulary;

struct Call : chaos::Call {
  Ms sentAt{0};
  std::vector<std::pair<MethodReply, Ms>> answers;
};

class Schedule {
 public:
  explicit Schedule(uint64_t seed) : rng_(seed) {
    extension_ = pick(2) == 0;
    if (extension_) {
      fakes_.fileManager.existing.insert("/bundle/plugins/PacketTunnel.appex");
      // No configuration, an enabled one, or a disabled one.
      const int stored = static_cast<int>(pick(3));
      if (stored > 0) {
        fakes_.tunnelPreferences.stored = {
            testing::FakeTunnelPreferences::entry("ours", stored == 1,
                                                  "Zentrio")};
      }
    }
    // Mostly installed; otherwise installation may be refused.
    if (pick(5) != 0) fakes_.fileManager.existing.insert(kHelperInstalledPath);
    fakes_.authorization.refuseAt =
        pick(4) == 0 ? 1 + static_cast<int>(pick(2)) : 0;
    fakes_.bundle.info = {{"HelperCFBundleShortVersionString", "1.0"},
                          {"HelperCFBundleVersion", "100"},
                          {"CFBundleIdentifier", "com.zentrio.app"}};
    plugin_ = std::make_shared<VPNPlugin>(fakes_.platform());
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
    InAppUpdate::registerWithRegistrar(registry_.registrarForPlugin("update"),
                                       fakes_.platform());
  }

  // Runs the schedule; false with `why` when an invariant broke.
  bool run(std::string* why) {
    const int steps = 4 + static_cast<int>(pick(12));
    for (int i = 0; i < steps; ++i) {
      fakes_.mainQueue.advance(kDelays[pick(std::size(kDelays))]);
      act();
    }
    // Past every deadline: whatever was pending must have been answered.
    fakes_.mainQueue.advance(60s);
    for (const Call& call : calls_) {
      std::string what =
          call.method + (extension_ ? " (extension)" : " (helper)");
      if (call.answers.size() != 1) {
        *why = what + " answered " + std::to_string(call.answers.size()) +
               " times";
        return false;
      }
      const auto& [reply, at] = call.answers[0];
      if (!inVocabulary(call, reply, extension_)) {
        *why = what + " answered outside its vocabulary";
        return false;
      }
      if (at - call.sentAt > deadline(call, extension_)) {
        *why = what + " answered after " +
               std::to_string((at - call.sentAt).count()) + " ms";
        return false;
      }
    }
    return true;
  }

 private:
  // Just before and just after each deadline, and the moments between.
  static constexpr Ms kDelays[] = {
      0ms,    1ms,    999ms,  1000ms,  1001ms,  4999ms,  5000ms,  5001ms,
      7999ms, 8001ms, 9999ms, 10001ms, 11999ms, 12001ms, 14999ms, 15001ms};

  size_t pick(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  void act() {
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        callSomething();
        break;
      case 4:
      case 5:
        answerHelper();
        break;
      case 6:
        breakLink();
        break;
      case 7:
        fakes_.connections.helper->unreachable =
            !fakes_.connections.helper->unreachable;
        break;
      case 8:
        disturbTunnel();
        break;
      default:
        fakes_.mainQueue.runUntilIdle();
    }
  }

  void callSomething() {
    const bool update = pick(12) == 0;
    calls_.push_back({});
    Call& call = calls_.back();
    call.sentAt = fakes_.mainQueue.now();
    call.update = update;
    EncodableValue arguments;
    if (update) {
      call.method = kInAppUpdateMethod;
      if (pick(3) != 0) {
        arguments = EncodableMap{{"installerPath", "/tmp/Zentrio.deb"}};
      }
    } else {
      const auto& [method, args] =
          chaos::vpnCalls()[pick(chaos::vpnCalls().size())];
      call.method = method;
      arguments = args;
    }
    const size_t index = calls_.size() - 1;
    messenger_.deliverFromInterface(
        update ? kInAppUpdateChannelName : kVPNChannelName,
        engine::StandardMethodCodec::encodeMethodCall(
            {call.method, std::move(arguments)}),
        [this, index](std::vector<uint8_t> bytes) {
          calls_[index].answers.emplace_back(chaos::replyFrom(bytes),
                                             fakes_.mainQueue.now());
        });
  }

  void answerHelper() {
    auto& helper = *fakes_.connections.helper;
    std::vector<testing::HelperCall*> pending;
    for (auto& c : helper.calls) {
      if (c.reply) pending.push_back(&c);
    }
    if (pending.empty()) return;
    testing::HelperCall& call = *pending[pick(pending.size())];
    testing::FakeReply reply;
    if (pick(4) == 0) reply = testing::FakeReply::refused();
    if (call.name == "inAppUpdate" && pick(2) == 0) {
      reply.error = PlatformError{"d", 1, "install failed", {}};
    }
    if (call.name == "getVersion") {
      reply.text1 = "1.0";
      reply.text2 = pick(2) == 0 ? "100" : "99";
    }
    std::move(call.reply)(reply);
  }

  void breakLink() {
    auto& made = fakes_.connections.made;
    switch (pick(3)) {
      case 0:
        fakes_.connections.helper->failAll(
            PlatformError{"XPC", 4097, "connection interrupted", {}});
        break;
      case 1:
        if (!made.empty()) made[pick(made.size())]->interrupt();
        break;
      default:
        if (!made.empty()) made[pick(made.size())]->invalidateFromPeer();
    }
  }

  void disturbTunnel() {
    auto& prefs = fakes_.tunnelPreferences;
    auto& connection = fakes_.vpnConnections.connection("ours");
    switch (pick(5)) {
      case 0:
        prefs.hold = !prefs.hold;
        if (!prefs.hold) prefs.release();
        break;
      case 1:
        connection.startError =
            pick(2) == 0
                ? std::nullopt
                : std::optional(PlatformError{
                      kVPNErrorDomain, static_cast<int64_t>(pick(7)), "e", {}});
        break;
      case 2:
        if (!connection.pendingReplies.empty()) {
          static const char* kReplies[] = {"", "abc", "{\"id\":\"x\"}"};
          if (pick(4) == 0) {
            connection.reply(std::nullopt);
          } else {
            connection.reply(std::string(kReplies[pick(3)]));
          }
        }
        break;
      case 3:
        fakes_.vpnConnections.changeStatus(connection,
                                           static_cast<VPNStatus>(pick(6)));
        break;
      default:
        connection.sendError =
            pick(2) == 0 ? std::nullopt
                         : std::optional(PlatformError{
                               kVPNErrorDomain, 3, "not running", {}});
    }
  }

  std::mt19937_64 rng_;
  bool extension_ = false;
  testing::TestPlatform fakes_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  std::shared_ptr<VPNPlugin> plugin_;
  std::deque<Call> calls_;
};

// Failures recorded so far in the running test, contract violations
// included.
int failedParts() {
  const auto* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++failed;
  }
  return failed;
}

TEST(ChaosTest, EveryCallIsAnsweredOnceInItsVocabularyByItsDeadline) {
  const auto [first, count] = chaos::seedsFromEnvironment(
      "ZEN_CHAOS_SCHEDULES", "ZEN_CHAOS_SEED", 10000);
  int failures = 0;
  for (uint64_t seed = first; seed < first + count && failures < 5; ++seed) {
    std::string why;
    bool ok = false;
    const int before = failedParts();
    {
      Schedule schedule(seed);
      ok = schedule.run(&why);
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << why
                    << " (replay: ZEN_CHAOS_SEED=" << seed << ")";
    } else if (failedParts() > before) {
      ++failures;
      ADD_FAILURE() << "seed " << seed
                    << " broke a contract (replay: ZEN_CHAOS_SEED=" << seed
                    << ")";
    }
  }
}

}  // namespace
}  // namespace zen
