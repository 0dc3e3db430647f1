// The user's small files on a real file system: replaced whole with the
// owner's modes, missing files told apart from unreadable ones.
#include "linux/posix_user_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zen {
namespace {

namespace fs = std::filesystem;

class PosixUserFilesTest : public ::testing::Test {
 protected:
  PosixUserFilesTest() {
    char pattern[] = "/tmp/zen-user-files-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~PosixUserFilesTest() override { fs::remove_all(dir_); }

  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  fs::path dir_;
  PosixUserFiles files_;
};

TEST_F(PosixUserFilesTest, ReplaceMakesOwnerOnlyFoldersAndFilesWhole) {
  const fs::path file = dir_ / "share/com.zentrio.app/prefs.json";
  ASSERT_EQ(files_.replace(file, R"({"a":1})"), std::nullopt);
  ASSERT_EQ(files_.replace(file, R"({"a":2})"), std::nullopt);

  EXPECT_EQ(files_.read(file).bytes, R"({"a":2})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);
  // Only the file itself: no temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(PosixUserFilesTest, AMissingFileIsNoneAndNoError) {
  const UserFileContent content = files_.read(dir_ / "absent.json");
  EXPECT_EQ(content.bytes, std::nullopt);
  EXPECT_EQ(content.error, std::nullopt);
}

TEST_F(PosixUserFilesTest, WhatCannotBeReadOrWrittenIsAnError) {
  fs::create_directories(dir_ / "folder");
  const UserFileContent folder = files_.read(dir_ / "folder");
  EXPECT_EQ(folder.bytes, std::nullopt);
  EXPECT_THAT(folder.error.value_or(""), ::testing::HasSubstr("not a file"));

  {
    std::ofstream big(dir_ / "big.json");
    big << std::string(PosixUserFiles::kMaxSize + 1, ' ');
  }
  EXPECT_THAT(files_.read(dir_ / "big.json").error.value_or(""),
              ::testing::HasSubstr("too large"));

  // A file where a folder should be: the write fails and says so.
  std::ofstream(dir_ / "blocker") << "x";
  EXPECT_NE(files_.replace(dir_ / "blocker/prefs.json", "{}"), std::nullopt);
}

TEST_F(PosixUserFilesTest, RenameReplacesTheTarget) {
  std::ofstream(dir_ / "a") << "new";
  std::ofstream(dir_ / "b") << "old";
  ASSERT_EQ(files_.rename(dir_ / "a", dir_ / "b"), std::nullopt);
  EXPECT_EQ(files_.read(dir_ / "b").bytes, "new");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_NE(files_.rename(dir_ / "a", dir_ / "b"), std::nullopt);
}

}  // namespace
}  // namespace zen
