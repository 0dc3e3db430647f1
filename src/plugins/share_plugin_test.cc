// The share plug-in's channel as the package's macOS implementation serves
// it, over a desktop the test holds: what each call hands the desktop, and
// how the desktop's outcome answers the interface.
#include "plugins/share_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>

#include "engine/host_api.h"
#include "engine/method_codec.h"
#include "platform/desktop_share.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;
using engine::MethodReply;
using ::testing::HasSubstr;
using Kind = DesktopShare::Outcome::Kind;

// Keeps each request with its completion, for the test to complete.
class FakeDesktop final : public DesktopShare {
 public:
  struct Request {
    std::string text;  // copyText
    Notice notice;
    std::vector<std::string> paths;  // showFiles
    Completion done;
  };
  std::vector<Request> requests;

  void copyText(const std::string& text, const Notice& notice,
                Completion done) override {
    requests.push_back({text, notice, {}, std::move(done)});
  }
  void showFiles(const std::vector<std::string>& paths,
                 Completion done) override {
    requests.push_back({"", {}, paths, std::move(done)});
  }
};

class ShareTest : public ::testing::Test {
 protected:
  ShareTest() {
    SharePlugin::registerWithRegistrar(
        registry_.registrarForPlugin("SharePlugin"), desktop_);
  }

  // Sends the call; its answer stays empty until one comes.
  std::optional<MethodReply>& send(const std::string& method,
                                   EncodableValue arguments) {
    answers_.emplace_back();
    client_.call(kShareChannel, method, std::move(arguments), &answers_.back());
    fakes_.mainQueue.runUntilIdle();
    return answers_.back();
  }
  // Sends the call and completes what reached the desktop with `outcome`.
  MethodReply share(const std::string& method, EncodableValue arguments,
                    DesktopShare::Outcome outcome = {Kind::kCopied, {}}) {
    auto& answer = send(method, std::move(arguments));
    if (!answer && !desktop_.requests.empty()) {
      desktop_.requests.back().done(std::move(outcome));
      fakes_.mainQueue.runUntilIdle();
    }
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(engine::NotImplemented{});
  }

  static const MethodError* errorOf(const MethodReply& reply) {
    return std::get_if<MethodError>(&reply);
  }

  testing::TestPlatform fakes_;
  FakeDesktop desktop_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
  std::list<std::optional<MethodReply>> answers_;
};

