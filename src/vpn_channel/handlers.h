// The VPN channel's method handlers. Each answers its result exactly once,
// now or later. Main queue only.
#pragma once

#include "engine/method_result.h"
#include "vpn_channel/argument_map.h"

namespace zen {

// All handlers share one signature: the channel by reference, the arguments as a map, and the
// result handed over for good, so that a handler can pass it on to a reply or a deadline that
// comes later.
class VPNPlugin;

// Answered by the channel itself.
void handlePrint(VPNPlugin& plugin, const ArgumentMap& arguments,
                 engine::MethodResultPtr result);
void handleGetTunnelVersion(VPNPlugin& plugin, const ArgumentMap& arguments,
                            engine::MethodResultPtr result);
void handleTunnelProperty(VPNPlugin& plugin, const ArgumentMap& arguments,
                          engine::MethodResultPtr result);

// Served by the back-end chosen at construction.
void handleAccess(VPNPlugin& plugin, const ArgumentMap& arguments,
                  engine::MethodResultPtr result);
void handleInit(VPNPlugin& plugin, const ArgumentMap& arguments,
                engine::MethodResultPtr result);
void handleGetStatus(VPNPlugin& plugin, const ArgumentMap& arguments,
                     engine::MethodResultPtr result);
// Stores the modes before the back-end starts the tunnel; a mode left out clears its earlier
// value.
void handleOn(VPNPlugin& plugin, const ArgumentMap& arguments,
              engine::MethodResultPtr result);
void handleOff(VPNPlugin& plugin, const ArgumentMap& arguments,
               engine::MethodResultPtr result);
// This and the four setters below store their values before anything is sent. If a required one is
// missing, as `hive` is in a call with just ip and port, nothing is sent and the call is answered
// without a value.
void handleSetHive(VPNPlugin& plugin, const ArgumentMap& arguments,
                   engine::MethodResultPtr result);
void handleSetToken(VPNPlugin& plugin, const ArgumentMap& arguments,
                    engine::MethodResultPtr result);
void handleSetForceRouting(VPNPlugin& plugin, const ArgumentMap& arguments,
                           engine::MethodResultPtr result);
void handleSetRules(VPNPlugin& plugin, const ArgumentMap& arguments,
                    engine::MethodResultPtr result);
void handleSetCidrRules(VPNPlugin& plugin, const ArgumentMap& arguments,
                        engine::MethodResultPtr result);
// The helper back-end has no such probe and answers without a value at once.
void handleGetStunIp(VPNPlugin& plugin, const ArgumentMap& arguments,
                     engine::MethodResultPtr result);
void handleRepairNetwork(VPNPlugin& plugin, const ArgumentMap& arguments,
                         engine::MethodResultPtr result);

}  // namespace zen
