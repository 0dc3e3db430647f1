#include "linux/json_tunnel_preferences.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/scratch_folder.h"
#include "testing/virtual_time_main_queue.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Has no identifier, so each save of a fresh copy adds a new entry instead of replacing one.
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

// The lambda writes to a local by reference, which holds because loadAll() runs its completion
// before it returns.
Loaded load(JsonTunnelPreferences& store) {
  Loaded out;
  store.loadAll(
      [&](std::vector<TunnelConfiguration> c, std::optional<PlatformError> e) {
        out = {std::move(c), std::move(e)};
      });
  return out;
}

// Use only where the save finishes within the call: without a retry queue, or with the lock free.
// A save put off to the queue would run its completion after `out` is gone.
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
  testing::ScratchFolder scratch_{"zen-prefs"};
  std::string path_ =
      scratch_.path() + "/var/lib/zentrio/tunnel-preferences.json";
};

TEST_F(JsonTunnelPreferencesTest, SavesLoadsAndReplacesByIdentifier) {
  JsonTunnelPreferences store(path_, "com.zentrio.app");
  Loaded empty = load(store);
  // No file exists yet: a missing store loads as empty, not as an error.
  EXPECT_THAT(empty.configurations, IsEmpty());
  EXPECT_FALSE(empty.error);

  auto [saved, error] = save(store, zentrio());
  ASSERT_FALSE(error) << error->localizedDescription;
  // The kernel's UUID text has 32 hexadecimal digits and 4 hyphens, 36 characters.
  EXPECT_EQ(saved.identifier.size(), 36u);
  saved.enabled = false;
  // `saved` now carries its identifier, so this save replaces the entry. The single element
  // expected below would become two if it were appended.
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
  // Both stores write the same file. The second save must carry the first owner's entry along,
  // though loadAll() hides it from the other.
  const auto theirSaved = save(theirs, other).first;
  const auto mineSaved = save(mine, zentrio()).first;
  EXPECT_THAT(load(mine).configurations, ElementsAre(mineSaved));
  EXPECT_THAT(load(theirs).configurations, ElementsAre(theirSaved));
}

TEST_F(JsonTunnelPreferencesTest, AStoreThatDoesNotParseIsAnErrorAndIsKept) {
  fs::create_directories(fs::path(path_).parent_path());
  // In turn: cut-off JSON, a root that is not an object, an object without "configurations", and a
  // byte that is not valid UTF-8.
  for (const char* broken : {"{\"configurations\": [", "[]", "{}", "\xff"}) {
    SCOPED_TRACE(broken);
    std::ofstream(path_, std::ios::trunc) << broken;
    JsonTunnelPreferences store(path_, "com.zentrio.app");
    const Loaded loaded = load(store);
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->domain, "NEVPNErrorDomain");
    EXPECT_EQ(loaded.error->code, 5);
    // The save reads the store before it writes, so it fails at that point and the broken text
    // must stay byte for byte.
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
  // The owner matches but the identifier is a number, so loading skips this entry while saving
  // must still keep it.
  const std::string odd = R"({"identifier": 7, "owner": "com.zentrio.app"})";
  // Entry A fails the owner test because its owner is an array. B has a usable identifier and
  // enabled flag, so it loads with its odd members replaced by fallbacks.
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
  // Three entries were there and the new one is appended, since its fresh identifier matches none
  // of them: four in all.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], nlohmann::json::parse(odd));
  EXPECT_EQ(after[1]["owner"], nlohmann::json::array({"com.zentrio.app"}));
}

TEST_F(JsonTunnelPreferencesTest, ConcurrentWritersLoseNoEntry) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 15;
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // Each save opens the lock file anew, and flock() sets separate opens against each other even
    // within one process, so threads can stand in for processes. Without a retry queue a blocked
    // writer sleeps 25 ms between attempts.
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
  // 4 writers with 15 saves each make 60 entries, each with its own identifier. Two overlapping
  // read-and-rewrite cycles would lose one and lower the count.
  EXPECT_EQ(load(store).configurations.size(),
            static_cast<size_t>(kWriters * kSaves));
}

