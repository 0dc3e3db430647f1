// The helper daemon's methods as they travel on the bus, one row a method:
// its name, its in and out signatures, the class of callers it is open to
// and whether it changes the running tunnel. The daemon's object table, its
// access policy and the host's proxy are all read from these rows, and the
// daemon's test holds the running interface against the interface file, so
// a client and the daemon cannot drift apart. Constants only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/frozen_names.h"

namespace zen::helper_bus {

// Who may call a method; each guarded class has its polkit action.
enum class MethodClass {
  open,     // status and version: any local caller
  control,  // the tunnel and the helper itself
  update,   // installing a package
};

// Whether a method changes or ends the running tunnel (its server, account,
// routing, core, or the tunnel itself): the tunnel's owner's business.
enum class OnTheTunnel { keeps, changes };

struct Method {
  // Every field is named in every row: a row without its class does not
  // compile, so no method is open by omission.
  constexpr Method(const char* member, const char* in, const char* out,
                   MethodClass cls, OnTheTunnel tunnel)
      : member(member), in(in), out(out), cls(cls), tunnel(tunnel) {}

  const char* member;
  const char* in;   // the call's signature
  const char* out;  // the reply's signature
  MethodClass cls;
  OnTheTunnel tunnel;

  // How many complete types each signature holds; every helper signature is
  // made of basic types, one letter each.
  constexpr size_t inCount() const { return std::string_view(in).size(); }
  constexpr size_t outCount() const { return std::string_view(out).size(); }
  constexpr bool changesTheTunnel() const {
    return tunnel == OnTheTunnel::changes;
  }
};

inline constexpr Method kAccess{"Access", "s", "bss", MethodClass::control,
                                OnTheTunnel::keeps};
inline constexpr Method kTunnelInit{"TunnelInit", "ssssss", "",
                                    MethodClass::control, OnTheTunnel::changes};
inline constexpr Method kGetTunnelVersion{
    "GetTunnelVersion", "s", "s", MethodClass::control, OnTheTunnel::keeps};
inline constexpr Method kTunnelOn{frozen::kHelperTunnelOnMember, "sssb", "",
                                  MethodClass::control, OnTheTunnel::changes};
inline constexpr Method kTunnelOff{frozen::kHelperTunnelOffMember, "s", "",
                                   MethodClass::control, OnTheTunnel::changes};
inline constexpr Method kGetStatus{"GetStatus", "", "b", MethodClass::open,
                                   OnTheTunnel::keeps};
inline constexpr Method kSetHive{"SetHive", "ssssssss", "",
                                 MethodClass::control, OnTheTunnel::changes};
inline constexpr Method kSetToken{"SetToken", "ssssss", "",
                                  MethodClass::control, OnTheTunnel::changes};
inline constexpr Method kSetForce{"SetForce", "ss", "", MethodClass::control,
                                  OnTheTunnel::changes};
inline constexpr Method kSetRule{"SetRule", "ss", "", MethodClass::control,
                                 OnTheTunnel::changes};
inline constexpr Method kSetCidrRule{
    "SetCidrRule", "ss", "", MethodClass::control, OnTheTunnel::changes};
inline constexpr Method kResetDNS{"ResetDNS", "", "b", MethodClass::control,
                                  OnTheTunnel::keeps};
inline constexpr Method kGetVersion{"GetVersion", "", "ss", MethodClass::open,
                                    OnTheTunnel::keeps};
inline constexpr Method kExitHelper{"ExitHelper", "", "", MethodClass::control,
                                    OnTheTunnel::changes};
inline constexpr Method kInAppUpdate{"InAppUpdate", "si", "",
                                     MethodClass::update, OnTheTunnel::keeps};

// Every method, in the order the daemon exports them; the daemon's table of
// handlers is checked against it when it compiles.
inline constexpr std::array kAll = {
    &kAccess,     &kTunnelInit, &kGetTunnelVersion, &kTunnelOn,
    &kTunnelOff,  &kGetStatus,  &kSetHive,          &kSetToken,
    &kSetForce,   &kSetRule,    &kSetCidrRule,      &kResetDNS,
    &kGetVersion, &kExitHelper, &kInAppUpdate};

// The method called `member` (case matters, as on the bus); none for an
// unknown one.
constexpr const Method* find(std::string_view member) {
  for (const Method* m : kAll) {
    if (member == m->member) return m;
  }
  return nullptr;
}

}  // namespace zen::helper_bus
