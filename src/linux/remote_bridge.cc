#include "linux/remote_bridge.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace zen {
namespace {

// 256 random bits as hex; none when the kernel gives no randomness (an
// error, not a retry: a loop here would spin forever).
std::optional<std::string> randomToken() {
  uint8_t bytes[32];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // A short read is accepted and the rest asked for: after 20 of the 32 bytes, the next call
    // wants 12. An interrupted call (EINTR) adds nothing and is repeated.
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::nullopt;
    }
  }
  std::string token;
  // Two digits and the terminating zero. The 32 bytes become 64 characters, none of which needs
  // escaping in the URL's query.
  char hex[3];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return token;
}

// Compares without stopping at the first difference, so that the time taken
// says nothing about how much of a guess was right.
bool sameSecret(const std::string& a, const char* b) {
  if (!b) return false;
  const size_t bLength = std::strlen(b);
  // Unequal lengths start the result at 1, and XOR bits are only ever added, so it cannot return
  // to 0. With a = "ab" and b = "abc" both letters match, yet the result stays 1. A shorter b is
  // padded with zeros rather than read past its end.
  uint8_t difference = a.size() == bLength ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<uint8_t>(a[i] ^ (i < bLength ? b[i] : 0));
  }
  return difference == 0;
}

const char* contentType(const std::string& path) {
  auto endsWith = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The size test comes first because path.size() - n would wrap around for a path shorter than
    // the suffix.
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (endsWith(".html")) return "text/html; charset=utf-8";
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".png")) return "image/png";
  if (endsWith(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The Host header names the bridge itself: 127.0.0.1 or localhost with its
// port. Any other name is a page that rebound its own name to loopback.
bool isOwnHost(const char* host, int port) {
  if (!host) return false;
  std::string name = host;
  for (char& c : name) c = static_cast<char>(std::tolower(c));
  const std::string suffix = ":" + std::to_string(port);
  return name == "127.0.0.1" + suffix || name == "localhost" + suffix;
}

}  // namespace

// Nothing listens until start is called. The hub and the log are held by reference and must
// outlive the bridge.
RemoteBridge::RemoteBridge(engine::InterfaceHub& interfaces,
                           std::string uiFolder, Log& log)
    : interfaces_(interfaces), uiFolder_(std::move(uiFolder)), log_(log) {}

RemoteBridge::~RemoteBridge() {
  for (auto& [connection, session] : connections_) {
    // The signals go first: a "closed" signal would otherwise run onClosed, which erases from the
    // map being walked here, or reach a bridge that is already destroyed.
    g_signal_handlers_disconnect_by_data(connection, this);
    session->close();
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY,
                                    "host is quitting");
    g_object_unref(connection);
  }
  connections_.clear();
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  // Set only once the address file has been written, so a bridge that never got that far removes
  // nothing. unlinkat works from the open folder, whatever its path is by now.
  if (runtimeFolder_.valid()) {
    unlinkat(runtimeFolder_.get(), kBridgeFileName, 0);
  }
}

std::optional<std::string> RemoteBridge::start(const std::string& runtimeDir) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (runtimeDir.empty()) return "no runtime directory (XDG_RUNTIME_DIR)";
  server_ = soup_server_new("server-header", "zentrio-bridge", nullptr);
  soup_server_add_handler(server_, kBridgePath, &RemoteBridge::onHandshake,
                          this, nullptr);
  soup_server_add_websocket_handler(server_, kBridgePath, nullptr, nullptr,
                                    &RemoteBridge::onWebSocket, this, nullptr);
  soup_server_add_handler(server_, "/", &RemoteBridge::onStatic, this, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY,
                                &error)) {
    std::string why = error->message;
    g_error_free(error);
    return "cannot listen on loopback: " + why;
  }
  GSList* uris = soup_server_get_uris(server_);
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  std::optional<std::string> token = randomToken();
  if (!token)
    return std::string("no randomness for the token: ") + std::strerror(errno);
  token_ = *token;
  port_ = port;
  origin_ = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) +
                          kBridgePath + "?token=" + token_;

  // The token is for this user alone: the folder must be the user's own
  // and closed to others, the file is written through an exclusive
  // temporary never readable by anyone else, then checked.
  files::Opened folder = openRuntimeFolder(runtimeDir);
  if (!folder.ok()) return folder.error;
  if (auto error = writeBridgeAddress(folder.fd.get(), url, getpid())) {
    return error;
  }
  runtimeFolder_ = std::move(folder.fd);
  log_.systemLog("remote bridge listening on loopback; its address is in " +
                 runtimeDir + "/" + kBridgeFileName);
  return std::nullopt;
}

