#include "linux/linux_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zen {
namespace {

std::string makeBundle(const std::string& name, const std::string& info) {
  const std::string root = ::testing::TempDir() + "/" + name;
  std::filesystem::create_directories(root);
  if (!info.empty()) std::ofstream(root + "/Info.json") << info;
  return root;
}

TEST(LinuxBundleTest, ReadsTextKeysAndTreatsTheRestAsMissing) {
  const LinuxBundle bundle(makeBundle(
      "bundle-ok",
      R"({"HelperCFBundleVersion": "120", "HelperCFBundleShortVersionString": 12})"));
  EXPECT_TRUE(bundle.infoError().empty());
  EXPECT_EQ(bundle.infoString("HelperCFBundleVersion"), "120");
  EXPECT_EQ(bundle.infoString("HelperCFBundleShortVersionString"), std::nullopt);
  EXPECT_EQ(bundle.infoString("Missing"), std::nullopt);
  EXPECT_EQ(bundle.privateFrameworksPath(), bundle.bundlePath() + "/lib");
  EXPECT_EQ(bundle.builtInPlugInsPath(), bundle.bundlePath() + "/plugins");
}

TEST(LinuxBundleTest, UnreadableInfoFileLeavesEveryKeyMissingAndSaysWhy) {
  const struct {
    const char* name;
    const char* info;
    const char* error;
  } cases[] = {
      {"bundle-no-info", "", "cannot open"},
      {"bundle-bad-json", "{not json", "is not a JSON object"},
      {"bundle-array", "[1]", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    const LinuxBundle bundle(makeBundle(c.name, c.info));
    EXPECT_NE(bundle.infoError().find(c.error), std::string::npos) << c.name;
    EXPECT_EQ(bundle.infoString("HelperCFBundleVersion"), std::nullopt);
  }
}

TEST(LinuxBundleTest, TheRealBundleCarriesTheHelperBuild) {
  const char* dir = std::getenv("ZEN_BUNDLE_DIR");
  ASSERT_NE(dir, nullptr);
  const LinuxBundle bundle(dir);
  EXPECT_TRUE(bundle.infoError().empty()) << bundle.infoError();
  EXPECT_FALSE(bundle.infoString("HelperCFBundleVersion").value_or("").empty());
  EXPECT_TRUE(std::filesystem::exists(*bundle.privateFrameworksPath() +
                                      "/core.dylib"));
}

}  // namespace
}  // namespace zen
