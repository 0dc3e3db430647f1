// The helper daemon's methods as they travel on the bus: each member's name
// and its in and out signatures. The daemon's object table and the host's
// proxy are both built from this table, and the daemon's test holds the
// running interface against the interface file, so a client and the daemon
// cannot drift apart. Constants only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/frozen_names.h"

namespace zen::helper_bus {

struct Method {
  const char* member;
  const char* in;   // the call's signature
  const char* out;  // the reply's signature

  // How many complete types each signature holds; every helper signature is
  // made of basic types, one letter each.
  constexpr size_t inCount() const { return std::string_view(in).size(); }
  constexpr size_t outCount() const { return std::string_view(out).size(); }
};

inline constexpr Method kAccess{"Access", "s", "bss"};
inline constexpr Method kTunnelInit{"TunnelInit", "ssssss", ""};
inline constexpr Method kGetTunnelVersion{"GetTunnelVersion", "s", "s"};
inline constexpr Method kTunnelOn{frozen::kHelperTunnelOnMember, "sssb", ""};
inline constexpr Method kTunnelOff{frozen::kHelperTunnelOffMember, "s", ""};
inline constexpr Method kGetStatus{"GetStatus", "", "b"};
inline constexpr Method kSetHive{"SetHive", "ssssssss", ""};
inline constexpr Method kSetToken{"SetToken", "ssssss", ""};
inline constexpr Method kSetForce{"SetForce", "ss", ""};
inline constexpr Method kSetRule{"SetRule", "ss", ""};
inline constexpr Method kSetCidrRule{"SetCidrRule", "ss", ""};
inline constexpr Method kResetDNS{"ResetDNS", "", "b"};
inline constexpr Method kGetVersion{"GetVersion", "", "ss"};
inline constexpr Method kExitHelper{"ExitHelper", "", ""};
inline constexpr Method kInAppUpdate{"InAppUpdate", "si", ""};

// Every method, in the order the daemon exports them.
inline constexpr std::array kAll = {
    kAccess,      kTunnelInit, kGetTunnelVersion, kTunnelOn,   kTunnelOff,
    kGetStatus,   kSetHive,    kSetToken,         kSetForce,   kSetRule,
    kSetCidrRule, kResetDNS,   kGetVersion,       kExitHelper, kInAppUpdate};

}  // namespace zen::helper_bus
