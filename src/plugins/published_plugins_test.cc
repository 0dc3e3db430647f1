// The published plug-ins' channels, answered as the packages' macOS
// implementations answer, over fakes of their ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/standard_codec.h"
#include "platform/url_opener.h"
#include "plugins/device_info_plugin.h"
#include "plugins/package_info_plugin.h"
#include "plugins/path_provider_plugin.h"
#include "plugins/screen_retriever_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

// Opens what it is told its handlers take, and writes down what it opened.
class FakeUrlOpener final : public UrlOpener {
 public:
  std::map<std::string, Verdict> verdicts;  // unlisted: kInvalid
  bool opens = true;
  std::vector<std::string> opened;

  Verdict check(const std::string& url) const override {
    auto it = verdicts.find(url);
    return it == verdicts.end() ? Verdict::kInvalid : it->second;
  }
  bool open(const std::string& url) override {
    opened.push_back(url);
    return opens;
  }
};

class PublishedPluginsTest : public ::testing::Test {
 protected:
  PublishedPluginsTest() {
    PackageInfoPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("PackageInfoPlugin"), fakes_.bundle);
    DeviceInfoPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("DeviceInfoPlugin"), fakes_.deviceFacts);
    PathProviderPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("PathProviderPlugin"), fakes_.bundle,
        fakes_.userDirectories);
    UrlLauncherPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("UrlLauncherPlugin"), urlOpener_);
    ScreenRetrieverPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("ScreenInfoPlugin"), fakes_.screens);
  }

  // Sends `arguments` to a generated API's method; the reply's list.
  EncodableList message(const std::string& channel, EncodableValue arguments) {
    auto list = client_.sendForList(channel, arguments, fakes_.mainQueue);
    EXPECT_TRUE(list) << channel << " replied with a list";
    return list.value_or(EncodableList{});
  }

  MethodReply call(const std::string& channel, const std::string& method) {
    std::optional<MethodReply> answer;
    client_.call(channel, method, {}, &answer);
    fakes_.mainQueue.runUntilIdle();
    EXPECT_TRUE(answer.has_value()) << channel << " " << method;
    return answer.value_or(engine::NotImplemented{});
  }

  EncodableMap answerMap(const std::string& channel,
                         const std::string& method) {
    const MethodReply reply = call(channel, method);
    const auto* value = std::get_if<EncodableValue>(&reply);
    const auto* map = value ? value->getIf<EncodableMap>() : nullptr;
    EXPECT_TRUE(map) << "a map";
    return map ? *map : EncodableMap{};
  }

  FakeUrlOpener urlOpener_;
  testing::TestPlatform fakes_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
};

