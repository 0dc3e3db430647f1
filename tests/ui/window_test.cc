// The host with its window under Xvfb: the page, closing and reopening,
// universal links, zentrio-call and the remote bridge's refusals, and the
// quit path on SIGTERM. Screenshots go to the test artifacts folder.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/bridge_frame.h"
#include "engine/json_values.h"
#include "engine/method_codec.h"
#include "engine/standard_codec.h"
#include "tests/integration/keyring.h"
#include "tests/ui/notification_server.h"
#include "tests/ui/tray_watcher.h"
#include "tests/ui/ui_host.h"
#include "tests/ui/window_fixture.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using engine::FrameKind;
using testing::BridgeClient;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::UiHost;

// The user's browser in the home folder `home`: a stand-in that writes down
// each URL it is asked to open, a line each, in the file returned.
fs::path installStandInBrowser(const fs::path& home) {
  fs::path opened = home / "opened";
  const fs::path browser = home / "browser.sh";
  // Each open writes the whole file aside and renames it into place, so the
  // file is there only with its lines complete.
  std::ofstream(browser) << "#!/bin/sh\nnext=" << opened << ".$$\n{ cat "
                         << opened
                         << " 2>/dev/null; echo \"$1\"; } > \"$next\" && mv "
                            "\"$next\" "
                         << opened << "\n";
  fs::permissions(browser, fs::perms(0755));
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/zen-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser
      << " %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https="
         "zen-test-browser.desktop\n";
  return opened;
}

using testing::WindowTest;

TEST_F(WindowTest, ShowsThePageAndStaysWhenClosedAndReopens) {
  startAndWaitForThePage();
  EXPECT_TRUE(eventually([&] {
    return state() == "mapped=1 focused=0\n" ||
           state() == "mapped=1 focused=1\n";
  }));
  // The console in the window shows the tunnel's status.
  EXPECT_TRUE(eventually([&] {
    return host_->stdoutText().find("console status: disconnected") !=
           std::string::npos;
  }));
  screenshot("window.png");

  host_->xTool("close", "Zentrio");
  EXPECT_TRUE(eventually([&] { return state() == "mapped=0 focused=0\n"; }));
  EXPECT_FALSE(testing::waitExit(host_->pid(), 500)) << "the host lives on";

  // A second launch without arguments is a reopen.
  EXPECT_EQ(host_->launchAgain(), 0) << host_->launchText();
  EXPECT_TRUE(eventually([&] { return state() == "mapped=1 focused=1\n"; }))
      << state();
}

TEST_F(WindowTest, UniversalLinkFromASecondLaunchReachesTheInterface) {
  startAndWaitForThePage();
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  const std::string link = "https://eu.zentrio.com/open?code=42";
  EXPECT_EQ(host_->launchAgain({link}), 0) << host_->launchText();
  auto bytes = interface.next();
  ASSERT_TRUE(bytes);
  auto frame = engine::decodeFrame(*bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, FrameKind::kHostCall);
  EXPECT_EQ(frame->channel, "com.zentrio.app/deep_link");
  auto call = engine::StandardMethodCodec::decodeMethodCall(frame->bytes);
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call.value().method, "onLink");
  EXPECT_EQ(call.value().arguments, engine::EncodableValue(link));
  // It came after the launch: the latest link, not the initial one.
  const std::string deepLink = "com.zentrio.app/deep_link";
  EXPECT_EQ(methodCall(interface, deepLink, "getInitialLink", {}),
            engine::MethodReply(engine::EncodableValue()));
  EXPECT_EQ(methodCall(interface, deepLink, "getLatestLink", {}),
            engine::MethodReply(engine::EncodableValue(link)));
  // A link that is not a universal link is not delivered.
  EXPECT_EQ(host_->launchAgain({"https://eu.zentrio.com/elsewhere"}), 0)
      << host_->launchText();
  EXPECT_FALSE(interface.next(1000));
  screenshot("universal-link.png");
}

// The link the application was launched with is its initial link, whatever
// comes after.
TEST_F(WindowTest, TheLinkOfTheLaunchIsTheInitialLink) {
  const std::string atLaunch = "https://eu.zentrio.com/open?code=1";
  startAndWaitForThePage({atLaunch});
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  const std::string deepLink = "com.zentrio.app/deep_link";
  EXPECT_EQ(methodCall(interface, deepLink, "getInitialLink", {}),
            engine::MethodReply(engine::EncodableValue(atLaunch)));
  const std::string later = "https://eu.zentrio.com/open?code=2";
  EXPECT_EQ(host_->launchAgain({later}), 0) << host_->launchText();
  auto call = nextHostCall(interface, deepLink);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments, engine::EncodableValue(later));
  EXPECT_EQ(methodCall(interface, deepLink, "getInitialLink", {}),
            engine::MethodReply(engine::EncodableValue(atLaunch)));
  EXPECT_EQ(methodCall(interface, deepLink, "getLatestLink", {}),
            engine::MethodReply(engine::EncodableValue(later)));
}

