// The window plug-in's channel as the package's macOS implementation serves
// it, over a window the test holds: what each method changes and reads,
// and the events the interface hears.
#include "plugins/window_manager_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "engine/host_api.h"
#include "engine/method_codec.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using ::testing::ElementsAre;
using State = WindowControl::State;
using Event = WindowControl::Event;

class FakeWindow final : public WindowControl {
 public:
  std::function<void(Event)> handler;
  bool prevent = false;
  int closeRequests = 0;
  int quits = 0;
  Rect rect{10, 20, 800, 600};
  std::pair<double, double> minimum{0, 0};
  std::pair<double, double> maximum{0, 0};
  std::map<State, bool> states{{State::kVisible, true},
                               {State::kResizable, true},
                               {State::kClosable, true}};
  std::string name = "Zentrio";
  double alpha = 1;

  void setEventHandler(std::function<void(Event)> h) override {
    handler = std::move(h);
  }
  void setPreventClose(bool p) override { prevent = p; }
  bool preventClose() const override { return prevent; }
  void requestClose() override { ++closeRequests; }
  void quitApplication() override { ++quits; }
  Rect bounds() const override { return rect; }
  void move(double x, double y) override {
    rect.x = x;
    rect.y = y;
  }
  void resize(double w, double h) override {
    rect.width = w;
    rect.height = h;
  }
  void setMinimumSize(double w, double h) override { minimum = {w, h}; }
  void setMaximumSize(double w, double h) override { maximum = {w, h}; }
  bool is(State s) const override {
    auto it = states.find(s);
    return it != states.end() && it->second;
  }
  void set(State s, bool on) override { states[s] = on; }
  std::string title() const override { return name; }
  void setTitle(const std::string& t) override { name = t; }
  double opacity() const override { return alpha; }
  void setOpacity(double o) override { alpha = o; }
};

class WindowManagerTest : public ::testing::Test {
 protected:
  WindowManagerTest() {
    WindowManagerPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("WindowManagerPlugin"), window_);
    messenger_.setInterfaceHandler(
        kWindowManagerChannel,
        [this](std::span<const uint8_t> bytes, engine::BinaryReply reply) {
          auto call = engine::StandardMethodCodec::decodeMethodCall(bytes);
          EXPECT_TRUE(call.ok());
          if (call.ok()) {
            EXPECT_EQ(call.value().method, "onEvent");
            const auto* map = call.value().arguments.getIf<EncodableMap>();
            const std::string* name =
                map ? engine::textIn(*map, "eventName") : nullptr;
            events_.push_back(name ? *name : "?");
          }
          std::move(reply)({});
        });
  }

  MethodReply call(const std::string& method, EncodableValue arguments = {}) {
    std::optional<MethodReply> answer;
    client_.call(kWindowManagerChannel, method, std::move(arguments), &answer);
    fakes_.mainQueue.runUntilIdle();
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(engine::NotImplemented{});
  }

  static MethodReply value(EncodableValue v) { return MethodReply(v); }

  testing::TestPlatform fakes_;
  FakeWindow window_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
  std::vector<std::string> events_;
};

