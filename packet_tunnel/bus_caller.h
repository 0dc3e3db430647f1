// Who sent a bus message: its sender's effective uid, asked of the bus
// daemon, never read from the message. The thread of the message's bus.
#pragma once

#include <systemd/sd-bus.h>

#include <optional>

namespace zen::nm_vpn {

// None when the bus cannot say.
std::optional<uid_t> senderEuid(sd_bus_message* message);

}  // namespace zen::nm_vpn
