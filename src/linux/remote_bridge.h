// RemoteBridge: the interface's messages over a loopback WebSocket, for
// tests, tools and a UI in an external browser. Off unless the process entry
// starts it. Each binary frame is one bridge frame (engine/bridge_frame.h);
// every connection is one interface session. A connection needs the random
// token as the query parameter "token", an Origin that is absent or the
// bridge's own, a Host that is 127.0.0.1 or localhost with the bridge's
// port (for the static files too: a page that rebinds its own name to
// loopback reads nothing), and frames of at most 1 MiB; a frame that cannot be
// read closes that connection with its reason. The URL with its token is
// written only to zentrio-bridge.json (mode 0600) in the runtime directory,
// never printed or logged. The bundle's ui/ folder is served at "/" so that a
// browser can load the interface. Main thread only (the GLib main context).
#pragma once

#include <libsoup/soup.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/sequence_checker.h"
#include "engine/bridge_session.h"
#include "linux/bridge_address.h"

namespace zen {

class Log;

inline constexpr char kBridgePath[] = "/bridge";

class RemoteBridge {
 public:
  RemoteBridge(engine::InterfaceHub& interfaces, std::string uiFolder,
               Log& log);
  ~RemoteBridge();  // closes every connection and removes the file
  RemoteBridge(const RemoteBridge&) = delete;
  RemoteBridge& operator=(const RemoteBridge&) = delete;

  // Listens on a free loopback port and writes the file into `runtimeDir`.
  // Why it could not, or none.
  std::optional<std::string> start(const std::string& runtimeDir);

  // The bridge's own origin, "http://127.0.0.1:PORT".
  const std::string& origin() const { return origin_; }
  size_t connections() const { return connections_.size(); }

 private:
  SequenceChecker sequence_;
  static void onHandshake(SoupServer*, SoupServerMessage* message,
                          const char* path, GHashTable* query, gpointer self);
  static void onStatic(SoupServer*, SoupServerMessage* message,
                       const char* path, GHashTable* query, gpointer self);
  static void onWebSocket(SoupServer*, SoupServerMessage*, const char* path,
                          SoupWebsocketConnection* connection, gpointer self);
  static void onMessage(SoupWebsocketConnection* connection, gint type,
                        GBytes* bytes, gpointer self);
  static void onClosed(SoupWebsocketConnection* connection, gpointer self);

  engine::InterfaceHub& interfaces_;
  const std::string uiFolder_;
  Log& log_;
  SoupServer* server_ = nullptr;
  std::string token_;
  std::string origin_;
  int port_ = 0;
  files::UniqueFd runtimeFolder_;  // where the bridge file is, once written
  std::map<SoupWebsocketConnection*, std::shared_ptr<engine::BridgeSession>>
      connections_;
};

}  // namespace zen
