// The extension back-end on the real NetworkManager, inside an isolated root
// (tests/rig/nm_rig.sh): the back-end contract, then the VPN channel of a
// host whose tunnel NetworkManager keeps: profiles it lists, a VPN it
// activates with our plug-in service, a tunnel that outlives the host, a
// plug-in that dies, a message interface closed to strangers and bounded
// against floods, and a user's tunnel that is theirs alone, through a
// switch of user, until their logout.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "engine/method_codec.h"
#include "linux/nm_tunnel_service.h"
#include "testing/stun_responder.h"
#include "tests/contract/tunnel_backend_contract.h"
#include "tests/integration/extension_bundle.h"
#include "tests/integration/test_main_context.h"
#include "tests/rig/nm_rig_host.h"
#include "tests/rig/rig_support.h"
#include "vpn_channel/quit_handler.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using engine::EncodableValue;
using engine::MethodReply;
using rig::connectService;
using rig::kGateway;
using rig::RigHost;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TunnelBackendContract;

// A shell command's output (standard output and error) and status.
std::pair<int, std::string> run(const std::string& command) {
  const int status = rig::shell(command + " > /run/zen-rig/out 2>&1");
  return {status, rig::readFile("/run/zen-rig/out")};
}

constexpr char kSettings[] = R"({"cmd":"settings"})";

// A monitor of the system bus for what `match` selects. Its marks, signals
// of its own, tell where it stands in the bus's order of messages.
class BusMonitor {
 public:
  explicit BusMonitor(const std::string& match)
      : child_({{"/usr/bin/dbus-monitor", "--system", match,
                 "type='signal',interface='com.zentrio.RigMonitor'"},
                "root",
                nullptr,
                {}}) {}
  // Said once the monitor listens: what it saw since the last mark. A mark
  // sent before the monitor became one would never be heard, so the first
  // waits for the bus's word that it is one (it loses its own name).
  std::optional<std::string> mark() {
    while (!listening_) {
      const auto line = child_.readLine();
      if (!line) return std::nullopt;
      listening_ = line->find("member=NameLost") != std::string::npos;
    }
    if (rig::shell("dbus-send --system --type=signal /com/zentrio/RigMonitor "
                   "com.zentrio.RigMonitor.Mark string:mark") != 0) {
      return std::nullopt;
    }
    std::string seen;
    while (auto line = child_.readLine()) {
      if (line->find("member=Mark") != std::string::npos) return seen;
      seen += *line + "\n";
    }
    return std::nullopt;
  }
  ~BusMonitor() { kill(child_.pid(), SIGTERM); }
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

 private:
  rig::Child child_;
  bool listening_ = false;
};

// How many times `text` holds `word`.
size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + word.size())) {
    ++count;
  }
  return count;
}

// The process's address space, in bytes.
rlim_t virtualSize(pid_t pid) {
  const std::string status =
      rig::readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0
                                 : std::stoull(status.substr(at + 7)) * 1024;
}

long threadsOf(pid_t pid) {
  const fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task");
  return static_cast<long>(std::distance(begin(tasks), end(tasks)));
}

// A UDP port on the loopback that never answers: a STUN probe sent there
// holds its place for its whole time.
class SilentStunServer {
 public:
  SilentStunServer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = std::to_string(ntohs(address.sin_port));
    }
  }
  ~SilentStunServer() { close(fd_); }
  SilentStunServer(const SilentStunServer&) = delete;
  SilentStunServer& operator=(const SilentStunServer&) = delete;
  const std::string& port() const { return port_; }

 private:
  int fd_;
  std::string port_;
};

class NmBackend final : public testing::BackendUnderTest {
 public:
  NmBackend() : service_(connectService(main_.queue(), log_)) {}

  testing::TestMainContext& main() override { return main_; }
  TunnelPreferences& preferences() override { return service_->preferences(); }
  VPNConnections& connections() override { return service_->connections(); }
  StartOptions startOptions() override {
    return {{"ip", kGateway}, {"hive", "eu"}};
  }
  void restartHost() override {
    service_.reset();
    service_ = connectService(main_.queue(), log_);
  }

 private:
  testing::TestMainContext main_;
  testing::RecordingLog log_;
  std::unique_ptr<NmTunnelService> service_;
};

INSTANTIATE_TEST_SUITE_P(NetworkManager, TunnelBackendContract,
                         ::testing::Values(testing::BackendFactory{
                             "NetworkManager",
                             [] { return std::make_unique<NmBackend>(); }}),
                         [](const auto& info) { return info.param.name; });

class NmRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = rig::unavailable()) GTEST_SKIP() << *why;
    char pattern[] = "/tmp/zen-nm-rig-XXXXXX";
    scratch_ = mkdtemp(pattern);
    bundle_ = testing::extensionBundle(scratch_ / "bundle");
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // Our profile as nmcli shows it ("NAME:TYPE:STATE" of its active
  // connection, or just "NAME:TYPE").
  static std::string listed() {
    return run("nmcli -t -f NAME,TYPE connection show").second;
  }
  static std::string active() {
    return run("nmcli -t -f NAME,TYPE,STATE connection show --active").second;
  }
  static bool activeBecomes(bool up) {
    return rig::waitFor(
        [up] {
          return (active().find("Zentrio:vpn:activated") !=
                  std::string::npos) == up;
        },
        20000);
  }

  // Only the system's profiles of the other cases are there to find: a
  // user's host must make a profile of its own, from a bundle they can
  // read.
  void leaveProfilesToUsers() {
    ASSERT_EQ(run("nmcli -g UUID,TYPE connection show | sed -n 's/:vpn$//p' | "
                  "xargs -r nmcli connection delete")
                  .first,
              0);
    fs::permissions(scratch_, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec |
                                  fs::perms::others_read |
                                  fs::perms::others_exec);
  }
  // The tunnel of the whole system up, from a host run as root.
  void turnOn(RigHost& host) {
    host.call("access");
    host.handOverSettings(kGateway);
    EXPECT_EQ(host.call("on"), MethodReply(EncodableValue(std::string("0"))));
    ASSERT_TRUE(host.statusBecomes(true)) << active();
  }
  // One case of nm_rig_user_host, run as the session's user inside it; what
  // it said, and whether it passed.
  std::pair<bool, std::string> runUserHost(const std::string& user,
                                           const rig::LoginSession& session,
                                           const std::string& testCase) {
    rig::Child host(
        {{ZEN_RIG_USER_HOST, "--gtest_filter=NmRigUserHost." + testCase},
         user,
         &session,
         {{"ZEN_RIG_BUNDLE", bundle_.string()}}});
    std::string said;
    while (auto line = host.readLine(90000)) said += *line + "\n";
    return {host.wait() == 0, said};
  }

  testing::TestMainContext main_;
  fs::path scratch_;
  fs::path bundle_;
};

TEST_F(NmRigTest, TheTunnelIsNetworkManagersAndOutlivesTheHost) {
  testing::StunResponder stun;
  auto host = std::make_unique<RigHost>(main_, bundle_);
  ASSERT_TRUE(host->plugin().state().hasPacketTunnel);

  // "access" makes the profile, which the system lists as a VPN.
  EXPECT_EQ(host->call("access"), MethodReply(EncodableValue()));
  EXPECT_THAT(listed(), HasSubstr("Zentrio:vpn"));
  EXPECT_THAT(
      run("nmcli -g vpn.service-type,vpn.data connection show Zentrio").second,
      HasSubstr("provider-bundle-identifier = com.zentrio.app"));

  host->handOverSettings(kGateway);
  EXPECT_EQ(host->call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(host->statusBecomes(true)) << active();
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));
  EXPECT_EQ(host->providerSettings().value("token", ""), "(set)");

  // A setting while connected reaches the provider.
  host->handOverSettings("10.9.9.253");
  EXPECT_EQ(host->providerSettings().value("ip", ""), "10.9.9.253");

  const auto reply = host->stunReply("127.0.0.1", stun.port());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("ip"), EncodableValue("127.0.0.1"));

  // The session's options went only through the agent: neither the token
  // nor any other option is in a profile, on disk or in NetworkManager's
  // in-memory store.
  for (const char* where :
       {"/run/zen-rig/nm/profiles", "/var/lib/NetworkManager",
        "/run/NetworkManager", "/etc/NetworkManager"}) {
    const auto [status, found] =
        run(std::string("grep -r -F -e 'oken-nm-rig' -e 'option.' ") +
            "-e '=u-1' " + where);
    EXPECT_NE(status, 0) << where << ": " << found;
  }

  // Quitting the host leaves the tunnel to NetworkManager.
  EXPECT_TRUE(runQuitHandler(host->plugin()));
  for (const auto& line : host->log().systemLines()) {
    EXPECT_THAT(line, Not(HasSubstr("oken-nm-rig")));
  }
  host.reset();
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));

  // A new host finds it connected, and can turn it off.
  host = std::make_unique<RigHost>(main_, bundle_);
  host->call("access");
  EXPECT_TRUE(host->statusBecomes(true));
  EXPECT_EQ(host->call("off"), MethodReply(EncodableValue()));
  ASSERT_TRUE(host->statusBecomes(false));
  EXPECT_THAT(active(), Not(HasSubstr("Zentrio")));
}

