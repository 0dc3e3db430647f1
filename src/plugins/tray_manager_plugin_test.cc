// The tray plug-in's channel as the package's macOS implementation serves
// it: what reaches the tray, and the clicks the interface hears back.
#include "plugins/tray_manager_plugin.h"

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
using engine::MethodReply;
using ::testing::ElementsAre;

class FakeInterfaceTray final : public InterfaceTray {
 public:
  std::optional<Part> part;
  int changes = 0;
  void setInterfacePart(std::optional<Part> next) override {
    part = std::move(next);
    ++changes;
  }
};

EncodableMap menuItem(int32_t id, const char* type, const char* label,
                      EncodableMap extra = {}) {
  EncodableMap item{
      {"id", id}, {"type", type}, {"label", label}, {"disabled", false}};
  for (const auto& entry : extra.entries()) item.set(entry.key, entry.value);
  return item;
}

class TrayManagerTest : public ::testing::Test {
 protected:
  TrayManagerTest() {
    TrayManagerPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("TrayManagerPlugin"), tray_);
    messenger_.setInterfaceHandler(
        kTrayManagerChannel,
        [this](std::span<const uint8_t> bytes, engine::BinaryReply reply) {
          auto call = engine::StandardMethodCodec::decodeMethodCall(bytes);
          EXPECT_TRUE(call.ok());
          if (call.ok()) heard_.push_back(call.value());
          std::move(reply)({});
        });
  }

  MethodReply call(const std::string& method, EncodableValue arguments = {}) {
    std::optional<MethodReply> answer;
    client_.call(kTrayManagerChannel, method, std::move(arguments), &answer);
    fakes_.mainQueue.runUntilIdle();
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(engine::NotImplemented{});
  }

  // Picks the item at `path` (indices into nested menus) of the tray's menu.
  void click(std::initializer_list<size_t> path) {
    ASSERT_TRUE(tray_.part);
    const std::vector<StatusMenuItem>* level = &tray_.part->menu;
    const StatusMenuItem* item = nullptr;
    for (size_t index : path) {
      ASSERT_LT(index, level->size());
      item = &(*level)[index];
      level = &item->submenu;
    }
    ASSERT_TRUE(item->onClick);
    item->onClick();
    fakes_.mainQueue.runUntilIdle();
  }

  static MethodReply ok() { return EncodableValue(true); }

  testing::TestPlatform fakes_;
  FakeInterfaceTray tray_;  // outlives the plug-in, as the host's does
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
  std::vector<engine::MethodCall> heard_;
};

TEST_F(TrayManagerTest, IconTooltipAndTitleReachTheTray) {
  // Text for an icon not made yet is dropped, as on a Mac.
  EXPECT_EQ(call("setToolTip", EncodableMap{{"toolTip", "early"}}), ok());
  EXPECT_FALSE(tray_.part);

  // A Mac's interface sends the bytes; one built for Linux the path only.
  EXPECT_EQ(call("setIcon", EncodableMap{{"iconPath", "/assets/tray.png"},
                                         {"base64Icon", "iVBORw0KGgo="},
                                         {"isTemplate", true},
                                         {"iconSize", int32_t{18}}}),
            ok());
  ASSERT_TRUE(tray_.part);
  EXPECT_EQ(tray_.part->look.iconPngBase64, "iVBORw0KGgo=");
  EXPECT_EQ(tray_.part->look.iconFile, "");
  EXPECT_EQ(tray_.part->look.toolTip, "");
  EXPECT_EQ(call("setIcon", EncodableMap{{"iconPath", "/assets/tray.png"}}),
            ok());
  EXPECT_EQ(tray_.part->look.iconPngBase64, "");
  EXPECT_EQ(tray_.part->look.iconFile, "/assets/tray.png");

  EXPECT_EQ(call("setToolTip", EncodableMap{{"toolTip", "Zentrio: on"}}), ok());
  EXPECT_EQ(call("setTitle", EncodableMap{{"title", "3 MB/s"}}), ok());
  EXPECT_EQ(tray_.part->look.toolTip, "Zentrio: on");
  EXPECT_EQ(tray_.part->look.title, "3 MB/s");

  // Meaningless in a desktop's tray, answered as on a Mac.
  EXPECT_EQ(call("setIconPosition", EncodableMap{{"iconPosition", "left"}}),
            ok());
  EXPECT_EQ(call("popUpContextMenu", EncodableMap{{"bringAppToFront", true}}),
            ok());
  EXPECT_EQ(call("getBounds", EncodableMap{{"devicePixelRatio", 2.0}}),
            MethodReply(EncodableValue()));

  EXPECT_EQ(call("destroy"), ok());
  EXPECT_FALSE(tray_.part);
  // A new icon starts without the old one's text.
  EXPECT_EQ(call("setIcon", EncodableMap{{"iconPath", "/a.png"}}), ok());
  EXPECT_EQ(tray_.part->look.toolTip, "");
}