TEST_F(WindowTest, ZentrioCallRoundTrips) {
  std::string out;
  EXPECT_EQ(host_->runTool("zentrio-call",
                           {"com.zentrio.app/vpn", "get_tunnel_version"}, &out),
            2)
      << "no host yet: unreachable";
  startAndWaitForThePage();
  const struct {
    std::vector<std::string> args;
    nlohmann::json answer;
  } cases[] = {
      {{"com.zentrio.app/vpn", "get_tunnel_version"},
       {{"value", "zentrio-core 0.1.0"}}},
      {{"com.zentrio.app/vpn", "print", "message=hello there"},
       {{"value", nullptr}}},
      {{"com.zentrio.app/vpn", "no_such_method"}, {{"notImplemented", true}}},
      {{"com.zentrio.app/deep_link", "getLatestLink"}, {{"value", nullptr}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(host_->runTool("zentrio-call", c.args, &out), 0) << out;
    EXPECT_EQ(nlohmann::json::parse(out), c.answer) << out;
  }
  EXPECT_THAT(host_->stdoutText(), HasSubstr("hello there"));
  EXPECT_EQ(host_->runTool("zentrio-call", {"only-one"}, &out), 1);
  // Pairs from standard input, so that a secret need not be an argument.
  ASSERT_EQ(
      host_->runTool("zentrio-call", {"com.zentrio.app/vpn", "print", "-"},
                     &out, "message=from standard input\n"),
      0)
      << out;
  EXPECT_THAT(host_->stdoutText(), HasSubstr("from standard input"));

  // The console's own channel: its one method's map of texts.
  ASSERT_EQ(host_->runTool("zentrio-call", {"com.zentrio.app/host", "describe"},
                           &out),
            0)
      << out;
  const nlohmann::json described = nlohmann::json::parse(out)["value"];
  std::set<std::string> keys;
  for (const auto& [key, value] : described.items()) {
    keys.insert(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"app", "appVersion", "backend",
                                         "deviceBrand", "deviceModel",
                                         "deviceName", "osVersion"}));
  EXPECT_EQ(described["backend"], "helper");
  EXPECT_EQ(described["appVersion"], "0.1.0");
  ASSERT_EQ(
      host_->runTool("zentrio-call", {"com.zentrio.app/host", "other"}, &out),
      0);
  EXPECT_EQ(nlohmann::json::parse(out),
            nlohmann::json({{"notImplemented", true}}));
}

// The published plug-ins the host serves, through the bridge, each on its
// real facility: the bundle's information file and the machine itself.
TEST_F(WindowTest, PublishedPluginsAnswerThroughTheBridge) {
  const fs::path opened = installStandInBrowser(scratch_);
  startAndWaitForThePage();
  auto value = [&](const std::string& channel, const std::string& method) {
    std::string out;
    EXPECT_EQ(host_->runTool("zentrio-call", {channel, method}, &out), 0)
        << out;
    return nlohmann::json::parse(out, nullptr, false)["value"];
  };
  const nlohmann::json package =
      value("dev.fluttercommunity.plus/package_info", "getAll");
  EXPECT_EQ(package["appName"], "Zentrio");
  EXPECT_EQ(package["packageName"], "com.zentrio.app");
  EXPECT_EQ(package["version"], "0.1.0");
  EXPECT_EQ(package["buildNumber"], "1");
  EXPECT_EQ(package["installerStore"], nullptr);
  ASSERT_TRUE(package["updateTime"].is_string()) << package;
  const auto info = fs::last_write_time(fs::path(ZEN_BUNDLE_DIR) / "Info.json");
  const auto infoMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(info).time_since_epoch());
  EXPECT_EQ(package["updateTime"], std::to_string(infoMs.count()));

  const nlohmann::json device =
      value("dev.fluttercommunity.plus/device_info", "getDeviceInfo");
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(device["hostName"], names.sysname);
  EXPECT_EQ(device["arch"], names.machine);
  EXPECT_EQ(device["activeCPUs"], sysconf(_SC_NPROCESSORS_ONLN));
  std::ifstream release("/etc/os-release");
  std::string line;
  std::string pretty;
  while (std::getline(release, line)) {
    if (line.rfind("PRETTY_NAME=\"", 0) == 0) {
      pretty = line.substr(13, line.size() - 14);
    }
  }
  EXPECT_EQ(device["osRelease"], pretty);
  // Not the machine's id, and the same on every call.
  std::string machineId;
  std::ifstream("/etc/machine-id") >> machineId;
  ASSERT_TRUE(device["systemGUID"].is_string()) << device;
  const std::string id = device["systemGUID"];
  EXPECT_EQ(id.size(), 36u);
  std::string bare = id;
  std::erase(bare, '-');
  EXPECT_NE(bare, machineId);
  EXPECT_EQ(value("dev.fluttercommunity.plus/device_info",
                  "getDeviceInfo")["systemGUID"],
            id);
  // The display is the virtual one the test made: 1280 by 800, all usable
  // (no panels), at scale 1.
  const nlohmann::json displays =
      value("dev.leanflutter.plugins/screen_retriever", "getAllDisplays");
  ASSERT_EQ(displays["displays"].size(), 1u) << displays;
  const nlohmann::json& display = displays["displays"][0];
  EXPECT_EQ(display["size"],
            (nlohmann::json{{"width", 1280.0}, {"height", 800.0}}));
  EXPECT_EQ(display["visibleSize"],
            (nlohmann::json{{"width", 1280.0}, {"height", 800.0}}));
  EXPECT_EQ(display["visiblePosition"],
            (nlohmann::json{{"dx", 0.0}, {"dy", 0.0}}));
  EXPECT_EQ(display["scaleFactor"], 1.0);
  EXPECT_EQ(
      value("dev.leanflutter.plugins/screen_retriever", "getPrimaryDisplay"),
      display);
  host_->xTool("point", std::vector<std::string>{"321", "123"});
  EXPECT_EQ(
      value("dev.leanflutter.plugins/screen_retriever", "getCursorScreenPoint"),
      (nlohmann::json{{"dx", 321.0}, {"dy", 123.0}}));

  // A generated API's channel, as the interface's generated code sends it:
  // the arguments as a list, the folder type under its own tag.
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  auto send = [&](const std::string& channel, engine::EncodableList arguments) {
    return apiCall(interface, channel, std::move(arguments));
  };
  auto directory = [&](int32_t type) {
    return send(
        "dev.flutter.pigeon.path_provider_foundation.PathProviderApi."
        "getDirectoryPath",
        engine::EncodableList{engine::CustomValue(129, type)});
  };
  const char* dataHome = getenv("XDG_DATA_HOME");
  const std::string data =
      dataHome && *dataHome ? dataHome : scratch_ + "/.local/share";
  EXPECT_EQ(directory(1), engine::EncodableValue(data + "/com.zentrio.app"));
  // No user-dirs file in this home: the documents folder is the home.
  const char* configHome = getenv("XDG_CONFIG_HOME");
  if (!configHome || !*configHome) {
    EXPECT_EQ(directory(0), engine::EncodableValue(scratch_));
  }

  // Connectivity: the check and a listener's first event agree, and name
  // only kinds the package knows.
  std::string out;
  ASSERT_EQ(
      host_->runTool("zentrio-call",
                     {"dev.fluttercommunity.plus/connectivity", "check"}, &out),
      0)
      << out;
  const nlohmann::json kinds =
      nlohmann::json::parse(out, nullptr, false)["value"];
  ASSERT_TRUE(kinds.is_array() && !kinds.empty()) << out;
  for (const auto& kind : kinds) {
    EXPECT_TRUE(kind == "wifi" || kind == "mobile" || kind == "ethernet" ||
                kind == "other" || kind == "none")
        << kind;
  }
  const int64_t listenId = ++nextId_;
  interface.send(engine::encodeFrame(
      {FrameKind::kInterfaceCall, listenId,
       "dev.fluttercommunity.plus/connectivity_status",
       engine::StandardMethodCodec::encodeMethodCall({"listen", {}})}));
  std::optional<nlohmann::json> firstEvent;
  bool listening = false;
  for (int i = 0; i < 2; ++i) {
    auto frame =
        engine::decodeFrame(interface.next().value_or(std::vector<uint8_t>{}));
    ASSERT_TRUE(frame);
    auto envelope = engine::StandardMethodCodec::decodeEnvelope(frame->bytes);
    ASSERT_TRUE(envelope.ok());
    const auto* value = std::get_if<engine::EncodableValue>(&envelope.value());
    ASSERT_TRUE(value);
    if (frame->kind == FrameKind::kHostReply && frame->id == listenId) {
      listening = value->isNull();
    } else if (frame->kind == FrameKind::kHostCall) {
      firstEvent = jsonFromEncodable(*value);
    }
  }
  EXPECT_TRUE(listening);
  EXPECT_EQ(firstEvent, kinds);
  // Cancelled, so that no later change comes between the calls below and
  // their replies.
  const int64_t cancelId = ++nextId_;
  interface.send(engine::encodeFrame(
      {FrameKind::kInterfaceCall, cancelId,
       "dev.fluttercommunity.plus/connectivity_status",
       engine::StandardMethodCodec::encodeMethodCall({"cancel", {}})}));
  for (;;) {
    auto frame =
        engine::decodeFrame(interface.next().value_or(std::vector<uint8_t>{}));
    ASSERT_TRUE(frame);
    if (frame->kind == FrameKind::kHostReply && frame->id == cancelId) break;
  }

  // SQLite through the host's background queue: a call's answer comes
  // back on the bridge as the package reads it.
  auto method = [&](const std::string& channel, const std::string& name,
                    engine::EncodableValue arguments) {
    return methodCall(interface, channel, name, std::move(arguments));
  };
  const std::string sqlite = "com.tekartik.sqflite";
  EXPECT_EQ(method(sqlite, "openDatabase",
                   engine::EncodableMap{{"path", ":memory:"}}),
            engine::MethodReply(engine::EncodableValue(
                engine::EncodableMap{{"id", int32_t{1}}})));
  EXPECT_EQ(method(sqlite, "execute",
                   engine::EncodableMap{{"id", int32_t{1}},
                                        {"sql", "CREATE TABLE t (v TEXT)"}}),
            engine::MethodReply(engine::EncodableValue()));
  EXPECT_EQ(method(sqlite, "insert",
                   engine::EncodableMap{
                       {"id", int32_t{1}},
                       {"sql", "INSERT INTO t VALUES (?)"},
                       {"arguments", engine::EncodableList{"from the host"}}}),
            engine::MethodReply(engine::EncodableValue(int64_t{1})));
  EXPECT_EQ(method(sqlite, "query",
                   engine::EncodableMap{{"id", int32_t{1}},
                                        {"sql", "SELECT v FROM t"}}),
            engine::MethodReply(engine::EncodableValue(engine::EncodableMap{
                {"columns", engine::EncodableList{"v"}},
                {"rows", engine::EncodableList{engine::EncodableValue(
                             engine::EncodableList{"from the host"})}}})));

  // Preferences in the file the package's Linux implementation reads, in
  // the application's support folder.
  const std::string preferences =
      "dev.flutter.pigeon.shared_preferences_foundation."
      "LegacyUserDefaultsApi.";
  EXPECT_EQ(send(preferences + "setBool", {"flutter.onboarded", true}),
            engine::EncodableValue());
  EXPECT_EQ(
      testing::readFile(data + "/com.zentrio.app/shared_preferences.json"),
      R"({"flutter.onboarded":true})");
  EXPECT_EQ(send(preferences + "getAll", {"flutter.", {}}),
            engine::EncodableValue(
                engine::EncodableMap{{"flutter.onboarded", true}}));

  // The URL launcher on the desktop's own handlers: the stand-in browser
  // takes https, nothing takes the made-up scheme.
  const std::string launcher =
      "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.";
  auto boolResult = [](bool value, engine::EncodableValue error) {
    return engine::EncodableValue(
        engine::CustomValue(130, engine::EncodableList{value, error}));
  };
  const engine::EncodableValue invalidUrl = engine::CustomValue(129, 0);
  const std::string link = "https://zentrio.example/help?token=secret";
  EXPECT_EQ(send(launcher + "canLaunchUrl", {link}), boolResult(true, {}));
  EXPECT_EQ(send(launcher + "canLaunchUrl", {"zentrio-none:x"}),
            boolResult(false, {}));
  EXPECT_EQ(send(launcher + "canLaunchUrl", {"not a url"}),
            boolResult(false, invalidUrl));
  EXPECT_EQ(send(launcher + "launchUrl", {link}), boolResult(true, {}));
  ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
  EXPECT_EQ(testing::readFile(opened.string()), link + "\n");
  EXPECT_EQ(send(launcher + "launchUrl", {"zentrio-none:x"}),
            boolResult(false, {}));
  EXPECT_THAT(host_->stderrText(), Not(HasSubstr("token=secret")));
}

