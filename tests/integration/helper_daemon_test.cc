// The helper daemon on a private bus without polkit, as the development
// sandbox has it: its caller checks (its own user drives it, another user
// only reads its status, a caller the bus cannot vouch for is refused), the
// core library it agrees to load, and its installer. Cases that need another
// user's files or calls need root; without it they say so and skip.
//
// They run as root in CI, and the installer and the update write system
// folders under the root they are given: the whole suite runs on a
// read-only view of the machine whose one writable place is its own /tmp
// in memory, so that a root handled wrongly cannot reach the machine. As
// root without that view they skip.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/private_root.h"
#include "tests/integration/private_bus.h"

namespace zen {
namespace {

class ReadOnlyMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    auto why = testing::enterReadOnlyMachine();
    if (!why) return;
    // A user who is not root cannot write the machine's system folders
    // anyway: there the cases still run, on the machine's own permissions.
    if (geteuid() == 0) {
      GTEST_SKIP() << "root, and no read-only machine for these cases: "
                   << *why;
    }
    std::printf(
        "no read-only machine (%s): the cases run on the machine's "
        "own permissions\n",
        why->c_str());
  }
};
const ::testing::Environment* const kReadOnlyMachine =
    ::testing::AddGlobalTestEnvironment(new ReadOnlyMachine);

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uid_t kStranger = 65534;
constexpr char kName[] = "com.zentrio.mac.helper";
constexpr char kPath[] = "/com/zentrio/mac/helper";
constexpr char kInterface[] = "com.zentrio.mac.helper.ZENHelperProtocol";