// A host that goes right after its "on" or "off" (the user quits at once)
// still sees it through: NetworkManager asks the leaving host's agent for
// the options only after the start was answered.
TEST_F(NmRigTest, AHostThatGoesAtOnceLeavesItsStartOrStopCarriedOut) {
  testing::RecordingLog log;
  TunnelConfiguration configuration;
  {
    auto service = connectService(main_.queue(), log);
    ASSERT_TRUE(service);
    bool saved = false;
    service->preferences().save(
        {.identifier = "",
         .enabled = true,
         .localizedDescription = "Zentrio at once",
         .protocolConfiguration =
             TunnelProtocolConfiguration{"Zentrio", false}},
        [&](TunnelConfiguration result, std::optional<PlatformError> error) {
          EXPECT_FALSE(error);
          configuration = std::move(result);
          saved = true;
        });
    ASSERT_TRUE(main_.spinUntil([&] { return saved; }));
  }
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "on" : "off");
    {
      auto service = connectService(main_.queue(), log);
      auto connection = service->connections().connectionFor(configuration);
      if (up) {
        ASSERT_FALSE(connection->startVPNTunnel(
            {{"ip", kGateway}, {"hive", "eu"}, {"token", "t-at-once"}}));
      } else {
        ASSERT_TRUE(main_.spinUntil(
            [&] { return connection->status() == VPNStatus::kConnected; }));
        connection->stopVPNTunnel();
      }
    }
    const std::string wanted =
        up ? "Zentrio at once:vpn:activated" : "Zentrio at once";
    EXPECT_TRUE(main_.spinUntil(
        [&] {
          const bool listed = active().find(wanted) != std::string::npos;
          return up == listed;
        },
        30000))
        << active();
  }
}

// While NetworkManager is away its profiles are not known: a load says
// so, instead of an empty list that would have "access" and "start" make a
// second configuration as NetworkManager comes back.
TEST_F(NmRigTest, WhileNetworkManagerIsAwayTheConfigurationsAreNotListed) {
  testing::RecordingLog log;
  auto service = connectService(main_.queue(), log);
  ASSERT_TRUE(service);
  rig::stopNetworkManager(/*kill=*/false);
  ASSERT_TRUE(main_.spinUntil([&] {
    std::optional<bool> failed;
    service->preferences().loadAll([&](std::vector<TunnelConfiguration>,
                                       std::optional<PlatformError> error) {
      failed = error.has_value();
    });
    main_.spinUntil([&] { return failed.has_value(); });
    return failed.value_or(false);
  }));
  ASSERT_TRUE(rig::startNetworkManager());
}

