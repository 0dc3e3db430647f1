// The provider supervisor with the real provider executable, and with
// stand-ins that hang, crash, speak garbage or another wire. Each test has
// a runtime folder and a tunnel store of its own; the providers it leaves
// end when it removes them.
#include "linux/provider_supervisor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "packet_tunnel/tunnel_commands.h"
#include "testing/stun_responder.h"
#include "tests/integration/detached_processes.h"
#include "tests/integration/test_main_context.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProvider = std::string(ZEN_PROVIDER_APPEX) + "/PacketTunnel";

TunnelConfiguration configuration(bool enabled = true) {
  TunnelConfiguration c;
  c.identifier = "config-1";
  c.enabled = enabled;
  c.protocolConfiguration = TunnelProtocolConfiguration{"Zentrio", false};
  return c;
}

constexpr auto gone = testing::processGone;

constexpr auto providersOf = testing::providersServing;

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    char pattern[] = "/tmp/zen-provider-XXXXXX";
    scratch_ = mkdtemp(pattern);
    fs::create_directory(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    listInStore({"config-1"});
  }
  ~SupervisorTest() override {
    // Notifications still on their way land while the records exist.
    connection_.reset();
    supervisor_.reset();
    other_.reset();
    main_.spinUntil([] { return false; }, 50);
    token_.reset();
    // What a case left running ends with its folder.
    const std::set<pid_t> left = providersOf(folder());
    testing::removeFolder(scratch_);
    main_.spinUntil([&] { return std::all_of(left.begin(), left.end(), gone); },
                    10000);
  }

  std::string runtime() const { return scratch_ + "/run"; }
  std::string folder() const { return runtime() + "/zentrio"; }
  std::string store() const { return scratch_ + "/store.json"; }
  std::string socketPath() const {
    return folder() + "/" + ProviderConnection::socketName("config-1");
  }

  void listInStore(const std::vector<std::string>& identifiers) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& id : identifiers) {
      entries.push_back({{"identifier", id}, {"enabled", true}});
    }
    const std::string temporary = store() + ".new";
    std::ofstream(temporary) << nlohmann::json{{"configurations", entries}};
    fs::rename(temporary, store());
  }

  std::unique_ptr<ProviderSupervisor> supervisor(
      const std::string& executable, ProviderConnection::Timing timing = {}) {
    return std::make_unique<ProviderSupervisor>(
        ProviderSupervisor::Places{executable, store(), runtime()},
        main_.queue(), timing);
  }

  // A supervisor (a host) of `executable` whose status notifications are
  // recorded.
  void make(const std::string& executable,
            ProviderConnection::Timing timing = {}) {
    supervisor_ = supervisor(executable, timing);
    token_ = supervisor_->addStatusObserver(
        [this](const std::shared_ptr<VPNConnection>& c) {
          statuses_.push_back(static_cast<int>(c->status()));
        });
    connection_ = supervisor_->connectionFor(configuration());
  }

  // A stand-in provider that behaves as `mode` says, in a folder of its
  // own (`place`).
  std::string standIn(const std::string& mode, const std::string& place = "") {
    const std::string dir =
        scratch_ + "/stand-in-" + (place.empty() ? mode : place);
    fs::create_directory(dir);
    std::ofstream(dir + "/mode") << mode;
    fs::create_symlink(ZEN_STAND_IN_PROVIDER, dir + "/PacketTunnel");
    return dir + "/PacketTunnel";
  }

  // Runs `argv` and waits for it; its standard output.
  std::string run(std::vector<std::string> argv) {
    const std::string out = scratch_ + "/out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(
        posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    waitpid(pid, nullptr, 0);
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // A provider started by hand, as a host of another build would have.
  void startByHand(const std::string& executable) {
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms::owner_all);
    run({executable, "--folder", folder(), "--name",
         ProviderConnection::socketName("config-1"), "--store", store(),
         "--configuration", "config-1", "--detach"});
    ASSERT_TRUE(main_.spinUntil([&] { return fs::exists(socketPath()); }));
  }

  // A start with the session's token is refused for `why`, and nothing of
  // ours is started.
  void expectStartRefused(const std::string& why) {
    const auto error = connection_->startVPNTunnel({{"token", "s3cret"}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kConnectionFailed);
    EXPECT_THAT(error->localizedDescription, HasSubstr(why));
    EXPECT_EQ(connection_->status(), VPNStatus::kDisconnected);
    EXPECT_EQ(supervisor_->lastLaunch(), "");
  }

  bool reaches(VPNStatus status, int limitMs = 10000) {
    return reaches(*connection_, status, limitMs);
  }
  bool reaches(VPNConnection& connection, VPNStatus status,
               int limitMs = 10000) {
    return main_.spinUntil([&] { return connection.status() == status; },
                           limitMs);
  }

  // Lets go of the hosts and ends the providers they left, for the next
  // case of a table.
  void endEverything() {
    connection_.reset();
    supervisor_.reset();
    statuses_.clear();
    const std::set<pid_t> left = providersOf(folder());
    for (pid_t p : left) kill(p, SIGKILL);
    main_.spinUntil(
        [&] { return std::all_of(left.begin(), left.end(), gone); });
    fs::remove(socketPath());
  }

  // Whether `connection` comes up on a provider other than `old` (one that
  // greeted as up but was ending does not count).
  bool upOnAnotherThan(const std::shared_ptr<VPNConnection>& connection,
                       pid_t old) {
    return main_.spinUntil([&] {
      return connection->status() == VPNStatus::kConnected &&
             this->pid(connection) != 0 && this->pid(connection) != old;
    });
  }

  // Sends `json` and waits for the provider's answer.
  std::optional<ProviderResponse> ask(const nlohmann::json& json,
                                      int limitMs = 10000) {
    return ask(*connection_, json, limitMs);
  }
  std::optional<ProviderResponse> ask(VPNConnection& connection,
                                      const nlohmann::json& json,
                                      int limitMs = 10000) {
    const std::string text = json.dump();
    std::optional<ProviderResponse> answer;
    std::atomic<bool> answered{false};
    auto error = connection.sendProviderMessage(
        std::vector<uint8_t>(text.begin(), text.end()),
        [&](ProviderResponse response) {
          answer = std::move(response);
          answered = true;
        });
    EXPECT_FALSE(error) << error->localizedDescription;
    if (error) return std::nullopt;
    main_.spinUntil([&] { return answered.load(); }, limitMs);
    return answered ? answer : std::nullopt;
  }

  static nlohmann::json json(const ProviderResponse& response) {
    if (!response) return nullptr;
    return nlohmann::json::parse(response->begin(), response->end());
  }

  static pid_t pid(const std::shared_ptr<VPNConnection>& connection) {
    return static_cast<ProviderConnection&>(*connection).providerPid();
  }
  pid_t pid() const { return pid(connection_); }

  testing::TestMainContext main_;
  std::unique_ptr<ProviderSupervisor> supervisor_;
  std::unique_ptr<ProviderSupervisor> other_;
  std::shared_ptr<void> token_;
  std::shared_ptr<VPNConnection> connection_;
  std::vector<int> statuses_;
  std::string scratch_;
};