// zentrio-call sends nothing to a port that the user's own host does not
// hold: a bridge file left by a crash, and a port taken by another program,
// are refused before any byte goes out.
TEST(ZentrioCallTest, SendsOnlyToTheUsersOwnHost) {
  char pattern[] = "/tmp/zen-call-XXXXXX";
  const std::string runtime = mkdtemp(pattern);
  // Another program of the user's listening on loopback.
  const int listener =
      socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
      "/bridge?token=0123";
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // A live process of the user's that holds nothing there.
  const pid_t bystander = testing::spawn("/bin/sleep", {"30"}, {});
  const struct {
    const char* name;
    pid_t pid;
    fs::perms folder;
    const char* why;
  } cases[] = {
      {"a stale file: its host is gone", gone, fs::perms(0700), "stale"},
      {"a port not held by the host the file names", bystander, fs::perms(0700),
       "not held by the user's own host"},
      {"a runtime folder others may enter", bystander, fs::perms(0755),
       "is not the user's own with mode 0700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(runtime, c.folder);
    const std::string file = runtime + "/zentrio-bridge.json";
    std::ofstream(file, std::ios::trunc)
        << nlohmann::json{{"url", url}, {"pid", c.pid}}.dump();
    fs::permissions(file, fs::perms(0600));
    const pid_t call =
        testing::spawn(std::string(ZEN_BUNDLE_DIR) + "/bin/zentrio-call",
                       {"com.zentrio.app/vpn", "set_token", "token=secret"},
                       {{"XDG_RUNTIME_DIR", runtime}}, "", runtime + "/err");
    EXPECT_EQ(testing::waitExit(call), 2);
    EXPECT_THAT(testing::readFile(runtime + "/err"), HasSubstr(c.why));
    fs::remove(runtime + "/err");
    // Nobody knocked.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  }
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
  close(listener);
  fs::remove_all(runtime);
}

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& label : labels) out += label + "|";
  return out;
}

