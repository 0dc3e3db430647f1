// VPNPluginState: the VPN channel's state record, in declaration order. Owned
// by the VPNPlugin shared instance; main queue only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/method_channel.h"
#include "tunnel_manager/vpn_manager.h"

namespace zen {

struct VPNPluginState {
  std::shared_ptr<engine::MethodChannel> methodChannel;  // 1
  std::shared_ptr<VPNManager> vpn;                       // 2
  // 3 to 9, the helper's connection, readiness and version check, are the
  // helper link's own (HelperLink).
  std::string dylib;                // 10
  bool vpnOn = false;               // 11
  bool useProxy = false;            // 12
  OptionalText tlsMode;             // 13
  OptionalText dnsMode;             // 14
  OptionalText ip;                  // 15
  OptionalText port;                // 16
  OptionalText hive;                // 17
  OptionalText dnsProtocol;         // 18
  OptionalText uploadSpeedLimit;    // 19
  OptionalText downloadSpeedLimit;  // 20
  OptionalText ipv6Enable;          // 21
  OptionalText app;                 // 22
  OptionalText uid;                 // 23
  OptionalText token;               // 24
  OptionalText device;              // 25
  OptionalText version;             // 26
  OptionalText state;               // 27
  OptionalText rules;               // 28
  OptionalText cidrRules;           // 29
  OptionalText deviceApp;           // 30
  OptionalText deviceName;          // 31
  OptionalText deviceBrand;         // 32
  OptionalText deviceModel;         // 33
  OptionalText deviceOsVersion;     // 34
  OptionalText property;            // 35
  bool hasPacketTunnel = false;     // 36
};

}  // namespace zen
