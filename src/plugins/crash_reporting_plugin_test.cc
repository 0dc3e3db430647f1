// The crash-reporting plug-in's generated API over stand-in reports and a
// stand-in endpoint: what a start finds, when reports go and when they
// stay, and what a recorded error keeps.
#include "plugins/crash_reporting_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/host_api.h"
#include "platform/crash_reports.h"
#include "testing/fake_platform.h"
#include "testing/fake_report_sender.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using ::testing::HasSubstr;

class FakeCrashReports final : public CrashReports {
 public:
  std::vector<Report> pending() const override { return reports; }
  void remove(const std::string& id) override {
    std::erase_if(reports, [&](const Report& r) { return r.id == id; });
  }
  bool keep(const std::string& text) override {
    reports.push_back({"kept-" + std::to_string(reports.size()), text});
    return true;
  }
  void crashNow() override { ++crashes; }

  std::vector<Report> reports;
  int crashes = 0;
};

constexpr char kSettings[] = "/data/crash_reporting.json";
constexpr char kEndpoint[] = "https://reports.example.com/v1";
const std::string kApi = std::string(kCrashReportingApi) + ".";
const std::string kTyped = std::string(kCrashReportingTypedApi) + ".";

const CrashReports::Report kCrash{
    "crash-1700000000-42.report",
    "zentrio crash report\nsignal: 11 (SIGSEGV)\nstack:\nlog:\n"};

class CrashReportingTest : public ::testing::Test {
 protected:
  void start(std::string endpoint = kEndpoint) {
    registry_ = std::make_unique<engine::EnginePluginRegistry>(messenger_);
    CrashReportingPlugin::registerWithRegistrar(
        registry_->registrarForPlugin("CrashReportingPlugin"),
        {reports_, sender_, fakes_.userFiles, fakes_.log},
        {std::move(endpoint), kSettings, "1.2 (7)"});
  }

  // The one value of a reply that succeeded; fails the test otherwise.
  EncodableValue call(const std::string& method, EncodableList args = {},
                      const std::string& api = kApi) {
    auto reply = client_.sendForList(
        api + method, EncodableValue(std::move(args)), fakes_.mainQueue);
    EXPECT_TRUE(reply && reply->size() == 1) << method;
    return reply && reply->size() == 1 ? reply->front() : EncodableValue();
  }
  std::string errorCode(const std::string& method, EncodableList args,
                        const std::string& api = kApi) {
    auto reply = client_.sendForList(
        api + method, EncodableValue(std::move(args)), fakes_.mainQueue);
    const auto* code = reply && reply->size() == 3
                           ? (*reply)[0].getIf<std::string>()
                           : nullptr;
    return code ? *code : "";
  }

  testing::TestPlatform fakes_;
  FakeCrashReports reports_;
  testing::FakeReportSender sender_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  std::unique_ptr<engine::EnginePluginRegistry> registry_;
  testing::InterfaceClient client_{messenger_};
};

TEST_F(CrashReportingTest, ACrashOfTheLastRunIsSentAndLeavesOnceTaken) {
  reports_.reports = {kCrash};
  start();
  EXPECT_EQ(
      call("didCrashOnPreviousExecution"),
      EncodableValue(EncodableMap{{"didCrashOnPreviousExecution", true}}));
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].first, kEndpoint);
  EXPECT_THAT(sender_.sent[0].second, HasSubstr("SIGSEGV"));
  EXPECT_THAT(sender_.sent[0].second, HasSubstr("1.2 (7)"));
  // Not sent twice while the first send is under way.
  call("sendUnsentReports");
  EXPECT_EQ(sender_.sent.size(), 1u);

  sender_.answerAll(false);  // the endpoint did not take it: kept
  EXPECT_EQ(reports_.reports.size(), 1u);
  call("sendUnsentReports");
  ASSERT_EQ(sender_.sent.size(), 2u);
  sender_.answerAll(true);
  EXPECT_TRUE(reports_.reports.empty());
  // Still the last run's answer.
  EXPECT_EQ(
      call("didCrashOnPreviousExecution"),
      EncodableValue(EncodableMap{{"didCrashOnPreviousExecution", true}}));
}