void RemoteBridge::onHandshake(SoupServer*, SoupServerMessage* message,
                               const char*, GHashTable* query,
                               gpointer userdata) {
  auto* self = static_cast<RemoteBridge*>(userdata);
  const char* token =
      query ? static_cast<const char*>(g_hash_table_lookup(query, "token"))
            : nullptr;
  SoupMessageHeaders* headers =
      soup_server_message_get_request_headers(message);
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (!isOwnHost(soup_message_headers_get_one(headers, "Host"), self->port_)) {
    soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN,
                                   "foreign host");
  } else if (!sameSecret(self->token_, token)) {
    soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN,
                                   "wrong or missing token");
  } else if (origin && self->origin_ != origin) {
    soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN,
                                   "foreign origin");
  }
  // Otherwise no status: the WebSocket handshake goes on.
}

void RemoteBridge::onStatic(SoupServer*, SoupServerMessage* message,
                            const char* path, GHashTable*, gpointer userdata) {
  auto* self = static_cast<RemoteBridge*>(userdata);
  if (!isOwnHost(soup_message_headers_get_one(
                     soup_server_message_get_request_headers(message), "Host"),
                 self->port_)) {
    soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN,
                                   "foreign host");
    return;
  }
  if (soup_server_message_get_method(message) != SOUP_METHOD_GET) {
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED,
                                   nullptr);
    return;
  }
  std::string relative = path;
  if (relative == "/") relative = "/index.html";
  // Only plain names under ui/: no way out of the folder.
  if (relative.find("..") != std::string::npos ||
      relative.find("//") != std::string::npos) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  const std::string file = self->uiFolder_ + relative;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  soup_server_message_set_response(message, contentType(relative),
                                   SOUP_MEMORY_TAKE, contents, length);
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
}

void RemoteBridge::onWebSocket(SoupServer*, SoupServerMessage*, const char*,
                               SoupWebsocketConnection* connection,
                               gpointer userdata) {
  auto* self = static_cast<RemoteBridge*>(userdata);
  // The map's key and the sender below are bare pointers. This reference keeps the object alive
  // for them until onClosed or the destructor releases it.
  g_object_ref(connection);
  // libsoup drops far larger frames on its own, without a reason; up to
  // twice the cap the bridge closes with its own clear one.
  soup_websocket_connection_set_max_incoming_payload_size(
      connection, 2 * engine::kMaxBridgeFrame);
  self->connections_[connection] =
      self->interfaces_.attach([connection](std::vector<uint8_t> frame) {
        // The session may still have something to send once the closing handshake has begun; such
        // a frame is dropped.
        if (soup_websocket_connection_get_state(connection) ==
            SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_send_binary(connection, frame.data(),
                                                frame.size());
        }
      });
  g_signal_connect(connection, "message", G_CALLBACK(&RemoteBridge::onMessage),
                   self);
  g_signal_connect(connection, "closed", G_CALLBACK(&RemoteBridge::onClosed),
                   self);
}

void RemoteBridge::onMessage(SoupWebsocketConnection* connection, gint type,
                             GBytes* bytes, gpointer userdata) {
  auto* self = static_cast<RemoteBridge*>(userdata);
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(self->sequence_);
  auto it = self->connections_.find(connection);
  if (it == self->connections_.end()) return;
  if (type != SOUP_WEBSOCKET_DATA_BINARY) {
    // Closing only begins here. The map entry stays until the "closed" signal brings onClosed.
    soup_websocket_connection_close(connection,
                                    SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA,
                                    "binary frames only");
    return;
  }
  gsize length = 0;
  const auto* data =
      static_cast<const uint8_t*>(g_bytes_get_data(bytes, &length));
  // A frame of exactly the cap passes. One between the cap and twice the cap is refused here, with
  // a reason the peer can read.
  if (length > engine::kMaxBridgeFrame) {
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_TOO_BIG,
                                    "frame larger than 1 MiB");
    return;
  }
  // Keep the session alive through its own call: the reply of a call may
  // close the connection.
  auto session = it->second;
  if (!session->receive(std::span<const uint8_t>(data, length))) {
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_BAD_DATA,
                                    "unreadable frame: not a bridge frame");
  }
}

void RemoteBridge::onClosed(SoupWebsocketConnection* connection,
                            gpointer userdata) {
  auto* self = static_cast<RemoteBridge*>(userdata);
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(self->sequence_);
  auto it = self->connections_.find(connection);
  if (it == self->connections_.end()) return;
  // The session is moved out because erasing destroys the map's copy. The reference goes last,
  // since the session's sender points at the connection until the session is closed.
  auto session = std::move(it->second);
  self->connections_.erase(it);
  g_signal_handlers_disconnect_by_data(connection, self);
  session->close();
  g_object_unref(connection);
}

}  // namespace zen
