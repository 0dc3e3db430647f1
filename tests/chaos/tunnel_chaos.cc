#include "tests/chaos/tunnel_chaos.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "engine/json_values.h"
#include "engine/method_codec.h"
#include "tests/chaos/processes.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen::chaos {
namespace {

using namespace std::chrono_literals;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using Clock = std::chrono::steady_clock;

// Real time runs slower on a loaded machine and under the sanitizers.
constexpr auto kSlack = 3s;
// A stopped provider is continued after up to this long: past the
// shortest deadline (get_status's 1 s), well within a setting's (5 s).
constexpr int kLongestStopMs = 1200;
// From the last command to a tunnel as it was asked for; a plug-in that
// nothing asked for ends by itself within 20 s.
constexpr int kSettleMs = 40000;

struct Sent : Call {
  Clock::time_point at;
  std::vector<std::pair<MethodReply, Clock::time_point>> answers;
};

bool isText(const MethodReply& reply, const char* text) {
  const auto* value = std::get_if<EncodableValue>(&reply);
  const auto* s = value ? value->getIf<std::string>() : nullptr;
  return s && *s == text;
}

std::optional<bool> statusIn(const MethodReply& reply) {
  const auto* value = std::get_if<EncodableValue>(&reply);
  const bool* up = value ? value->getIf<bool>() : nullptr;
  if (!up) return std::nullopt;
  return *up;
}

const char* nameOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::kStopProvider:
      return "stop the provider";
    case FaultKind::kKillProvider:
      return "kill the provider";
    case FaultKind::kRestartService:
      return "restart the VPN service";
    case FaultKind::kRestartHost:
      return "restart the host";
  }
  return "?";
}

// What the answers write, which may come after the run gave up.
struct Record {
  std::ostringstream trace;
  Clock::time_point begin;
  // What the last command and the faults after it ask of the tunnel;
  // none: not decided.
  std::optional<bool> wanted = false;

  void note(const std::string& what) {
    trace << "  +"
          << std::chrono::duration_cast<std::chrono::milliseconds>(
                 Clock::now() - begin)
                 .count()
          << " ms " << what << "\n";
  }
};

class Run {
 public:
  explicit Run(TunnelUnderChaos& target) : target_(target) {}
  ~Run() { joinFault(); }

  bool schedule(uint64_t seed, std::string* why) {
    rng_.seed(seed);
    record_->trace.str("");
    record_->begin = Clock::now();
    const size_t first = calls_.size();
    if (first == 0) bringUpSession();
    // The state this schedule starts from: this seed's own, so that a
    // replay of it alone starts alike.
    const bool startUp = pick(2) == 1;
    if (record_->wanted != startUp) {
      command(startUp);
      if (!answeredFrom(first, why) || !settled(why)) {
        *why = "bringing the tunnel " + std::string(startUp ? "up" : "down") +
               ": " + *why;
        return false;
      }
    }
    const size_t steps = 2 + pick(4);
    std::optional<Promise> lastFault;
    bool unsettled = false;
    for (size_t i = 0; i < steps; ++i) {
      const auto& faults = target_.faults();
      if (!faults.empty() && pick(3) == 0) {
        const Fault& fault = weighted(faults);
        if (inject(fault)) lastFault = fault.promise;
        unsettled |= lastFault == Promise::kUnsettles;
      } else {
        callSomething();
      }
      pause({0, 0, 10, 50, 200});
    }
    // The faults stop here; those still under way finish first.
    joinFault();
    // A fault that may leave the tunnel either way takes effect when the
    // system notices: a command answered before that is overtaken by it.
    // Once its effect has landed, commands decide.
    if (unsettled) {
      if (!answeredFrom(first, why)) return false;
      record_->wanted.reset();
      if (!settled(why)) {
        *why = "after the faults: " + *why;
        return false;
      }
    }
    // After a fault that keeps a promise, at times nothing follows, so
    // that the promise is what is held to.
    if (unsettled || (lastFault && pick(3) != 0)) {
      for (size_t i = 0, n = 1 + pick(2); i < n; ++i) {
        command(pick(2) == 1);
        pause({0, 10, 100});
      }
    }
    return answeredFrom(first, why) && settled(why);
  }

  // Every call of the run, once every deadline has passed: each answered
  // once, so that a late second answer shows too.
  bool allAnsweredOnce(std::string* why) {
    Clock::time_point latest = Clock::now();
    for (const auto& c : calls_) {
      latest =
          std::max(latest, c->at + deadline(*c, target_.extension()) + 100ms);
    }
    target_.main().spinUntil([&] { return Clock::now() >= latest; }, 20000);
    for (const auto& c : calls_) {
      if (c->answers.size() != 1) {
        *why = c->method + " answered " + std::to_string(c->answers.size()) +
               " times";
        return false;
      }
    }
    return true;
  }