TEST_F(CrashReportingTest, AKeptReportMakesOnlyTheNextStartACrashedOne) {
  reports_.reports = {kCrash};
  start("");
  EXPECT_EQ(call("didCrashOnPreviousExecution", {}, kTyped),
            EncodableValue(true));
  // The report waits (no endpoint); the run after ended well.
  start("");
  EXPECT_EQ(call("didCrashOnPreviousExecution", {}, kTyped),
            EncodableValue(false));
  EXPECT_EQ(call("checkForUnsentReports", {}, kTyped), EncodableValue(true));
  // A new crash makes the next start a crashed one again.
  reports_.reports.push_back(
      {"crash-1700000500-43.report", "zentrio crash report\n"});
  start("");
  EXPECT_EQ(call("didCrashOnPreviousExecution", {}, kTyped),
            EncodableValue(true));
}

TEST_F(CrashReportingTest, WithoutAnEndpointOrWithCollectionOffReportsStay) {
  struct Case {
    const char* name;
    std::string endpoint;
    bool collecting;
  };
  for (const Case& c : {Case{"no endpoint", "", true},
                        Case{"collection off", kEndpoint, false}}) {
    SCOPED_TRACE(c.name);
    fakes_.userFiles.files.clear();
    if (!c.collecting) {
      fakes_.userFiles.files[kSettings] = R"({"collectionEnabled":false})";
    }
    reports_.reports = {kCrash};
    sender_.sent.clear();
    start(c.endpoint);
    EXPECT_TRUE(sender_.sent.empty());
    EXPECT_EQ(call("checkForUnsentReports"),
              EncodableValue(EncodableMap{{"unsentReports", true}}));
    EXPECT_EQ(reports_.reports.size(), 1u);
  }
  // The person deletes what waits.
  call("deleteUnsentReports");
  EXPECT_TRUE(reports_.reports.empty());
  EXPECT_EQ(call("checkForUnsentReports"),
            EncodableValue(EncodableMap{{"unsentReports", false}}));
}

TEST_F(CrashReportingTest, TheChoiceToCollectIsKeptAndTurningItOnSends) {
  reports_.reports = {kCrash};
  fakes_.userFiles.files[kSettings] = R"({"collectionEnabled":false})";
  start();
  EXPECT_EQ(CrashReportingPlugin::constants(fakes_.userFiles, kSettings),
            (EncodableMap{{"isCrashlyticsCollectionEnabled", false}}));
  EXPECT_TRUE(sender_.sent.empty());

  EXPECT_EQ(
      call("setCrashlyticsCollectionEnabled",
           {EncodableMap{{"enabled", true}}}),
      EncodableValue(EncodableMap{{"isCrashlyticsCollectionEnabled", true}}));
  EXPECT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(CrashReportingPlugin::constants(fakes_.userFiles, kSettings),
            (EncodableMap{{"isCrashlyticsCollectionEnabled", true}}));
  // No file, or one that is not ours: collecting, as the library starts.
  fakes_.userFiles.files[kSettings] = "[1]";
  EXPECT_EQ(CrashReportingPlugin::constants(fakes_.userFiles, kSettings),
            (EncodableMap{{"isCrashlyticsCollectionEnabled", true}}));
}

TEST_F(CrashReportingTest, ARecordedErrorKeepsItsContextOneFieldALine) {
  start("");
  EXPECT_EQ(
      call("didCrashOnPreviousExecution"),
      EncodableValue(EncodableMap{{"didCrashOnPreviousExecution", false}}));
  call("log", {EncodableMap{{"message", "opened settings"}}});
  call("setCustomKey", {EncodableMap{{"key", "screen"}, {"value", "home"}}});
  call("setUserIdentifier", {EncodableMap{{"identifier", "user-7"}}});
  call("recordError",
       {EncodableMap{{"exception", "StateError: bad\nfatal: true"},
                     {"reason", "while loading"},
                     {"information", ""},
                     {"fatal", false},
                     {"buildId", "abc"},
                     {"loadingUnits", EncodableList{}},
                     {"stackTraceElements",
                      EncodableList{EncodableMap{{"file", "home.dart"},
                                                 {"line", 12},
                                                 {"method", "load"},
                                                 {"class", "Home"}}}}}});
  ASSERT_EQ(reports_.reports.size(), 1u);
  const std::string& text = reports_.reports[0].text;
  EXPECT_THAT(text, HasSubstr("fatal: false\n"));
  // A line break in a value never makes a field of its own.
  EXPECT_THAT(text, HasSubstr("exception: StateError: bad fatal: true\n"));
  EXPECT_THAT(text, HasSubstr("reason: while loading\n"));
  EXPECT_THAT(text, HasSubstr("key screen: home\n"));
  EXPECT_THAT(text, HasSubstr("user: user-7\n"));
  EXPECT_THAT(text, HasSubstr("  Home.load (home.dart:12)\n"));
  EXPECT_THAT(text, HasSubstr("log:\nopened settings\n"));
  // A recorded error is no crash of the last run.
  EXPECT_EQ(
      call("didCrashOnPreviousExecution"),
      EncodableValue(EncodableMap{{"didCrashOnPreviousExecution", false}}));
}