// One method call on `address`; "ok ARGS" with the reply's text arguments,
// or "error NAME: MESSAGE".
std::string call(const std::string& address, const char* member,
                 const std::function<int(sd_bus_message*)>& append = nullptr) {
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  std::string out = "error: no bus";
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL
  if (sd_bus_start(bus) >= 0 &&
      sd_bus_message_new_method_call(bus, &m, kName, kPath, kInterface,
                                     member) >= 0 &&
      (!append || append(m) >= 0)) {
    if (sd_bus_call(bus, m, 10ull * 1000 * 1000, &error, &reply) >= 0) {
      out = "ok";
      char type = 0;
      const char* contents = nullptr;
      while (sd_bus_message_peek_type(reply, &type, &contents) > 0) {
        if (type == 'b') {
          int b = 0;
          sd_bus_message_read_basic(reply, 'b', &b);
          out += b ? " true" : " false";
        } else if (type == 's') {
          const char* s = nullptr;
          sd_bus_message_read_basic(reply, 's', &s);
          out += std::string(" '") + s + "'";
        } else {
          sd_bus_message_skip(reply, nullptr);
        }
      }
    } else {
      out = std::string("error ") + (error.name ? error.name : "?") + ": " +
            (error.message ? error.message : "");
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return out;
}

// Runs `body` in a child process that has become `uid`; its text.
std::string as(uid_t uid, const std::function<std::string()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "error: pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string out;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      out = "error: cannot become the user";
    } else {
      out = body();
    }
    (void)!write(pipeFds[1], out.data(), out.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, n);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  return out;
}

int appendCore(sd_bus_message* m) {
  return sd_bus_message_append(m, "s", "/nonexistent/core.dylib");
}

int appendOn(sd_bus_message* m) {
  return sd_bus_message_append(m, "sssb", "/nonexistent/core.dylib", "31", "",
                               1);
}

class HelperGateTest : public ::testing::Test {
 protected:
  testing::PrivateBus bus_{ZEN_HELPER_EXECUTABLE};
};

struct StrangerCase {
  const char* member;
  std::function<int(sd_bus_message*)> append;
  const char* answer;
};

TEST_F(HelperGateTest, AnotherUserOnlyReadsStatusAndVersion) {
  if (geteuid() != 0) GTEST_SKIP() << "calls as another user need root";
  const std::string polkitDown =
      "Not authorized: polkit could not be asked about "
      "com.zentrio.helper.control.";
  const StrangerCase cases[] = {
      {"GetStatus", nullptr, "ok false"},
      {"GetVersion", nullptr,
       "ok '" ZEN_HELPER_VERSION "' '" ZEN_HELPER_BUILD "'"},
      {"IosOn", appendOn, "error org.freedesktop.DBus.Error.AccessDenied: "},
      {"IosOff", appendCore, "error org.freedesktop.DBus.Error.AccessDenied: "},
      {"ExitHelper", nullptr,
       "error org.freedesktop.DBus.Error.AccessDenied: "},
      {"Access", appendCore, "ok false '"},
  };
  const pid_t helper = [&] {
    call(bus_.address(), "GetStatus");
    return bus_.ownerPid(kName);
  }();
  ASSERT_GT(helper, 0);
  for (const StrangerCase& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string answer =
        as(kStranger, [&] { return call(bus_.address(), c.member, c.append); });
    EXPECT_THAT(answer, ::testing::StartsWith(c.answer));
    if (std::string(c.answer).find("Denied") != std::string::npos ||
        std::string(c.member) == "Access") {
      EXPECT_THAT(answer, HasSubstr(polkitDown));
    }
  }
  // Nothing the stranger asked for happened.
  EXPECT_EQ(call(bus_.address(), "GetStatus"), "ok false");
  EXPECT_EQ(bus_.ownerPid(kName), helper);
}

TEST_F(HelperGateTest, TheHelpersOwnUserDrivesIt) {
  EXPECT_EQ(call(bus_.address(), "Access", appendCore), "ok true '' ''");
  EXPECT_EQ(call(bus_.address(), "IosOn", appendOn), "ok");
  EXPECT_EQ(call(bus_.address(), "GetStatus"), "ok true");
  EXPECT_EQ(call(bus_.address(), "IosOff", appendCore), "ok");
  EXPECT_EQ(call(bus_.address(), "GetStatus"), "ok false");
}

// The members of `interface` in introspection data, one line each: a
// method with its in and out signatures, a signal with its signature, a
// property with its type and access. Argument names and annotations are left
// out: they are not part of what a caller must match.
std::set<std::string> members(const std::string& xml,
                              const std::string& interface) {
  const std::string open = "<interface name=\"" + interface + "\"";
  const size_t start = xml.find(open);
  if (start == std::string::npos) return {};
  const std::string body =
      xml.substr(start, xml.find("</interface>", start) - start);
  auto attribute = [](const std::string& tag, const char* name) {
    std::smatch m;
    const std::regex pattern(std::string("\\b") + name + "=\"([^\"]*)\"");
    return std::regex_search(tag, m, pattern) ? m[1].str() : std::string();
  };
  std::set<std::string> out;
  const std::regex member(
      "<(method|signal)\\s[^>]*?(/>|>([\\s\\S]*?)</\\1>)|<property\\s[^>]*>");
  const std::regex arg("<arg\\s[^>]*>");
  for (std::sregex_iterator it(body.begin(), body.end(), member), end;
       it != end; ++it) {
    const std::string whole = it->str();
    const std::string tag = whole.substr(0, whole.find('>') + 1);
    if (whole.starts_with("<property")) {
      out.insert("property " + attribute(tag, "name") + " " +
                 attribute(tag, "type") + " " + attribute(tag, "access"));
      continue;
    }
    const std::string kind = (*it)[1].str();
    std::string in, outSignature;
    const std::string args = (*it)[3].str();
    for (std::sregex_iterator a(args.begin(), args.end(), arg); a != end; ++a) {
      const std::string direction = attribute(a->str(), "direction");
      (direction == "out" ? outSignature : in) += attribute(a->str(), "type");
    }
    std::string entry = kind + " ";
    entry += attribute(tag, "name");
    entry += "(" + in + ")";
    if (kind == "method") entry += " -> (" + outSignature + ")";
    out.insert(std::move(entry));
  }
  return out;
}

// The running helper exports exactly the interface its XML file describes,
// which every client is written against.
TEST_F(HelperGateTest, TheRunningInterfaceIsTheOneItsFileDescribes) {
  std::ifstream file(ZEN_HELPER_SOURCE_DIR
                     "/com.zentrio.mac.helper.ZENHelperProtocol.xml");
  std::stringstream described;
  described << file.rdbuf();
  const std::set<std::string> expected = members(described.str(), kInterface);
  ASSERT_GE(expected.size(), 15u) << "the file was not read";

  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, bus_.address().c_str());
  sd_bus_set_bus_client(bus, 1);
  ASSERT_GE(sd_bus_start(bus), 0);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(bus, kName, kPath,
                               "org.freedesktop.DBus.Introspectable",
                               "Introspect", &error, &reply, ""),
            0)
      << (error.message ? error.message : "");
  const char* running = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "s", &running), 0);
  EXPECT_EQ(members(running, kInterface), expected);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
}

