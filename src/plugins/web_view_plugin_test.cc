// The in-app web view plug-in's channel as the package's macOS
// implementation serves it, over web views the test holds: the calls and
// their refusals, script results, and what the pages do sent to the
// interface.
#include "plugins/web_view_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/method_codec.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;
using engine::MethodReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes down what it is asked, a line each; keeps the scripts' and the
// data's completions for the test to run.
class FakeWebViews final : public WebViews {
 public:
  Events* events = nullptr;
  std::vector<std::string> done;
  std::vector<WindowOptions> windows;
  std::vector<ScriptDone> scripts;
  std::vector<std::function<void()>> clears;

  void setEvents(Events* e) override { events = e; }
  void create(ViewId id, const WindowOptions& options) override {
    done.push_back("create " + std::to_string(id));
    windows.push_back(options);
  }
  bool load(ViewId id, const std::string& url) override {
    done.push_back("load " + std::to_string(id) + " " + url);
    return true;
  }
  void addMessageName(ViewId id, const std::string& name) override {
    done.push_back("name+ " + std::to_string(id) + " " + name);
  }
  void removeMessageName(ViewId id, const std::string& name) override {
    done.push_back("name- " + std::to_string(id) + " " + name);
  }
  void addStartScript(ViewId id, const std::string& script) override {
    done.push_back("script " + std::to_string(id) + " " + script);
  }
  void setUserAgentSuffix(ViewId id, const std::string& suffix) override {
    done.push_back("agent " + std::to_string(id) + " " + suffix);
  }
  void back(ViewId id) override {
    done.push_back("back " + std::to_string(id));
  }
  void forward(ViewId id) override {
    done.push_back("forward " + std::to_string(id));
  }
  void reload(ViewId id) override {
    done.push_back("reload " + std::to_string(id));
  }
  void stop(ViewId id) override {
    done.push_back("stop " + std::to_string(id));
  }
  void evaluate(ViewId id, const std::string& script, ScriptDone d) override {
    done.push_back("evaluate " + std::to_string(id) + " " + script);
    scripts.push_back(std::move(d));
  }
  void close(ViewId id) override {
    done.push_back("close " + std::to_string(id));
  }
  void clearData(std::function<void()> d) override {
    clears.push_back(std::move(d));
  }
};

class WebViewPluginTest : public ::testing::Test {
 protected:
  WebViewPluginTest()
      : messenger_(fakes_.mainQueue),
        registry_(messenger_),
        client_(messenger_) {
    WebViewPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("WebViewPlugin"), views_);
    messenger_.setInterfaceHandler(
        kWebViewChannel,
        [this](std::span<const uint8_t> bytes, engine::BinaryReply reply) {
          auto decoded = engine::StandardMethodCodec::decodeMethodCall(bytes);
          if (decoded.ok()) heard_.push_back(decoded.value());
          std::move(reply)(engine::StandardMethodCodec::encodeSuccessEnvelope(
              interfaceAnswer_));
        });
  }

  std::optional<MethodReply> call(const std::string& method,
                                  EncodableValue arguments = EncodableMap{}) {
    std::optional<MethodReply> answer;
    client_.call(kWebViewChannel, method, std::move(arguments), &answer);
    fakes_.mainQueue.runUntilIdle();
    return answer;
  }
  // Opens a view; its id.
  int64_t open() {
    const auto reply = call("create");
    const auto* value = reply ? std::get_if<EncodableValue>(&*reply) : nullptr;
    const auto* id = value ? value->getIf<int64_t>() : nullptr;
    EXPECT_TRUE(id) << "create answered no id";
    return id ? *id : -1;
  }
  static MethodReply error(const std::string& code,
                           const std::string& message) {
    return MethodError{code, message, {}};
  }
  void settle() { fakes_.mainQueue.runUntilIdle(); }

  testing::TestPlatform fakes_;
  FakeWebViews views_;
  engine::EngineMessenger messenger_;
  engine::EnginePluginRegistry registry_;
  testing::InterfaceClient client_;
  std::vector<engine::MethodCall> heard_;
  EncodableValue interfaceAnswer_;
};

TEST_F(WebViewPluginTest, CreateOpensWindowsNumberedFromZero) {
  EXPECT_EQ(call("create", EncodableMap{{"windowWidth", 800},
                                        {"windowHeight", 600},
                                        {"title", "Help"},
                                        {"titleBarHeight", 40}}),
            MethodReply(EncodableValue(int64_t{0})));
  // Sizes no screen has fall back to the package's default.
  EXPECT_EQ(call("create", EncodableMap{{"windowWidth", -5},
                                        {"windowHeight", 1'000'000}}),
            MethodReply(EncodableValue(int64_t{1})));
  EXPECT_EQ(call("create", EncodableValue("not a map")),
            MethodReply(error("0", "arg is not map")));
  ASSERT_EQ(views_.windows.size(), 2u);
  EXPECT_EQ(views_.windows[0].width, 800);
  EXPECT_EQ(views_.windows[0].height, 600);
  EXPECT_EQ(views_.windows[0].title, "Help");
  EXPECT_EQ(views_.windows[1].width, 1280);
  EXPECT_EQ(views_.windows[1].height, 720);
  EXPECT_EQ(views_.windows[1].title, "");
}

