#include "linux/json_tunnel_preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace zen {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TunnelConfiguration zentrio() {
  TunnelConfiguration c;
  c.enabled = true;
  c.localizedDescription = "Zentrio";
  c.protocolConfiguration = TunnelProtocolConfiguration{"Zentrio", false};
  return c;
}

struct Loaded {
  std::vector<TunnelConfiguration> configurations;
  std::optional<PlatformError> error;
};

Loaded load(JsonTunnelPreferences& store) {
  Loaded out;
  store.loadAll(
      [&](std::vector<TunnelConfiguration> c, std::optional<PlatformError> e) {
        out = {std::move(c), std::move(e)};
      });
  return out;
}

std::pair<TunnelConfiguration, std::optional<PlatformError>> save(
    JsonTunnelPreferences& store, const TunnelConfiguration& c) {
  std::pair<TunnelConfiguration, std::optional<PlatformError>> out;
  store.save(c, [&](TunnelConfiguration saved, std::optional<PlatformError> e) {
    out = {std::move(saved), std::move(e)};
  });
  return out;
}

class JsonTunnelPreferencesTest : public ::testing::Test {
 protected:
  JsonTunnelPreferencesTest() {
    dir_ = ::testing::TempDir() + "/prefs-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    path_ = dir_ + "/var/lib/zentrio/tunnel-preferences.json";
  }
  ~JsonTunnelPreferencesTest() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(JsonTunnelPreferencesTest, SavesLoadsAndReplacesByIdentifier) {
  JsonTunnelPreferences store(path_, "com.zentrio.app");
  Loaded empty = load(store);
  EXPECT_THAT(empty.configurations, IsEmpty());
  EXPECT_FALSE(empty.error);

  auto [saved, error] = save(store, zentrio());
  ASSERT_FALSE(error) << error->localizedDescription;
  EXPECT_EQ(saved.identifier.size(), 36u);
  saved.enabled = false;
  ASSERT_FALSE(save(store, saved).second);

  // Another process, another instance: sees the change.
  JsonTunnelPreferences other(path_, "com.zentrio.app");
  EXPECT_THAT(load(other).configurations, ElementsAre(saved));
  // No temporary file is left behind: the store and its lock file only.
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(fs::path(path_).parent_path())) {
    files.push_back(f.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("tunnel-preferences.json",
                                 "tunnel-preferences.json.lock"));
}

TEST_F(JsonTunnelPreferencesTest, EachApplicationSeesOnlyItsOwnButAllAreKept) {
  JsonTunnelPreferences mine(path_, "com.zentrio.app");
  JsonTunnelPreferences theirs(path_, "org.example.vpn");
  TunnelConfiguration other;
  other.localizedDescription = "Other";
  other.protocolConfiguration =
      TunnelProtocolConfiguration{"other.example", true};
  const auto theirSaved = save(theirs, other).first;
  const auto mineSaved = save(mine, zentrio()).first;
  EXPECT_THAT(load(mine).configurations, ElementsAre(mineSaved));
  EXPECT_THAT(load(theirs).configurations, ElementsAre(theirSaved));
}

TEST_F(JsonTunnelPreferencesTest, AStoreThatDoesNotParseIsAnErrorAndIsKept) {
  fs::create_directories(fs::path(path_).parent_path());
  for (const char* broken : {"{\"configurations\": [", "[]", "{}", "\xff"}) {
    SCOPED_TRACE(broken);
    std::ofstream(path_, std::ios::trunc) << broken;
    JsonTunnelPreferences store(path_, "com.zentrio.app");
    const Loaded loaded = load(store);
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->domain, "NEVPNErrorDomain");
    EXPECT_EQ(loaded.error->code, 5);
    const auto saved = save(store, zentrio());
    ASSERT_TRUE(saved.second);
    EXPECT_EQ(saved.second->code, 5);
    std::ifstream in(path_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  }
}

// Members of another type, as another program may write them, are read as
// absent and kept as they are on save; they never stop the store.
TEST_F(JsonTunnelPreferencesTest, MembersOfAnotherTypeAreReadAsAbsent) {
  fs::create_directories(fs::path(path_).parent_path());
  const std::string odd = R"({"identifier": 7, "owner": "com.zentrio.app"})";
  std::ofstream(path_) << R"({"configurations": [)" << odd << R"(,
    {"identifier": "A", "owner": ["com.zentrio.app"], "enabled": true},
    {"identifier": "B", "owner": "com.zentrio.app", "enabled": true,
     "localizedDescription": 1,
     "protocolConfiguration": {"serverAddress": 2, "disconnectOnSleep": "y"}}
  ]})";
  JsonTunnelPreferences store(path_, "com.zentrio.app");
  const Loaded loaded = load(store);
  ASSERT_FALSE(loaded.error);
  ASSERT_EQ(loaded.configurations.size(), 1u);
  const TunnelConfiguration& b = loaded.configurations[0];
  EXPECT_EQ(b.identifier, "B");
  EXPECT_EQ(b.localizedDescription, "");
  ASSERT_TRUE(b.protocolConfiguration);
  EXPECT_FALSE(b.protocolConfiguration->serverAddress);
  EXPECT_FALSE(b.protocolConfiguration->disconnectOnSleep);

  ASSERT_FALSE(save(store, zentrio()).second);
  std::ifstream in(path_);
  const auto after = nlohmann::json::parse(in)["configurations"];
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], nlohmann::json::parse(odd));
  EXPECT_EQ(after[1]["owner"], nlohmann::json::array({"com.zentrio.app"}));
}

TEST_F(JsonTunnelPreferencesTest, ConcurrentWritersLoseNoEntry) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this] {
      // Each writer stands for a process of its own.
      JsonTunnelPreferences store(path_, "com.zentrio.app");
      for (int i = 0; i < kSaves; ++i) {
        EXPECT_FALSE(save(store, zentrio()).second);
      }
    });
  }
  for (auto& t : writers) t.join();
  JsonTunnelPreferences store(path_, "com.zentrio.app");
  EXPECT_EQ(load(store).configurations.size(),
            static_cast<size_t>(kWriters * kSaves));
}

TEST_F(JsonTunnelPreferencesTest, AnUnwritablePlaceIsAnError) {
  JsonTunnelPreferences store("/proc/zen-no-such/prefs.json",
                              "com.zentrio.app");
  const auto saved = save(store, zentrio());
  ASSERT_TRUE(saved.second);
  EXPECT_EQ(saved.second->domain, "NEVPNErrorDomain");
  EXPECT_EQ(saved.second->code, 5);
}

}  // namespace
}  // namespace zen