TEST_F(TrayManagerTest, TheMenuShowsAndItsClicksComeBack) {
  EXPECT_EQ(call("setIcon", EncodableMap{{"iconPath", "/a.png"}}), ok());
  const EncodableMap menu{
      {"items",
       EncodableList{
           menuItem(1, "normal", "Open"),
           menuItem(2, "separator", ""),
           menuItem(3, "checkbox", "Kill switch", {{"checked", true}}),
           menuItem(4, "checkbox", "Mixed"),
           menuItem(5, "normal", "Greyed", {{"disabled", true}}),
           menuItem(6, "submenu", "Servers",
                    {{"submenu", EncodableMap{{"items", EncodableList{menuItem(
                                                            70000, "normal",
                                                            "Frankfurt")}}}}}),
       }}};
  EXPECT_EQ(call("setContextMenu", EncodableMap{{"menu", menu}}), ok());
  ASSERT_TRUE(tray_.part);
  const auto& items = tray_.part->menu;
  ASSERT_EQ(items.size(), 6u);
  using Type = StatusMenuItem::Type;
  EXPECT_EQ(items[0].type, Type::kStandard);
  EXPECT_EQ(items[0].label, "Open");
  EXPECT_TRUE(items[0].enabled);
  EXPECT_EQ(items[1].type, Type::kSeparator);
  EXPECT_FALSE(items[1].onClick);
  EXPECT_EQ(items[2].type, Type::kCheckbox);
  EXPECT_EQ(items[2].checked, std::optional<bool>(true));
  EXPECT_EQ(items[3].checked, std::nullopt);
  EXPECT_FALSE(items[4].enabled);
  EXPECT_EQ(items[5].type, Type::kSubmenu);
  ASSERT_EQ(items[5].submenu.size(), 1u);
  EXPECT_EQ(items[5].submenu[0].label, "Frankfurt");

  click({0});
  click({2});
  click({5, 0});
  // The checkbox is not toggled here: its state always comes from the
  // interface.
  EXPECT_EQ(tray_.part->menu[2].checked, std::optional<bool>(true));
  ASSERT_EQ(heard_.size(), 3u);
  EXPECT_EQ(heard_[0], (engine::MethodCall{"onTrayMenuItemClick",
                                           EncodableMap{{"id", int32_t{1}}}}));
  EXPECT_EQ(heard_[1].arguments, EncodableValue(EncodableMap{{"id", 3}}));
  EXPECT_EQ(heard_[2].arguments,
            EncodableValue(EncodableMap{{"id", int32_t{70000}}}));
}

TEST_F(TrayManagerTest, IconClicksComeBackAsBothEdges) {
  EXPECT_EQ(call("setIcon", EncodableMap{{"iconPath", "/a.png"}}), ok());
  tray_.part->onActivate();
  tray_.part->onContextMenu();
  fakes_.mainQueue.runUntilIdle();
  std::vector<std::string> methods;
  for (const auto& heard : heard_) methods.push_back(heard.method);
  EXPECT_THAT(methods, ElementsAre("onTrayIconMouseDown", "onTrayIconMouseUp",
                                   "onTrayIconRightMouseDown",
                                   "onTrayIconRightMouseUp"));
}

TEST_F(TrayManagerTest, MalformedCallsAreRefusedAndChangeNothing) {
  const EncodableMap noId{{"items", EncodableList{EncodableMap{
                                        {"type", "normal"}, {"label", "x"}}}}};
  const EncodableMap noItems{{"entries", EncodableList{}}};
  // A menu nested deeper than anyone can open.
  EncodableMap deep = menuItem(1, "normal", "leaf");
  for (int i = 0; i < 40; ++i) {
    deep =
        menuItem(1, "submenu", "level",
                 {{"submenu", EncodableMap{{"items", EncodableList{deep}}}}});
  }
  const struct {
    const char* method;
    EncodableValue arguments;
  } cases[] = {
      {"setIcon", EncodableMap{{"isTemplate", true}}},
      {"setIcon", EncodableValue("not a map")},
      {"setContextMenu", EncodableMap{}},
      {"setContextMenu", EncodableMap{{"menu", noId}}},
      {"setContextMenu", EncodableMap{{"menu", noItems}}},
      {"setContextMenu",
       EncodableMap{{"menu", EncodableMap{{"items", EncodableList{deep}}}}}},
  };
  for (const auto& c : cases) {
    const MethodReply reply = call(c.method, c.arguments);
    const auto* error = std::get_if<engine::MethodError>(&reply);
    ASSERT_TRUE(error) << c.method;
    EXPECT_EQ(error->code, "invalid-arguments");
  }
  EXPECT_EQ(tray_.changes, 0);
  EXPECT_EQ(call("setHighlighted"), MethodReply(engine::NotImplemented{}));
}

TEST(TrayManagerLifetimeTest, TheInterfacesIconGoesWithTheEngine) {
  testing::TestPlatform fakes;
  FakeInterfaceTray tray;
  {
    engine::EngineMessenger messenger(fakes.mainQueue);
    engine::EnginePluginRegistry registry(messenger);
    TrayManagerPlugin::registerWithRegistrar(
        registry.registrarForPlugin("TrayManagerPlugin"), tray);
    testing::InterfaceClient client(messenger);
    std::optional<MethodReply> answer;
    client.call(kTrayManagerChannel, "setIcon",
                EncodableMap{{"iconPath", "/a.png"}}, &answer);
    fakes.mainQueue.runUntilIdle();
    ASSERT_TRUE(tray.part);
  }
  EXPECT_FALSE(tray.part);
}

}  // namespace
}  // namespace zen
