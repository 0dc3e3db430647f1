// No secret leaves in the clear: random canaries in every credential and
// server field, through a whole session of the headless host on each
// back-end (the helper, and the provider with its start options and
// commands), and none may show in the host's output (its system log lines
// included: they are mirrored there), the helper's or the provider's
// output, or any file under the sandbox root but the tunnel preferences,
// which must be the owner's alone.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/detached_processes.h"
#include "tests/integration/private_bus.h"

namespace zen {
namespace {

namespace fs = std::filesystem;

std::string canary() {
  uint8_t bytes[8];
  EXPECT_EQ(getrandom(bytes, sizeof bytes, 0), 8);
  std::string text = "zcanary";
  char hex[3];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    text += hex;
  }
  return text;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The setting calls of a session, each field a fresh canary; the canaries
// in `canaries`.
std::vector<std::string> settingLines(std::vector<std::string>& canaries) {
  auto fill = [&](const char* method, std::initializer_list<const char*> keys) {
    nlohmann::json arguments = nlohmann::json::object();
    for (const char* key : keys) {
      canaries.push_back(canary());
      arguments[key] = canaries.back();
    }
    return std::string(method) + " " + arguments.dump();
  };
  return {fill("set_token", {"app", "uid", "token", "device", "version"}),
          fill("set_hive", {"ip", "port", "hive"})};
}

struct Backend {
  const char* name;
  bool extension;
};

class SecretsTest : public ::testing::TestWithParam<Backend> {
 protected:
  SecretsTest() {
    char pattern[] = "/tmp/zen-secrets-XXXXXX";
    scratch_ = mkdtemp(pattern);
    root_ = scratch_ / "root";
    fs::create_directories(root_);
  }
  // The provider may still be leaving its socket when the host has quit.
  ~SecretsTest() override { testing::removeFolder(scratch_); }

  // A bundle of its own: the host's program copied (it finds its bundle
  // from its own path), the rest linked; with the provider for the
  // extension back-end.
  fs::path bundle(bool extension) {
    fs::path at = scratch_ / "bundle";
    const fs::path build = ZEN_BUNDLE_DIR;
    fs::create_directories(at / "bin");
    fs::copy_file(build / "bin/zentrio-host", at / "bin/zentrio-host");
    // The core is loaded by the helper only from folders without links.
    fs::copy(build / "lib", at / "lib", fs::copy_options::recursive);
    for (const char* item : {"Info.json", "share", "libexec", "ui"}) {
      fs::create_symlink(build / item, at / item);
    }
    fs::create_directories(at / "plugins");
    if (extension) {
      fs::create_directory_symlink(ZEN_PROVIDER_APPEX,
                                   at / "plugins" / "PacketTunnel.appex");
    }
    return at;
  }

  fs::path scratch_;
  fs::path root_;
};

TEST_P(SecretsTest, NoCanaryLeavesInTheClear) {
  const Backend backend = GetParam();
  const fs::path host = bundle(backend.extension) / "bin/zentrio-host";
  const fs::path helperOutput = scratch_ / "helper.out";
  testing::PrivateBus bus("", {}, root_.string(), helperOutput.string());

  const fs::path output = scratch_ / "host.err";
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ZENTRIO_ROOT", root_.c_str(), 1);
    setenv("ZENTRIO_HELPER_UID", std::to_string(getuid()).c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    const int err = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err, 2);
    close(in[1]);
    close(out[0]);
    execl(host.c_str(), host.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  FILE* answers = fdopen(out[0], "r");
  std::string said;
  // One call; its answer line (other lines the host prints are kept too).
  auto ask = [&](const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(in[1], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    char buffer[65536];
    while (fgets(buffer, sizeof buffer, answers)) {
      said += buffer;
      if (buffer[0] == '{') return std::string(buffer);
    }
    return std::string();
  };

  std::vector<std::string> canaries;
  ask("access");
  ask("init {\"app\":\"zentrio\"}");
  for (const std::string& line : settingLines(canaries)) ask(line);
  ask("set_force_routing {\"state\":\"on\"}");
  ask("on {\"tlsMode\":\"31\",\"dnsMode\":\"\",\"useProxy\":\"false\"}");
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = ask("get_status") == "{\"value\":true}\n";
    if (!up) usleep(100 * 1000);
  }
  EXPECT_TRUE(up) << said;
  // Again while connected: commands to the provider, calls to the helper.
  for (const std::string& line : settingLines(canaries)) ask(line);
  ask("off");
  close(in[1]);
  char rest[4096];
  while (fgets(rest, sizeof rest, answers)) said += rest;
  fclose(answers);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  said += readAll(output);
  if (backend.extension) {
    // The provider, detached, writes its lines into the root: read once it
    // said its last (it ends once stopped and left by its host).
    const fs::path providerLog =
        root_ / "run/user" / std::to_string(getuid()) / "zentrio/provider.log";
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = readAll(providerLog).find("PacketTunnel: ended: ") !=
              std::string::npos;
      if (!ended) usleep(100 * 1000);
    }
    EXPECT_TRUE(ended) << "the provider's lines are not in " << providerLog;
  }

  // The provider's output is a file inside the root, read with the others.
  std::map<std::string, std::string> places = {
      {"the host's output and system log", said},
      {"the helper's output", readAll(helperOutput)}};
  const fs::path store = root_ / "var/lib/zentrio/tunnel-preferences.json";
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file() || entry.path() == store) continue;
    places[entry.path().string()] = readAll(entry.path());
  }
  for (const auto& [place, text] : places) {
    for (const std::string& c : canaries) {
      EXPECT_EQ(text.find(c), std::string::npos)
          << "a secret (" << c << ") in " << place;
    }
  }
  if (fs::exists(store)) {
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

INSTANTIATE_TEST_SUITE_P(BothBackends, SecretsTest,
                         ::testing::Values(Backend{"helper", false},
                                           Backend{"extension", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zen