  std::string trace() const { return record_->trace.str(); }
  std::string summary() const {
    std::string out = std::to_string(calls_.size()) + " calls; faults:";
    for (FaultKind kind :
         {FaultKind::kStopProvider, FaultKind::kKillProvider,
          FaultKind::kRestartService, FaultKind::kRestartHost}) {
      out += std::string(" ") + nameOf(kind) + " " +
             std::to_string(injected_[static_cast<size_t>(kind)]);
    }
    return out;
  }

 private:
  size_t pick(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  void note(const std::string& what) { record_->note(what); }

  const Fault& weighted(const std::vector<Fault>& faults) {
    unsigned total = 0;
    for (const Fault& f : faults) total += f.weight;
    size_t at = pick(total);
    for (const Fault& f : faults) {
      if (at < f.weight) return f;
      at -= f.weight;
    }
    return faults.back();
  }

  void pause(std::initializer_list<int> choices) {
    wait(*(choices.begin() + pick(choices.size())));
  }
  // Draws nothing from the schedule's numbers: how often it runs depends
  // on timing, and a replay must make the same choices.
  void wait(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    target_.main().spinUntil([&] { return Clock::now() >= until; });
  }

  void send(const std::string& method, EncodableValue arguments,
            bool quiet = false) {
    auto sent = std::make_shared<Sent>();
    sent->method = method;
    sent->at = Clock::now();
    calls_.push_back(sent);
    if (!quiet) note("call " + method);
    target_.messenger().deliverFromInterface(
        kVPNChannelName,
        engine::StandardMethodCodec::encodeMethodCall(
            {method, std::move(arguments)}),
        [sent,
         weak = std::weak_ptr<Record>(record_)](std::vector<uint8_t> bytes) {
          sent->answers.emplace_back(replyFrom(bytes), Clock::now());
          const MethodReply& reply = sent->answers.back().first;
          auto record = weak.lock();
          if (!record) return;
          if (sent->method == "on" && isText(reply, "0")) {
            record->wanted = true;
          } else if (sent->method == "off") {
            // Answered null, or with the helper's link error: the host has
            // stopped restoring the tunnel before it asked, so either way
            // it ends.
            record->wanted = false;
          } else {
            return;
          }
          record->note(sent->method + " answered: wanted " +
                       (*record->wanted ? "up" : "down"));
        });
  }

  void command(bool up) { send(up ? "on" : "off", EncodableValue()); }

  // What the interface does with a host before "on": "access", which
  // finds the configuration and follows its status, and every setting the
  // start needs.
  void bringUpSession() {
    send("access", EncodableValue());
    // Awaited, as the interface awaits it: a start beside the first
    // "access" would make a second configuration.
    const std::shared_ptr<Sent> access = calls_.back();
    target_.main().spinUntil([&] { return !access->answers.empty(); });
    handOverSettings();
  }
  void handOverSettings() {
    send("set_hive", target_.hive());
    send("set_token", EncodableMap{{"app", "zentrio"},
                                   {"uid", "u-1"},
                                   {"token", "t-chaos"},
                                   {"device", "d-1"},
                                   {"version", "1.0"}});
    send("set_force_routing", EncodableMap{{"state", "off"}});
  }

  void callSomething() {
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
        return command(true);
      case 3:
      case 4:
      case 5:
        return command(false);
      case 6:
      case 7:
        return send("get_status", EncodableValue());
      case 8:
        return send("set_rules", EncodableMap{{"rules", ".*"}});
      default:
        return pick(2) ? handOverSettings()
                       : send("set_cidr_rules",
                              EncodableMap{{"cidrRules", "10.0.0.0/8"}});
    }
  }

  // Carries out `fault`, or skips it while another is still under way.
  bool inject(const Fault& fault) {
    if (faultRunning()) return false;
    joinFault();
    note(std::string("fault: ") + nameOf(fault.kind));
    ++injected_[static_cast<size_t>(fault.kind)];
    switch (fault.kind) {
      case FaultKind::kStopProvider:
      case FaultKind::kKillProvider: {
        const pid_t pid = target_.providerPid();
        if (pid <= 0) {
          note("  no provider runs");
          break;
        }
        if (fault.kind == FaultKind::kKillProvider) {
          // Gone before anything else happens: a loaded machine may take
          // a while to end it.
          kill(pid, SIGKILL);
          target_.main().spinUntil([pid] { return !running(pid); }, 10000);
          break;
        }
        const int ms = 50 + static_cast<int>(pick(kLongestStopMs - 50));
        kill(pid, SIGSTOP);
        startFault([pid, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          kill(pid, SIGCONT);
        });
        break;
      }
      case FaultKind::kRestartService: {
        const bool hard = pick(2) == 1;
        startFault([this, hard] { target_.restartService(hard); });
        break;
      }
      case FaultKind::kRestartHost:
        // The interface goes with its host: its calls are answered first.
        target_.main().spinUntil(
            [&] {
              return std::all_of(
                  calls_.begin(), calls_.end(),
                  [](const auto& c) { return !c->answers.empty(); });
            },
            30000);
        target_.restartHost();
        note("  new host");
        bringUpSession();
        break;
    }
    if (fault.promise == Promise::kEnds) record_->wanted = false;
    if (fault.promise == Promise::kUnsettles) record_->wanted.reset();
    return true;
  }

