// The user's small files on a real file system: replaced whole with the
// owner's modes, missing files told apart from unreadable ones.
#include "linux/posix_user_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
  static ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  }
  static size_t entriesIn(const fs::path& folder) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder), {}));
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
  EXPECT_EQ(entriesIn(file.parent_path()), 1u);
}

// A save makes a new file and puts it in place: a reader that opened the
// old one keeps reading the old bytes, never a half-written mix.
TEST_F(PosixUserFilesTest, ASaveIsANewFileAndAReaderKeepsTheOldOne) {
  const fs::path file = dir_ / "prefs.json";
  ASSERT_EQ(files_.replace(file, R"({"a":1})"), std::nullopt);
  const ino_t before = inodeOf(file);
  const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_EQ(files_.replace(file, R"({"a":2,"b":3})"), std::nullopt);
  char bytes[64] = {};
  const ssize_t n = pread(reader, bytes, sizeof bytes, 0);
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(n)), R"({"a":1})");
  close(reader);
  EXPECT_NE(inodeOf(file), before);
  EXPECT_EQ(files_.read(file).bytes, R"({"a":2,"b":3})");
}

// The file size limit makes a write stop part way, as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    // Past the limit the write fails with EFBIG instead of killing us.
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t oldHandler_ = SIG_DFL;
};

TEST_F(PosixUserFilesTest, ASaveThatFailsPartWayLeavesTheOldFileWhole) {
  const fs::path file = dir_ / "prefs.json";
  ASSERT_EQ(files_.replace(file, R"({"a":1})"), std::nullopt);
  std::optional<std::string> failed;
  {
    FileSizeLimit limit(64);
    failed = files_.replace(file, std::string(256, 'x'));
  }
  ASSERT_NE(failed, std::nullopt);
  EXPECT_THAT(*failed, ::testing::HasSubstr("File too large"));
  EXPECT_EQ(files_.read(file).bytes, R"({"a":1})");
  EXPECT_EQ(entriesIn(dir_), 1u) << "a temporary was left behind";
}

// What was there before, a file others may read or a link, gives way to a
// file of the owner's alone; what a link pointed to is left as it was.
TEST_F(PosixUserFilesTest, ASaveTakesThePlaceOfWhatWasThere) {
  const fs::path readable = dir_ / "readable.json";
  std::ofstream(readable) << "{}";
  chmod(readable.c_str(), 0644);
  ASSERT_EQ(files_.replace(readable, R"({"a":1})"), std::nullopt);
  EXPECT_EQ(modeOf(readable), 0600u);
  EXPECT_EQ(files_.read(readable).bytes, R"({"a":1})");

  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "victim";
  chmod(victim.c_str(), 0644);
  const fs::path linked = dir_ / "linked.json";
  fs::create_symlink(victim, linked);
  ASSERT_EQ(files_.replace(linked, R"({"a":2})"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(files_.read(linked).bytes, R"({"a":2})");
  EXPECT_EQ(modeOf(linked), 0600u);
  EXPECT_EQ(files_.read(victim).bytes, "victim");
  EXPECT_EQ(modeOf(victim), 0644u);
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
