#include "tests/contract/tunnel_backend_contract.h"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

namespace zen::testing {
namespace {

std::string uniqueName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("Zentrio ") + info->name();
}

}  // namespace

void TunnelBackendContract::SetUp() { backend_ = GetParam().make(); }

void TunnelBackendContract::TearDown() {
  // Whatever a case left running ends here, so that the next starts from
  // a stopped tunnel on a shared back-end.
  for (const auto& c : loadAll()) {
    auto connection = backend_->connections().connectionFor(c);
    if (connection->status() == VPNStatus::kDisconnected) continue;
    connection->stopVPNTunnel();
    statusBecomes(*connection, VPNStatus::kDisconnected);
  }
  backend_.reset();
}

TunnelConfiguration TunnelBackendContract::save(
    const TunnelConfiguration& configuration) {
  std::optional<TunnelConfiguration> saved;
  backend_->preferences().save(
      configuration,
      [&](TunnelConfiguration result, std::optional<PlatformError> error) {
        EXPECT_FALSE(error) << error->localizedDescription;
        saved = std::move(result);
      });
  EXPECT_TRUE(backend_->main().spinUntil([&] { return saved.has_value(); }));
  return saved.value_or(TunnelConfiguration{});
}

std::vector<TunnelConfiguration> TunnelBackendContract::loadAll() {
  std::optional<std::vector<TunnelConfiguration>> loaded;
  backend_->preferences().loadAll([&](std::vector<TunnelConfiguration> all,
                                      std::optional<PlatformError> error) {
    EXPECT_FALSE(error);
    loaded = std::move(all);
  });
  EXPECT_TRUE(backend_->main().spinUntil([&] { return loaded.has_value(); }));
  return loaded.value_or(std::vector<TunnelConfiguration>{});
}

TunnelConfiguration TunnelBackendContract::savedConfiguration() {
  return save(
      {.identifier = "",
       .enabled = true,
       .localizedDescription = uniqueName(),
       .protocolConfiguration = TunnelProtocolConfiguration{"Zentrio", false}});
}

StartOptions TunnelBackendContract::sessionOptions() {
  StartOptions options = backend_->startOptions();
  options["token"] = "t\"oken-contract";
  return options;
}

ProviderResponse TunnelBackendContract::ask(VPNConnection& connection,
                                            const std::string& message) {
  std::optional<ProviderResponse> answer;
  int answers = 0;
  auto error = connection.sendProviderMessage(
      std::vector<uint8_t>(message.begin(), message.end()),
      [&](ProviderResponse response) {
        ++answers;
        answer = std::move(response);
      });
  EXPECT_FALSE(error);
  if (error) return std::nullopt;
  EXPECT_TRUE(backend_->main().spinUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(answers, 1);
  return answer.value_or(std::nullopt);
}

bool TunnelBackendContract::statusBecomes(VPNConnection& connection,
                                          VPNStatus status) {
  return backend_->main().spinUntil(
      [&] { return connection.status() == status; }, 30000);
}

TEST_P(TunnelBackendContract,
       SavedConfigurationsLoadBackAndAreReplacedInPlace) {
  const TunnelConfiguration saved = savedConfiguration();
  ASSERT_FALSE(saved.identifier.empty());
  auto find = [&](const std::vector<TunnelConfiguration>& all) {
    std::vector<TunnelConfiguration> found;
    for (const auto& c : all) {
      if (c.identifier == saved.identifier) found.push_back(c);
    }
    return found;
  };
  auto loaded = find(loadAll());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], saved);

  TunnelConfiguration changed = saved;
  changed.enabled = false;
  changed.localizedDescription += " (changed)";
  changed.protocolConfiguration =
      TunnelProtocolConfiguration{std::nullopt, true};
  EXPECT_EQ(save(changed), changed);
  loaded = find(loadAll());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], changed);
}

TEST_P(TunnelBackendContract, OneConnectionPerConfiguration) {
  const TunnelConfiguration saved = savedConfiguration();
  auto first = backend_->connections().connectionFor(saved);
  TunnelConfiguration renamed = saved;
  renamed.localizedDescription += " (renamed)";
  auto second = backend_->connections().connectionFor(renamed);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->manager(), renamed);
  EXPECT_EQ(second->status(), VPNStatus::kDisconnected);
  EXPECT_TRUE(second->isProviderSession());
}