// Whether `pid` still runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  return stat >> skip >> skip >> state && state != "Z";
}

// Nobody can reach a helper whose bus is gone: it ends instead of running
// on forever.
TEST_F(HelperGateTest, TheHelperEndsWithItsBus) {
  EXPECT_EQ(call(bus_.address(), "GetStatus"), "ok false");
  const pid_t helper = bus_.ownerPid(kName);
  ASSERT_GT(helper, 0);
  bus_.killDaemon();
  for (int i = 0; i < 200 && running(helper); ++i) usleep(50 * 1000);
  EXPECT_FALSE(running(helper));
}

// Sends IosOn without waiting for its answer and leaves the bus as soon as
// the bus has passed it on (the bus answers a caller's calls in order, so
// its answer to GetId means the call before it was routed).
void sendOnAndLeave(const std::string& address) {
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  sd_bus_message* m = nullptr;
  if (sd_bus_start(bus) >= 0 &&
      sd_bus_message_new_method_call(bus, &m, kName, kPath, kInterface,
                                     "IosOn") >= 0 &&
      appendOn(m) >= 0) {
    sd_bus_message_set_expect_reply(m, 0);
    sd_bus_send(bus, m, nullptr);
    sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "GetId", nullptr, nullptr, "");
  }
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
}

// The same user that turns the tunnel on when the bus vouches for it is
// refused when the bus can no longer say who it was.
TEST_F(HelperGateTest, ACallerTheBusCannotVouchForIsRefused) {
  EXPECT_EQ(call(bus_.address(), "GetStatus"), "ok false");
  const pid_t helper = bus_.ownerPid(kName);
  ASSERT_GT(helper, 0);
  // Held still, the helper reads the call only after its sender has left.
  kill(helper, SIGSTOP);
  sendOnAndLeave(bus_.address());
  kill(helper, SIGCONT);
  EXPECT_EQ(call(bus_.address(), "GetStatus"), "ok false");

  // The control: a caller that stays to hear the answer is let through.
  EXPECT_EQ(call(bus_.address(), "IosOn", appendOn), "ok");
  EXPECT_EQ(call(bus_.address(), "GetStatus"), "ok true");
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder of the test's own, mode 0755.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zen-daemon-XXXXXX";
    path_ = mkdtemp(pattern);
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CoreCase {
  const char* name;
  const char* library;
  fs::perms folderMode;
  const char* answer;
};

// The helper loads as the core only the bundle's own (a copy of it
// anywhere will do), and only from folders no one else can write; any
// other library is never loaded at all, its constructors never run.
TEST(HelperCoreTest, LoadsOnlyTheBundlesCoreWhereNoOneElseCanReplaceIt) {
  const std::string refused =
      "error com.zentrio.mac.helper.Error.CoreRefused: The core library ";
  const CoreCase cases[] = {
      {"the bundle's core, in a folder only its owner writes", ZEN_BUNDLE_CORE,
       fs::perms(0755), "ok"},
      {"the bundle's core, in a folder everyone writes", ZEN_BUNDLE_CORE,
       fs::perms(0777), "can be written by other users"},
      {"another library, however well kept", ZEN_MARKER_CORE, fs::perms(0755),
       "nor a copy of the core built with the helper"},
  };
  for (const CoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "lib";
    fs::create_directory(folder);
    fs::copy_file(c.library, folder / "core.dylib");
    fs::permissions(folder, c.folderMode);
    const std::string marker = (dir.path() / "loaded").string();
    testing::PrivateBus bus(ZEN_HELPER_EXECUTABLE,
                            {{"ZEN_CORE_MARKER", marker}});
    const std::string core = (folder / "core.dylib").string();
    const std::string answer =
        call(bus.address(), "TunnelInit", [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "ssssss", core.c_str(), "app", "name",
                                       "brand", "model", "os");
        });
    if (std::string(c.answer) == "ok") {
      EXPECT_EQ(answer, "ok");
    } else {
      EXPECT_THAT(answer, StartsWith(refused));
      EXPECT_THAT(answer, HasSubstr(c.answer));
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

// Runs the helper's installer under `root`; its exit status and what it
// said.
std::pair<int, std::string> install(const std::string& root,
                                    const std::string& busAddress) {
  const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + busAddress + "' " +
                              ZEN_HELPER_EXECUTABLE + " --install '" + root +
                              "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(HelperInstallTest, InstallsEveryFileWholeWithItsMode) {
  TempDir root;
  testing::PrivateBus bus("");
  const auto [status, said] = install(root.path().string(), bus.address());
  ASSERT_EQ(status, 0) << said;
  const fs::path program =
      root.path() / "usr/local/libexec/zentrio/com.zentrio.mac.helper";
  const fs::path service = root.path() /
                           "usr/local/share/dbus-1/system-services/"
                           "com.zentrio.mac.helper.service";
  const fs::path policy =
      root.path() / "etc/dbus-1/system.d/com.zentrio.mac.helper.conf";
  const fs::path actions =
      root.path() / "usr/share/polkit-1/actions/com.zentrio.helper.policy";
  EXPECT_EQ(read(program), read(ZEN_HELPER_EXECUTABLE));
  EXPECT_EQ(modeOf(program), 0755u);
  EXPECT_EQ(read(service),
            "[D-BUS Service]\nName=com.zentrio.mac.helper\nExec=" +
                program.string() + "\nUser=root\n");
  EXPECT_EQ(read(policy), read(std::string(ZEN_HELPER_SOURCE_DIR) +
                               "/com.zentrio.mac.helper.conf"));
  EXPECT_EQ(read(actions), read(std::string(ZEN_HELPER_SOURCE_DIR) +
                                "/com.zentrio.helper.policy"));
  for (const fs::path& file : {service, policy, actions}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_EQ(modeOf(file.parent_path()), 0755u);
    // Nothing but the installed file in its folder: no temporaries.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()),
                            fs::directory_iterator()),
              1);
  }
}

struct InstallRefusalCase {
  const char* name;
  std::function<void(const fs::path& root, const fs::path& elsewhere)> arrange;
  const char* said;
  bool needsRoot = false;
};

TEST(HelperInstallTest, AnUntrustedFolderOnTheWayStopsTheInstall) {
  const InstallRefusalCase cases[] = {
      {"a folder is a symbolic link",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directories(root / "usr");
         fs::create_directory_symlink(elsewhere, root / "usr/local");
       },
       "/usr/local is a symbolic link."},
      {"a folder others can write",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "etc/dbus-1");
         fs::permissions(root / "etc/dbus-1", fs::perms(0777));
       },
       "/etc/dbus-1 can be written by other users."},
      {"a folder of another user",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "usr/share/polkit-1");
         ASSERT_EQ(chown((root / "usr/share/polkit-1").c_str(), 4242, 4242), 0);
       },
       "/usr/share/polkit-1 is owned by user 4242, not by root.", true},
      // The package manager's helper is there: no second one beside it.
      {"the package's helper is installed",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "usr/libexec/zentrio");
         std::ofstream(root / "usr/libexec/zentrio/com.zentrio.mac.helper");
       },
       "The package's helper is installed at "
       "/usr/libexec/zentrio/com.zentrio.mac.helper"},
  };
  testing::PrivateBus bus("");
  for (const InstallRefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::printf("skipped \"%s\": changing a folder's owner needs root\n",
                  c.name);
      continue;
    }
    TempDir root;
    TempDir elsewhere;
    c.arrange(root.path(), elsewhere.path());
    const auto [status, said] = install(root.path().string(), bus.address());
    // Never pkexec's own 126 or 127, which mean a refused authorization.
    EXPECT_EQ(status, 1);
    EXPECT_THAT(said, HasSubstr(c.said));
    // Nothing was written anywhere.
    EXPECT_FALSE(fs::exists(
        root.path() / "usr/local/libexec/zentrio/com.zentrio.mac.helper"));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "libexec"));
    EXPECT_FALSE(fs::exists(root.path() /
                            "etc/dbus-1/system.d/com.zentrio.mac.helper.conf"));
  }
}

