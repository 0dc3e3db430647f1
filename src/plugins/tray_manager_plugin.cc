#include "plugins/tray_manager_plugin.h"

#include "engine/host_api.h"

namespace zen {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

namespace {

std::optional<std::string> readItems(
    const EncodableMap& menu, const TrayManagerPlugin::ClickHandler& onClick,
    std::vector<StatusMenuItem>* items, int depth) {
  // Deeper than any menu a person can open: a map nested without end is not
  // a menu.
  if (depth > 16) return "the menu nests too deep";
  const EncodableValue* value = menu.find("items");
  const auto* list = value ? value->getIf<EncodableList>() : nullptr;
  if (!list) return "a menu needs a list of items";
  for (const EncodableValue& entry : *list) {
    const auto* map = entry.getIf<EncodableMap>();
    const EncodableValue* idValue = map ? map->find("id") : nullptr;
    const auto id = idValue ? engine::anyInteger(*idValue) : std::nullopt;
    const std::string* type = map ? engine::textIn(*map, "type") : nullptr;
    if (!id || !type) return "each menu item needs an integer id and a type";
    StatusMenuItem item;
    if (const std::string* label = engine::textIn(*map, "label")) {
      item.label = *label;
    }
    // Absent, the item is disabled, as on a Mac; the package always sends it.
    item.enabled = engine::flagIn(*map, "disabled") == false;
    if (*type == "separator") {
      item.type = StatusMenuItem::Type::kSeparator;
    } else if (*type == "submenu") {
      item.type = StatusMenuItem::Type::kSubmenu;
      const EncodableValue* sub = map->find("submenu");
      const auto* subMap = sub ? sub->getIf<EncodableMap>() : nullptr;
      if (subMap) {
        if (auto why = readItems(*subMap, onClick, &item.submenu, depth + 1)) {
          return why;
        }
      }
    } else {
      if (*type == "checkbox") {
        item.type = StatusMenuItem::Type::kCheckbox;
        item.checked = engine::flagIn(*map, "checked");
      }
      item.onClick = [onClick, id = *id] { onClick(id); };
    }
    items->push_back(std::move(item));
  }
  return std::nullopt;
}

}  // namespace

void TrayManagerPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, InterfaceTray& tray) {
  auto plugin = std::make_shared<TrayManagerPlugin>(
      std::make_unique<engine::MethodChannel>(registrar.messenger(),
                                              kTrayManagerChannel),
      tray);
  plugin->channel_->setMethodCallHandler(
      [plugin](const engine::MethodCall& call, engine::MethodResultPtr result) {
        plugin->handleMethodCall(call, std::move(result));
      });
}

TrayManagerPlugin::TrayManagerPlugin(
    std::unique_ptr<engine::MethodChannel> channel, InterfaceTray& tray)
    : channel_(std::move(channel)), tray_(tray) {}

TrayManagerPlugin::~TrayManagerPlugin() {
  if (hasIcon_) tray_.setInterfacePart(std::nullopt);
}

std::optional<std::string> TrayManagerPlugin::readMenu(
    const EncodableValue& menu, const ClickHandler& onClick,
    std::vector<StatusMenuItem>* items) {
  const auto* map = menu.getIf<EncodableMap>();
  if (!map) return "a menu is a map";
  return readItems(*map, onClick, items, 0);
}

void TrayManagerPlugin::handleMethodCall(const engine::MethodCall& call,
                                         engine::MethodResultPtr result) {
  const EncodableMap& arguments = engine::mapOrEmpty(call.arguments);
  const std::string& method = call.method;
  if (method == "setIcon") {
    // A Mac's interface sends the asset's bytes; one built for Linux sends
    // the asset's path only.
    const std::string* base64 = engine::textIn(arguments, "base64Icon");
    const std::string* path = engine::textIn(arguments, "iconPath");
    if (!base64 && !path) {
      return result->error(engine::kInvalidArgumentsCode,
                           "setIcon needs base64Icon or iconPath");
    }
    look_.iconPngBase64 = base64 ? *base64 : "";
    look_.iconFile = base64 || !path ? "" : *path;
    hasIcon_ = true;
    publish();
  } else if (method == "setToolTip" || method == "setTitle") {
    const std::string* text =
        engine::textIn(arguments, method == "setTitle" ? "title" : "toolTip");
    if (!text)
      return result->error(engine::kInvalidArgumentsCode,
                           method + " needs text");
    // As on a Mac, text for an icon not made yet is dropped.
    if (hasIcon_) {
      (method == "setTitle" ? look_.title : look_.toolTip) = *text;
      publish();
    }
  } else if (method == "setContextMenu") {
    const EncodableValue* menu = arguments.find("menu");
    std::vector<StatusMenuItem> items;
    std::weak_ptr<TrayManagerPlugin> weak = weak_from_this();
    auto why =
        menu ? readMenu(
                   *menu,
                   [weak](int64_t id) {
                     if (auto self = weak.lock()) {
                       self->channel_->invokeMethod(
                           "onTrayMenuItemClick",
                           EncodableMap{{"id", engine::smallestInteger(id)}});
                     }
                   },
                   &items)
             : std::optional<std::string>("setContextMenu needs a menu");
    if (why) return result->error(engine::kInvalidArgumentsCode, *why);
    menu_ = std::move(items);
    publish();
  } else if (method == "destroy") {
    hasIcon_ = false;
    look_ = {};
    menu_.clear();
    publish();
  } else if (method == "setIconPosition" || method == "popUpContextMenu") {
    // Neither has a meaning in a desktop's tray: the panel orders its icons
    // and opens an item's menu itself. A Mac answers true; so does this
    // host, having nothing to do.
  } else if (method == "getBounds") {
    // The tray tells no application where its icon is.
    return result->success();
  } else {
    return result->notImplemented();
  }
  result->success(true);
}

void TrayManagerPlugin::publish() {
  if (!hasIcon_) {
    tray_.setInterfacePart(std::nullopt);
    return;
  }
  std::weak_ptr<TrayManagerPlugin> weak = weak_from_this();
  auto send = [weak](const char* down, const char* up) {
    return [weak, down, up] {
      auto self = weak.lock();
      if (!self) return;
      // The tray reports a click, not the button's two edges: both go, in
      // order.
      self->channel_->invokeMethod(down, {});
      self->channel_->invokeMethod(up, {});
    };
  };
  tray_.setInterfacePart(InterfaceTray::Part{
      .look = look_,
      .menu = menu_,
      .onActivate = send("onTrayIconMouseDown", "onTrayIconMouseUp"),
      .onContextMenu =
          send("onTrayIconRightMouseDown", "onTrayIconRightMouseUp"),
  });
}

}  // namespace zen