// The host's own tray item, read and clicked as a panel does: it shows the
// window again, connects and disconnects through the VPN channel, and quits
// through the quit path.
TEST_F(WindowTest, TheTrayItemReopensConnectsAndQuits) {
  testing::TrayWatcher panel(host_->bus().address());
  ASSERT_TRUE(eventually([&] { return panel.serving(); }));
  startAndWaitForThePage();
  ASSERT_TRUE(eventually([&] { return !panel.registered().empty(); }))
      << host_->stderrText();
  EXPECT_EQ(panel.property("Id"), "'com.zentrio.app'");
  EXPECT_EQ(panel.property("ItemIsMenu"), "false");
  const std::vector<std::string> disconnected = {
      "Show window", "-", "(Disconnected)", "Connect", "-", "Quit"};
  EXPECT_TRUE(eventually([&] { return panel.labels() == disconnected; }))
      << joined(panel.labels());
  EXPECT_EQ(panel.property("IconName"), "'network-vpn-disconnected-symbolic'");

  host_->xTool("close", "Zentrio");
  ASSERT_TRUE(eventually([&] { return state() == "mapped=0 focused=0\n"; }));
  ASSERT_TRUE(panel.click("Show window"));
  // Shown; whether it also gets the focus at once is the window manager's
  // to say (this display has none).
  EXPECT_TRUE(eventually([&] { return state().starts_with("mapped=1"); }))
      << state();

  // The settings a start needs, as the interface hands them over.
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  const std::string vpn = "com.zentrio.app/vpn";
  methodCall(interface, vpn, "set_hive",
             engine::EncodableMap{
                 {"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu"}});
  methodCall(interface, vpn, "set_token",
             engine::EncodableMap{{"app", "zentrio"},
                                  {"uid", "u-1"},
                                  {"token", "tray-canary-token"},
                                  {"device", "d-1"},
                                  {"version", "1.0"}});
  ASSERT_EQ(methodCall(interface, vpn, "access", {}),
            engine::MethodReply(engine::EncodableValue("0")));

  ASSERT_TRUE(panel.click("Connect"));
  EXPECT_TRUE(eventually([&] { return panel.labels()[2] == "(Connected)"; }))
      << joined(panel.labels()) << host_->stderrText();
  EXPECT_EQ(host_->bus().helperUp(), std::optional<bool>(true));
  EXPECT_EQ(panel.property("IconName"), "'network-vpn-symbolic'");
  ASSERT_TRUE(panel.click("Disconnect"));
  EXPECT_TRUE(eventually([&] { return panel.labels()[2] == "(Disconnected)"; }))
      << joined(panel.labels());
  EXPECT_EQ(host_->bus().helperUp(), std::optional<bool>(false));

  ASSERT_TRUE(panel.click("Quit"));
  EXPECT_EQ(testing::waitExit(host_->pid()), 0);
  const std::string log = host_->stderrText();
  const size_t first = log.find("quit path done");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("quit path done", first + 1), std::string::npos);
  EXPECT_THAT(log + host_->stdoutText(), Not(HasSubstr("tray-canary-token")));
}