// Test packages made once for the suite by the project's own script: one
// signed by the key the helper is told to trust, one by another key, and
// one of another package name.
class HelperUpdateTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    trusted_ = new TempDir;
    other_ = new TempDir;
    const std::string script =
        std::string(ZEN_SOURCE_DIR) + "/scripts/make-test-update.sh ";
    ASSERT_EQ(std::system(
                  (script + trusted_->path().string() + " >/dev/null").c_str()),
              0);
    ASSERT_EQ(std::system((script + trusted_->path().string() +
                           " otherpkg 1.0 >/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(
        std::system((script + other_->path().string() + " >/dev/null").c_str()),
        0);
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_;
  }

  HelperUpdateTest() {
    // A dpkg database of the sandbox's own.
    for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) {
      fs::create_directories(root_.path() / dir);
    }
    for (const char* file : {"var/lib/dpkg/status", "var/lib/dpkg/available"}) {
      std::ofstream(root_.path() / file);
    }
  }

  static std::string signedPackage() {
    return (trusted_->path() / "zentrio_99.0_all.deb").string();
  }

  // A copy of a package (and of its signature, when `withSignature`) in a
  // folder of the test's own, named update.deb.
  std::string stage(const fs::path& package, bool withSignature = true) {
    const fs::path to = incoming_.path() / "update.deb";
    fs::copy_file(package, to, fs::copy_options::overwrite_existing);
    fs::remove(to.string() + ".sig");
    if (withSignature) {
      fs::copy_file(package.string() + ".sig", to.string() + ".sig");
    }
    return to.string();
  }

  std::string update(const std::string& path, int32_t pid = getpid()) {
    return call(bus_.address(), "InAppUpdate", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "si", path.c_str(), pid);
    });
  }

  bool installed() const {
    return fs::exists(root_.path() /
                      "usr/share/zentrio-test-update/zentrio/99.0");
  }

  static TempDir* trusted_;
  static TempDir* other_;
  TempDir root_;
  TempDir incoming_;
  testing::PrivateBus bus_{
      ZEN_HELPER_EXECUTABLE,
      {{"ZENTRIO_ROOT", root_.path().string()},
       {"ZENTRIO_UPDATE_KEYRING",
        (trusted_->path() / "test-update-keyring.gpg").string()}}};
};