TEST_F(WebViewPluginTest, EachCallReachesItsViewWithItsArguments) {
  const int64_t id = open();
  struct Case {
    const char* method;
    EncodableMap extra;
    const char* done;  // what the view was asked; empty: nothing
  };
  const Case cases[] = {
      {"launch",
       {{"url", "https://example.com/a?b=c"}},
       "load 0 https://example.com/a?b=c"},
      {"launch",
       {{"url", "HTTP://127.0.0.1:8080/"}},
       "load 0 HTTP://127.0.0.1:8080/"},
      {"registerJavaScripInterface", {{"name", "native"}}, "name+ 0 native"},
      // A name already there is not added twice.
      {"registerJavaScripInterface", {{"name", "native"}}, ""},
      {"unregisterJavaScripInterface", {{"name", "native"}}, "name- 0 native"},
      {"unregisterJavaScripInterface", {{"name", "never"}}, ""},
      {"addScriptToExecuteOnDocumentCreated",
       {{"javaScript", "var a=1;"}},
       "script 0 var a=1;"},
      {"setApplicationNameForUserAgent",
       {{"applicationName", " Zen/1"}},
       "agent 0  Zen/1"},
      {"back", {}, "back 0"},
      {"forward", {}, "forward 0"},
      {"reload", {}, "reload 0"},
      {"stop", {}, "stop 0"},
      {"setBrightness", {{"brightness", 0}}, ""},
  };
  for (const Case& c : cases) {
    views_.done.clear();
    EncodableMap arguments = c.extra;
    arguments.set("viewId", id);
    EXPECT_EQ(call(c.method, arguments), MethodReply(EncodableValue()))
        << c.method;
    if (*c.done) {
      EXPECT_THAT(views_.done, ElementsAre(c.done)) << c.method;
    } else {
      EXPECT_THAT(views_.done, IsEmpty()) << c.method;
    }
  }
  EXPECT_EQ(call("isWebviewAvailable"), MethodReply(engine::NotImplemented{}));
}

TEST_F(WebViewPluginTest, RefusalsAnswerThePackagesErrors) {
  const int64_t id = open();
  views_.done.clear();
  const std::string parse =
      "failed to parse url: only http and https pages load in a web view";
  struct Case {
    const char* method;
    EncodableValue arguments;
    MethodReply reply;
  };
  const Case cases[] = {
      {"launch", EncodableMap{{"url", "https://x.org"}},
       error("0", "param viewId not found")},
      {"back", EncodableMap{{"viewId", "0"}},
       error("0", "param viewId not found")},
      {"launch", EncodableMap{{"viewId", 7}, {"url", "https://x.org"}},
       error("0", "can not find webview for id: 7")},
      {"launch", EncodableMap{{"viewId", id}},
       error("0", "param url not found")},
      {"evaluateJavaScript", EncodableMap{{"viewId", id}},
       error("0", "param javaScriptString not found")},
      {"registerJavaScripInterface", EncodableMap{{"viewId", id}, {"name", 3}},
       error("0", "param name not found")},
      {"launch", EncodableMap{{"viewId", id}, {"url", "file:///etc/passwd"}},
       error("0", parse)},
      {"launch", EncodableMap{{"viewId", id}, {"url", "javascript:alert(1)"}},
       error("0", parse)},
      {"launch", EncodableMap{{"viewId", id}, {"url", "about:blank"}},
       error("0", parse)},
      {"launch", EncodableMap{{"viewId", id}, {"url", "/relative/page"}},
       error("0", parse)},
      {"launch", EncodableMap{{"viewId", id}, {"url", "https:///no-host"}},
       error("0", parse)},
      {"launch", EncodableMap{{"viewId", id}, {"url", "https://a.org/x y"}},
       error("0", parse)},
      {"launch", EncodableMap{{"viewId", id}, {"url", "https://a.org/\n"}},
       error("0", parse)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.arguments), c.reply) << c.method;
  }
  EXPECT_THAT(views_.done, IsEmpty());
}

TEST_F(WebViewPluginTest, ScriptsAnswerTheirValueOrThePackagesError) {
  const int64_t id = open();
  struct Case {
    WebViews::ScriptResult outcome;
    MethodReply reply;
  };
  const Case cases[] = {
      {{"\"text\"", {}}, EncodableValue("text")},
      {{"42", {}}, EncodableValue(42)},
      {{"{\"a\":[true,null]}", {}},
       EncodableValue(EncodableMap{
           {"a", EncodableList{EncodableValue(true), EncodableValue()}}})},
      // undefined, and what has no JSON form.
      {{std::nullopt, {}}, EncodableValue()},
      {{{}, "ReferenceError: Can't find variable: nope"},
       error("1", "ReferenceError: Can't find variable: nope")},
  };
  for (const Case& c : cases) {
    std::optional<MethodReply> answer;
    client_.call(kWebViewChannel, "evaluateJavaScript",
                 EncodableMap{{"viewId", id}, {"javaScriptString", "x"}},
                 &answer);
    settle();
    EXPECT_FALSE(answer) << "answered before the page did";
    ASSERT_FALSE(views_.scripts.empty());
    views_.scripts.back()(c.outcome);
    settle();
    EXPECT_EQ(answer, c.reply);
  }
}