// The interface's tray icon and menu through the tray plug-in's channel:
// shown in the host's item beside its own entries, clicks sent back.
TEST_F(WindowTest, TheInterfacesTrayIconAndMenuShowAndAnswer) {
  testing::TrayWatcher panel(host_->bus().address());
  startAndWaitForThePage();
  ASSERT_TRUE(eventually([&] { return !panel.registered().empty(); }))
      << host_->stderrText();
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());

  // Any PNG does: the screen as it is, larger than a tray icon. In the
  // test's own folder, whole once the tool has ended.
  const std::string source = scratch_ + "/tray-icon-source.png";
  host_->xTool("screenshot", source);
  const std::string png = testing::readFile(source);
  ASSERT_FALSE(png.empty());
  gchar* base64 =
      g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  const std::string tray = "tray_manager";
  const engine::MethodReply ok(engine::EncodableValue(true));
  EXPECT_EQ(methodCall(interface, tray, "setIcon",
                       engine::EncodableMap{{"iconPath", "/nowhere.png"},
                                            {"base64Icon", base64},
                                            {"isTemplate", false},
                                            {"iconSize", int32_t{18}}}),
            ok);
  g_free(base64);
  EXPECT_EQ(methodCall(interface, tray, "setToolTip",
                       engine::EncodableMap{{"toolTip", "From the page"}}),
            ok);
  const engine::EncodableMap item{{"id", int32_t{7}},
                                  {"type", "normal"},
                                  {"label", "Page_entry"},
                                  {"disabled", false}};
  EXPECT_EQ(
      methodCall(
          interface, tray, "setContextMenu",
          engine::EncodableMap{
              {"menu",
               engine::EncodableMap{{"items", engine::EncodableList{item}}}}}),
      ok);
  EXPECT_TRUE(eventually([&] {
    return panel.labels() ==
           std::vector<std::string>{
               "Page_entry",     "-",       "Show window", "-",
               "(Disconnected)", "Connect", "-",           "Quit"};
  })) << joined(panel.labels());
  // Scaled to fit the largest icon sent, its sides kept in proportion.
  EXPECT_EQ(panel.iconPixmaps(), "128x80:40960") << host_->stderrText();
  EXPECT_EQ(panel.property("IconName"), "''");
  EXPECT_THAT(panel.property("ToolTip"), HasSubstr("'From the page'"));

  // The page hears its entry's click and the icon's click.
  auto nextTrayCall = [&]() -> std::optional<engine::MethodCall> {
    for (int i = 0; i < 20; ++i) {
      auto bytes = interface.next();
      if (!bytes) return std::nullopt;
      auto frame = engine::decodeFrame(*bytes);
      if (!frame || frame->kind != FrameKind::kHostCall ||
          frame->channel != tray) {
        continue;
      }
      auto call = engine::StandardMethodCodec::decodeMethodCall(frame->bytes);
      if (call.ok()) return call.value();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(panel.click("Page_entry"));
  auto click = nextTrayCall();
  ASSERT_TRUE(click);
  EXPECT_EQ(*click,
            (engine::MethodCall{"onTrayMenuItemClick",
                                engine::EncodableMap{{"id", int32_t{7}}}}));
  ASSERT_TRUE(panel.callItem("Activate"));
  auto down = nextTrayCall();
  auto up = nextTrayCall();
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down->method, "onTrayIconMouseDown");
  EXPECT_EQ(up->method, "onTrayIconMouseUp");

  // Its icon removed, the host's own look and entries stay.
  EXPECT_EQ(methodCall(interface, tray, "destroy", {}), ok);
  EXPECT_TRUE(eventually([&] {
    return panel.property("IconName") == "'network-vpn-disconnected-symbolic'";
  }));
  EXPECT_EQ(panel.labels().front(), "Show window");
  kill(host_->pid(), SIGTERM);
  testing::waitExit(host_->pid());
}

// A second launch raises and focuses the window when it shows but lies
// under another.
TEST_F(WindowTest, ASecondLaunchRaisesABuriedWindow) {
  startAndWaitForThePage();
  ASSERT_TRUE(eventually([&] { return state().starts_with("mapped=1"); }));
  const std::string coverOut = scratch_ + "/cover.out";
  const pid_t cover =
      testing::spawn(ZEN_X_TOOL, {"cover", "60"}, host_->env(), coverOut);
  ASSERT_TRUE(
      eventually([&] { return testing::readFile(coverOut) == "covered\n"; }));
  ASSERT_EQ(host_->xTool("top", std::vector<std::string>{}), "Cover\n");
  ASSERT_EQ(state(), "mapped=1 focused=0\n");

  EXPECT_EQ(host_->launchAgain(), 0) << host_->launchText();
  EXPECT_TRUE(eventually([&] {
    return host_->xTool("top", std::vector<std::string>{}) == "Zentrio\n" &&
           state() == "mapped=1 focused=1\n";
  })) << host_->xTool("top", std::vector<std::string>{})
      << state();
  kill(cover, SIGTERM);
  testing::waitExit(cover);
}

