// The in-app web view plug-in through the real host on Xvfb: a web view
// window opened by the interface loads pages from a loopback server, its
// navigation and scripts reach the interface, its page finds none of the
// host's bridge and posts only to the names the interface registered, and
// closing it, by the person or by the interface, is heard once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/bridge_frame.h"
#include "engine/method_codec.h"
#include "tests/ui/ui_host.h"
#include "tests/ui/window_fixture.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;
using engine::MethodReply;
using testing::BridgeClient;
using testing::WindowTest;

constexpr char kChannel[] = "webview_window";
constexpr char kTitle[] = "Zen Web View Test";

// Web pages on a loopback port, served on a thread of its own: /first and
// /second, each with its title, and /download, a file to be saved.
class PageServer {
 public:
  PageServer() {
    std::promise<int> port;
    auto ready = port.get_future();
    thread_ = std::thread([this, &port] { serve(port); });
    port_ = ready.get();
  }
  ~PageServer() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve(std::promise<int>& port) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, &PageServer::onRequest, nullptr,
                            nullptr);
    GError* error = nullptr;
    int bound = 0;
    if (soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY,
                                 &error)) {
      GSList* uris = soup_server_get_uris(server);
      if (uris) bound = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    g_clear_error(&error);
    port.set_value(bound);
    g_main_loop_run(loop_);
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void onRequest(SoupServer*, SoupServerMessage* message,
                        const char* path, GHashTable*, gpointer) {
    const std::string which = path;
    if (which == "/download") {
      // A file the server asks to be saved, as any site may.
      soup_message_headers_append(
          soup_server_message_get_response_headers(message),
          "Content-Disposition", "attachment; filename=\"dropped.bin\"");
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "application/octet-stream",
                                       SOUP_MEMORY_STATIC, "data", 4);
      return;
    }
    if (which != "/first" && which != "/second") {
      soup_server_message_set_status(message, 404, nullptr);
      return;
    }
    const std::string name = which == "/first" ? "First" : "Second";
    const std::string page = "<!doctype html><html><head><title>" + name +
                             " Page</title></head><body>" + name +
                             "</body></html>";
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY,
                                     page.data(), page.size());
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int port_ = 0;
};