TEST_F(CrashReportingTest, TheTypedGenerationRecordsTheSame) {
  start("");
  call("log", {"opened settings"}, kTyped);
  call("setCustomKey", {"screen", "home"}, kTyped);
  call("setUserIdentifier", {"user-7"}, kTyped);
  const EncodableValue frame = engine::CustomValue(
      129, EncodableList{"Home", "load", "home.dart", "12"});
  call("recordError",
       {engine::CustomValue(
           130, EncodableList{"StateError: bad", "", EncodableValue(), true,
                              "abc", EncodableList{}, EncodableList{frame}})},
       kTyped);
  ASSERT_EQ(reports_.reports.size(), 1u);
  const std::string& text = reports_.reports[0].text;
  EXPECT_THAT(text, HasSubstr("fatal: true\n"));
  EXPECT_THAT(text, HasSubstr("exception: StateError: bad\n"));
  EXPECT_THAT(text, HasSubstr("key screen: home\n"));
  EXPECT_THAT(text, HasSubstr("user: user-7\n"));
  EXPECT_THAT(text, HasSubstr("  Home.load (home.dart:12)\n"));
  EXPECT_THAT(text, HasSubstr("log:\nopened settings\n"));
  EXPECT_EQ(call("checkForUnsentReports", {}, kTyped), EncodableValue(true));
  // The choice answers plainly, and the map generation's constants agree.
  EXPECT_EQ(call("setCrashlyticsCollectionEnabled", {false}, kTyped),
            EncodableValue(false));
  EXPECT_EQ(CrashReportingPlugin::constants(fakes_.userFiles, kSettings),
            (EncodableMap{{"isCrashlyticsCollectionEnabled", false}}));
}

TEST_F(CrashReportingTest, MissingValuesAndMalformedCalls) {
  start();
  // The map generation takes a missing value as empty, as a Mac does.
  call("recordError", {EncodableMap{{"reason", "x"}}});
  ASSERT_EQ(reports_.reports.size(), 1u);
  EXPECT_THAT(reports_.reports[0].text, HasSubstr("exception: \n"));
  call("log", {EncodableValue()});
  call("setCustomKey", {EncodableMap{{"value", "v"}}});
  // A flag it cannot read would silently turn collection off there.
  EXPECT_EQ(errorCode("setCrashlyticsCollectionEnabled",
                      {EncodableMap{{"enabled", "yes"}}}),
            engine::kInvalidArgumentsCode);
  // The typed generation refuses values of another type.
  EXPECT_EQ(errorCode("recordError", {EncodableMap{}}, kTyped),
            engine::kInvalidArgumentsCode);
  EXPECT_EQ(errorCode("log", {1}, kTyped), engine::kInvalidArgumentsCode);
  EXPECT_EQ(errorCode("setCustomKey", {"k", 2}, kTyped),
            engine::kInvalidArgumentsCode);
  EXPECT_EQ(errorCode("setCrashlyticsCollectionEnabled", {"yes"}, kTyped),
            engine::kInvalidArgumentsCode);
  EXPECT_EQ(reports_.reports.size(), 1u);
  call("crash");
  call("crash", {}, kTyped);
  EXPECT_EQ(reports_.crashes, 2);
  EXPECT_THAT(fakes_.log.systemLines(),
              ::testing::Contains(HasSubstr("a crash was asked for")));
}

}  // namespace
}  // namespace zen
