// The VPN channel's method table: each method's argument keys, the fields
// they are stored in, and the handler that answers. Main queue only.
#pragma once

#include <span>
#include <string_view>

#include "engine/method_result.h"
#include "vpn_channel/argument_map.h"
#include "vpn_channel/vpn_plugin_state.h"

namespace zen {

class VPNPlugin;

// One argument key and where its value goes: a text field, or a flag that is
// true for any present, non-empty text. A key with neither is read and passed
// to the handler, not stored.
struct KeyBinding {
  std::string_view key;
  OptionalText VPNPluginState::*text = nullptr;
  bool VPNPluginState::*flag = nullptr;
};

using MethodHandler = void (*)(VPNPlugin& plugin, const ArgumentMap& arguments,
                               engine::MethodResultPtr result);

struct MethodRow {
  std::string_view method;
  std::span<const KeyBinding> keys;
  MethodHandler handler;
};

// The row of `method` (exact, case-sensitive), or null for an unknown name.
const MethodRow* findMethodRow(std::string_view method);

// Every row, in table order.
std::span<const MethodRow> methodTable();

}  // namespace zen