TEST_F(WindowTest, AWebViewWindowLoadsRunsScriptsAndClosesOnce) {
  PageServer pages;
  startAndWaitForThePage();
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  auto call = [&](const std::string& method, EncodableMap arguments) {
    return methodCall(interface, kChannel, method,
                      EncodableValue(std::move(arguments)));
  };
  // The host's next call named `method` on the channel, past the others;
  // none within the limit.
  auto until = [&](const std::string& method,
                   int limitMs = testing::kHangLimitMs) {
    for (;;) {
      auto next = nextHostCall(interface, kChannel, limitMs);
      if (!next || next->method == method) return next;
    }
  };

  const MethodReply created = call("create", {{"windowWidth", 640},
                                              {"windowHeight", 480},
                                              {"title", kTitle},
                                              {"titleBarHeight", 40},
                                              {"titleBarTopPadding", 0}});
  ASSERT_EQ(created, MethodReply(EncodableValue(int64_t{0})));
  const int64_t id = 0;
  auto evaluate = [&](const std::string& script) {
    return call("evaluateJavaScript",
                {{"viewId", id}, {"javaScriptString", script}});
  };
  EXPECT_TRUE(testing::eventually([&] {
    return host_->xTool("state", kTitle).find("mapped=1") != std::string::npos;
  })) << host_->xTool("state", kTitle);
  EXPECT_EQ(
      call("registerJavaScripInterface", {{"viewId", id}, {"name", "native"}}),
      MethodReply(EncodableValue()));

  // The page loads, and its navigation reaches the interface.
  const std::string first = pages.url("/first");
  EXPECT_EQ(call("launch", {{"viewId", id}, {"url", first}}),
            MethodReply(EncodableValue()));
  auto requested = until("onUrlRequested");
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->arguments,
            EncodableValue(EncodableMap{{"id", id}, {"url", first}}));
  auto started = until("onNavigationStarted");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->arguments, EncodableValue(EncodableMap{{"id", id}}));
  ASSERT_TRUE(until("onNavigationCompleted"));

  // Scripts answer their values, and a script that throws the package's
  // error.
  EXPECT_EQ(evaluate("document.title"),
            MethodReply(EncodableValue("First Page")));
  EXPECT_EQ(
      evaluate("({list: ['a', true], sum: 1 + 2})"),
      MethodReply(EncodableValue(EncodableMap{
          {"list", EncodableList{EncodableValue("a"), EncodableValue(true)}},
          {"sum", 3}})));
  EXPECT_EQ(evaluate("undefined"), MethodReply(EncodableValue()));
  const MethodReply thrown = evaluate("throw new Error('broken on purpose')");
  const auto* error = std::get_if<MethodError>(&thrown);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "1");
  EXPECT_THAT(error->message.value_or(""),
              ::testing::HasSubstr("broken on purpose"));

  // None of the host's bridge is there: not its handler, not its receiver.
  EXPECT_EQ(evaluate("[typeof window.zentrioBridge, "
                     "typeof window.webkit.messageHandlers.zentrio, "
                     "typeof window.webkit.messageHandlers.native]"
                     ".join(',')"),
            MethodReply(EncodableValue("undefined,undefined,object")));
  // The page posts to the registered name, and to no other.
  EXPECT_EQ(evaluate("window.webkit.messageHandlers.native.postMessage("
                     "{n: 1}); 'sent'"),
            MethodReply(EncodableValue("sent")));
  auto message = until("onJavaScriptMessage");
  ASSERT_TRUE(message);
  EXPECT_EQ(
      message->arguments,
      EncodableValue(EncodableMap{
          {"id", id}, {"name", "native"}, {"body", EncodableMap{{"n", 1}}}}));
  EXPECT_EQ(
      evaluate("const tried = [];"
               "for (const name of ['zentrio', 'other']) {"
               "  try { window.webkit.messageHandlers[name].postMessage(2);"
               "        tried.push('sent'); }"
               "  catch (e) { tried.push('refused'); } }"
               "window.webkit.messageHandlers.native.postMessage({n: 3});"
               "tried.join(',')"),
      MethodReply(EncodableValue("refused,refused")));
  // The next message is the one after them: nothing came in between.
  message = until("onJavaScriptMessage");
  ASSERT_TRUE(message);
  EXPECT_EQ(
      message->arguments,
      EncodableValue(EncodableMap{
          {"id", id}, {"name", "native"}, {"body", EncodableMap{{"n", 3}}}}));

  // A second page, then back: the history follows.
  EXPECT_EQ(call("launch", {{"viewId", id}, {"url", pages.url("/second")}}),
            MethodReply(EncodableValue()));
  auto history = until("onHistoryChanged");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->arguments,
            EncodableValue(EncodableMap{
                {"id", id}, {"canGoBack", true}, {"canGoForward", false}}));
  ASSERT_TRUE(until("onNavigationCompleted"));
  EXPECT_EQ(call("back", {{"viewId", id}}), MethodReply(EncodableValue()));
  history = until("onHistoryChanged");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->arguments,
            EncodableValue(EncodableMap{
                {"id", id}, {"canGoBack", false}, {"canGoForward", true}}));
  ASSERT_TRUE(until("onNavigationCompleted"));
  EXPECT_EQ(evaluate("document.title"),
            MethodReply(EncodableValue("First Page")));

  // The page's prompt asks the interface, whose text the page gets.
  const int64_t asking = ++nextId_;
  interface.send(engine::encodeFrame(
      {engine::FrameKind::kInterfaceCall, asking, kChannel,
       engine::StandardMethodCodec::encodeMethodCall(
           {"evaluateJavaScript",
            EncodableMap{{"viewId", id},
                         {"javaScriptString", "prompt('Name?', 'anon')"}}})}));
  std::optional<MethodReply> prompted;
  for (int frames = 0; !prompted && frames < 50; ++frames) {
    auto frame =
        engine::decodeFrame(interface.next().value_or(std::vector<uint8_t>{}));
    ASSERT_TRUE(frame);
    if (frame->kind == engine::FrameKind::kHostCall) {
      auto asked = engine::StandardMethodCodec::decodeMethodCall(frame->bytes);
      ASSERT_TRUE(asked.ok());
      if (asked.value().method != "runJavaScriptTextInputPanelWithPrompt") {
        continue;
      }
      EXPECT_EQ(asked.value().arguments,
                EncodableValue(EncodableMap{
                    {"id", id}, {"prompt", "Name?"}, {"defaultText", "anon"}}));
      interface.send(engine::encodeFrame(
          {engine::FrameKind::kInterfaceReply, frame->id, "",
           engine::StandardMethodCodec::encodeSuccessEnvelope(
               EncodableValue("typed"))}));
    } else if (frame->kind == engine::FrameKind::kHostReply &&
               frame->id == asking) {
      auto reply = engine::StandardMethodCodec::decodeEnvelope(frame->bytes);
      ASSERT_TRUE(reply.ok());
      prompted = reply.value();
    }
  }
  EXPECT_EQ(prompted, MethodReply(EncodableValue("typed")));

  // What a page hands over is at most what a bridge frame holds (1 MiB): a
  // larger message, script value or prompt is dropped and logged.
  const std::string big = "'x'.repeat(2 * 1024 * 1024)";
  EXPECT_EQ(evaluate("window.webkit.messageHandlers.native.postMessage(" + big +
                     ");"
                     "window.webkit.messageHandlers.native.postMessage({n: 5});"
                     "'sent'"),
            MethodReply(EncodableValue("sent")));
  message = until("onJavaScriptMessage");
  ASSERT_TRUE(message);
  EXPECT_EQ(
      message->arguments,
      EncodableValue(EncodableMap{
          {"id", id}, {"name", "native"}, {"body", EncodableMap{{"n", 5}}}}));
  EXPECT_EQ(evaluate(big),
            MethodReply(MethodError{
                "1", "the script's value is larger than 1 MiB", {}}));
  EXPECT_EQ(evaluate("String(prompt(" + big + "))"),
            MethodReply(EncodableValue("null")));
  for (const char* line :
       {"[web view] dropped a message larger than 1 MiB",
        "[web view] dropped a script's value larger than 1 MiB",
        "[web view] dropped a prompt larger than 1 MiB"}) {
    EXPECT_TRUE(testing::eventually([&] {
      return host_->stderrText().find(line) != std::string::npos;
    })) << line;
  }

  // Only web pages load.
  for (const char* refused :
       {"file:///etc/passwd", "javascript:alert(1)", "about:blank"}) {
    EXPECT_EQ(call("launch", {{"viewId", id}, {"url", refused}}),
              MethodReply(MethodError{"0",
                                      "failed to parse url: only http and "
                                      "https pages load in a web view",
                                      {}}))
        << refused;
  }

  // Nor does a page lead there, or save a file, by itself: it stays where
  // it was.
  EXPECT_EQ(evaluate("location.href = 'file:///etc/passwd'; 'asked'"),
            MethodReply(EncodableValue("asked")));
  // (WebKit or the view's own check refuses it; either way the page stays.)
  EXPECT_FALSE(testing::eventually(
      [&] {
        return evaluate("location.protocol") !=
               MethodReply(EncodableValue("http:"));
      },
      1500));
  EXPECT_EQ(evaluate("location.href = '/download'; 'asked'"),
            MethodReply(EncodableValue("asked")));
  EXPECT_TRUE(testing::eventually([&] {
    return host_->stderrText().find("[web view] refused a download") !=
           std::string::npos;
  }));
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(scratch_)) {
    EXPECT_NE(entry.path().filename(), "dropped.bin") << entry.path();
  }

  // The person closes the window: the interface hears it once.
  host_->xTool("close", kTitle);
  auto closed = until("onWindowClose");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->arguments, EncodableValue(EncodableMap{{"id", id}}));
  EXPECT_FALSE(until("onWindowClose", 1500));
  EXPECT_EQ(
      call("reload", {{"viewId", id}}),
      MethodReply(MethodError{"0", "can not find webview for id: 0", {}}));

  // The interface closes a second one: heard once too.
  ASSERT_EQ(call("create", {{"title", "Second Web View"}}),
            MethodReply(EncodableValue(int64_t{1})));
  EXPECT_EQ(call("close", {{"viewId", 1}}), MethodReply(EncodableValue()));
  closed = until("onWindowClose");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->arguments,
            EncodableValue(EncodableMap{{"id", int64_t{1}}}));
  EXPECT_FALSE(until("onWindowClose", 1500));
}