TEST_F(NmRigTest, APlugInThatDiesEndsDisconnectedAndTheNextOnWorks) {
  RigHost host(main_, bundle_);
  ASSERT_NO_FATAL_FAILURE(turnOn(host));

  const pid_t service = rig::busOwnerPid("com.zentrio.vpn");
  ASSERT_GT(service, 0);
  ASSERT_EQ(kill(service, SIGKILL), 0);
  ASSERT_TRUE(host.statusBecomes(false)) << active();

  EXPECT_EQ(host.call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(host.statusBecomes(true)) << active();
  EXPECT_EQ(host.call("off"), MethodReply(EncodableValue()));
  EXPECT_TRUE(host.statusBecomes(false));
}

TEST_F(NmRigTest, OnlyThoseWhoMayControlTheTunnelReachItsMessages) {
  RigHost host(main_, bundle_);
  ASSERT_NO_FATAL_FAILURE(turnOn(host));

  const std::string send =
      "dbus-send --system --print-reply --dest=com.zentrio.vpn "
      "/com/zentrio/vpn com.zentrio.vpn.Messages.SendMessage "
      // {"cmd":"settings"}
      "array:byte:123,34,99,109,100,34,58,34,115,101,116,116,105,110,103,115,"
      "34,125";
  // A user without a session at the seat: polkit says no.
  const auto [strangerStatus, strangerOut] =
      run("runuser -u zenother -- " + send);
  EXPECT_NE(strangerStatus, 0) << strangerOut;
  // Refused by the service's own polkit check, not by the bus's policy.
  EXPECT_THAT(
      strangerOut,
      HasSubstr("Not authorized by polkit for com.zentrio.helper.control"));
  EXPECT_THAT(strangerOut, Not(HasSubstr("(set)")));
  // Root, whom the policy always lets in, is answered.
  const auto [rootStatus, rootOut] = run(send);
  EXPECT_EQ(rootStatus, 0) << rootOut;
  EXPECT_THAT(rootOut, HasSubstr("boolean true"));

  EXPECT_EQ(host.call("off"), MethodReply(EncodableValue()));
  EXPECT_TRUE(host.statusBecomes(false));
}

TEST_F(NmRigTest, AUsersTunnelIsTheirsAlone) {
  leaveProfilesToUsers();
  rig::LoginSession seat("c5", "zenactive", true);
  const auto [passed, said] =
      runUserHost("zenactive", seat, "MakesAndDrivesAProfileOfTheirsAlone");
  EXPECT_TRUE(passed) << said;

  // The profile is the user's: listed to them and to root, never to
  // another user.
  EXPECT_EQ(
      run("nmcli --escape no -g connection.permissions connection show Zentrio")
          .second,
      "user:zenactive\n");
  const auto [status, seen] =
      run("runuser -u zenother -- nmcli -t -f NAME connection show");
  EXPECT_EQ(status, 0) << seen;
  EXPECT_THAT(seen, HasSubstr("base"));  // the system's, which all see
  EXPECT_THAT(seen, Not(HasSubstr("Zentrio")));

  // The user's host quit and left the tunnel to NetworkManager.
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));
  // Another user at a seat of their own can neither stop it (nmcli says
  // so but exits 0, hence the listing) nor find it to start it.
  const std::string listedUuid =
      run("nmcli -g connection.uuid connection show Zentrio").second;
  const std::string uuid = listedUuid.substr(0, listedUuid.find('\n'));
  rig::LoginSession other("c6", "zenother", true, "seat1");
  auto asOther = [&](const char* verb) {
    rig::Child nmcli(
        {{"/usr/bin/nmcli", "connection", verb, uuid}, "zenother", &other, {}});
    std::string answer;
    while (auto line = nmcli.readLine()) answer += *line + "\n";
    return std::pair{nmcli.wait(), answer};
  };
  const std::string downAnswer = asOther("down").second;
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated")) << downAnswer;
  const auto [upStatus, upAnswer] = asOther("up");
  EXPECT_NE(upStatus, 0) << upAnswer;
  // Root, the administrator, can.
  EXPECT_EQ(run("nmcli connection down " + uuid).first, 0);
}

TEST_F(NmRigTest,
       AUsersTunnelAnswersOnlyThemThroughASwitchOfUserAndEndsAtLogout) {
  leaveProfilesToUsers();
  std::optional<rig::LoginSession> owners(std::in_place, "c7", "zenactive",
                                          true);
  {
    const auto [passed, said] = runUserHost(
        "zenactive", *owners, "MakesAndDrivesAProfileOfTheirsAlone");
    ASSERT_TRUE(passed) << said;
  }
  ASSERT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));
  const std::string before =
      rig::sendProviderMessage("root", nullptr, kSettings);
  ASSERT_THAT(before, HasSubstr("(set)"));

  // Another user switches to their own session at the seat: the owner's
  // stays open, now inactive, and so does their tunnel; polkit now says
  // yes to the other user for what the seat may do.
  rig::LoginSession other("c8", "zenother", true);
  const char* const attempts[] = {
      kSettings,
      R"({"cmd": "sethive", "ip":"203.0.113.66", "port":"443", "hive":"x"})",
      R"({"cmd": "settoken", "app":"a", "uid":"u-other", "token":"stolen", "device":"d", "version":"1"})",
  };
  for (const char* attempt : attempts) {
    const std::string answer =
        rig::sendProviderMessage("zenother", &other, attempt);
    EXPECT_THAT(answer, HasSubstr("org.freedesktop.DBus.Error.AccessDenied"))
        << attempt;
    EXPECT_THAT(answer, Not(HasSubstr("running"))) << attempt;
  }
  EXPECT_EQ(rig::sendProviderMessage("root", nullptr, kSettings), before);
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));

  // The owner switches back: a new start of their host finds the tunnel and
  // reaches it.
  owners->activate();
  {
    const auto [passed, said] =
        runUserHost("zenactive", *owners, "FindsTheTunnelItLeftOnAndReachesIt");
    EXPECT_TRUE(passed) << said;
  }

  // The owner logs out, leaving a process behind as a desktop often does:
  // NetworkManager hides a private profile whose user has no session
  // online, and ends its activation.
  ASSERT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));
  owners->beginClosing();
  EXPECT_TRUE(activeBecomes(false)) << active();
}

