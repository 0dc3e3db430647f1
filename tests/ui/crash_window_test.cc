// A crash of the real host leaves a report that the next start finds and
// the crash-reporting plug-in reports, without the session's secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/ui/window_fixture.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using testing::BridgeClient;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WindowTest;

constexpr char kCrashApi[] =
    "dev.flutter.pigeon.firebase_crashlytics_platform_interface."
    "CrashlyticsHostApi.";

TEST_F(WindowTest, ACrashLeavesAReportTheNextStartFindsWithoutSecrets) {
  const std::string canary = "crash-canary-token";
  const fs::path reports =
      fs::path(scratch_) / ".local/share/com.zentrio.app/crash-reports";
  {
    startAndWaitForThePage();
    BridgeClient interface(host_->bridgeUrl());
    ASSERT_TRUE(interface.ok());
    methodCall(interface, "com.zentrio.app/vpn", "set_token",
               engine::EncodableMap{{"app", "zentrio"},
                                    {"uid", "u-1"},
                                    {"token", canary},
                                    {"device", "d-1"},
                                    {"version", "1.0"}});
    // The interface's own text goes to standard output, never into a
    // report.
    methodCall(interface, "com.zentrio.app/vpn", "print",
               engine::EncodableMap{{"message", "printed " + canary}});
    ASSERT_TRUE(testing::eventually([&] {
      return host_->stdoutText().find("printed " + canary) != std::string::npos;
    }));
    EXPECT_EQ(
        apiCall(interface,
                std::string(kCrashApi) + "didCrashOnPreviousExecution", {}),
        engine::EncodableValue(
            engine::EncodableMap{{"didCrashOnPreviousExecution", false}}));
  }
  ASSERT_EQ(kill(host_->pid(), SIGSEGV), 0);
  // Still ended by the signal, as without the handler.
  ASSERT_EQ(testing::waitExit(host_->pid()), 128 + SIGSEGV);
  // The bridge file of the dead host would name its gone port.
  fs::remove(host_->bridgeFile());

  ASSERT_TRUE(host_->start()) << host_->stderrText();
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  EXPECT_EQ(apiCall(interface,
                    std::string(kCrashApi) + "didCrashOnPreviousExecution", {}),
            engine::EncodableValue(
                engine::EncodableMap{{"didCrashOnPreviousExecution", true}}));
  // The bundle names no endpoint: the report waits.
  EXPECT_EQ(
      apiCall(interface, std::string(kCrashApi) + "checkForUnsentReports", {}),
      engine::EncodableValue(engine::EncodableMap{{"unsentReports", true}}));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(reports)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string report = testing::readFile(files[0].string());
  EXPECT_THAT(report, HasSubstr("signal: 11 (SIGSEGV)\n"));
  EXPECT_THAT(report, HasSubstr("\nbuild: "));
  EXPECT_THAT(report, HasSubstr("\nstack:\n"));
  // What the host wrote to the system log before the crash comes with it.
  EXPECT_THAT(report, HasSubstr("crash reports are kept"));
  EXPECT_THAT(report, Not(HasSubstr(canary)));

  EXPECT_EQ(
      apiCall(interface, std::string(kCrashApi) + "deleteUnsentReports", {}),
      engine::EncodableValue());
  EXPECT_TRUE(fs::is_empty(reports));
}

}  // namespace
}  // namespace zen