TempDir* HelperUpdateTest::trusted_ = nullptr;
TempDir* HelperUpdateTest::other_ = nullptr;

TEST_F(HelperUpdateTest, ASignedPackageOfThisApplicationIsInstalled) {
  EXPECT_EQ(update(stage(signedPackage())), "ok");
  EXPECT_TRUE(installed());
  // The staging folder is root's alone and keeps nothing afterwards.
  const fs::path staging = root_.path() / "var/cache/zentrio-helper";
  EXPECT_EQ(modeOf(staging), 0700u);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(staging), fs::directory_iterator()),
      0);
}

struct RefusedUpdate {
  const char* name;
  std::function<std::string(HelperUpdateTest&)> arrange;  // the path
  int32_t pid;                                            // 0: the caller's own
  const char* answer;
};

TEST_F(HelperUpdateTest, AnythingElseIsRefusedAndNothingInstalled) {
  const RefusedUpdate cases[] = {
      {"no signature",
       [](HelperUpdateTest& t) { return t.stage(signedPackage(), false); }, 0,
       "error com.zentrio.mac.helper.Error.SignatureMissing: The installer "
       "has no usable signature: "},
      {"signed by another key",
       [](HelperUpdateTest& t) {
         return t.stage(other_->path() / "zentrio_99.0_all.deb");
       },
       0,
       "error com.zentrio.mac.helper.Error.SignatureInvalid: The installer's "
       "signature is not the update key's: "},
      {"another package",
       [](HelperUpdateTest& t) {
         return t.stage(trusted_->path() / "otherpkg_1.0_all.deb");
       },
       0,
       "error com.zentrio.mac.helper.Error.WrongPackage: The installer is not "
       "a package of zentrio (otherpkg)."},
      {"a symbolic link",
       [](HelperUpdateTest& t) {
         const std::string real = t.stage(signedPackage());
         const fs::path link = t.incoming_.path() / "link.deb";
         fs::create_symlink(real, link);
         fs::copy_file(real + ".sig", link.string() + ".sig");
         return link.string();
       },
       0,
       "error com.zentrio.mac.helper.Error.InstallerUnreadable: The "
       "installer cannot be used: "},
      {"a process id that is not the caller's",
       [](HelperUpdateTest& t) { return t.stage(signedPackage()); }, 1,
       "error com.zentrio.mac.helper.Error.CallerMismatch: The caller is not "
       "the process it claims to be."},
      {"a negative process id",
       [](HelperUpdateTest& t) { return t.stage(signedPackage()); }, -1,
       "error com.zentrio.mac.helper.Error.CallerMismatch: The caller is not "
       "the process it claims to be."},
  };
  for (const RefusedUpdate& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.arrange(*this);
    EXPECT_THAT(update(path, c.pid ? c.pid : getpid()), StartsWith(c.answer));
    EXPECT_FALSE(installed());
  }
}

