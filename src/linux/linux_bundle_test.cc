#include "linux/linux_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "linux/mo_catalog.h"
#include "testing/scratch_folder.h"

namespace zen {
namespace {

std::string makeBundle(const testing::ScratchFolder& scratch,
                       const std::string& name, const std::string& info) {
  std::string root = scratch.path() + "/" + name;
  std::filesystem::create_directories(root);
  if (!info.empty()) std::ofstream(root + "/Info.json") << info;
  return root;
}

TEST(LinuxBundleTest, ReadsTextKeysAndTreatsTheRestAsMissing) {
  const testing::ScratchFolder scratch;
  const LinuxBundle bundle(makeBundle(
      scratch, "bundle-ok",
      R"({"HelperCFBundleVersion": "120", "HelperCFBundleShortVersionString": 12})"));
  EXPECT_TRUE(bundle.infoError().empty());
  EXPECT_EQ(bundle.infoString("HelperCFBundleVersion"), "120");
  EXPECT_EQ(bundle.infoString("HelperCFBundleShortVersionString"),
            std::nullopt);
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
  const testing::ScratchFolder scratch;
  for (const auto& c : cases) {
    const LinuxBundle bundle(makeBundle(scratch, c.name, c.info));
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
  EXPECT_TRUE(
      std::filesystem::exists(*bundle.privateFrameworksPath() + "/core.dylib"));
}

TEST(LinuxBundleTest, NoticeTextsComeFromTheEnglishCatalog) {
  const char* dir = std::getenv("ZEN_BUNDLE_DIR");
  ASSERT_NE(dir, nullptr);
  // The test runs in the C locale, where gettext translates nothing: the
  // English catalog stands in.
  const LinuxBundle bundle(dir);
  EXPECT_EQ(bundle.localizedString("vpn_helper_unavailable_title", ""),
            "VPN interrupted");
  EXPECT_FALSE(
      bundle.localizedString("vpn_helper_unavailable_body", "").empty());
  EXPECT_EQ(bundle.localizedString("no_such_key", "fallback"), "fallback");
}

TEST(MoCatalogTest, ReadsTheCatalogAndRefusesEveryTruncation) {
  const std::string path = std::string(std::getenv("ZEN_BUNDLE_DIR")) +
                           "/share/locale/en/LC_MESSAGES/zentrio.mo";
  const auto table = readMoCatalog(path);
  ASSERT_EQ(table.count("vpn_helper_unavailable_title"), 1u);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  const testing::ScratchFolder scratch;
  const std::string cut = scratch.path() + "/cut.mo";
  // Any shorter file is either refused whole or read without overreading
  // (ASan watches); it never holds a text the full catalog does not.
  for (size_t size = 0; size < bytes.size(); size += 7) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc)
        << bytes.substr(0, size);
    for (const auto& [id, text] : readMoCatalog(cut)) {
      ASSERT_TRUE(table.count(id)) << size;
      EXPECT_EQ(table.at(id), text) << size;
    }
  }
}

}  // namespace
}  // namespace zen