TEST_P(TunnelBackendContract, StartRefusesWhatCannotRun) {
  struct Case {
    const char* what;
    bool enabled;
    bool protocol;
    int64_t code;
  };
  for (const Case& c :
       {Case{"disabled", false, true, kConfigurationDisabled},
        Case{"no protocol", true, false, kConfigurationInvalid}}) {
    SCOPED_TRACE(c.what);
    TunnelConfiguration configuration = savedConfiguration();
    configuration.enabled = c.enabled;
    if (!c.protocol) configuration.protocolConfiguration.reset();
    configuration = save(configuration);
    auto connection = backend_->connections().connectionFor(configuration);
    auto error = connection->startVPNTunnel(backend_->startOptions());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kVPNErrorDomain);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(connection->status(), VPNStatus::kDisconnected);
  }
}

TEST_P(TunnelBackendContract, StartsCarriesMessagesAndStops) {
  auto connection = backend_->connections().connectionFor(savedConfiguration());
  std::vector<VPNStatus> heard;
  auto token = backend_->connections().addStatusObserver(
      [&](const std::shared_ptr<VPNConnection>& changed) {
        if (changed == connection) heard.push_back(changed->status());
      });
  EXPECT_TRUE(connection->sendProviderMessage({}, [](ProviderResponse) {
    ADD_FAILURE() << "a stopped tunnel answered";
  }));

  const StartOptions options = sessionOptions();
  ASSERT_FALSE(connection->startVPNTunnel(options));
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kConnected));
  ASSERT_TRUE(backend_->main().spinUntil(
      [&] { return !heard.empty() && heard.back() == VPNStatus::kConnected; }));
  EXPECT_EQ(heard.front(), VPNStatus::kConnecting);
  // A second start while up changes nothing.
  EXPECT_FALSE(connection->startVPNTunnel(options));
  EXPECT_EQ(connection->status(), VPNStatus::kConnected);

  const ProviderResponse settings = ask(*connection, R"({"cmd":"settings"})");
  ASSERT_TRUE(settings);
  const auto shown = nlohmann::json::parse(settings->begin(), settings->end());
  for (const auto& [name, value] : backend_->startOptions()) {
    EXPECT_EQ(shown.value(name, ""), value) << name;
  }
  // The secret reached the provider, and is shown only as set.
  EXPECT_EQ(shown.value("token", ""), "(set)");

  connection->stopVPNTunnel();
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kDisconnected));
  ASSERT_TRUE(backend_->main().spinUntil(
      [&] { return heard.back() == VPNStatus::kDisconnected; }));
  EXPECT_TRUE(connection->sendProviderMessage({}, [](ProviderResponse) {}));
}

TEST_P(TunnelBackendContract,
       AStopWhileStartingEndsStoppedAndTheNextStartWorks) {
  auto connection = backend_->connections().connectionFor(savedConfiguration());
  std::vector<VPNStatus> heard;
  auto token = backend_->connections().addStatusObserver(
      [&](const std::shared_ptr<VPNConnection>& changed) {
        if (changed == connection) heard.push_back(changed->status());
      });
  // The user turns it off before the provider is up: the stop must not be
  // lost while the start is still on its way.
  ASSERT_FALSE(connection->startVPNTunnel(sessionOptions()));
  connection->stopVPNTunnel();
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kDisconnected));
  EXPECT_THAT(heard,
              ::testing::Not(::testing::Contains(VPNStatus::kConnected)));

  ASSERT_FALSE(connection->startVPNTunnel(sessionOptions()));
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kConnected));
  connection->stopVPNTunnel();
  EXPECT_TRUE(statusBecomes(*connection, VPNStatus::kDisconnected));
}

TEST_P(TunnelBackendContract, AStartWhileStoppingComesUpOnceStopped) {
  auto connection = backend_->connections().connectionFor(savedConfiguration());
  ASSERT_FALSE(connection->startVPNTunnel(sessionOptions()));
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kConnected));
  std::vector<VPNStatus> heard;
  auto token = backend_->connections().addStatusObserver(
      [&](const std::shared_ptr<VPNConnection>& changed) {
        if (changed == connection) heard.push_back(changed->status());
      });
  // Off, then on again at once: the start is not swallowed by the stop.
  connection->stopVPNTunnel();
  ASSERT_EQ(connection->status(), VPNStatus::kDisconnecting);
  ASSERT_FALSE(connection->startVPNTunnel(sessionOptions()));
  ASSERT_TRUE(backend_->main().spinUntil(
      [&] { return !heard.empty() && heard.back() == VPNStatus::kConnected; },
      30000));
  EXPECT_TRUE(ask(*connection, R"({"cmd":"settings"})"));

  // A stop after such a start cancels it.
  connection->stopVPNTunnel();
  ASSERT_FALSE(connection->startVPNTunnel(sessionOptions()));
  connection->stopVPNTunnel();
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kDisconnected));
  // Whatever the back-end queued when it stopped has run after this.
  bool turned = false;
  backend_->main().queue().post([&] { turned = true; });
  ASSERT_TRUE(backend_->main().spinUntil([&] { return turned; }));
  EXPECT_EQ(connection->status(), VPNStatus::kDisconnected);
}