TEST_F(PublishedPluginsTest, PackageInfoFromTheInformationFile) {
  const struct {
    const char* name;
    std::map<std::string, std::string, std::less<>> info;
    std::optional<int64_t> modified;
    EncodableMap expected;
  } cases[] = {
      {"every key, the display name first",
       {{"CFBundleDisplayName", "Zentrio VPN"},
        {"CFBundleName", "Zentrio"},
        {"CFBundleIdentifier", "com.zentrio.app"},
        {"CFBundleShortVersionString", "0.1.0"},
        {"CFBundleVersion", "7"}},
       1765929600123,
       {{"appName", "Zentrio VPN"},
        {"packageName", "com.zentrio.app"},
        {"version", "0.1.0"},
        {"buildNumber", "7"},
        {"installerStore", EncodableValue()},
        {"installTime", "1765929600123"},
        {"updateTime", "1765929600123"}}},
      {"the bundle name without a display name",
       {{"CFBundleName", "Zentrio"}},
       std::nullopt,
       {{"appName", "Zentrio"},
        {"packageName", EncodableValue()},
        {"version", EncodableValue()},
        {"buildNumber", EncodableValue()},
        {"installerStore", EncodableValue()},
        {"installTime", EncodableValue()},
        {"updateTime", EncodableValue()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.bundle.info = c.info;
    fakes_.bundle.modified = c.modified;
    EXPECT_EQ(answerMap(kPackageInfoChannel, "getAll"), c.expected);
  }
  EXPECT_TRUE(std::holds_alternative<engine::NotImplemented>(
      call(kPackageInfoChannel, "getPlatformVersion")));
}

// Every key the package's model reads, with the type it casts to: a string
// that is missing or null, or an int that arrives as another type, breaks
// the interface.
TEST_F(PublishedPluginsTest, DeviceInfoHasEveryKeyOfTheMacModelAndItsType) {
  DeviceDescription& d = fakes_.deviceFacts.description;
  d = {.computerName = "studio",
       .systemName = "Linux",
       .arch = "x86_64",
       .modelName = "LENOVO ThinkPad X1 Carbon Gen 9",
       .modelIdentifier = "20XW0055GE",
       .kernelVersion = "6.1.0-28-amd64 #1 SMP PREEMPT_DYNAMIC",
       .osRelease = "Debian GNU/Linux 12 (bookworm)",
       .majorVersion = 12,
       .activeCPUs = 8,
       .memorySize = int64_t{16} << 30,
       .cpuFrequency = 2'600'000'000,
       .deviceId = "6F1C2B52-0D4E-4C7A-9C11-8A2E1F3B4D5C"};
  EncodableMap info = answerMap(kDeviceInfoChannel, "getDeviceInfo");
  auto text = [&](const char* key) -> std::string {
    const auto* value = info.find(key);
    const auto* s = value ? value->getIf<std::string>() : nullptr;
    EXPECT_TRUE(s) << key << " is text";
    return s ? *s : "";
  };
  EXPECT_EQ(text("computerName"), "studio");
  EXPECT_EQ(text("hostName"), "Linux");
  EXPECT_EQ(text("arch"), "x86_64");
  EXPECT_EQ(text("model"), "20XW0055GE");
  EXPECT_EQ(text("modelIdentifier"), "20XW0055GE");
  EXPECT_EQ(text("modelName"), "LENOVO ThinkPad X1 Carbon Gen 9");
  EXPECT_EQ(text("kernelVersion"), "6.1.0-28-amd64 #1 SMP PREEMPT_DYNAMIC");
  EXPECT_EQ(text("osRelease"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(text("systemGUID"), "6F1C2B52-0D4E-4C7A-9C11-8A2E1F3B4D5C");
  // Numbers as the macOS side writes them: 32 bits when they fit.
  EXPECT_EQ(*info.find("majorVersion"), EncodableValue(int32_t{12}));
  EXPECT_EQ(*info.find("minorVersion"), EncodableValue(int32_t{0}));
  EXPECT_EQ(*info.find("patchVersion"), EncodableValue(int32_t{0}));
  EXPECT_EQ(*info.find("activeCPUs"), EncodableValue(int32_t{8}));
  EXPECT_EQ(*info.find("memorySize"), EncodableValue(int64_t{16} << 30));
  EXPECT_EQ(*info.find("cpuFrequency"), EncodableValue(int64_t{2600000000}));

  // A machine without an id of its own: the one key that may be null.
  d.deviceId.reset();
  info = answerMap(kDeviceInfoChannel, "getDeviceInfo");
  ASSERT_TRUE(info.find("systemGUID"));
  EXPECT_TRUE(info.find("systemGUID")->isNull());
}

TEST_F(PublishedPluginsTest, StandardDirectoriesPerApplication) {
  fakes_.bundle.info = {{"CFBundleIdentifier", "com.zentrio.app"}};
  fakes_.userDirectories.paths = {
      {UserDirectory::kDocuments, "/home/ada/Documents"},
      {UserDirectory::kDownloads, "/home/ada/Downloads"},
      {UserDirectory::kData, "/home/ada/.local/share"},
      {UserDirectory::kCache, "/home/ada/.cache"},
  };
  const std::string getDirectoryPath =
      std::string(kPathProviderApi) + ".getDirectoryPath";
  const struct {
    DirectoryType type;
    const char* path;
  } cases[] = {
      {DirectoryType::kApplicationDocuments, "/home/ada/Documents"},
      {DirectoryType::kApplicationSupport,
       "/home/ada/.local/share/com.zentrio.app"},
      {DirectoryType::kDownloads, "/home/ada/Downloads"},
      {DirectoryType::kLibrary, "/home/ada/.local/share"},
      {DirectoryType::kTemp, "/home/ada/.cache"},
      {DirectoryType::kApplicationCache, "/home/ada/.cache/com.zentrio.app"},
  };
  for (const auto& c : cases) {
    const auto index = static_cast<int32_t>(c.type);
    SCOPED_TRACE(index);
    EXPECT_EQ(
        message(getDirectoryPath, EncodableList{engine::CustomValue(
                                      kDirectoryTypeTag, int64_t{index})}),
        EncodableList{c.path});
  }
  // A folder the desktop does not name is null, as the package allows.
  fakes_.userDirectories.paths.erase(UserDirectory::kDownloads);
  EXPECT_EQ(message(getDirectoryPath, EncodableList{engine::CustomValue(
                                          kDirectoryTypeTag, int32_t{2})}),
            EncodableList{EncodableValue()});
  // No application groups here.
  EXPECT_EQ(message(std::string(kPathProviderApi) + ".getContainerPath",
                    EncodableList{"group.com.zentrio"}),
            EncodableList{EncodableValue()});

  for (const EncodableValue& bad :
       {EncodableValue("applicationSupport"),
        EncodableValue(engine::CustomValue(kDirectoryTypeTag, int32_t{6})),
        EncodableValue(engine::CustomValue(kDirectoryTypeTag, int32_t{-1})),
        EncodableValue(engine::CustomValue(130, int32_t{1}))}) {
    const EncodableList reply = message(getDirectoryPath, EncodableList{bad});
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], EncodableValue(engine::kInvalidArgumentsCode));
  }
}

// Each release in the stated range sends its own generator's form: 2.4.0
// (its generated messages.g.swift is Pigeon 10.1.3) on channels without the
// package's name, the folder type as its bare index; 2.4.1 to 2.5.1 (Pigeon
// 22 and later) under the package's name, the type under the enum's tag.
// Each is answered on its own channels, and neither takes the other's type.
TEST_F(PublishedPluginsTest, StandardDirectoriesInEachReleasesForm) {
  fakes_.userDirectories.paths = {
      {UserDirectory::kDownloads, "/home/ada/Downloads"}};
  const EncodableValue downloads = std::string("/home/ada/Downloads");
  const EncodableValue refused = engine::kInvalidArgumentsCode;
  const struct {
    const char* release;
    const char* api;
    EncodableValue type;
    EncodableValue first;  // the reply's first element
  } cases[] = {
      // A Dart caller writes a small int as int32, the newer codec as int64.
      {"2.4.0", kPathProviderApiWithoutPackage, int32_t{2}, downloads},
      {"2.4.1", kPathProviderApi,
       engine::CustomValue(kDirectoryTypeTag, int64_t{2}), downloads},
      {"2.4.0, the newer type", kPathProviderApiWithoutPackage,
       engine::CustomValue(kDirectoryTypeTag, int64_t{2}), refused},
      {"2.4.1, the older type", kPathProviderApi, int32_t{2}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    const EncodableList reply = message(
        std::string(c.api) + ".getDirectoryPath", EncodableList{c.type});
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], c.first);
    EXPECT_EQ(message(std::string(c.api) + ".getContainerPath",
                      EncodableList{"group.com.zentrio"}),
              EncodableList{EncodableValue()});
  }
}

// The launcher's answers are its result class: [value, error], the error
// the invalid-URL enum value or null.
TEST_F(PublishedPluginsTest, UrlLauncherAnswersAsTheMacDoes) {
  using Verdict = UrlOpener::Verdict;
  urlOpener_.verdicts = {{"https://zentrio.com/help", Verdict::kHandled},
                         {"zentrio-unknown:x", Verdict::kNoHandler}};
  const EncodableValue invalidUrl =
      engine::CustomValue(kUrlLauncherErrorTag, int32_t{0});
  auto result = [](bool value, EncodableValue error) {
    return EncodableList{engine::CustomValue(kUrlLauncherBoolResultTag,
                                             EncodableList{value, error})};
  };
  const std::string api = kUrlLauncherApi;
  const struct {
    const char* method;
    const char* url;
    EncodableList reply;
  } cases[] = {
      {"canLaunchUrl", "https://zentrio.com/help", result(true, {})},
      {"canLaunchUrl", "zentrio-unknown:x", result(false, {})},
      {"canLaunchUrl", "not a url", result(false, invalidUrl)},
      {"launchUrl", "https://zentrio.com/help", result(true, {})},
      {"launchUrl", "not a url", result(false, invalidUrl)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    EXPECT_EQ(message(api + "." + c.method, EncodableList{c.url}), c.reply);
  }
  // Only launching opens, and never an invalid URL.
  EXPECT_EQ(urlOpener_.opened,
            std::vector<std::string>{"https://zentrio.com/help"});

  // No handler, or a handler that fails: handed over, and false.
  urlOpener_.opens = false;
  EXPECT_EQ(message(api + ".launchUrl", EncodableList{"zentrio-unknown:x"}),
            result(false, {}));
  EXPECT_EQ(urlOpener_.opened.back(), "zentrio-unknown:x");

  const EncodableList refused =
      message(api + ".launchUrl", EncodableList{int32_t{1}});
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0], EncodableValue(engine::kInvalidArgumentsCode));
}

// 3.2.0 and 3.2.1 (Pigeon 10.1.3) call channels without the package's name
// and read the result class under tag 128, its error as the enum's bare
// index; 3.2.2 and later (Pigeon 22 and later) the names with the package,
// the class under 130 and the error under the enum's own tag 129.
TEST_F(PublishedPluginsTest, UrlLauncherInEachReleasesForm) {
  urlOpener_.verdicts = {
      {"https://zentrio.com/help", UrlOpener::Verdict::kHandled}};
  auto older = [](bool value, EncodableValue error) {
    return EncodableList{engine::CustomValue(kUrlLauncherOlderBoolResultTag,
                                             EncodableList{value, error})};
  };
  auto newer = [](bool value, EncodableValue error) {
    return EncodableList{engine::CustomValue(kUrlLauncherBoolResultTag,
                                             EncodableList{value, error})};
  };
  const EncodableValue newerInvalid =
      engine::CustomValue(kUrlLauncherErrorTag, int32_t{0});
  const struct {
    const char* release;
    const char* api;
    const char* method;
    const char* url;
    EncodableList reply;
  } cases[] = {
      {"3.2.0", kUrlLauncherApiWithoutPackage, "canLaunchUrl",
       "https://zentrio.com/help", older(true, {})},
      {"3.2.0", kUrlLauncherApiWithoutPackage, "canLaunchUrl", "not a url",
       older(false, int32_t{0})},
      {"3.2.0", kUrlLauncherApiWithoutPackage, "launchUrl",
       "https://zentrio.com/help", older(true, {})},
      {"3.2.0", kUrlLauncherApiWithoutPackage, "launchUrl", "not a url",
       older(false, int32_t{0})},
      {"3.2.2", kUrlLauncherApi, "canLaunchUrl", "https://zentrio.com/help",
       newer(true, {})},
      {"3.2.2", kUrlLauncherApi, "launchUrl", "not a url",
       newer(false, newerInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + c.method + " " + c.url);
    EXPECT_EQ(
        message(std::string(c.api) + "." + c.method, EncodableList{c.url}),
        c.reply);
  }
  // The older form opens too; an invalid URL in neither.
  EXPECT_EQ(urlOpener_.opened,
            std::vector<std::string>{"https://zentrio.com/help"});
}

// Displays as a Mac describes them, the primary first; with none, the
// answers the package turns into its own errors.
TEST_F(PublishedPluginsTest, ScreensAsTheMacDescribesThem) {
  const EncodableMap arguments{{"devicePixelRatio", 2.0}};
  auto answer = [&](const char* method) {
    std::optional<MethodReply> reply;
    client_.call(kScreenRetrieverChannel, method, arguments, &reply);
    fakes_.mainQueue.runUntilIdle();
    return reply.value_or(engine::NotImplemented{});
  };
  fakes_.screens.screens = {
      {1, "HDMI-1", {0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 2},
      {2, "eDP-1", {1920, 0, 1280, 800}, {1920, 0, 1280, 800}, 1},
  };
  fakes_.screens.pointer = Screens::Point{100.5, 20};
  // The package reads the id as a String (display.g.dart: json['id'] as
  // String), the text of a Mac's display number.
  const EncodableMap primary{
      {"id", "1"},
      {"name", "HDMI-1"},
      {"size", EncodableMap{{"width", 1920.0}, {"height", 1080.0}}},
      {"visiblePosition", EncodableMap{{"dx", 0.0}, {"dy", 32.0}}},
      {"visibleSize", EncodableMap{{"width", 1920.0}, {"height", 1048.0}}},
      {"scaleFactor", 2.0},
  };
  EXPECT_EQ(answer("getPrimaryDisplay"), MethodReply(EncodableValue(primary)));
  const MethodReply allReply = answer("getAllDisplays");
  const auto* all = std::get_if<EncodableValue>(&allReply);
  const auto* map = all ? all->getIf<EncodableMap>() : nullptr;
  const EncodableValue* displays = map ? map->find("displays") : nullptr;
  ASSERT_TRUE(displays && displays->getIf<EncodableList>());
  ASSERT_EQ(displays->getIf<EncodableList>()->size(), 2u);
  EXPECT_EQ(displays->getIf<EncodableList>()->front(), EncodableValue(primary));
  EXPECT_EQ(
      answer("getCursorScreenPoint"),
      MethodReply(EncodableValue(EncodableMap{{"dx", 100.5}, {"dy", 20.0}})));

  fakes_.screens.screens.clear();
  fakes_.screens.pointer.reset();
  EXPECT_EQ(answer("getPrimaryDisplay"), MethodReply(EncodableValue()));
  EXPECT_EQ(
      answer("getAllDisplays"),
      MethodReply(EncodableValue(EncodableMap{{"displays", EncodableList{}}})));
  EXPECT_EQ(answer("getCursorScreenPoint"), MethodReply(EncodableValue()));
  EXPECT_EQ(answer("getScreenSize"), MethodReply(engine::NotImplemented{}));
}

// The 0.2 release's macOS side tells a listener of each display added or
// taken away ({type}), by the number of displays; a display that only
// changes tells nothing, and nothing is told after the listener cancels.
TEST_F(PublishedPluginsTest, DisplaysComingAndGoingAsTheMacTellsThem) {
  std::vector<MethodReply> events;
  messenger_.setInterfaceHandler(
      kScreenRetrieverEventChannel,
      [&events](std::span<const uint8_t> bytes, engine::BinaryReply reply) {
        auto decoded = engine::StandardMethodCodec::decodeEnvelope(
            std::vector<uint8_t>(bytes.begin(), bytes.end()));
        if (decoded.ok()) events.push_back(decoded.value());
        std::move(reply)({});
      });
  const ScreenDescription laptop{
      1, "eDP-1", {0, 0, 1280, 800}, {0, 0, 1280, 800}, 1};
  const ScreenDescription monitor{
      2, "HDMI-1", {1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}, 1};
  fakes_.screens.screens = {laptop};
  EXPECT_EQ(call(kScreenRetrieverEventChannel, "listen"),
            MethodReply(EncodableValue()));
  ASSERT_TRUE(fakes_.screens.onChange);

  auto type = [](const char* name) {
    return MethodReply(EncodableValue(EncodableMap{{"type", name}}));
  };
  const struct {
    std::vector<ScreenDescription> now;
    std::vector<MethodReply> told;
  } steps[] = {
      {{laptop, monitor}, {type("display-added")}},
      {{laptop, {2, "HDMI-1", {1280, 0, 2560, 1440}, {}, 1}}, {}},
      {{laptop}, {type("display-removed")}},
  };
  for (const auto& step : steps) {
    events.clear();
    fakes_.screens.screens = step.now;
    fakes_.screens.onChange();
    fakes_.mainQueue.runUntilIdle();
    EXPECT_EQ(events, step.told);
  }

  EXPECT_EQ(call(kScreenRetrieverEventChannel, "cancel"),
            MethodReply(EncodableValue()));
  EXPECT_FALSE(fakes_.screens.onChange);
}

}  // namespace
}  // namespace zen
