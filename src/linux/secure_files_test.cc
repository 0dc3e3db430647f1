#include "linux/secure_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/private_root.h"

namespace zen::files {
namespace {

// The cases run as root in CI and try to make the code write through links
// and foreign folders: they run in a root of their own, in memory, so that
// a refusal that fails cannot reach the machine's files.
class PrivateRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto why = testing::enterPrivateRoot()) {
      GTEST_SKIP() << "no private root for these cases: " << *why;
    }
  }
};
const ::testing::Environment* const kPrivateRoot =
    ::testing::AddGlobalTestEnvironment(new PrivateRoot);

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder /tmp/zen-files-*/ holding a/b/core, all the user's own.
class Tree {
 public:
  Tree() {
    char pattern[] = "/tmp/zen-files-XXXXXX";
    dir_ = mkdtemp(pattern);
    chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ / "a/b");
    std::ofstream(dir_ / "a/b/core") << "core";
    chmod((dir_ / "a").c_str(), 0755);
    chmod((dir_ / "a/b").c_str(), 0755);
    chmod((dir_ / "a/b/core").c_str(), 0644);
  }
  ~Tree() { fs::remove_all(dir_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  std::string path(const char* relative) const {
    return (dir_ / relative).string();
  }

  fs::path dir_;
};

class SecureFilesTest : public ::testing::Test {
 protected:
  std::string path(const char* relative) const { return tree_.path(relative); }

  Tree tree_;
  const fs::path& dir_ = tree_.dir_;
};

struct TrustCase {
  const char* name;
  std::function<void(const fs::path&)> arrange;
  const char* path;
  const char* refusal;  // none: opened
  bool needsRoot = false;
};

TEST_F(SecureFilesTest, OpensOnlyThroughTrustedFoldersWithoutLinks) {
  const TrustCase cases[] = {
      {"trusted all the way", nullptr, "a/b/core", nullptr},
      {"a folder on the way is a link",
       [](const fs::path& d) {
         fs::create_directory_symlink(d / "a/b", d / "a/link");
       },
       "a/link/core", "a/link is a symbolic link"},
      {"the file is a link",
       [](const fs::path& d) {
         fs::create_symlink(d / "a/b/core", d / "a/b/l");
       },
       "a/b/l", "a/b/l is a symbolic link."},
      {"a folder others can write",
       [](const fs::path& d) { chmod((d / "a").c_str(), 0777); }, "a/b/core",
       "can be written by other users"},
      {"a sticky folder others can write",
       [](const fs::path& d) { chmod((d / "a").c_str(), 01777); }, "a/b/core",
       nullptr},
      {"a file its group can write",
       [](const fs::path& d) { chmod((d / "a/b/core").c_str(), 0664); },
       "a/b/core", "can be written by other users"},
      {"a folder of another user",
       [](const fs::path& d) {
         ASSERT_EQ(chown((d / "a/b").c_str(), 4242, 4242), 0);
       },
       "a/b/core", "is owned by user 4242", true},
      {"a path that climbs", nullptr, "a/../a/b/core", "climbs up"},
      {"a folder where a file is wanted", nullptr, "a/b", "not a regular file"},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::printf("skipped \"%s\": changing a file's owner needs root\n",
                  c.name);
      continue;
    }
    Tree fresh;
    if (c.arrange) c.arrange(fresh.dir_);
    Opened opened = openTrusted(fresh.path(c.path), geteuid(), false);
    if (!c.refusal) {
      EXPECT_TRUE(opened.ok()) << opened.error;
      EXPECT_THAT(opened.error, IsEmpty());
    } else {
      EXPECT_FALSE(opened.ok());
      EXPECT_THAT(opened.error, HasSubstr(c.refusal));
    }
  }
}

TEST_F(SecureFilesTest, MakesMissingFoldersAndRefusesALinkedOne) {
  const int base = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  UniqueFd baseFd(base);
  const mode_t old = umask(022);
  Opened made = makeTrustedFolders(base, "x/y/z", geteuid());
  umask(old);
  ASSERT_TRUE(made.ok()) << made.error;
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "x/y/z").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "x/linked");
  Opened linked = makeTrustedFolders(base, "x/linked/new", geteuid());
  EXPECT_FALSE(linked.ok());
  EXPECT_THAT(linked.error, HasSubstr("/x/linked is a symbolic link"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/new"));
}

TEST_F(SecureFilesTest, ReplacesAFileWholeOrNotAtAll) {
  const int folder = open(path("a/b").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  UniqueFd folderFd(folder);

  ASSERT_EQ(replaceFileAt(folder, "core", 0640, bytesWriter("new")),
            std::nullopt);
  EXPECT_EQ(read(dir_ / "a/b/core"), "new");
  struct stat info {};
  ASSERT_EQ(stat(path("a/b/core").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A writer that fails leaves the old file and no temporary behind.
  auto failed = replaceFileAt(folder, "core", 0644, [](int) {
    errno = ENOSPC;
    return false;
  });
  ASSERT_TRUE(failed.has_value());
  EXPECT_THAT(*failed, HasSubstr("No space left"));
  EXPECT_EQ(read(dir_ / "a/b/core"), "new");

  // A link at the name is replaced itself; what it pointed to is untouched.
  std::ofstream(dir_ / "victim") << "victim";
  fs::create_symlink(dir_ / "victim", dir_ / "a/b/linked");
  ASSERT_EQ(replaceFileAt(folder, "linked", 0644, bytesWriter("mine")),
            std::nullopt);
  EXPECT_FALSE(fs::is_symlink(dir_ / "a/b/linked"));
  EXPECT_EQ(read(dir_ / "a/b/linked"), "mine");
  EXPECT_EQ(read(dir_ / "victim"), "victim");

  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "a/b")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // core and linked, no temporaries
  EXPECT_NE(replaceFileAt(folder, "../escape", 0644, bytesWriter("x")),
            std::nullopt);
}

TEST_F(SecureFilesTest, CopiesFromADescriptor) {
  std::string big(200000, 'x');
  big[123456] = 'y';
  std::ofstream(dir_ / "source") << big;
  UniqueFd source(open(path("source").c_str(), O_RDONLY));
  UniqueFd folder(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(replaceFileAt(folder.get(), "copy", 0755, copyWriter(source.get())),
            std::nullopt);
  EXPECT_EQ(read(dir_ / "copy"), big);
}

}  // namespace
}  // namespace zen::files