TEST_F(WindowManagerTest, StatesAreReadAndSetAsTheInterfaceAsks) {
  const struct {
    const char* getter;
    const char* on;
    const char* off;
    EncodableValue onArguments;
    EncodableValue offArguments;
    State state;
  } cases[] = {
      {"isVisible",
       "show",
       "hide",
       EncodableMap{{"inactive", false}},
       {},
       State::kVisible},
      {"isMaximized",
       "maximize",
       "unmaximize",
       EncodableMap{{"vertically", false}},
       {},
       State::kMaximized},
      {"isMinimized", "minimize", "restore", {}, {}, State::kMinimized},
      {"isFullScreen", "setFullScreen", "setFullScreen",
       EncodableMap{{"isFullScreen", true}},
       EncodableMap{{"isFullScreen", false}}, State::kFullScreen},
      {"isAlwaysOnTop", "setAlwaysOnTop", "setAlwaysOnTop",
       EncodableMap{{"isAlwaysOnTop", true}},
       EncodableMap{{"isAlwaysOnTop", false}}, State::kAlwaysOnTop},
      {"isResizable", "setResizable", "setResizable",
       EncodableMap{{"isResizable", true}},
       EncodableMap{{"isResizable", false}}, State::kResizable},
      {"isSkipTaskbar", "setSkipTaskbar", "setSkipTaskbar",
       EncodableMap{{"isSkipTaskbar", true}},
       EncodableMap{{"isSkipTaskbar", false}}, State::kSkipTaskbar},
      {"isClosable", "setClosable", "setClosable",
       EncodableMap{{"isClosable", true}}, EncodableMap{{"isClosable", false}},
       State::kClosable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.on, c.onArguments), value(true)) << c.on;
    EXPECT_TRUE(window_.is(c.state)) << c.on;
    EXPECT_EQ(call(c.getter), value(true)) << c.getter;
    EXPECT_EQ(call(c.off, c.offArguments), value(true)) << c.off;
    EXPECT_FALSE(window_.is(c.state)) << c.off;
    EXPECT_EQ(call(c.getter), value(false)) << c.getter;
  }
  EXPECT_EQ(call("focus"), value(true));
  EXPECT_TRUE(window_.is(State::kFocused));
  EXPECT_EQ(call("isFocused"), value(true));
}

TEST_F(WindowManagerTest, PlaceSizeTitleAndOpacity) {
  EXPECT_EQ(
      call("getBounds", EncodableMap{{"devicePixelRatio", 2.0}}),
      value(EncodableMap{
          {"x", 10.0}, {"y", 20.0}, {"width", 800.0}, {"height", 600.0}}));
  // Only a size: the place stays.
  EXPECT_EQ(call("setBounds", EncodableMap{{"devicePixelRatio", 1.0},
                                           {"width", 640.0},
                                           {"height", 480.0},
                                           {"animate", false}}),
            value(true));
  EXPECT_EQ(window_.rect.x, 10);
  EXPECT_EQ(window_.rect.width, 640);
  // A lone coordinate moves nothing; integers count as numbers.
  EXPECT_EQ(call("setBounds", EncodableMap{{"x", 5.0}}), value(true));
  EXPECT_EQ(window_.rect.x, 10);
  EXPECT_EQ(call("setBounds", EncodableMap{{"x", int32_t{5}}, {"y", 7.5}}),
            value(true));
  EXPECT_EQ(window_.rect.x, 5);
  EXPECT_EQ(window_.rect.y, 7.5);
  EXPECT_EQ(window_.rect.width, 640);

  EXPECT_EQ(
      call("setMinimumSize", EncodableMap{{"width", 400.0}, {"height", 300.0}}),
      value(true));
  EXPECT_EQ(call("setMaximumSize",
                 EncodableMap{{"width", 1600.0}, {"height", 1200.0}}),
            value(true));
  EXPECT_EQ(window_.minimum, std::make_pair(400.0, 300.0));
  EXPECT_EQ(window_.maximum, std::make_pair(1600.0, 1200.0));

  EXPECT_EQ(call("setTitle", EncodableMap{{"title", "Zentrio — on"}}),
            value(true));
  EXPECT_EQ(call("getTitle"), value("Zentrio — on"));
  EXPECT_EQ(call("setOpacity", EncodableMap{{"opacity", 0.5}}), value(true));
  EXPECT_EQ(call("getOpacity"), value(0.5));
}