// The window plug-in through the bridge, under a real window manager
// (openbox), each change read back from the X server.
TEST_F(WindowTest, TheWindowPlugInDrivesTheWindowUnderAWindowManager) {
  const pid_t wm = testing::spawn("openbox", {"--sm-disable"}, host_->env(),
                                  scratch_ + "/wm.out", scratch_ + "/wm.err");
  ASSERT_TRUE(eventually([&] {
    return host_->xTool("wm", std::vector<std::string>{}) == "yes\n";
  })) << testing::readFile(scratch_ + "/wm.err");
  startAndWaitForThePage();
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  const std::string channel = "window_manager";
  const engine::MethodReply ok(engine::EncodableValue(true));
  auto call = [&](const char* method, engine::EncodableValue arguments = {}) {
    return methodCall(interface, channel, method, std::move(arguments));
  };
  auto flag = [&](const char* getter) {
    const auto reply = call(getter);
    const auto* value = std::get_if<engine::EncodableValue>(&reply);
    return value && value->getIf<bool>() && *value->getIf<bool>();
  };
  auto netState = [&] { return host_->xTool("netstate", "Zentrio"); };
  EXPECT_EQ(call("ensureInitialized"), ok);

  // Place and size, read back from the server and through the channel.
  EXPECT_EQ(call("setBounds", engine::EncodableMap{{"devicePixelRatio", 1.0},
                                                   {"x", 100.0},
                                                   {"y", 80.0},
                                                   {"width", 700.0},
                                                   {"height", 500.0},
                                                   {"animate", false}}),
            ok);
  EXPECT_TRUE(eventually([&] {
    return host_->xTool("geometry", "Zentrio").find(" 700 500\n") !=
           std::string::npos;
  })) << host_->xTool("geometry", "Zentrio");
  EXPECT_TRUE(eventually([&] {
    return call("getBounds") == engine::MethodReply(engine::EncodableValue(
                                    engine::EncodableMap{{"x", 100.0},
                                                         {"y", 80.0},
                                                         {"width", 700.0},
                                                         {"height", 500.0}}));
  }));
  // The minimum size holds against a smaller size asked later.
  EXPECT_EQ(call("setMinimumSize",
                 engine::EncodableMap{{"width", 600.0}, {"height", 450.0}}),
            ok);
  EXPECT_EQ(call("setBounds",
                 engine::EncodableMap{{"width", 300.0}, {"height", 200.0}}),
            ok);
  EXPECT_TRUE(eventually([&] {
    return host_->xTool("geometry", "Zentrio").find(" 600 450\n") !=
           std::string::npos;
  })) << host_->xTool("geometry", "Zentrio");

  const struct {
    const char* on;
    engine::EncodableValue onArguments;
    const char* off;
    engine::EncodableValue offArguments;
    const char* getter;
    const char* atom;
  } states[] = {
      {"maximize",
       {},
       "unmaximize",
       {},
       "isMaximized",
       "_NET_WM_STATE_MAXIMIZED_HORZ"},
      {"setFullScreen", engine::EncodableMap{{"isFullScreen", true}},
       "setFullScreen", engine::EncodableMap{{"isFullScreen", false}},
       "isFullScreen", "_NET_WM_STATE_FULLSCREEN"},
      {"setAlwaysOnTop", engine::EncodableMap{{"isAlwaysOnTop", true}},
       "setAlwaysOnTop", engine::EncodableMap{{"isAlwaysOnTop", false}},
       "isAlwaysOnTop", "_NET_WM_STATE_ABOVE"},
      {"minimize", {}, "restore", {}, "isMinimized", "_NET_WM_STATE_HIDDEN"},
  };
  for (const auto& s : states) {
    EXPECT_EQ(call(s.on, s.onArguments), ok) << s.on;
    EXPECT_TRUE(eventually([&] {
      return netState().find(s.atom) != std::string::npos && flag(s.getter);
    })) << s.on
        << ": " << netState();
    EXPECT_EQ(call(s.off, s.offArguments), ok) << s.off;
    EXPECT_TRUE(eventually([&] {
      return netState().find(s.atom) == std::string::npos && !flag(s.getter);
    })) << s.off
        << ": " << netState();
  }

  // The events the interface heard meanwhile, each waited for by name.
  auto nextEvent = [&]() -> std::optional<std::string> {
    for (;;) {
      auto event = nextHostCall(interface, channel);
      if (!event) return std::nullopt;
      const auto* map = event->arguments.getIf<engine::EncodableMap>();
      if (const std::string* name =
              map ? engine::textIn(*map, "eventName") : nullptr) {
        return *name;
      }
    }
  };
  std::set<std::string> unheard = {"resize",
                                   "resized",
                                   "move",
                                   "moved",
                                   "maximize",
                                   "unmaximize",
                                   "minimize",
                                   "restore",
                                   "enter-full-screen",
                                   "leave-full-screen"};
  while (!unheard.empty()) {
    const std::optional<std::string> name = nextEvent();
    if (!name) break;
    unheard.erase(*name);
  }
  EXPECT_THAT(unheard, ::testing::IsEmpty());

  // A close held back leaves the window: once the host heard the close,
  // the window is still there.
  EXPECT_EQ(
      call("setPreventClose", engine::EncodableMap{{"isPreventClose", true}}),
      ok);
  hostCalls_.clear();
  host_->xTool("close", "Zentrio");
  std::optional<std::string> heard;
  do {
    heard = nextEvent();
  } while (heard && *heard != "close");
  EXPECT_EQ(heard, "close");
  EXPECT_TRUE(flag("isVisible"));
  EXPECT_TRUE(state().starts_with("mapped=1"));
  EXPECT_EQ(
      call("setPreventClose", engine::EncodableMap{{"isPreventClose", false}}),
      ok);
  host_->xTool("close", "Zentrio");
  EXPECT_TRUE(eventually([&] { return !flag("isVisible"); }));
  EXPECT_EQ(call("show", engine::EncodableMap{{"inactive", false}}), ok);
  EXPECT_TRUE(eventually([&] { return state().starts_with("mapped=1"); }));

  EXPECT_EQ(call("setTitle", engine::EncodableMap{{"title", "Zentrio (on)"}}),
            ok);
  EXPECT_TRUE(eventually([&] {
    return host_->xTool("state", "Zentrio (on)").starts_with("mapped=1");
  }));
  EXPECT_EQ(call("getTitle"),
            engine::MethodReply(engine::EncodableValue("Zentrio (on)")));
  screenshot("window-manager.png");
  kill(host_->pid(), SIGTERM);
  testing::waitExit(host_->pid());
  kill(wm, SIGTERM);
  testing::waitExit(wm);
}

// The notifications plug-in through the bridge against a notification
// service on the session bus: a notice with its button, the click heard by
// the interface, taking it back, and a scheduled notice that a restart of
// the host does not lose.
TEST_F(WindowTest, NotificationsShowAnswerClicksAndOutliveARestart) {
  testing::NotificationServer server(host_->bus().address());
  ASSERT_TRUE(eventually([&] { return server.serving(); }));
  startAndWaitForThePage();
  const std::string channel = "dexterous.com/flutter/local_notifications";
  const engine::MethodReply null = engine::EncodableValue();
  {
    BridgeClient interface(host_->bridgeUrl());
    ASSERT_TRUE(interface.ok());
    EXPECT_EQ(
        methodCall(
            interface, channel, "initialize",
            engine::EncodableMap{
                {"requestAlertPermission", true},
                {"notificationCategories",
                 engine::EncodableList{engine::EncodableMap{
                     {"identifier", "tunnel"},
                     {"actions", engine::EncodableList{engine::EncodableMap{
                                     {"identifier", "reconnect"},
                                     {"title", "Reconnect"}}}}}}}}),
        engine::MethodReply(engine::EncodableValue(true)));
    EXPECT_EQ(
        methodCall(
            interface, channel, "show",
            engine::EncodableMap{
                {"id", int32_t{5}},
                {"title", "Tunnel dropped"},
                {"body", "The network changed."},
                {"payload", "dropped"},
                {"platformSpecifics",
                 engine::EncodableMap{{"categoryIdentifier", "tunnel"}}}}),
        null);
    ASSERT_TRUE(eventually([&] { return !server.notices().empty(); }))
        << host_->stderrText();
    const auto shown = server.notices().front();
    EXPECT_EQ(shown.summary, "Tunnel dropped");
    EXPECT_EQ(shown.body, "The network changed.");
    std::string button;
    for (size_t i = 0; i + 1 < shown.actions.size(); i += 2) {
      if (shown.actions[i + 1] == "Reconnect") button = shown.actions[i];
    }
    ASSERT_FALSE(button.empty()) << joined(shown.actions);

    server.invoke(shown.id, button);
    auto response = nextHostCall(interface, channel);
    ASSERT_TRUE(response);
    EXPECT_EQ(*response,
              (engine::MethodCall{
                  "didReceiveNotificationResponse",
                  engine::EncodableMap{{"notificationId", int32_t{5}},
                                       {"actionId", "reconnect"},
                                       {"notificationResponseType", int32_t{1}},
                                       {"payload", "dropped"}}}));
    // A notice not clicked is taken back from the service.
    EXPECT_EQ(methodCall(interface, channel, "show",
                         engine::EncodableMap{{"id", int32_t{9}},
                                              {"title", "Unclicked"},
                                              {"body", ""},
                                              {"payload", ""}}),
              null);
    ASSERT_TRUE(eventually([&] { return server.notices().size() == 2; }));
    const uint32_t unclicked = server.notices().back().id;
    // GIO takes back only a notice whose id the service has given it: a
    // round trip through the host lets that answer in first.
    methodCall(interface, channel, "getActiveNotifications", {});
    EXPECT_EQ(methodCall(interface, channel, "cancel",
                         engine::EncodableValue(int32_t{9})),
              null);
    EXPECT_TRUE(eventually([&] {
      const auto closed = server.closed();
      return std::find(closed.begin(), closed.end(), unclicked) != closed.end();
    }));

    // Due in a few seconds, after the host has ended and started again.
    const auto due =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) +
        4;
    std::tm utc{};
    gmtime_r(&due, &utc);
    char at[40];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    EXPECT_EQ(methodCall(interface, channel, "zonedSchedule",
                         engine::EncodableMap{
                             {"id", int32_t{6}},
                             {"title", "Scheduled"},
                             {"body", "Later"},
                             {"payload", ""},
                             {"platformSpecifics", engine::EncodableMap{}},
                             {"timeZoneName", "UTC"},
                             {"scheduledDateTimeISO8601", at}}),
              null);
  }
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  ASSERT_EQ(testing::waitExit(host_->pid()), 0);
  EXPECT_EQ(server.notices().size(), 2u);
  ASSERT_TRUE(host_->start()) << host_->stderrText();
  EXPECT_TRUE(eventually([&] {
    const auto notices = server.notices();
    return notices.size() == 3 && notices.back().summary == "Scheduled";
  })) << server.notices().size();
  kill(host_->pid(), SIGTERM);
  testing::waitExit(host_->pid());
}

