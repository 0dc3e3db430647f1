// The provider supervisor with the real provider executable, and with
// stand-ins that hang, crash or speak garbage.
#include "linux/provider_supervisor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/stun_responder.h"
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

class SupervisorTest : public ::testing::Test {
 protected:
  ~SupervisorTest() override {
    // Providers end with the supervisor; their last notifications land while
    // the recorded statuses still exist.
    connection_.reset();
    supervisor_.reset();
    main_.spinUntil([] { return false; }, 50);
    token_.reset();
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // A supervisor of `executable` whose status notifications are recorded.
  void make(const std::string& executable,
            ProviderConnection::Timing timing = {}) {
    supervisor_ =
        std::make_unique<ProviderSupervisor>(executable, main_.queue(), timing);
    token_ = supervisor_->addStatusObserver(
        [this](const std::shared_ptr<VPNConnection>& c) {
          statuses_.push_back(static_cast<int>(c->status()));
        });
    connection_ = supervisor_->connectionFor(configuration());
  }

  // A stand-in provider: a shell script.
  std::string script(const std::string& body) {
    if (scratch_.empty()) {
      char pattern[] = "/tmp/zen-provider-XXXXXX";
      scratch_ = mkdtemp(pattern);
    }
    std::string path = scratch_ + "/PacketTunnel";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  bool reaches(VPNStatus status, int limitMs = 10000) {
    return main_.spinUntil([&] { return connection_->status() == status; },
                           limitMs);
  }

  // Sends `json` and waits for the provider's answer.
  std::optional<ProviderResponse> ask(const nlohmann::json& json,
                                      int limitMs = 10000) {
    const std::string text = json.dump();
    std::optional<ProviderResponse> answer;
    std::atomic<bool> answered{false};
    auto error = connection_->sendProviderMessage(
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

  pid_t pid() const {
    return static_cast<ProviderConnection&>(*connection_).providerPid();
  }

  testing::TestMainContext main_;
  std::unique_ptr<ProviderSupervisor> supervisor_;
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

  connection_->stopVPNTunnel();
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  main_.spinUntil([&] { return statuses_.size() >= 4; }, 1000);
  EXPECT_THAT(statuses_, ElementsAre(AnyOf(2, 3), 3, AnyOf(5, 1), 1));
  EXPECT_EQ(pid(), 0);
  EXPECT_NE(kill(first, 0), 0) << "reaped";
}

// The provider's virtual memory, in kB, from /proc.
long virtualKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// Each probe's thread is joined once it ended: a long session of probes
// does not pile up their stacks (8 MiB of address space each).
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
  probe(0);
  const long before = virtualKb(pid());
  for (int i = 1; i <= 20; ++i) probe(i);
  const long after = virtualKb(pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 4 * 8192) << before << " kB, then " << after;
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
  ASSERT_EQ(kill(pid(), SIGKILL), 0);
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  ASSERT_TRUE(main_.spinUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);

  // Nothing is sent to a provider that is not running.
  auto error = connection_->sendProviderMessage(
      {}, [](ProviderResponse) { ADD_FAILURE() << "no answer expected"; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kVPNErrorDomain);

  // The next start works.
  connection_->startVPNTunnel({});
  EXPECT_TRUE(reaches(VPNStatus::kConnected));
}

TEST_F(SupervisorTest, ProvidersThatNeverComeUpEndDisconnected) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"hangs", "exec sleep 60"},
      {"crashes", "exit 3"},
      {"speaks garbage", "printf '\\000\\000\\000\\000' >&3; exec sleep 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    make(script(c.body), {.startTimeout = 300ms, .stopTimeout = 300ms});
    ASSERT_EQ(connection_->startVPNTunnel({}), std::nullopt);
    EXPECT_TRUE(reaches(VPNStatus::kDisconnected));
    main_.spinUntil([&] { return statuses_.size() >= 2; }, 1000);
    EXPECT_THAT(statuses_, ElementsAre(AnyOf(2, 1), 1));
  }
}

// The provider gets its socket and its standard streams, nothing else of
// the host's: no other descriptor, none of the host's environment.
TEST_F(SupervisorTest, TheProviderInheritsOnlyWhatItNeeds) {
  // A descriptor of the host's that would be inherited (no close-on-exec),
  // and a variable of the host's.
  make(script("ls -l /proc/$$/fd > \"$(dirname \"$0\")/fds\"; "
              "env > \"$(dirname \"$0\")/env\"; exec sleep 60"),
       {.startTimeout = 5000ms, .stopTimeout = 300ms});
  const int leaked =
      open((scratch_ + "/leaked-marker").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  setenv("ZEN_HOST_ONLY", "canary", 1);
  ASSERT_EQ(connection_->startVPNTunnel({}), std::nullopt);
  ASSERT_TRUE(main_.spinUntil(
      [&] {
        return fs::exists(scratch_ + "/env") &&
               fs::file_size(scratch_ + "/env") > 0;
      },
      10000));
  std::ifstream fdFile(scratch_ + "/fds");
  const std::string fds((std::istreambuf_iterator<char>(fdFile)), {});
  EXPECT_THAT(fds, HasSubstr(" 3 -> socket:"));
  EXPECT_THAT(fds, Not(HasSubstr("leaked-marker")));
  std::ifstream envFile(scratch_ + "/env");
  const std::string env((std::istreambuf_iterator<char>(envFile)), {});
  EXPECT_THAT(env, Not(HasSubstr("ZEN_HOST_ONLY")));
  EXPECT_THAT(env, HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
  unsetenv("ZEN_HOST_ONLY");
  close(leaked);
}

TEST_F(SupervisorTest, StopOfAProviderThatIgnoresItKillsIt) {
  // Says it is up, then never reads again.
  make(script("printf '\\000\\000\\000\\002T\\003' >&3; exec sleep 60"),
       {.startTimeout = 5000ms, .stopTimeout = 300ms});
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  const pid_t stubborn = pid();
  connection_->stopVPNTunnel();
  ASSERT_TRUE(reaches(VPNStatus::kDisconnected));
  EXPECT_NE(kill(stubborn, 0), 0);
}

// A provider that hangs up while the host writes to it: the write's failure
// ends the run on a turn of its own, so the sender's handler never runs
// inside the send, and still runs once, with none.
TEST_F(SupervisorTest, AFailedWriteEndsTheRunLaterNotInsideTheSend) {
  // Up, then it hangs up when told to, and says when it has.
  make(script(
           "cd \"$(dirname \"$0\")\"; printf '\\000\\000\\000\\002T\\003' >&3; "
           "while [ ! -e go ]; do sleep 0.01; done; exec 3>&-; "
           "touch closed; exec sleep 60"),
       {.startTimeout = 5000ms, .stopTimeout = 300ms});
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  std::ofstream(scratch_ + "/go").close();
  // Waited for without turning the loop, which would read the hang-up first.
  for (int i = 0; i < 5000 && !fs::exists(scratch_ + "/closed"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(fs::exists(scratch_ + "/closed"));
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

TEST_F(SupervisorTest, OneConnectionPerConfigurationAndEndingTheHostEndsIt) {
  make(kProvider);
  EXPECT_EQ(supervisor_->connectionFor(configuration()), connection_);
  connection_->startVPNTunnel({});
  ASSERT_TRUE(reaches(VPNStatus::kConnected));
  const pid_t running = pid();
  supervisor_.reset();
  EXPECT_NE(kill(running, 0), 0) << "the provider ends with the host";
}

}  // namespace
}  // namespace zen