// What is shared, as a Mac picks it: a link first, then files, then text;
// a title names it in the notice, before a subject.
TEST_F(ShareTest, EachCallHandsTheDesktopWhatAMacWouldShare) {
  const std::vector<std::string> files = {"/home/ada/a.txt", "/home/ada/b.png"};
  const EncodableList fileList = {"/home/ada/a.txt", "/home/ada/b.png"};
  const char* plain = "Paste it where you want to share it.";
  const struct {
    const char* name;
    const char* method;
    EncodableMap arguments;
    std::string text;
    std::string noticeBody;
    std::vector<std::string> paths;
  } cases[] = {
      {"text", "share", {{"text", "hello"}}, "hello", plain, {}},
      {"text with subject",
       "share",
       {{"text", "hello"}, {"subject", "Greeting"}},
       "hello",
       "Greeting",
       {}},
      {"title before subject",
       "share",
       {{"text", "hello"}, {"subject", "Greeting"}, {"title", "Hi"}},
       "hello",
       "Hi",
       {}},
      {"a link before text",
       "share",
       {{"text", "see"}, {"uri", "https://zentrio.example/x"}},
       "https://zentrio.example/x",
       plain,
       {}},
      {"files before text",
       "share",
       {{"text", "see"},
        {"paths", fileList},
        {"mimeTypes", EncodableList{"text/plain", "image/png"}}},
       "",
       "",
       files},
      {"a link before files",
       "share",
       {{"uri", "https://zentrio.example/x"}, {"paths", fileList}},
       "https://zentrio.example/x",
       plain,
       {}},
      {"a text of another type is absent",
       "share",
       {{"text", int32_t{5}}, {"uri", "zen:1"}},
       "zen:1",
       plain,
       {}},
      {"origin and activities are a Mac's alone",
       "share",
       {{"text", "hello"},
        {"originX", 1.0},
        {"originY", 2.0},
        {"originWidth", 3.0},
        {"originHeight", 4.0},
        {"excludedCupertinoActivities", EncodableList{"airDrop"}}},
       "hello",
       plain,
       {}},
      {"older shareWithResult",
       "shareWithResult",
       {{"text", "hi"}},
       "hi",
       plain,
       {}},
      {"older shareUri", "shareUri", {{"uri", "zen:2"}}, "zen:2", plain, {}},
      {"older shareFiles",
       "shareFiles",
       {{"paths", fileList}, {"text", "t"}},
       "",
       "",
       files},
      {"older shareFilesWithResult",
       "shareFilesWithResult",
       {{"paths", fileList}},
       "",
       "",
       files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.requests.clear();
    EXPECT_EQ(share(c.method, c.arguments,
                    {c.paths.empty() ? Kind::kCopied : Kind::kShown, {}}),
              MethodReply(EncodableValue(c.paths.empty() ? kShareCopiedTitle
                                                         : kShareShownTitle)));
    ASSERT_EQ(desktop_.requests.size(), 1u);
    const auto& request = desktop_.requests.front();
    EXPECT_EQ(request.text, c.text);
    EXPECT_EQ(request.paths, c.paths);
    if (c.paths.empty()) {
      EXPECT_EQ(request.notice.title, "Copied to the clipboard");
      EXPECT_EQ(request.notice.body, c.noticeBody);
    }
  }
}

// The desktop's outcome is the answer: a service's title when something
// took it, "" when the person chose nothing, the package's error otherwise.
TEST_F(ShareTest, TheDesktopsOutcomeAnswersTheCall) {
  const EncodableMap files = {{"paths", EncodableList{"/tmp/a"}}};
  // The outcome's fields, not an Outcome: GCC 12 at -O3 reports the
  // cleanup of an array of them as a read of uninitialized strings.
  const struct {
    Kind kind;
    const char* detail;
    MethodReply answer;
  } cases[] = {
      {Kind::kCopied, "", EncodableValue(kShareCopiedTitle)},
      {Kind::kShown, "", EncodableValue(kShareShownTitle)},
      {Kind::kChooser, "", EncodableValue(kShareChooserTitle)},
      {Kind::kCancelled, "", EncodableValue("")},
      {Kind::kFailed, "No file manager",
       MethodError{kShareErrorCode, "No file manager", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(share("share", files, {c.kind, c.detail}), c.answer);
  }
  const MethodReply refused = share("share", files, {Kind::kRefused, "/tmp/a"});
  ASSERT_TRUE(errorOf(refused));
  EXPECT_EQ(errorOf(refused)->code, kShareErrorCode);
  EXPECT_THAT(errorOf(refused)->message.value_or(""), HasSubstr("/tmp/a"));
}

// Nothing to share, or not a map: refused before the desktop hears of it.
TEST_F(ShareTest, CallsWithNothingToShareAreRefused) {
  const struct {
    const char* name;
    const char* method;
    EncodableValue arguments;
    std::string code;
    std::string message;
  } cases[] = {
      {"empty", "share", EncodableMap{}, kShareErrorCode,
       "No content to share"},
      {"only a subject", "share", EncodableMap{{"subject", "s"}},
       kShareErrorCode, "No content to share"},
      {"no files", "shareFiles", EncodableMap{{"paths", EncodableList{}}},
       kShareErrorCode, "No content to share"},
      {"a path of another type", "share",
       EncodableMap{{"paths", EncodableList{"/tmp/a", int32_t{1}}}},
       kShareErrorCode, "No content to share"},
      {"a relative path", "share",
       EncodableMap{{"paths", EncodableList{"/tmp/a", "notes.txt"}}},
       kShareErrorCode,
       "Not a file that can be shared: notes.txt is not a readable regular "
       "file"},
      {"not a map", "share", EncodableValue("hello"),
       engine::kInvalidArgumentsCode, "share takes a map of what to share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MethodReply answer = share(c.method, c.arguments);
    EXPECT_EQ(answer, MethodReply(MethodError{c.code, c.message, {}}));
  }
  EXPECT_TRUE(desktop_.requests.empty());
  EXPECT_EQ(share("shareXFiles", EncodableMap{{"text", "a"}}),
            MethodReply(engine::NotImplemented{}));
}

// Each call waits for its own outcome, however they interleave.
TEST_F(ShareTest, CallsInFlightAreAnsweredEachByItsOwnOutcome) {
  auto& first = send("share", EncodableMap{{"text", "one"}});
  auto& second =
      send("share", EncodableMap{{"paths", EncodableList{"/tmp/two"}}});
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  ASSERT_EQ(desktop_.requests.size(), 2u);
  desktop_.requests[1].done({Kind::kCancelled, {}});
  fakes_.mainQueue.runUntilIdle();
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(second, MethodReply(EncodableValue("")));
  desktop_.requests[0].done({Kind::kCopied, {}});
  fakes_.mainQueue.runUntilIdle();
  EXPECT_EQ(first, MethodReply(EncodableValue(kShareCopiedTitle)));
}

}  // namespace
}  // namespace zen