// The status of a GET of "/" from loopback port `port` with `host` as its
// Host header (none when empty), or -1.
int staticStatus(int port, const std::string& host) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const std::string request = "GET / HTTP/1.1\r\n" +
                              (host.empty() ? "" : "Host: " + host + "\r\n") +
                              "Connection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  char head[64] = {};
  const ssize_t n = read(fd, head, sizeof head - 1);
  close(fd);
  int status = -1;
  if (n > 0) std::sscanf(head, "HTTP/1.%*d %d", &status);
  return status;
}

TEST_F(WindowTest, RemoteBridgeRefusals) {
  startAndWaitForThePage();
  const std::string url = host_->bridgeUrl();
  ASSERT_THAT(url, HasSubstr("?token="));
  const std::string base = url.substr(0, url.find("?token="));
  const std::string own = "http://" + base.substr(5, base.find("/bridge") - 5);

  EXPECT_EQ(BridgeClient(base + "?token=wrong").refusedStatus(), 403);
  // Near misses: one character off at the end, and in the middle.
  const std::string token = url.substr(url.find("?token=") + 7);
  std::string last = token;
  last.back() = last.back() == '0' ? '1' : '0';
  std::string middle = token;
  middle[middle.size() / 2] = middle[middle.size() / 2] == '0' ? '1' : '0';
  EXPECT_EQ(BridgeClient(base + "?token=" + last).refusedStatus(), 403);
  EXPECT_EQ(BridgeClient(base + "?token=" + middle).refusedStatus(), 403);
  EXPECT_EQ(BridgeClient(base + "?token=" + token.substr(0, 8)).refusedStatus(),
            403);
  EXPECT_EQ(BridgeClient(base).refusedStatus(), 403);
  EXPECT_EQ(BridgeClient(url, "http://evil.example").refusedStatus(), 403);
  EXPECT_TRUE(BridgeClient(url, own).ok()) << "the bridge's own origin";

  // The static files only for the bridge's own name: a page that rebound
  // its name to loopback reads nothing.
  const std::string port = own.substr(own.rfind(':') + 1);
  const struct {
    std::string host;
    int status;
  } hosts[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"rebound.example:" + port, 403},
      {"127.0.0.1", 403},
      {"localhost:1", 403},
      {"", 400},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    EXPECT_EQ(staticStatus(std::stoi(port), h.host), h.status);
  }
  EXPECT_EQ(BridgeClient(url, "", "rebound.example:" + port).refusedStatus(),
            403);

  BridgeClient big(url);
  ASSERT_TRUE(big.ok());
  big.send(std::vector<uint8_t>((1 << 20) + 1, 0));
  EXPECT_EQ(big.closedCode(), 1009) << "too big";

  BridgeClient garbage(url);
  ASSERT_TRUE(garbage.ok());
  garbage.send({0xff, 0x00});
  EXPECT_EQ(garbage.closedCode(), 1007);
  EXPECT_THAT(garbage.closeReason(), HasSubstr("unreadable frame"));

  BridgeClient text(url);
  text.sendText("hello");
  EXPECT_EQ(text.closedCode(), 1003);

  // The host is unharmed and the token never reached its logs.
  std::string out;
  EXPECT_EQ(host_->runTool("zentrio-call",
                           {"com.zentrio.app/vpn", "get_tunnel_version"}, &out),
            0);
  EXPECT_EQ(host_->stdoutText().find(token), std::string::npos);
  EXPECT_EQ(host_->stderrText().find(token), std::string::npos);
  EXPECT_EQ(fs::status(host_->bridgeFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The file names the host that holds the port.
  const auto written =
      nlohmann::json::parse(testing::readFile(host_->bridgeFile()));
  EXPECT_EQ(written.value("pid", 0), host_->pid());
}

// What an interface keeps through the plug-ins (a secret in the session's
// keyring, a setting, a database) is there again after the host quit and
// started again.
TEST_F(WindowTest, WhatThePluginsKeepOutlivesARestartOfTheHost) {
  testing::Keyring keyring(host_->bus().address());
  ASSERT_TRUE(eventually([&] {
    return host_->bus().ownerPid("org.freedesktop.secrets") > 0;
  })) << "a Secret Service on the session bus";
  const std::string secureStorage =
      "plugins.it_nomads.com/flutter_secure_storage";
  const std::string preferences =
      "dev.flutter.pigeon.shared_preferences_foundation."
      "LegacyUserDefaultsApi.";
  const std::string sqlite = "com.tekartik.sqflite";
  const std::string canary = "login-canary-s3cr3t";
  const engine::EncodableMap secret{{"key", "login"},
                                    {"options", engine::EncodableMap{}}};
  const engine::MethodReply null = engine::EncodableValue();
  {
    startAndWaitForThePage();
    BridgeClient interface(host_->bridgeUrl());
    ASSERT_TRUE(interface.ok());
    engine::EncodableMap write = secret;
    write.set("value", canary);
    EXPECT_EQ(methodCall(interface, secureStorage, "write", write), null);
    EXPECT_EQ(
        apiCall(interface, preferences + "setValue", {"flutter.server", "eu"}),
        engine::EncodableValue());
    EXPECT_EQ(methodCall(interface, sqlite, "openDatabase",
                         engine::EncodableMap{{"path", "state.db"}}),
              engine::MethodReply(engine::EncodableValue(
                  engine::EncodableMap{{"id", int32_t{1}}})));
    EXPECT_EQ(methodCall(interface, sqlite, "execute",
                         engine::EncodableMap{
                             {"id", int32_t{1}},
                             {"sql", "CREATE TABLE visits (server TEXT)"}}),
              null);
    EXPECT_EQ(methodCall(interface, sqlite, "insert",
                         engine::EncodableMap{
                             {"id", int32_t{1}},
                             {"sql", "INSERT INTO visits VALUES (?)"},
                             {"arguments", engine::EncodableList{"eu"}}}),
              engine::MethodReply(engine::EncodableValue(int64_t{1})));
  }
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  ASSERT_EQ(testing::waitExit(host_->pid()), 0);

  ASSERT_TRUE(host_->start()) << host_->stderrText();
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  EXPECT_EQ(methodCall(interface, secureStorage, "read", secret),
            engine::MethodReply(engine::EncodableValue(canary)));
  EXPECT_EQ(
      apiCall(interface, preferences + "getAll", {"flutter.", {}}),
      engine::EncodableValue(engine::EncodableMap{{"flutter.server", "eu"}}));
  EXPECT_EQ(methodCall(interface, sqlite, "openDatabase",
                       engine::EncodableMap{{"path", "state.db"}}),
            engine::MethodReply(engine::EncodableValue(
                engine::EncodableMap{{"id", int32_t{1}}})));
  EXPECT_EQ(
      methodCall(interface, sqlite, "query",
                 engine::EncodableMap{{"id", int32_t{1}},
                                      {"sql", "SELECT server FROM visits"}}),
      engine::MethodReply(engine::EncodableValue(engine::EncodableMap{
          {"columns", engine::EncodableList{"server"}},
          {"rows", engine::EncodableList{engine::EncodableValue(
                       engine::EncodableList{"eu"})}}})));
  // The secret is in the keyring only: not in the host's output, not in any
  // file of the user's.
  EXPECT_EQ(host_->stdoutText().find(canary), std::string::npos);
  EXPECT_EQ(host_->stderrText().find(canary), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(scratch_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::readFile(entry.path().string()).find(canary),
              std::string::npos)
        << entry.path();
  }
}

TEST_F(WindowTest, SigtermRunsTheQuitPathOnce) {
  startAndWaitForThePage();
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  EXPECT_EQ(testing::waitExit(host_->pid()), 0);
  const std::string log = host_->stderrText();
  const size_t first = log.find("quit path done");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("quit path done", first + 1), std::string::npos);
  EXPECT_FALSE(fs::exists(host_->bridgeFile()));
}

