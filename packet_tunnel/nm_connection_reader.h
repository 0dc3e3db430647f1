// Reads the vpn setting out of the connection NetworkManager passes to
// Connect, ConnectInteractive and NeedSecrets (a{sa{sv}}), and the
// connection setting's permissions, ignoring every other setting and item.
// The plug-in service's loop thread.
#pragma once

#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <vector>

#include "packet_tunnel/nm_connect_request.h"

namespace zen::nm_vpn {

// Reads the connection at the message's read position and leaves it past
// it. `setting` stays none when the connection has no vpn setting; a
// dictionary of another type than a{ss} reads as empty. Negative errno on
// a malformed message. `permissions`, when given, takes the entries of
// connection.permissions (as), none for a profile of the whole system.
int readVpnSetting(sd_bus_message* message, std::optional<VpnSetting>* setting,
                   std::vector<std::string>* permissions = nullptr);

}  // namespace zen::nm_vpn