// The tunnel is the system's, not the host's: it outlives the host, and
// the next host of the same user finds it connected, with the options the
// first one handed over, and can turn it off.
TEST_P(TunnelBackendContract,
       TheTunnelOutlivesTheHostAndANewHostFindsItConnectedAndTurnsItOff) {
  const TunnelConfiguration saved = savedConfiguration();
  {
    auto connection = backend_->connections().connectionFor(saved);
    ASSERT_FALSE(connection->startVPNTunnel(sessionOptions()));
    ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kConnected));
  }
  backend_->restartHost();

  std::optional<TunnelConfiguration> found;
  for (const auto& c : loadAll()) {
    if (c.identifier == saved.identifier) found = c;
  }
  ASSERT_TRUE(found);
  std::vector<VPNStatus> heard;
  std::shared_ptr<VPNConnection> connection;
  auto token = backend_->connections().addStatusObserver(
      [&](const std::shared_ptr<VPNConnection>& changed) {
        if (changed == connection) heard.push_back(changed->status());
      });
  connection = backend_->connections().connectionFor(*found);
  const VPNStatus first = connection->status();
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kConnected));
  // Found up at once, or heard coming up: either way observers know.
  if (first != VPNStatus::kConnected) {
    ASSERT_TRUE(backend_->main().spinUntil([&] {
      return !heard.empty() && heard.back() == VPNStatus::kConnected;
    }));
  }
  EXPECT_THAT(heard,
              ::testing::Not(::testing::Contains(VPNStatus::kDisconnected)));
  // The same tunnel: this host never had the session's token.
  const ProviderResponse settings = ask(*connection, R"({"cmd":"settings"})");
  ASSERT_TRUE(settings);
  const auto shown = nlohmann::json::parse(settings->begin(), settings->end());
  EXPECT_EQ(shown.value("token", ""), "(set)");
  EXPECT_EQ(shown.value("ip", ""), backend_->startOptions().at("ip"));

  connection->stopVPNTunnel();
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kDisconnected));
  token.reset();
  connection.reset();

  // Off, it stays off for the host after.
  backend_->restartHost();
  connection = backend_->connections().connectionFor(*found);
  bool turned = false;
  backend_->main().queue().postAfter(std::chrono::milliseconds(200),
                                     [&] { turned = true; });
  ASSERT_TRUE(backend_->main().spinUntil([&] { return turned; }));
  EXPECT_EQ(connection->status(), VPNStatus::kDisconnected);
  EXPECT_TRUE(connection->sendProviderMessage({}, [](ProviderResponse) {}));
}

// A host that goes right after it was asked for a start or a stop leaves
// it carried out: both were answered, so a quit that follows at once must
// not lose them. The next host finds the tunnel as it was asked.
TEST_P(TunnelBackendContract,
       AHostThatGoesAtOnceLeavesItsStartOrStopCarriedOut) {
  const TunnelConfiguration saved = savedConfiguration();
  ASSERT_FALSE(backend_->connections().connectionFor(saved)->startVPNTunnel(
      sessionOptions()));
  backend_->restartHost();
  auto connection = backend_->connections().connectionFor(saved);
  ASSERT_TRUE(statusBecomes(*connection, VPNStatus::kConnected));

  connection->stopVPNTunnel();
  connection.reset();
  backend_->restartHost();
  connection = backend_->connections().connectionFor(saved);
  // Found down, and not heard coming up once the new host has looked.
  bool looked = false;
  backend_->main().queue().postAfter(std::chrono::milliseconds(200),
                                     [&] { looked = true; });
  ASSERT_TRUE(backend_->main().spinUntil([&] { return looked; }));
  EXPECT_TRUE(statusBecomes(*connection, VPNStatus::kDisconnected));
  EXPECT_EQ(connection->status(), VPNStatus::kDisconnected);
}

}  // namespace zen::testing
