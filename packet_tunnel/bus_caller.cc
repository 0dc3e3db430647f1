#include "packet_tunnel/bus_caller.h"

#include "linux/sd_bus_ptr.h"

namespace zen::nm_vpn {

std::optional<uid_t> senderEuid(sd_bus_message* message) {
  sd_bus_creds* raw = nullptr;
  const int r = sd_bus_query_sender_creds(
      message, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &raw);
  BusCredsPtr creds(raw);
  uid_t euid = 0;
  if (r < 0 || sd_bus_creds_get_euid(creds.get(), &euid) < 0) {
    return std::nullopt;
  }
  return euid;
}

}  // namespace zen::nm_vpn