// A reopen looks at every window of the application, the web views'
// included: while a web view's window shows, the hidden main window stays
// hidden and the one that shows comes to the front; once none shows, the
// main window comes back.
TEST_F(WindowTest, AReopenLooksAtTheWebViewsWindowsToo) {
  startAndWaitForThePage();
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());
  ASSERT_EQ(methodCall(interface, kChannel, "create",
                       EncodableValue(EncodableMap{{"windowWidth", 400},
                                                   {"windowHeight", 300},
                                                   {"title", kTitle},
                                                   {"titleBarHeight", 40},
                                                   {"titleBarTopPadding", 0}})),
            MethodReply(EncodableValue(int64_t{0})));
  auto webView = [&] { return host_->xTool("state", kTitle); };
  ASSERT_TRUE(testing::eventually([&] {
    return webView().starts_with("mapped=1");
  })) << webView();
  host_->xTool("close", "Zentrio");
  ASSERT_TRUE(
      testing::eventually([&] { return state() == "mapped=0 focused=0\n"; }));
  // Another window takes the focus, so that the reopen's shows.
  const std::string coverOut = scratch_ + "/cover.out";
  const pid_t cover =
      testing::spawn(ZEN_X_TOOL, {"cover", "60"}, host_->env(), coverOut);
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::readFile(coverOut) == "covered\n"; }));

  EXPECT_EQ(host_->launchAgain(), 0) << host_->launchText();
  EXPECT_TRUE(testing::eventually([&] {
    return webView() == "mapped=1 focused=1\n";
  })) << webView();
  EXPECT_EQ(state(), "mapped=0 focused=0\n") << "the main window stays hidden";

  host_->xTool("close", kTitle);
  ASSERT_TRUE(
      testing::eventually([&] { return !webView().starts_with("mapped=1"); }));
  EXPECT_EQ(host_->launchAgain(), 0) << host_->launchText();
  EXPECT_TRUE(testing::eventually([&] {
    return state().starts_with("mapped=1");
  })) << state();
  kill(cover, SIGTERM);
  testing::waitExit(cover);
}

}  // namespace
}  // namespace zen