// The call names a signed package; by the time the helper looks, a link to
// another file stands there. The helper looks once and does not follow it.
TEST_F(HelperUpdateTest, ALinkSwappedInAfterTheCallIsNotFollowed) {
  const std::string path = stage(signedPackage());
  EXPECT_EQ(call(bus_.address(), "GetStatus"), "ok false");
  const pid_t helper = bus_.ownerPid(kName);
  ASSERT_GT(helper, 0);
  kill(helper, SIGSTOP);
  struct Pending {
    std::string answer;
    bool done = false;
  } pending;
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, bus_.address().c_str());
  sd_bus_set_bus_client(bus, 1);
  ASSERT_GE(sd_bus_start(bus), 0);
  sd_bus_message* m = nullptr;
  sd_bus_message_new_method_call(bus, &m, kName, kPath, kInterface,
                                 "InAppUpdate");
  sd_bus_message_append(m, "si", path.c_str(), getpid());
  ASSERT_GE(sd_bus_call_async(
                bus, nullptr, m,
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                  auto* p = static_cast<Pending*>(userdata);
                  const sd_bus_error* e = sd_bus_message_get_error(reply);
                  p->answer =
                      e ? std::string("error ") + e->name + ": " + e->message
                        : "ok";
                  p->done = true;
                  return 0;
                },
                &pending, 30ull * 1000 * 1000),
            0);
  sd_bus_flush(bus);
  fs::rename(path, path + ".moved");
  fs::create_symlink(path + ".moved", path);
  kill(helper, SIGCONT);
  for (int i = 0; i < 300 && !pending.done; ++i) {
    if (sd_bus_process(bus, nullptr) == 0)
      sd_bus_wait(bus, uint64_t{100} * 1000);
  }
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  EXPECT_THAT(
      pending.answer,
      StartsWith("error com.zentrio.mac.helper.Error."
                 "InstallerUnreadable: The installer cannot be used: "));
  EXPECT_THAT(pending.answer, HasSubstr("is a symbolic link."));
  EXPECT_FALSE(installed());
}

}  // namespace
}  // namespace zen