// The window's view shows and hears only the bundle's interface: a page that
// tries every way out is refused each time and keeps its bridge; the link
// the person clicks opens in the user's browser, and no query string (which
// may carry a token) reaches the log.
TEST(WindowViewTest, OnlyTheInterfaceIsShownAndHeard) {
  char pattern[] = "/tmp/zen-ui-XXXXXX";
  const std::string scratch = mkdtemp(pattern);
  const fs::path bundle = fs::path(scratch) / "bundle";
  fs::copy(ZEN_BUNDLE_DIR, bundle, fs::copy_options::recursive);
  fs::copy_file(fs::path(ZEN_TEST_PAGES) / "untrusted.html",
                bundle / "ui/index.html", fs::copy_options::overwrite_existing);
  const fs::path opened = installStandInBrowser(scratch);
  {
    UiHost host(scratch, bundle.string());
    ASSERT_TRUE(host.start()) << host.stderrText();
    ASSERT_TRUE(eventually([&] {
      return host.stdoutText().find("still the interface after leaving") !=
             std::string::npos;
    })) << host.stderrText();
    EXPECT_THAT(host.stdoutText(), HasSubstr("still the interface\n"));
    const std::string log = host.stderrText();
    EXPECT_THAT(log, HasSubstr("[view] dropped a frame larger than 1 MiB"));
    EXPECT_THAT(log, HasSubstr("[view] refused to show data:text/html"));
    EXPECT_THAT(log, HasSubstr("[view] refused to show file:///etc/hostname"));
    EXPECT_THAT(log, HasSubstr("[view] refused to show "
                               "https://zentrio.example/pushed"));
    EXPECT_THAT(log, HasSubstr("[view] refused to show "
                               "https://zentrio.example/scripted"));
    EXPECT_FALSE(fs::exists(opened)) << testing::readFile(opened.string());

    // A click that comes before the view lays the link out under the pointer
    // (a loaded machine) is lost: clicked again while nothing opened.
    for (int i = 0; i < 5 && !fs::exists(opened); ++i) {
      host.xTool("click", std::vector<std::string>{"Zentrio", "40", "40"});
      eventually([&] { return fs::exists(opened); }, 4000);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }))
        << host.stderrText();
    // Each open got the link whole (a slow open may have been clicked twice).
    std::ifstream lines(opened);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_EQ(line, "https://zentrio.example/help?token=secret");
    }
    EXPECT_GE(count, 1);
    EXPECT_THAT(host.stderrText(), Not(HasSubstr("token=secret")));
    kill(host.pid(), SIGTERM);
    testing::waitExit(host.pid());
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace zen
