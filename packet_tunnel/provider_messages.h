// ProviderMessages: the plug-in service's message object
// (com.zentrio.vpn.Messages on /com/zentrio/vpn). A SendMessage of a
// user's private tunnel is let through for its owner and root alone; of a
// tunnel of the whole system, on the helper's own polkit decision for its
// control methods. It reaches the provider's commands only while the
// tunnel runs, and is answered exactly once: with the provider's answer,
// or with none when the tunnel stops first. The service's loop thread
// only; answers made on a probe's thread come back to it through a
// mailbox.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "helper/caller_gate.h"
#include "linux/sd_bus_ptr.h"
#include "packet_tunnel/loop_mailbox.h"
#include "packet_tunnel/tunnel_commands.h"
#include "packet_tunnel/tunnel_owner.h"

namespace zen::nm_vpn {

class ProviderMessages {
 public:
  ProviderMessages(sd_bus* bus, sd_event* event);
  ProviderMessages(const ProviderMessages&) = delete;
  ProviderMessages& operator=(const ProviderMessages&) = delete;

  // Exports the object; negative errno on failure.
  int start();
  // The activation being started is `owner`'s: from now on, until the
  // next one, only they (and root) reach its messages.
  void own(TunnelOwner owner);
  // The tunnel runs with these start options: messages are let through.
  void begin(nlohmann::json options);
  // The tunnel stopped: messages are refused, and those still waiting for
  // the provider are answered with none.
  void end();

 private:
  static const sd_bus_vtable kVtable[];

  static int onSendMessage(sd_bus_message* m, void* userdata,
                           sd_bus_error* error);
  static int refuse(sd_bus_message* m, const std::string& reason,
                    bool byPolkit);
  int deliver(sd_bus_message* call, uid_t caller);
  void answer(uint64_t id, const std::string& text);

  sd_bus* bus_;
  helper::CallerGate gate_;
  BusSlotPtr objectSlot_;
  // None recorded before the first Connect: nothing runs, and the polkit
  // decision stands, as for a tunnel of the whole system.
  TunnelOwner owner_;
  bool running_ = false;
  uint64_t nextId_ = 0;
  // The calls the provider has not answered yet, by the id its reply
  // function carries.
  std::map<uint64_t, BusMessagePtr> waiting_;
  LoopMailbox mailbox_;
  // Last: its probes, joined when it goes, still post to the mailbox.
  provider::TunnelCommands commands_;
};

}  // namespace zen::nm_vpn
