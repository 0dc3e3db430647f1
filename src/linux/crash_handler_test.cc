// A process that crashes leaves one whole report, read back as a later
// start reads it; what the reports folder holds that is not a report is
// never read or removed.
#include "linux/crash_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "linux/file_crash_reports.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class CrashHandlerTest : public ::testing::Test {
 protected:
  CrashHandlerTest() {
    char pattern[] = "/tmp/zen-crash-XXXXXX";
    scratch_ = mkdtemp(pattern);
    folder_ = scratch_ + "/data/reports";
  }
  ~CrashHandlerTest() override { fs::remove_all(scratch_); }

  // Runs `crash` in a child with the handler installed and 40 lines
  // logged; the signal that ended it.
  int crashInChild(void (*crash)()) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!CrashHandler::install(folder_, "1.2 (7)")) _exit(3);
      for (int i = 0; i < 40; ++i) {
        CrashHandler::recordLogLine("line " + std::to_string(i) + "\nforged");
      }
      crash();
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
  }

  std::string scratch_;
  std::string folder_;
};

TEST_F(CrashHandlerTest, AFatalSignalLeavesOneWholeReport) {
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
    const char* line;
  };
  const Case cases[] = {
      // A store to a page that may only be read: a real fault, which the
      // undefined-behaviour checks do not stop first, as they would a null
      // pointer's.
      {"a fault",
       [] {
         void* page =
             mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       },
       SIGSEGV, "signal: 11 (SIGSEGV)\n"},
      {"an abort", [] { abort(); }, SIGABRT, "signal: 6 (SIGABRT)\n"},
      {"a signal from outside", [] { kill(getpid(), SIGBUS); }, SIGBUS,
       "signal: 7 (SIGBUS)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    // The process still ends by the signal, as it would have.
    EXPECT_EQ(crashInChild(c.crash), c.signal);
    const auto reports = FileCrashReports(folder_).pending();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& text = reports[0].text;
    EXPECT_EQ(text.rfind("zentrio crash report\n", 0), 0u);
    EXPECT_THAT(text, HasSubstr(c.line));
    EXPECT_THAT(text, HasSubstr("build: 1.2 (7)\n"));
    EXPECT_THAT(text, HasSubstr("stack:\n"));
    // The last 32 lines, each one line of the report.
    EXPECT_THAT(text, HasSubstr("log:\nline 8 forged\n"));
    EXPECT_THAT(text, HasSubstr("line 39 forged\n"));
    EXPECT_THAT(text, Not(HasSubstr("line 7 ")));
    EXPECT_THAT(text, Not(HasSubstr("\nforged")));
    EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder_ + "/" + reports[0].id).permissions() &
                  fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(CrashHandlerTest, OnlyReportsAreReadKeptAndRemoved) {
  fs::create_directories(folder_);
  FileCrashReports reports(folder_);
  ASSERT_TRUE(reports.keep("zentrio error report\nexception: x\n"));
  // Not ours: other names, a half-written report, a link to another file.
  std::ofstream(folder_ + "/notes.txt") << "keep me";
  std::ofstream(folder_ + "/crash-1-2.report.partial") << "half";
  std::ofstream(scratch_ + "/secret") << "token";
  fs::create_symlink(scratch_ + "/secret", folder_ + "/crash-1-3.report");

  const auto pending = reports.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].text, "zentrio error report\nexception: x\n");
  EXPECT_TRUE(CrashHandler::isReportName(pending[0].id)) << pending[0].id;

  for (const char* id : {"../secret", "notes.txt", "crash-1-3.report/..",
                         "crash-1-2.report.partial"}) {
    reports.remove(id);
  }
  EXPECT_TRUE(fs::exists(scratch_ + "/secret"));
  EXPECT_TRUE(fs::exists(folder_ + "/notes.txt"));
  EXPECT_TRUE(fs::exists(folder_ + "/crash-1-2.report.partial"));
  reports.remove(pending[0].id);
  EXPECT_TRUE(reports.pending().empty());
}

TEST(CrashReportNameTest, OnlyTheHandlersOwnNames) {
  struct Case {
    const char* name;
    bool report;
  };
  for (const Case& c :
       {Case{"crash-1700000000-42.report", true},
        Case{"crash-1700000000-42-3.report", true},
        Case{"crash--42.report", false}, Case{"crash-1-2-3-4.report", false},
        Case{"crash-1-x.report", false},
        Case{"crash-1-2.report.partial", false},
        Case{"../crash-1-2.report", false}, Case{"crash-1-.report", false}}) {
    EXPECT_EQ(CrashHandler::isReportName(c.name), c.report) << c.name;
  }
}

}  // namespace
}  // namespace zen
