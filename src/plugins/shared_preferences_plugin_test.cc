// The key-value preferences' two generated APIs, answered as the package's
// macOS implementation answers them, over files in memory.
#include "plugins/shared_preferences_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "engine/host_api.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::CustomValue;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using ::testing::HasSubstr;

constexpr char kFolder[] = "/home/u/.local/share/com.zentrio.app";
const std::string kStandardFile =
    std::string(kFolder) + "/" + kStandardPreferencesFile;
const EncodableList kDone = {EncodableValue()};

EncodableValue options(EncodableValue suite = {}) {
  return CustomValue(kPreferencesOptionsTag, EncodableList{std::move(suite)});
}

class SharedPreferencesTest : public ::testing::Test {
 protected:
  SharedPreferencesTest() {
    fakes_.bundle.info["CFBundleIdentifier"] = "com.zentrio.app";
    fakes_.userDirectories.paths[UserDirectory::kData] = "/home/u/.local/share";
    SharedPreferencesPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("SharedPreferencesPlugin"), fakes_.bundle,
        fakes_.userDirectories, fakes_.userFiles, fakes_.log);
  }

  // The reply's list to a method of the legacy API, or of the newer one.
  EncodableList legacy(const std::string& method, EncodableList arguments) {
    return send(std::string(kLegacyPreferencesApi) + "." + method,
                std::move(arguments));
  }
  EncodableList modern(const std::string& method, EncodableList arguments) {
    return send(std::string(kPreferencesApi) + "." + method,
                std::move(arguments));
  }

  std::string& file(const std::string& path = kStandardFile) {
    return fakes_.userFiles.files[path];
  }

 private:
  EncodableList send(const std::string& channel, EncodableList arguments) {
    auto list = client_.sendForList(channel, arguments, fakes_.mainQueue);
    EXPECT_TRUE(list) << channel << " replied with a list";
    return list.value_or(EncodableList{});
  }

 protected:
  testing::TestPlatform fakes_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
};

// Each type a preference holds is written as the package's Linux
// implementation writes it (one compact JSON object) and read back typed.
TEST_F(SharedPreferencesTest, ValuesRoundTripThroughTheLinuxFormat) {
  const EncodableList strings = {"a", "b"};
  EXPECT_EQ(legacy("setBool", {"flutter.flag", true}), kDone);
  EXPECT_EQ(legacy("setDouble", {"flutter.ratio", 2.0}), kDone);
  EXPECT_EQ(legacy("setValue", {"flutter.count", int32_t{7}}), kDone);
  EXPECT_EQ(legacy("setValue", {"flutter.big", int64_t{1} << 40}), kDone);
  EXPECT_EQ(legacy("setValue", {"flutter.name", "Zürich"}), kDone);
  EXPECT_EQ(legacy("setValue", {"flutter.tags", strings}), kDone);
  EXPECT_EQ(modern("set", {"plain", int64_t{-3}, options()}), kDone);

  EXPECT_EQ(file(),
            "{\"flutter.big\":1099511627776,\"flutter.count\":7,"
            "\"flutter.flag\":true,\"flutter.name\":\"Zürich\","
            "\"flutter.ratio\":2.0,\"flutter.tags\":[\"a\",\"b\"],"
            "\"plain\":-3}");
  const EncodableMap legacyValues = {
      {"flutter.big", int64_t{1} << 40},
      {"flutter.count", int32_t{7}},
      {"flutter.flag", true},
      {"flutter.name", "Zürich"},
      {"flutter.ratio", 2.0},
      {"flutter.tags", strings},
  };
  EXPECT_EQ(legacy("getAll", {"flutter.", EncodableValue()}),
            EncodableList{legacyValues});
  EXPECT_EQ(modern("getValue", {"flutter.ratio", options()}),
            EncodableList{2.0});
  EXPECT_EQ(modern("getValue", {"plain", options()}),
            EncodableList{int32_t{-3}});
  EXPECT_EQ(modern("getValue", {"missing", options()}), kDone);
}