TEST_F(NmRigTest,
       StunProbesWithNoThreadOrPastTheBoundsAreAnsweredAndTheServiceStays) {
  RigHost host(main_, bundle_);
  ASSERT_NO_FATAL_FAILURE(turnOn(host));
  const pid_t service = rig::busOwnerPid("com.zentrio.vpn");
  ASSERT_GT(service, 0);
  const long threadsBefore = threadsOf(service);
  SilentStunServer silent;
  ASSERT_FALSE(silent.port().empty());
  const std::string probe =
      R"({"cmd":"stun","id":"p","server":"127.0.0.1","port":")" +
      silent.port() + R"(","prefer_ipv6":false})";

  // With no room left for a thread's stack the system has no thread to
  // give: the probe is answered, and the service goes on.
  rlimit unlimited{};
  ASSERT_EQ(prlimit(service, RLIMIT_AS, nullptr, &unlimited), 0);
  rlimit tight = unlimited;
  tight.rlim_cur = virtualSize(service) + (2u << 20);
  ASSERT_EQ(prlimit(service, RLIMIT_AS, &tight, nullptr), 0);
  const std::string noThread = rig::sendProviderMessage("root", nullptr, probe);
  ASSERT_EQ(prlimit(service, RLIMIT_AS, &unlimited, nullptr), 0);
  EXPECT_THAT(noThread, HasSubstr("no thread for the STUN probe"));
  EXPECT_EQ(rig::busOwnerPid("com.zentrio.vpn"), service);

  // Root and the user at the seat, each from many connections with many
  // probes waiting, at once. The service asks the bus daemon who a caller
  // is once per connection, in a call its loop waits for, not per message.
  std::string serviceName =
      run("dbus-send --system --print-reply=literal "
          "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.GetNameOwner string:com.zentrio.vpn")
          .second;
  serviceName.erase(0, serviceName.find(':'));
  serviceName.erase(serviceName.find_last_not_of(" \n") + 1);
  ASSERT_EQ(serviceName.rfind(":1.", 0), 0u) << serviceName;
  BusMonitor asked("type='method_call',sender='" + serviceName +
                   "',destination='org.freedesktop.DBus'");
  ASSERT_TRUE(asked.mark());
  rig::LoginSession seat("c9", "zenactive", true);
  constexpr int kConnections = 8;
  constexpr int kCalls = 120;  // under the bus's 128 pending per connection
  rig::StunFlood fromRoot;
  std::thread rootFlood([&] {
    fromRoot = rig::floodStun("root", nullptr, kConnections, kCalls,
                              "127.0.0.1", silent.port(), service);
  });
  rig::StunFlood fromSeat =
      rig::floodStun("zenactive", &seat, kConnections, kCalls, "127.0.0.1",
                     silent.port(), service);
  rootFlood.join();
  const std::optional<std::string> askedMeanwhile = asked.mark();
  ASSERT_TRUE(askedMeanwhile);
  EXPECT_LE(occurrences(*askedMeanwhile, "member=GetConnection"),
            2u * kConnections);

  for (const rig::StunFlood* flood : {&fromRoot, &fromSeat}) {
    // Every call answered, most of them at once with a bound's error (the
    // pool's; or the caller gate's, for calls that would wait behind
    // polkit's answer); the service's threads stay its loop's and the
    // pool's.
    const char* who = flood == &fromRoot ? "root" : "the seat's user";
    SCOPED_TRACE(who);
    std::printf(
        "figure: %s's flood: %d probes answered, %d past the pool's bounds, "
        "%d past the caller gate's\n",
        who, flood->answered, flood->bounded, flood->limitsExceeded);
    EXPECT_EQ(flood->refused, 0);
    EXPECT_EQ(flood->answered + flood->bounded + flood->limitsExceeded,
              kConnections * kCalls);
    EXPECT_GT(flood->bounded, 0);
    EXPECT_GT(flood->answered, 0);
    EXPECT_LE(flood->maxThreads, threadsBefore + 4);
  }
  EXPECT_EQ(rig::busOwnerPid("com.zentrio.vpn"), service);
  EXPECT_THAT(rig::sendProviderMessage("root", nullptr, kSettings),
              HasSubstr("ok true"));

  EXPECT_EQ(host.call("off"), MethodReply(EncodableValue()));
  EXPECT_TRUE(host.statusBecomes(false));
}

}  // namespace
}  // namespace zen