TEST_F(SupervisorTest, StartsTheProviderWhichTakesTheOptionsAndCommands) {
  make(kProvider);
  ASSERT_EQ(connection_->startVPNTunnel(
                {{"ip", "10.0.0.1"}, {"force", "off"}, {"token", "s3cret"}}),
            std::nullopt);
  EXPECT_EQ(connection_->status(), VPNStatus::kConnecting);
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  main_.spinUntil([&] { return statuses_.size() >= 2; }, 1000);
  // One notification per change; each reads the status when delivered, as
  // an observer does, so the first may already see "connected".
  EXPECT_THAT(statuses_, ElementsAre(AnyOf(2, 3), 3));
  EXPECT_EQ(supervisor_->lastLaunch(), "detached");
  // Its own user's, in the user's private folder.
  struct stat info {};
  ASSERT_EQ(stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(providersOf(folder()), std::set<pid_t>{pid()});
  // A second start while up starts nothing more.
  const pid_t first = pid();
  EXPECT_EQ(connection_->startVPNTunnel({}), std::nullopt);
  EXPECT_EQ(pid(), first);

  auto answer = ask({{"cmd", "setforce"}, {"state", "on"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(json(*answer), (nlohmann::json{{"cmd", "setforce"}, {"ok", true}}));
  const auto settings = json(*ask({{"cmd", "settings"}}));
  EXPECT_EQ(settings["ip"], "10.0.0.1");
  EXPECT_EQ(settings["force"], "on");
  EXPECT_EQ(settings["token"], "(set)") << "the token is never echoed";
  EXPECT_EQ(json(*ask({{"cmd", "nonsense"}})),
            (nlohmann::json{{"error", "unknown command"}}));
  // Nor is it on the command line.
  std::ifstream in("/proc/" + std::to_string(first) + "/cmdline");
  EXPECT_THAT(std::string((std::istreambuf_iterator<char>(in)), {}),
              Not(HasSubstr("s3cret")));

  connection_->stopVPNTunnel();
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  main_.spinUntil([&] { return statuses_.size() >= 4; }, 1000);
  EXPECT_THAT(statuses_, ElementsAre(AnyOf(2, 3), 3, AnyOf(5, 1), 1));
  EXPECT_EQ(pid(), 0);
  EXPECT_TRUE(main_.spinUntil([&] { return gone(first); })) << "it ended";
  EXPECT_FALSE(fs::exists(socketPath()));
}

// The provider's threads, from /proc.
int threadCount(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// A long session of probes runs on the provider's few probe threads, not
// on one more thread (and 8 MiB stack) per probe. Counted as threads, not
// as address space: each thread the pool starts also gets its own malloc
// arena (64 MiB reserved), and under load a probe's thread may not be back
// waiting when the next probe comes, so the pool rightly starts another.
TEST_F(SupervisorTest, ProbeThreadsDoNotPileUp) {
  testing::StunResponder server;
  make(kProvider);
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  auto probe = [&](int i) {
    const auto reply = json(*ask({{"cmd", "stun"},
                                  {"id", std::to_string(i)},
                                  {"server", "127.0.0.1"},
                                  {"port", server.port()}}));
    EXPECT_EQ(reply["ip"], "127.0.0.1");
  };
  // The first probe has started the pool's first thread.
  probe(0);
  const int before = threadCount(pid());
  for (int i = 1; i <= 20; ++i) probe(i);
  const int after = threadCount(pid());
  ASSERT_GT(before, 0);
  EXPECT_LE(
      after - before,
      static_cast<int>(provider::TunnelCommands::kProbeLimits.threads) - 1)
      << before << " threads, then " << after;
}

TEST_F(SupervisorTest, StunProbeThroughTheProvider) {
  testing::StunResponder server;
  make(kProvider);
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  const auto reply = json(*ask({{"cmd", "stun"},
                                {"id", "ABC"},
                                {"server", "127.0.0.1"},
                                {"port", server.port()},
                                {"prefer_ipv6", false}}));
  EXPECT_EQ(reply["id"], "ABC");
  EXPECT_EQ(reply["ip"], "127.0.0.1");
  EXPECT_TRUE(reply["port"].is_number());
  EXPECT_FALSE(reply.contains("error"));

  // A preference of another type is no preference, and the provider lives.
  const auto odd = json(*ask({{"cmd", "stun"},
                              {"id", "E"},
                              {"server", "127.0.0.1"},
                              {"port", server.port()},
                              {"prefer_ipv6", "yes"}}));
  EXPECT_EQ(odd["ip"], "127.0.0.1");

  const auto missing = json(*ask({{"cmd", "stun"}, {"id", "D"}}));
  EXPECT_EQ(missing["id"], "D");
  EXPECT_TRUE(missing.contains("error"));
}

// A provider that died leaves its socket behind: the next start finds no
// one listening there and starts a new one in its place.
TEST_F(SupervisorTest, KilledProviderEndsDisconnectedAndAnswersWithNone) {
  testing::StunResponder silent(false);
  make(kProvider);
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  // A probe that waits on a silent server, pending when the provider dies.
  std::optional<ProviderResponse> answer;
  const std::string probe = nlohmann::json{
      {"cmd", "stun"},
      {"id", "X"},
      {"server", "127.0.0.1"},
      {"port", silent.port()}}.dump();
  connection_->sendProviderMessage(
      std::vector<uint8_t>(probe.begin(), probe.end()),
      [&](ProviderResponse r) { main_.queue().post([&, r] { answer = r; }); });
  const pid_t killed = pid();
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  ASSERT_TRUE(main_.spinUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(fs::exists(socketPath())) << "a stale socket is left";

  // Nothing is sent to a provider that is not running.
  auto error = connection_->sendProviderMessage(
      {}, [](ProviderResponse) { ADD_FAILURE() << "no answer expected"; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kVPNErrorDomain);

  // The next start works, and so does a new host's.
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  EXPECT_NE(pid(), killed);
}

TEST_F(SupervisorTest, ProvidersThatNeverComeUpEndDisconnected) {
  const struct {
    const char* mode;
    const char* what;
  } cases[] = {
      {"silent", "never greets"},
      {"exits", "crashes before it detaches"},
      {"garbage", "speaks garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    statuses_.clear();
    make(standIn(c.mode), {.startTimeout = 300ms, .stopTimeout = 300ms});
    ASSERT_EQ(connection_->startVPNTunnel({}), std::nullopt);
    EXPECT_TRUE(reaches(VPNStatus::kDisconnected));
    main_.spinUntil([&] { return statuses_.size() >= 2; }, 1000);
    EXPECT_THAT(statuses_, ElementsAre(AnyOf(2, 1), 1));
    // The host killed what it found.
    EXPECT_TRUE(main_.spinUntil([&] { return providersOf(folder()).empty(); }));
    fs::remove(socketPath());
  }
}

// A provider that goes before it greets (one that was ending just as the
// start found it) never had the start's options: a new one gets them, but
// only once.
TEST_F(SupervisorTest, AProviderThatGoesBeforeItGreetsGetsTheStartOnceMore) {
  const std::string dies = standIn("dies");
  make(dies, {.startTimeout = 5000ms, .stopTimeout = 300ms});
  ASSERT_EQ(connection_->startVPNTunnel({}), std::nullopt);
  EXPECT_TRUE(reaches(VPNStatus::kDisconnected));
  EXPECT_TRUE(fs::exists(fs::path(dies).parent_path() / "died"));

  std::ofstream(fs::path(dies).parent_path() / "real") << kProvider;
  fs::remove(fs::path(dies).parent_path() / "died");
  statuses_.clear();
  ASSERT_EQ(connection_->startVPNTunnel({{"ip", "10.0.0.12"}}), std::nullopt);
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  EXPECT_EQ(json(*ask({{"cmd", "settings"}}))["ip"], "10.0.0.12");
  EXPECT_THAT(statuses_, Not(::testing::Contains(1)))
      << "a start carried on, not a stop";
}

// A stop that comes while such a start waits to go to a new provider ends
// it there: nothing comes up after "off".
TEST_F(SupervisorTest, AStopBeforeTheStartGoesToANewProviderEndsIt) {
  const struct {
    bool fromAnAnswer;
    const char* what;
  } cases[] = {
      {false, "stop on the turn after the provider went"},
      {true, "stop from the answer to a message it never took"},
  };
  auto check = [&](const auto& c) {
    const std::string dies =
        standIn("dies", c.fromAnAnswer ? "dies-answer" : "dies-turn");
    std::ofstream(fs::path(dies).parent_path() / "real") << kProvider;
    make(dies, {.startTimeout = 5000ms, .stopTimeout = 300ms});
    ASSERT_EQ(connection_->startVPNTunnel({{"token", "s3cret"}}), std::nullopt);
    if (c.fromAnAnswer) {
      ASSERT_TRUE(main_.spinUntil([&] { return pid() != 0; }));
      bool answered = false;
      ASSERT_FALSE(
          connection_->sendProviderMessage({}, [&](ProviderResponse response) {
            EXPECT_FALSE(response);
            answered = true;
            connection_->stopVPNTunnel();
          }));
      ASSERT_TRUE(main_.spinUntil([&] { return answered; }));
    } else {
      bool found = false;
      ASSERT_TRUE(main_.spinUntil([&] {
        found = found || pid() != 0;
        return found && pid() == 0;
      }));
      connection_->stopVPNTunnel();
    }
    EXPECT_EQ(connection_->status(), VPNStatus::kDisconnected);
    // What was due on the queue by then has run.
    bool flushed = false;
    main_.queue().post([&] { flushed = true; });
    ASSERT_TRUE(main_.spinUntil([&] { return flushed; }));
    EXPECT_EQ(connection_->status(), VPNStatus::kDisconnected);
    EXPECT_TRUE(providersOf(folder()).empty()) << "nothing was started";
    EXPECT_THAT(statuses_, ElementsAre(AnyOf(2, 1), 1));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
    endEverything();
  }
}

// A start that finds the provider ending (another host's "off" got there
// first) comes up once it has gone, with this start's options.
TEST_F(SupervisorTest, AStartThatMeetsAProviderEndingComesUpAfterIt) {
  const struct {
    const char* mode;
    const char* what;
  } cases[] = {
      {"stopping", "it greets as stopping"},
      {"ending", "it greets as up and stops before it reads the start"},
  };
  auto check = [&](const auto& c) {
    const std::string ending = standIn(c.mode);
    std::ofstream(fs::path(ending).parent_path() / "real") << kProvider;
    make(ending, {.startTimeout = 5000ms, .stopTimeout = 3000ms});
    ASSERT_EQ(connection_->startVPNTunnel({{"ip", "10.0.0.13"}}), std::nullopt);
    ASSERT_TRUE(main_.spinUntil([&] { return pid() != 0; }));
    ASSERT_TRUE(upOnAnotherThan(connection_, pid()));
    EXPECT_EQ(json(*ask({{"cmd", "settings"}}))["ip"], "10.0.0.13");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
    endEverything();
  }

  // The real provider, stopped by one host as the other starts: whichever
  // the provider hears first, the start wins, as it came last.
  make(kProvider);
  other_ = supervisor(kProvider);
  ASSERT_FALSE(connection_->startVPNTunnel({{"ip", "10.0.0.14"}}));
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  const pid_t first = pid();
  connection_->stopVPNTunnel();
  auto second = other_->connectionFor(configuration());
  ASSERT_FALSE(second->startVPNTunnel({{"ip", "10.0.0.15"}}));
  ASSERT_TRUE(upOnAnotherThan(second, first));
  EXPECT_EQ(json(*ask(*second, {{"cmd", "settings"}}))["ip"], "10.0.0.15");
}

// The provider gets no descriptor and none of the environment of the host
// that started it: it outlives that host, and must hold nothing of it (a
// test runner's pipe among them).
TEST_F(SupervisorTest, TheProviderInheritsNothingOfTheHost) {
  const std::string dir = scratch_ + "/recorder";
  fs::create_directory(dir);
  std::ofstream(dir + "/PacketTunnel")
      << "#!/bin/sh\nls -l /proc/$$/fd > " << dir << "/fds\nenv > " << dir
      << "/env.new && mv " << dir << "/env.new " << dir << "/env\n";
  fs::permissions(dir + "/PacketTunnel", fs::perms::owner_all);
  // It never comes up: the host that goes does not wait to hand it over.
  make(dir + "/PacketTunnel",
       {.startTimeout = 5000ms, .stopTimeout = 300ms, .handOver = 100ms});
  const int leaked =
      open((scratch_ + "/leaked-marker").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  setenv("ZEN_HOST_ONLY", "canary", 1);
  ASSERT_EQ(connection_->startVPNTunnel({}), std::nullopt);
  ASSERT_TRUE(main_.spinUntil([&] { return fs::exists(dir + "/env"); }));
  std::ifstream fdFile(dir + "/fds");
  const std::string fds((std::istreambuf_iterator<char>(fdFile)), {});
  EXPECT_THAT(fds, HasSubstr(" 0 -> /dev/null"));
  EXPECT_THAT(fds, HasSubstr(" 2 -> /dev/null"));
  EXPECT_THAT(fds, Not(HasSubstr("leaked-marker")));
  EXPECT_THAT(fds, Not(HasSubstr("socket:")));
  std::ifstream envFile(dir + "/env");
  const std::string env((std::istreambuf_iterator<char>(envFile)), {});
  EXPECT_THAT(env, Not(HasSubstr("ZEN_HOST_ONLY")));
  EXPECT_THAT(env, HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
  unsetenv("ZEN_HOST_ONLY");
  close(leaked);
}

TEST_F(SupervisorTest, StopOfAProviderThatIgnoresItKillsIt) {
  make(standIn("stubborn"), {.startTimeout = 5000ms, .stopTimeout = 300ms});
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  const pid_t stubborn = pid();
  connection_->stopVPNTunnel();
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  EXPECT_TRUE(main_.spinUntil([&] { return gone(stubborn); }));
}

// A provider that hangs up while the host writes to it: the write's failure
// ends the run on a turn of its own, so the sender's handler never runs
// inside the send, and still runs once, with none.
TEST_F(SupervisorTest, AFailedWriteEndsTheRunLaterNotInsideTheSend) {
  const std::string provider = standIn("hangs-up");
  const std::string dir = fs::path(provider).parent_path();
  make(provider, {.startTimeout = 5000ms, .stopTimeout = 300ms});
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  std::ofstream(dir + "/go").close();
  // Waited for without turning the loop, which would read the hang-up first.
  for (int i = 0; i < 5000 && !fs::exists(dir + "/closed"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(fs::exists(dir + "/closed"));
  bool sending = true;
  int answers = 0;
  std::optional<ProviderResponse> answer;
  const auto error =
      connection_->sendProviderMessage({'{', '}'}, [&](ProviderResponse r) {
        EXPECT_FALSE(sending) << "answered inside the send";
        ++answers;
        answer = std::move(r);
      });
  sending = false;
  ASSERT_EQ(error, std::nullopt);
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
}

TEST_F(SupervisorTest, StartRefusals) {
  make(scratch_ + "/no-such-provider");
  auto error = connection_->startVPNTunnel({});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kConfigurationInvalid);

  make(kProvider);
  connection_ = supervisor_->connectionFor(configuration(/*enabled=*/false));
  error = connection_->startVPNTunnel({});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kConfigurationDisabled);
  EXPECT_EQ(error->domain, kVPNErrorDomain);
  EXPECT_EQ(connection_->status(), VPNStatus::kDisconnected);
}

// A runtime folder others may enter is no place for the session's
// options: nothing is started or sent, and the start says why.
TEST_F(SupervisorTest, AFolderOpenToOthersIsRefused) {
  for (const auto& [what, path] :
       {std::pair{"runtime folder", runtime()}, {"own folder", folder()}}) {
    SCOPED_TRACE(what);
    fs::create_directory(folder());
    fs::permissions(runtime(), fs::perms::owner_all);
    fs::permissions(folder(), fs::perms::owner_all);
    fs::permissions(path, fs::perms::owner_all | fs::perms::others_exec);
    make(kProvider);
    expectStartRefused("mode 0700");
  }
}

// The host quits; the tunnel does not. The next host finds it connected,
// with the options the first one handed over, and can turn it off.
TEST_F(SupervisorTest, TheProviderOutlivesTheHostAndTheNextHostFindsIt) {
  make(kProvider);
  connection_->startVPNTunnel({{"ip", "10.0.0.7"}, {"token", "s3cret"}});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  const pid_t running = pid();
  connection_.reset();
  supervisor_.reset();
  main_.spinUntil([] { return false; }, 200);
  EXPECT_FALSE(gone(running)) << "the provider outlives its host";

  statuses_.clear();
  make(kProvider);
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  EXPECT_EQ(pid(), running);
  main_.spinUntil([&] { return !statuses_.empty(); }, 1000);
  EXPECT_THAT(statuses_, ElementsAre(3)) << "observers hear it is up";
  EXPECT_EQ(json(*ask({{"cmd", "settings"}}))["ip"], "10.0.0.7");
  connection_->stopVPNTunnel();
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  EXPECT_TRUE(main_.spinUntil([&] { return gone(running); }));

  // Stopped, it stays stopped for the host after.
  connection_.reset();
  make(kProvider);
  main_.spinUntil([] { return false; }, 200);
  EXPECT_EQ(connection_->status(), VPNStatus::kDisconnected);
  EXPECT_TRUE(providersOf(folder()).empty());
}

// Two hosts of the same user: one provider serves both, whoever starts it,
// and both hear what the other does.
TEST_F(SupervisorTest, TwoHostsShareOneProvider) {
  make(kProvider);
  other_ = supervisor(kProvider);
  auto second = other_->connectionFor(configuration());

  // The other host starts it: this one finds it as it appears.
  ASSERT_FALSE(second->startVPNTunnel({{"ip", "10.0.0.8"}}));
  ASSERT_TRUE(reaches(*second, VPNStatus::kConnected));
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  EXPECT_EQ(pid(), pid(second));
  connection_->stopVPNTunnel();
  ASSERT_TRUE(reaches(*second, VPNStatus::kDisconnected));
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  ASSERT_TRUE(main_.spinUntil([&] { return providersOf(folder()).empty(); }));

  // Both start at the same moment: one provider comes up, with the options
  // of the start it heard first.
  ASSERT_FALSE(connection_->startVPNTunnel({{"ip", "10.0.0.9"}}));
  ASSERT_FALSE(second->startVPNTunnel({{"ip", "10.0.0.10"}}));
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  ASSERT_TRUE(reaches(*second, VPNStatus::kConnected));
  EXPECT_EQ(pid(), pid(second));
  ASSERT_TRUE(
      main_.spinUntil([&] { return providersOf(folder()).size() == 1; }, 5000))
      << providersOf(folder()).size();
  EXPECT_EQ(json(*ask({{"cmd", "settings"}}))["ip"],
            json(*ask(*second, {{"cmd", "settings"}}))["ip"]);
  second->stopVPNTunnel();
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
}

// A provider of another wire (a build before this one's, still running
// after an upgrade) is found as it is and told nothing but "stop": the
// user's "off" ends it, and a start replaces it with this build's.
TEST_F(SupervisorTest, AnOlderProviderIsLeftAsItIsUntilStoppedOrReplaced) {
  startByHand(standIn("older"));
  const std::set<pid_t> older = providersOf(folder());
  ASSERT_EQ(older.size(), 1u);
  make(kProvider);
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  EXPECT_TRUE(connection_->sendProviderMessage({}, [](ProviderResponse) {
    ADD_FAILURE() << "nothing is sent to another wire";
  }));
  main_.spinUntil([] { return false; }, 200);
  EXPECT_FALSE(gone(*older.begin()));
  connection_->stopVPNTunnel();
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  EXPECT_TRUE(main_.spinUntil([&] { return gone(*older.begin()); }));

  // One that waits for a start is replaced by this host's.
  connection_.reset();
  supervisor_.reset();
  startByHand(standIn("older-waiting"));
  const std::set<pid_t> waiting = providersOf(folder());
  ASSERT_EQ(waiting.size(), 1u);
  make(kProvider);
  ASSERT_FALSE(connection_->startVPNTunnel({{"ip", "10.0.0.11"}}));
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  EXPECT_TRUE(gone(*waiting.begin()));
  EXPECT_EQ(json(*ask({{"cmd", "settings"}}))["ip"], "10.0.0.11");
}

// What ends the provider when no host stops it.
TEST_F(SupervisorTest, TheProviderEndsWhenItCanNoLongerBeFoundOrIsNotWanted) {
  const struct {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"its configuration is removed", [this] { listInStore({"another"}); }},
      {"the store is removed", [this] { fs::remove(store()); }},
      {"its socket is removed", [this] { fs::remove(socketPath()); }},
      {"the runtime folder is removed (the last logout)",
       [this] { testing::removeFolder(runtime()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    listInStore({"config-1"});
    fs::create_directory(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    make(kProvider);
    connection_->startVPNTunnel({});
    ASSERT_TRUE(reaches(VPNStatus::kConnected));
    const pid_t running = pid();
    c.act();
    EXPECT_TRUE(reaches(VPNStatus::kDisconnected));
    EXPECT_TRUE(main_.spinUntil([&] { return gone(running); }));
  }
}

// Root can make a socket of another user's in the user's folder, and open
// the folder to others: the host never talks to the former, the provider
// never to a stranger.
TEST_F(SupervisorTest, StrangersAreNeverTalkedTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  startByHand(standIn("stranger"));
  make(kProvider);
  expectStartRefused("not the user's own");
  fs::remove(socketPath());

  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  for (const auto& folder : {scratch_, runtime(), folder()}) {
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
  }
  fs::permissions(socketPath(), fs::perms::all);
  EXPECT_EQ(
      run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
           "--clear-groups", ZEN_STAND_IN_PROVIDER, "--client", socketPath()}),
      "refused\n");
  // The check itself is seen to work: the host's own user is greeted.
  EXPECT_EQ(run({ZEN_STAND_IN_PROVIDER, "--client", socketPath()}),
            "greeted\n");
}

}  // namespace
}  // namespace zen
