// ProviderServer: the user's provider serving its hosts. It listens on its
// socket in the user's runtime folder and lets in only connections of its
// own user; greets each with its version and status; takes the first start
// options it is sent, carries every host's messages to the tunnel commands
// and answers each on the connection that sent it, exactly once while that
// connection lasts; tells every host of each change of status; ends on
// "stop" or when its lifetime says so. Hosts come and go without ending it.
// One sd-event loop thread; answers made on a probe's thread come back to
// it through a mailbox.
#pragma once

#include <systemd/sd-event.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "linux/sd_bus_ptr.h"
#include "linux/secure_files.h"
#include "packet_tunnel/loop_mailbox.h"
#include "packet_tunnel/provider_wire.h"
#include "packet_tunnel/tunnel_commands.h"

namespace zen::provider {

class ProviderServer {
 public:
  // `listener`: a listening socket, non-blocking.
  ProviderServer(sd_event* event, files::UniqueFd listener);
  ~ProviderServer();
  ProviderServer(const ProviderServer&) = delete;
  ProviderServer& operator=(const ProviderServer&) = delete;

  // Starts serving; negative errno on failure. A provider that is not sent
  // its start options within `startWait` ends. (Hosts that leave before
  // sending them do not end it: a connection that comes and goes may be
  // another provider's look at whether this one listens.)
  int start(uint64_t startWaitUsec);
  // Ends the loop: stopping (told to the hosts still there), then gone.
  void end(const char* why);
  const std::string& endReason() const { return endReason_; }

 private:
  struct Host {
    ProviderServer* server = nullptr;
    uint64_t serial = 0;
    files::UniqueFd fd;
    EventSourcePtr source;
    provider_wire::FrameReader reader;
    std::deque<uint8_t> out;
  };

  static int onAccept(sd_event_source*, int fd, uint32_t, void* userdata);
  static int onHost(sd_event_source*, int fd, uint32_t events, void* userdata);
  static int onStartWait(sd_event_source*, uint64_t, void* userdata);
  void accept();
  void read(Host& host);
  // False when the host was dropped.
  bool handle(Host& host, const provider_wire::Frame& frame);
  void send(Host& host, const std::vector<uint8_t>& bytes);
  void flush(Host& host);
  void drop(uint64_t serial);
  void setStatus(int status);

  sd_event* event_;
  files::UniqueFd listener_;
  EventSourcePtr listenSource_;
  EventSourcePtr startWait_;
  int status_ = 1;  // waiting for its start options
  std::string endReason_;
  uint64_t nextSerial_ = 1;
  std::map<uint64_t, std::unique_ptr<Host>> hosts_;
  LoopMailbox mailbox_;
  // Last: its probes, joined when it goes, still post to the mailbox.
  TunnelCommands commands_;
};

}  // namespace zen::provider
