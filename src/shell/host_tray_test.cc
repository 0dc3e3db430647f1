// The host's own tray item over the VPN channel: on the extension back-end
// (fake preferences and connections) its entries, the tunnel's state,
// connecting and disconnecting through the channel's own handlers, and the
// interface's part beside the host's; on the helper back-end (the fake
// helper) that it leaves the helper alone until the channel's traffic has
// connected the link.
#include "shell/host_tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/helper_backend_fixture.h"

namespace zen {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeReply;

class FakeStatusItem final : public StatusItem {
 public:
  StatusItemLook look;
  std::vector<StatusMenuItem> menu;
  Events events;
  int shown = 0;

  void show(const StatusItemLook& next,
            std::vector<StatusMenuItem> items) override {
    look = next;
    menu = std::move(items);
    ++shown;
  }
  void setEvents(Events next) override { events = std::move(next); }

  // The labels as a panel lists them, "-" for a separator, "(x)" around a
  // disabled one.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& item : menu) {
      if (item.type == StatusMenuItem::Type::kSeparator) {
        out.push_back("-");
      } else {
        out.push_back(item.enabled ? item.label : "(" + item.label + ")");
      }
    }
    return out;
  }
  void click(const std::string& label) {
    for (const auto& item : menu) {
      if (item.label == label && item.enabled && item.onClick) {
        auto run = item.onClick;
        run();
        return;
      }
    }
    ADD_FAILURE() << "no enabled entry " << label;
  }
};

class HostTrayTest : public testing::HelperBackEndTest {
 protected:
  HostTrayTest() {
    platform_.fileManager.existing.insert("/bundle/plugins/PacketTunnel.appex");
    plugin_ = std::make_shared<VPNPlugin>(platform_.platform());
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
    // As the interface does at its start: create the configuration, hand
    // over the settings a start needs.
    call(90, "access");
    call(91, "set_hive",
         engine::EncodableMap{
             {"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu"}});
    call(92, "set_token",
         engine::EncodableMap{{"app", "a"},
                              {"uid", "u"},
                              {"token", "t"},
                              {"device", "d"},
                              {"version", "v"}});
    call(93, "set_force_routing", engine::EncodableMap{{"state", "on"}});
    queue().runUntilIdle();
    tray_ = std::make_unique<HostTray>(
        item_, *plugin_, queue(),
        HostTray::Actions{.showWindow = [this] { ++shows_; },
                          .quit = [this] { ++quits_; }});
  }

  testing::FakeVPNConnection& connection() {
    const auto& stored = platform_.tunnelPreferences.stored;
    EXPECT_EQ(stored.size(), 1u);
    return platform_.vpnConnections.connection(
        stored.empty() ? "" : stored.front().identifier);
  }
  // The system's notice that the tunnel's status changed.
  void tunnelBecomes(VPNStatus status) {
    platform_.vpnConnections.changeStatus(connection(), status);
  }

  FakeStatusItem item_;
  std::unique_ptr<HostTray> tray_;
  int shows_ = 0;
  int quits_ = 0;
};

TEST_F(HostTrayTest, ShowsTheTunnelsStateAndItsEntries) {
  tray_->start();
  queue().runUntilIdle();
  // Nothing is asked at start; the menu's opening asks.
  EXPECT_THAT(item_.labels(),
              ElementsAre("Show window", "-", "(Status unknown)", "Connect",
                          "-", "Quit"));
  item_.events.menuOpening();
  queue().runUntilIdle();
  EXPECT_THAT(item_.labels(), ElementsAre("Show window", "-", "(Disconnected)",
                                          "Connect", "-", "Quit"));
  EXPECT_EQ(item_.look.iconName, "network-vpn-disconnected-symbolic");
  EXPECT_EQ(item_.look.toolTip, "Zentrio: Disconnected");

  item_.click("Show window");
  item_.click("Quit");
  EXPECT_EQ(shows_, 1);
  EXPECT_EQ(quits_, 1);
  // Without an interface icon, a click on the icon shows the window.
  item_.events.activate();
  EXPECT_EQ(shows_, 2);

  // The tunnel's status changes show as they come.
  tunnelBecomes(VPNStatus::kConnected);
  queue().runUntilIdle();
  EXPECT_THAT(item_.labels(), ElementsAre("Show window", "-", "(Connected)",
                                          "Disconnect", "-", "Quit"));
  EXPECT_EQ(item_.look.iconName, "network-vpn-symbolic");
  tunnelBecomes(VPNStatus::kDisconnecting);
  queue().runUntilIdle();
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kDisconnecting);
}

TEST_F(HostTrayTest, ConnectAndDisconnectGoThroughTheChannelsHandlers) {
  tray_->start();
  queue().runUntilIdle();
  // The interface's modes of this session go with the tray's "on". Its
  // start shows, until the tunnel says how it went.
  call(0, "on", engine::EncodableMap{{"tlsMode", "7"}, {"useProxy", "yes"}});
  queue().runUntilIdle();
  ASSERT_EQ(connection().starts.size(), 1u);
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kConnecting);
  tunnelBecomes(VPNStatus::kDisconnected);
  queue().runUntilIdle();

  item_.click("Connect");
  EXPECT_THAT(item_.labels(), ElementsAre("Show window", "-", "(Connecting…)",
                                          "(Connect)", "-", "Quit"));
  queue().runUntilIdle();
  // Started; the tunnel comes up a while later.
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kConnecting);
  tunnelBecomes(VPNStatus::kConnected);
  queue().advance(1s);
  ASSERT_EQ(connection().starts.size(), 2u);
  EXPECT_EQ(connection().starts[1], connection().starts[0]);
  EXPECT_EQ(state().tlsMode, std::optional<std::string>("7"));
  EXPECT_TRUE(state().useProxy);
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kConnected);

  item_.click("Disconnect");
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kDisconnecting);
  queue().runUntilIdle();
  EXPECT_EQ(connection().stops, 1);
  tunnelBecomes(VPNStatus::kDisconnected);
  queue().advance(1s);
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kDisconnected);
}