// What the package's Linux implementation (or another program) wrote is
// read; entries of other types are kept in the file but never handed out.
TEST_F(SharedPreferencesTest, ForeignEntriesAreKeptButNotHandedOut) {
  file() = R"({"flutter.n":3,"flutter.map":{"a":1},"flutter.mixed":["a",1],)"
           R"("flutter.none":null,"other":"x"})";
  const EncodableMap readable = {{"flutter.n", int32_t{3}}};
  EXPECT_EQ(legacy("getAll", {"flutter.", EncodableValue()}),
            EncodableList{readable});
  const EncodableList keys = {"flutter.n", "other"};
  EXPECT_EQ(modern("getKeys", {EncodableValue(), options()}),
            EncodableList{EncodableValue(keys)});
  EXPECT_EQ(modern("getValue", {"flutter.map", options()}), kDone);

  EXPECT_EQ(legacy("clear", {"flutter.", EncodableValue()}),
            EncodableList{true});
  EXPECT_EQ(file(), R"({"flutter.map":{"a":1},"flutter.mixed":["a",1],)"
                    R"("flutter.none":null,"other":"x"})");
}

// getAll and clear cover the keys with the prefix (legacy API) and, when
// the caller lists keys, only those.
TEST_F(SharedPreferencesTest, PrefixAndAllowListChooseTheKeys) {
  const struct {
    const char* name;
    bool legacy;
    EncodableValue allowList;
    std::vector<std::string> covered;
  } cases[] = {
      {"legacy, every key with the prefix",
       true,
       {},
       {"flutter.a", "flutter.b"}},
      {"legacy, listed keys only",
       true,
       EncodableList{"flutter.b", "c"},
       {"flutter.b"}},
      {"legacy, an empty list", true, EncodableList{}, {}},
      {"newer, every key", false, {}, {"c", "flutter.a", "flutter.b"}},
      {"newer, listed keys only",
       false,
       EncodableList{"c", "flutter.a", "d"},
       {"c", "flutter.a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file() = R"({"c":3,"flutter.a":1,"flutter.b":2})";
    EncodableMap expected;
    for (const std::string& key : c.covered) {
      expected.append(key, int32_t(key == "c"           ? 3
                                   : key == "flutter.a" ? 1
                                                        : 2));
    }
    const EncodableList got = c.legacy
                                  ? legacy("getAll", {"flutter.", c.allowList})
                                  : modern("getAll", {c.allowList, options()});
    EXPECT_EQ(got, EncodableList{expected});

    const EncodableList cleared =
        c.legacy ? legacy("clear", {"flutter.", c.allowList})
                 : modern("clear", {c.allowList, options()});
    EXPECT_EQ(cleared, c.legacy ? EncodableList{true} : kDone);
    for (const char* key : {"c", "flutter.a", "flutter.b"}) {
      const bool gone =
          std::find(c.covered.begin(), c.covered.end(), key) != c.covered.end();
      EXPECT_EQ(
          file().find(std::string("\"") + key + "\"") == std::string::npos,
          gone)
          << key;
    }
  }
}

TEST_F(SharedPreferencesTest, RemoveTakesOneKey) {
  file() = R"({"flutter.a":1,"flutter.b":2})";
  EXPECT_EQ(legacy("remove", {"flutter.a"}), kDone);
  EXPECT_EQ(file(), R"({"flutter.b":2})");
  const int writes = fakes_.userFiles.writes;
  EXPECT_EQ(legacy("remove", {"flutter.missing"}), kDone);
  EXPECT_EQ(fakes_.userFiles.writes, writes) << "nothing to write";
}

// A suite is a file of its own beside the standard one; a name that could
// leave the folder is refused as the macOS implementation refuses a suite
// it cannot open.
TEST_F(SharedPreferencesTest, SuitesAreFilesOfTheirOwn) {
  EXPECT_EQ(modern("set", {"k", "v", options("group.zentrio")}), kDone);
  EXPECT_EQ(file(std::string(kFolder) + "/group.zentrio.json"), R"({"k":"v"})");
  EXPECT_EQ(modern("getValue", {"k", options()}), kDone);
  EXPECT_EQ(modern("getValue", {"k", options("group.zentrio")}),
            EncodableList{"v"});

  for (const char* suite : {"../escape", "a/b", ".hidden", "", "a b"}) {
    SCOPED_TRACE(suite);
    EXPECT_EQ(modern("set", {"k", "v", options(suite)}),
              (EncodableList{"Argument Error",
                             std::string("The provided Suite Name '") + suite +
                                 "' does not exist",
                             ""}));
  }
  EXPECT_EQ(fakes_.userFiles.writes, 1) << "nothing else written";
}

// The first 2.5 releases' generator sends the options under tag 128, later
// ones under 129 (messages.g.dart's codec); the same suite either way.
TEST_F(SharedPreferencesTest, OptionsUnderEachReleasesTag) {
  for (const uint8_t tag :
       {kPreferencesOlderOptionsTag, kPreferencesOptionsTag}) {
    SCOPED_TRACE(static_cast<int>(tag));
    const EncodableValue work = CustomValue(tag, EncodableList{"work"});
    const EncodableValue standard =
        CustomValue(tag, EncodableList{EncodableValue()});
    EXPECT_EQ(modern("set", {"tag", int32_t{tag}, work}), kDone);
    EXPECT_EQ(modern("getValue", {"tag", work}), EncodableList{int32_t{tag}});
    EXPECT_EQ(modern("getKeys", {EncodableValue(), standard}),
              EncodableList{EncodableValue(EncodableList{})});
  }
  EXPECT_EQ(file(std::string(kFolder) + "/work.json"), R"({"tag":129})");
}

TEST_F(SharedPreferencesTest, BadArgumentsAreRefusedAndNothingIsWritten) {
  const EncodableValue nan = std::nan("");
  const struct {
    const char* name;
    bool legacy;
    const char* method;
    EncodableList arguments;
  } cases[] = {
      {"setBool with a text", true, "setBool", {"flutter.k", "true"}},
      {"setDouble with an int", true, "setDouble", {"flutter.k", int32_t{1}}},
      {"setDouble with NaN", true, "setDouble", {"flutter.k", nan}},
      {"a map", true, "setValue", {"flutter.k", EncodableMap{{"a", 1}}}},
      {"a list of ints",
       true,
       "setValue",
       {"flutter.k", EncodableList{int32_t{1}}}},
      {"bytes", false, "set", {"k", std::vector<uint8_t>{1}, options()}},
      {"a key that is no text", true, "setValue", {int32_t{1}, "v"}},
      {"a prefix that is no text", true, "getAll", {int32_t{1}, {}}},
      {"an allow list of ints",
       false,
       "getAll",
       {EncodableList{int32_t{1}}, options()}},
      {"no options", false, "getValue", {"k", EncodableValue()}},
      {"options of another type",
       false,
       "getValue",
       {"k", CustomValue(130, EncodableList{EncodableValue()})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodableList reply = c.legacy ? legacy(c.method, c.arguments)
                                         : modern(c.method, c.arguments);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], EncodableValue(engine::kInvalidArgumentsCode));
  }
  EXPECT_EQ(fakes_.userFiles.writes, 0);
}

// The file is replaced whole or not at all: a write that fails is answered
// as an error and what was there stays.
TEST_F(SharedPreferencesTest, AFailedWriteIsAnErrorAndKeepsTheOldValues) {
  file() = R"({"k":1})";
  fakes_.userFiles.writeError = "Cannot write shared_preferences.json: full";
  EXPECT_EQ(
      modern("set", {"k", int32_t{2}, options()}),
      (EncodableList{"file-error", "Cannot write shared_preferences.json: full",
                     EncodableValue()}));
  EXPECT_EQ(legacy("clear", {"", EncodableValue()}).size(), 3u);
  fakes_.userFiles.writeError.reset();
  EXPECT_EQ(modern("getValue", {"k", options()}), EncodableList{int32_t{1}});
}

// A file that holds no JSON object is moved aside, never written over, and
// the preferences start again empty.
TEST_F(SharedPreferencesTest, AnUnreadableFileIsKeptAside) {
  for (const char* content : {"{\"k\": 1", "[1, 2]", ""}) {
    SCOPED_TRACE(content);
    fakes_.userFiles.files.clear();
    file() = content;
    EXPECT_EQ(modern("getAll", {EncodableValue(), options()}),
              EncodableList{EncodableMap{}});
    EXPECT_EQ(fakes_.userFiles.files[kStandardFile + ".corrupt"], content);
    EXPECT_FALSE(fakes_.userFiles.files.contains(kStandardFile));
    ASSERT_FALSE(fakes_.log.systemLines().empty());
    EXPECT_THAT(fakes_.log.systemLines().back(), HasSubstr(".corrupt"));
    EXPECT_EQ(modern("set", {"k", true, options()}), kDone);
    EXPECT_EQ(file(), R"({"k":true})");
  }
}

}  // namespace
}  // namespace zen