  void startFault(std::function<void()> work) {
    faultDone_ = false;
    fault_ = std::thread([this, work = std::move(work)] {
      work();
      faultDone_ = true;
    });
  }
  bool faultRunning() const { return fault_.joinable() && !faultDone_; }
  void joinFault() {
    if (!fault_.joinable()) return;
    target_.main().spinUntil([&] { return faultDone_.load(); }, 120000);
    fault_.join();
  }

  bool answeredFrom(size_t first, std::string* why) {
    const bool all = target_.main().spinUntil(
        [&] {
          for (size_t i = first; i < calls_.size(); ++i) {
            if (calls_[i]->answers.empty()) return false;
          }
          return true;
        },
        30000);
    for (size_t i = first; i < calls_.size(); ++i) {
      const Sent& c = *calls_[i];
      if (c.answers.empty()) {
        *why = c.method + " was never answered";
        return false;
      }
      const auto& [reply, at] = c.answers[0];
      if (!inVocabulary(c, reply, target_.extension())) {
        *why = c.method + " answered outside its vocabulary: " +
               jsonFromReply(reply).dump();
        return false;
      }
      if (at - c.at > deadline(c, target_.extension()) + kSlack) {
        *why =
            c.method + " answered after " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(at - c.at)
                    .count()) +
            " ms";
        return false;
      }
    }
    return all;
  }

  // The system and the host agree with what was asked last; with nothing
  // decided, each takes the other's word once it is settled.
  bool settled(std::string* why) {
    std::string seen;
    std::optional<bool> system;
    std::optional<bool> host;
    const auto until = Clock::now() + std::chrono::milliseconds(kSettleMs);
    while (Clock::now() < until) {
      system = target_.systemTunnel(&seen);
      send("get_status", EncodableValue(), /*quiet=*/true);
      const std::shared_ptr<Sent> asked = calls_.back();
      target_.main().spinUntil([&] { return !asked->answers.empty(); });
      host = asked->answers.empty() ? std::nullopt
                                    : statusIn(asked->answers[0].first);
      std::optional<bool>& wanted = record_->wanted;
      if (system && host == system && (!wanted || *wanted == *system)) {
        wanted = *system;
        note(std::string("settled ") + (*system ? "up" : "down"));
        return true;
      }
      wait(25);
    }
    const std::optional<bool>& wanted = record_->wanted;
    *why = "the tunnel did not settle as asked: wanted " +
           std::string(!wanted   ? "either"
                       : *wanted ? "up"
                                 : "down") +
           ", the host says " +
           (!host   ? "nothing"
            : *host ? "up"
                    : "down") +
           ", the system " + seen;
    return false;
  }

  TunnelUnderChaos& target_;
  std::mt19937_64 rng_;
  const std::shared_ptr<Record> record_ = std::make_shared<Record>();
  // Every call of the run, kept until its end.
  std::deque<std::shared_ptr<Sent>> calls_;
  std::thread fault_;
  std::atomic<bool> faultDone_{true};
  std::array<unsigned, 4> injected_{};
};

}  // namespace

void runTunnelChaos(TunnelUnderChaos& target, Seeds seeds,
                    const char* replayVariable) {
  Run run(target);
  const auto started = Clock::now();
  // ZEN_CHAOS_TRACE=1 shows every schedule as it ran.
  const bool traced = std::getenv("ZEN_CHAOS_TRACE") != nullptr;
  for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
    std::string why;
    if (!run.schedule(seed, &why)) {
      ADD_FAILURE() << "seed " << seed << ": " << why << "\n"
                    << run.trace() << target.diagnose()
                    << "(replay: " << replayVariable << "=" << seed << ")";
      std::string more;
      if (!run.allAnsweredOnce(&more)) ADD_FAILURE() << more;
      return;
    }
    if (traced)
      std::printf("seed %llu\n%s", static_cast<unsigned long long>(seed),
                  run.trace().c_str());
  }
  std::string why;
  if (!run.allAnsweredOnce(&why)) ADD_FAILURE() << why;
  std::printf(
      "%llu schedules in %lld s: %s\n",
      static_cast<unsigned long long>(seeds.count),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 Clock::now() - started)
                                 .count()),
      run.summary().c_str());
}

}  // namespace zen::chaos