TEST_F(HostTrayTest, ATunnelThatNeverComesUpIsShownAsItIs) {
  tray_->start();
  queue().runUntilIdle();
  item_.click("Connect");
  queue().advance(28s);
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kConnecting);
  queue().advance(1s);
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kDisconnected);
  EXPECT_THAT(item_.labels(), ::testing::Contains("Connect"));
}

TEST_F(HostTrayTest, AFailedConnectLeavesTheStateAsTheTunnelIs) {
  tray_->start();
  queue().runUntilIdle();
  connection().startError = PlatformError{kVPNErrorDomain, 3, "failed", {}};
  item_.click("Connect");
  queue().runUntilIdle();
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kDisconnected);
  EXPECT_THAT(item_.labels(), ::testing::Contains("Connect"));
  EXPECT_THAT(platform_.log.systemLines(),
              ::testing::Contains("tray: on failed: 2009"));
}

TEST_F(HostTrayTest, TheInterfacesPartShowsBesideTheHostsEntries) {
  tray_->start();
  item_.events.menuOpening();
  queue().runUntilIdle();
  int interfaceClicks = 0;
  int iconClicks = 0;
  InterfaceTray::Part part;
  part.look.iconFile = "/assets/tray.png";
  part.look.toolTip = "from the interface";
  StatusMenuItem open;
  open.label = "Open";
  open.onClick = [&] { ++interfaceClicks; };
  part.menu.push_back(open);
  part.onActivate = [&] { ++iconClicks; };
  tray_->setInterfacePart(part);

  EXPECT_THAT(item_.labels(),
              ElementsAre("Open", "-", "Show window", "-", "(Disconnected)",
                          "Connect", "-", "Quit"));
  EXPECT_EQ(item_.look.iconFile, "/assets/tray.png");
  EXPECT_EQ(item_.look.toolTip, "from the interface");
  item_.click("Open");
  item_.events.activate();
  EXPECT_EQ(interfaceClicks, 1);
  EXPECT_EQ(iconClicks, 1);
  EXPECT_EQ(shows_, 0);

  // The interface's icon gone, the host's item stays with its own look.
  tray_->setInterfacePart(std::nullopt);
  EXPECT_EQ(item_.labels().front(), "Show window");
  EXPECT_EQ(item_.look.iconName, "network-vpn-disconnected-symbolic");
  item_.events.activate();
  EXPECT_EQ(shows_, 1);
}

TEST_F(HostTrayTest, AnAnswerAfterTheTrayIsGoneIsDropped) {
  tray_->start();
  item_.events.menuOpening();
  tray_.reset();
  queue().runUntilIdle();  // the status answer arrives to no tray
  EXPECT_EQ(item_.shown, 1);
}

// The helper back-end: the tray's own start and menu never install,
// connect or activate the helper; the interface's traffic tells it the
// state, and once that traffic has connected the link, the menu asks too.
class HostTrayOnTheHelperTest : public testing::HelperBackEndTest {
 protected:
  void makeTray(bool helperInstalled) {
    if (!helperInstalled) {
      platform_.fileManager.existing.erase(kHelperInstalledPath);
    }
    tray_ = std::make_unique<HostTray>(item_, *plugin_, queue(),
                                       HostTray::Actions{[] {}, [] {}});
    tray_->start();
    queue().runUntilIdle();
  }
  void openMenu() {
    item_.events.menuOpening();
    queue().runUntilIdle();
  }
  // Everything the tray could have set going on the helper's side.
  void expectTheHelperLeftAlone() {
    EXPECT_TRUE(platform_.serviceManagement.blessed.empty());
    EXPECT_TRUE(platform_.connections.made.empty());
    EXPECT_TRUE(helper().calls.empty());
    EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kUnknown);
  }

  FakeStatusItem item_;
  std::unique_ptr<HostTray> tray_;
};

TEST_F(HostTrayOnTheHelperTest, StartAndMenuLeaveAMissingHelperAlone) {
  makeTray(/*helperInstalled=*/false);
  openMenu();
  openMenu();
  expectTheHelperLeftAlone();
}

TEST_F(HostTrayOnTheHelperTest, StartAndMenuLeaveAStoppedHelperAlone) {
  makeTray(/*helperInstalled=*/true);
  openMenu();
  expectTheHelperLeftAlone();
}

TEST_F(HostTrayOnTheHelperTest, TheInterfacesTrafficTellsTheState) {
  makeTray(/*helperInstalled=*/true);
  // The interface asks: the answer shows, and the link it connected is
  // the tray's to ask through from now on.
  call(0, "get_status");
  ASSERT_TRUE(helper().reply("getStatus"));
  queue().runUntilIdle();
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kConnected);
  helper().calls.clear();
  openMenu();
  ASSERT_EQ(helper().calls.size(), 1u);
  EXPECT_EQ(helper().calls.front().name, "getStatus");
  ASSERT_TRUE(helper().reply("getStatus", FakeReply::refused()));
  queue().runUntilIdle();
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kDisconnected);

  // The interface's own switches.
  becomeReady();
  call(1, "on", engine::EncodableMap{{"tlsMode", "31"}});
  settle();
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kConnected);
  call(2, "off");
  settle();
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kDisconnected);

  // The running tunnel lost its helper.
  plugin_->invokeHelperUnavailable();
  queue().runUntilIdle();
  EXPECT_EQ(tray_->tunnel(), HostTray::Tunnel::kUnknown);
}

}  // namespace
}  // namespace zen