// The lock is never waited for on the caller's thread: while another program
// holds it, the save is tried again from the queue, and gives up at 4 s.
TEST_F(JsonTunnelPreferencesTest, ABusyLockNeverBlocksTheCaller) {
  testing::VirtualTimeMainQueue queue;
  JsonTunnelPreferences store(path_, "com.zentrio.app", &queue);
  // An uncontended save first creates the lock file, which the open() below does not create
  // itself.
  ASSERT_FALSE(save(store, zentrio()).second);
  // This separate open holds a lock of its own, so it blocks the store as another program would.
  const int other = open((path_ + ".lock").c_str(), O_RDWR);
  ASSERT_EQ(flock(other, LOCK_EX), 0);

  struct Outcome {
    bool done = false;
    std::optional<PlatformError> error;
  };
  auto saveLater = [&](Outcome& outcome) {
    store.save(zentrio(),
               [&](TunnelConfiguration, std::optional<PlatformError> e) {
                 outcome = {true, std::move(e)};
               });
  };
  Outcome waited;
  saveLater(waited);
  EXPECT_FALSE(waited.done);  // returned at once, without the lock
  // Forty retries, one every 25 ms, all find the lock taken and post the next.
  queue.advance(std::chrono::seconds(1));
  EXPECT_FALSE(waited.done);
  flock(other, LOCK_UN);
  // The retry posted at 1000 ms is due at 1025 ms and now finds the lock free.
  queue.advance(std::chrono::milliseconds(25));
  ASSERT_TRUE(waited.done);
  EXPECT_FALSE(waited.error);

  ASSERT_EQ(flock(other, LOCK_EX), 0);
  Outcome refused;
  saveLater(refused);
  // Attempt n runs at n * 25 ms and posts another while (n + 1) * 25 <= 4000. Attempt 159, at 3975
  // ms, still passes with exactly 4000; attempt 160, at 4000 ms, would need 4025 and gives up.
  queue.advance(std::chrono::milliseconds(3975));
  EXPECT_FALSE(refused.done);
  queue.advance(std::chrono::milliseconds(25));
  ASSERT_TRUE(refused.done);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 5);
  EXPECT_EQ(refused.error->localizedDescription,
            "The tunnel preferences are locked by another program.");
  close(other);
  // The first save and the one that waited are stored; the refused one left nothing.
  EXPECT_EQ(load(store).configurations.size(), 2u);
}

// The store holds what the tunnel starts with: no one else reads it, nor
// its lock.
TEST_F(JsonTunnelPreferencesTest, TheStoreIsItsOwnersAlone) {
  JsonTunnelPreferences store(path_, "com.zentrio.app");
  ASSERT_FALSE(save(store, zentrio()).second);
  for (const std::string& file : {path_, path_ + ".lock"}) {
    SCOPED_TRACE(file);
    // Equality, not just a test for the owner's bits, proves that group and others have none: mode
    // 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A reader during saves sees the old store or the new one, never a part.
TEST_F(JsonTunnelPreferencesTest, AReaderNeverSeesAPartialStore) {
  JsonTunnelPreferences store(path_, "com.zentrio.app");
  TunnelConfiguration big = zentrio();
  big.localizedDescription = std::string(50000, 'x');
  ASSERT_FALSE(save(store, big).second);
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in(path_);
      const auto json = nlohmann::json::parse(in, nullptr, false);
      if (json.is_discarded()) ++partial;
    }
  });
  // The reader is stopped and joined before any check: a failed save
  // leaves the case with its error, not with a running thread.
  std::optional<PlatformError> failed;
  for (int i = 0; i < 20 && !failed; ++i) failed = save(store, big).second;
  stop = true;
  reader.join();
  EXPECT_FALSE(failed) << failed->localizedDescription;
  EXPECT_EQ(partial.load(), 0);
}

// A write that fails (here: past the file size limit) is the save's error,
// and the store is left as it was.
TEST_F(JsonTunnelPreferencesTest, AFailedWriteIsTheSavesError) {
  JsonTunnelPreferences store(path_, "com.zentrio.app");
  ASSERT_FALSE(save(store, zentrio()).second);
  std::ifstream before(path_);
  const std::string kept(std::istreambuf_iterator<char>(before), {});
  TunnelConfiguration big = zentrio();
  big.localizedDescription = std::string(100000, 'x');
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default this signal ends the process. Ignored, it lets the write fail with an error the
  // store can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be put back without privileges. The
  // 100000-character description cannot fit in 4096 bytes.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto saved = save(store, big);
  // Restored before the assertions, so a failing one cannot leave the limit on later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_TRUE(saved.second);
  EXPECT_EQ(saved.second->code, 5);
  EXPECT_THAT(saved.second->localizedDescription, HasSubstr("Cannot write"));
  std::ifstream after(path_);
  // The failed write went to the temporary file and the rename never happened, so the old store is
  // intact.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), kept);
}

TEST_F(JsonTunnelPreferencesTest, AnUnwritablePlaceIsAnError) {
  // Folders cannot be created under /proc, so the lock file cannot be opened either. That is not a
  // busy lock, so the save fails at once instead of retrying for 4 s.
  JsonTunnelPreferences store("/proc/zen-no-such/prefs.json",
                              "com.zentrio.app");
  const auto saved = save(store, zentrio());
  ASSERT_TRUE(saved.second);
  EXPECT_EQ(saved.second->domain, "NEVPNErrorDomain");
  EXPECT_EQ(saved.second->code, 5);
}

}  // namespace
}  // namespace zen