// Older releases ask for the place and the size apart (0.1.6's
// window_manager.dart: getPosition, getSize, setPosition, setSize, each
// with the ratio); each half answers, or changes, its own two numbers.
TEST_F(WindowManagerTest, PlaceAndSizeInTheirOlderHalves) {
  const struct {
    const char* method;
    EncodableMap arguments;
    MethodReply answer;
    WindowControl::Rect after;
  } cases[] = {
      {"getPosition",
       {{"devicePixelRatio", 2.0}},
       value(EncodableMap{{"x", 10.0}, {"y", 20.0}}),
       {10, 20, 800, 600}},
      {"getSize",
       {{"devicePixelRatio", 2.0}},
       value(EncodableMap{{"width", 800.0}, {"height", 600.0}}),
       {10, 20, 800, 600}},
      {"setPosition",
       {{"x", 5.0}, {"y", 6.0}, {"animate", false}},
       value(true),
       {5, 6, 800, 600}},
      {"setSize",
       {{"width", 640.0}, {"height", int32_t{480}}},
       value(true),
       {5, 6, 640, 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(call(c.method, c.arguments), c.answer);
    EXPECT_EQ(window_.rect.x, c.after.x);
    EXPECT_EQ(window_.rect.y, c.after.y);
    EXPECT_EQ(window_.rect.width, c.after.width);
    EXPECT_EQ(window_.rect.height, c.after.height);
  }
  const MethodReply refused = call("setSize", EncodableMap{{"width", 1.0}});
  const auto* error = std::get_if<engine::MethodError>(&refused);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, engine::kInvalidArgumentsCode);
}

TEST_F(WindowManagerTest, CloseDestroyAndPreventClose) {
  EXPECT_EQ(call("isPreventClose"), value(false));
  EXPECT_EQ(call("setPreventClose", EncodableMap{{"isPreventClose", true}}),
            value(true));
  EXPECT_TRUE(window_.prevent);
  EXPECT_EQ(call("isPreventClose"), value(true));
  EXPECT_EQ(call("close"), value(true));
  EXPECT_EQ(window_.closeRequests, 1);
  EXPECT_EQ(window_.quits, 0);
  EXPECT_EQ(call("destroy"), value(true));
  EXPECT_EQ(window_.quits, 1);
}

TEST_F(WindowManagerTest, EventsReachTheInterfaceByTheirNames) {
  for (Event event : {Event::kClose, Event::kFocus, Event::kBlur,
                      Event::kMaximize, Event::kUnmaximize, Event::kMinimize,
                      Event::kRestore, Event::kEnterFullScreen,
                      Event::kLeaveFullScreen, Event::kResize, Event::kMove}) {
    window_.handler(event);
  }
  fakes_.mainQueue.runUntilIdle();
  EXPECT_THAT(events_, ElementsAre("close", "focus", "blur", "maximize",
                                   "unmaximize", "minimize", "restore",
                                   "enter-full-screen", "leave-full-screen",
                                   "resize", "resized", "move", "moved"));
}

TEST_F(WindowManagerTest, MalformedAndUnservedCalls) {
  const struct {
    const char* method;
    EncodableValue arguments;
  } refused[] = {
      {"setFullScreen", EncodableMap{}},
      {"setAlwaysOnTop", EncodableMap{{"isAlwaysOnTop", "yes"}}},
      {"setPreventClose", EncodableValue()},
      {"setMinimumSize", EncodableMap{{"width", 1.0}}},
      {"setTitle", EncodableMap{{"title", int32_t{3}}}},
      {"setOpacity", EncodableMap{}},
  };
  for (const auto& c : refused) {
    const MethodReply reply = call(c.method, c.arguments);
    const auto* error = std::get_if<engine::MethodError>(&reply);
    ASSERT_TRUE(error) << c.method;
    EXPECT_EQ(error->code, "invalid-arguments") << c.method;
  }
  EXPECT_FALSE(window_.is(State::kFullScreen));
  EXPECT_EQ(window_.name, "Zentrio");
  // Dock badges and progress have no place on a Linux desktop.
  for (const char* method : {"setBadgeLabel", "setProgressBar", "blur"}) {
    EXPECT_EQ(call(method), MethodReply(engine::NotImplemented{})) << method;
  }
}

}  // namespace
}  // namespace zen