TEST_F(WebViewPluginTest, ThePagesEventsReachTheInterfaceUntilItCloses) {
  const int64_t id = open();
  ASSERT_TRUE(views_.events);
  views_.events->urlRequested(id, "https://example.com/");
  views_.events->navigationStarted(id);
  views_.events->historyChanged(id, true, false);
  views_.events->navigationCompleted(id);
  views_.events->closed(id);
  // A second close, and anything after it, is not sent.
  views_.events->closed(id);
  views_.events->navigationStarted(id);
  settle();
  std::vector<engine::MethodCall> expected = {
      {"onUrlRequested",
       EncodableMap{{"id", id}, {"url", "https://example.com/"}}},
      {"onNavigationStarted", EncodableMap{{"id", id}}},
      {"onHistoryChanged",
       EncodableMap{{"id", id}, {"canGoBack", true}, {"canGoForward", false}}},
      {"onNavigationCompleted", EncodableMap{{"id", id}}},
      {"onWindowClose", EncodableMap{{"id", id}}},
  };
  EXPECT_EQ(heard_, expected);
  EXPECT_EQ(call("reload", EncodableMap{{"viewId", id}}),
            MethodReply(error("0", "can not find webview for id: 0")));
}

TEST_F(WebViewPluginTest, CloseAsksTheViewAndTheCloseEventFollows) {
  const int64_t id = open();
  EXPECT_EQ(call("close", EncodableMap{{"viewId", id}}),
            MethodReply(EncodableValue()));
  EXPECT_THAT(views_.done, ElementsAre("create 0", "close 0"));
  views_.events->closed(id);
  settle();
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].method, "onWindowClose");
}

TEST_F(WebViewPluginTest, OnlyRegisteredNamesCarryThePagesMessages) {
  const int64_t id = open();
  EXPECT_EQ(call("registerJavaScripInterface",
                 EncodableMap{{"viewId", id}, {"name", "native"}}),
            MethodReply(EncodableValue()));
  views_.events->scriptMessage(id, "native", "{\"n\":1}");
  views_.events->scriptMessage(id, "zentrio", "\"to the host\"");
  views_.events->scriptMessage(id + 1, "native", "2");
  settle();
  std::vector<engine::MethodCall> expected = {
      {"onJavaScriptMessage",
       EncodableMap{
           {"id", id}, {"name", "native"}, {"body", EncodableMap{{"n", 1}}}}},
  };
  EXPECT_EQ(heard_, expected);
  heard_.clear();
  call("unregisterJavaScripInterface",
       EncodableMap{{"viewId", id}, {"name", "native"}});
  views_.events->scriptMessage(id, "native", "3");
  settle();
  EXPECT_THAT(heard_, IsEmpty());
}

TEST_F(WebViewPluginTest, APromptGetsTheInterfacesTextOrNothing) {
  const int64_t id = open();
  struct Case {
    EncodableValue interfaceAnswer;
    std::string text;
  };
  const Case cases[] = {{EncodableValue("typed"), "typed"},
                        {EncodableValue(), ""},
                        {EncodableValue(5), ""}};
  for (const Case& c : cases) {
    interfaceAnswer_ = c.interfaceAnswer;
    heard_.clear();
    std::optional<std::string> text;
    views_.events->prompt(id, "Name?", "anon",
                          [&text](std::string t) { text = std::move(t); });
    settle();
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].method, "runJavaScriptTextInputPanelWithPrompt");
    EXPECT_EQ(heard_[0].arguments,
              EncodableValue(EncodableMap{
                  {"id", id}, {"prompt", "Name?"}, {"defaultText", "anon"}}));
    EXPECT_EQ(text, c.text);
  }
  // A view that is gone gets the empty text at once.
  std::optional<std::string> text;
  views_.events->prompt(id + 9, "?", "d",
                        [&text](std::string t) { text = std::move(t); });
  EXPECT_EQ(text, "");
}

TEST_F(WebViewPluginTest, ClearAllAnswersOnceTheDataIsGone) {
  std::optional<MethodReply> answer;
  client_.call(kWebViewChannel, "clearAll", EncodableValue(), &answer);
  settle();
  EXPECT_FALSE(answer);
  ASSERT_EQ(views_.clears.size(), 1u);
  views_.clears[0]();
  settle();
  EXPECT_EQ(answer, MethodReply(EncodableValue()));
}

}  // namespace
}  // namespace zen
