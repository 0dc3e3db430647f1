// zentrio-call: one call to the running host through its remote bridge.
//   zentrio-call CHANNEL METHOD [KEY=VALUE ...] [-]
// sends METHOD with a map of text arguments (no KEY=VALUE: no arguments;
// "-" reads more KEY=VALUE pairs, one a line, from standard input, so that
// a secret need not be on the command line) to the user's own running host
// only, and prints the answer as one line of JSON: {"value":...},
// {"error":{"code","message","details"}} or {"notImplemented":true}.
// Calls the host makes meanwhile are answered as not implemented. Exits 0
// once answered, 1 on wrong usage, 2 when the host cannot be reached or
// does not answer within 60 s. `--help` and `--version` answer alone.
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/bridge_frame.h"
#include "engine/json_values.h"
#include "engine/method_codec.h"
#include "linux/bridge_address.h"
#include "zen_version.h"

namespace {

using zen::engine::FrameKind;

constexpr int kWrongUsage = 1;
constexpr int kUnreachable = 2;
// One limit for the whole exchange, connecting included: the timer is set once, just before the
// loop runs.
constexpr guint kAnswerTimeoutSeconds = 60;

// What the main loop's callbacks share. It lives on main's stack and is reached through their data
// pointer. exitCode starts as unreachable, so only a printed answer turns it into 0.
struct Call {
  GMainLoop* loop = nullptr;
  std::vector<uint8_t> request;
  SoupWebsocketConnection* connection = nullptr;
  int exitCode = kUnreachable;
  std::string failure;
};

// Ends the wait with a reason. The first reason is kept, so a later one cannot replace it.
void fail(Call& call, std::string why) {
  if (call.failure.empty()) call.failure = std::move(why);
  g_main_loop_quit(call.loop);
}

void onMessage(SoupWebsocketConnection* connection, gint type, GBytes* bytes,
               gpointer data) {
  auto& call = *static_cast<Call*>(data);
  // A text message or a frame that does not decode is passed over, and the wait goes on until an
  // answer, a close or the timeout.
  if (type != SOUP_WEBSOCKET_DATA_BINARY) return;
  gsize length = 0;
  const auto* raw =
      static_cast<const uint8_t*>(g_bytes_get_data(bytes, &length));
  auto frame = zen::engine::decodeFrame(std::span(raw, length));
  if (!frame) return;
  // The host may call the interface while the answer is pending. A reply with the same id and no
  // bytes tells it that the method is not implemented, the same convention read below for the
  // host's own reply.
  if (frame->kind == FrameKind::kHostCall) {
    const auto reply = zen::engine::encodeFrame(
        {FrameKind::kInterfaceReply, frame->id, "", {}});
    soup_websocket_connection_send_binary(connection, reply.data(),
                                          reply.size());
    return;
  }
  // main sends a single call, with id 1, so a reply with another id is not its answer.
  if (frame->kind != FrameKind::kHostReply || frame->id != 1) return;
  nlohmann::json line;
  if (frame->bytes.empty()) {
    line = {{"notImplemented", true}};
  } else {
    // An error answer from the method is still an answer: it is printed and the exit code is 0. So
    // is an envelope that cannot be decoded, printed under "undecodable".
    auto reply = zen::engine::StandardMethodCodec::decodeEnvelope(frame->bytes);
    line = reply.ok()
               ? zen::jsonFromReply(reply.value())
               : nlohmann::json{{"undecodable", reply.error().describe()}};
  }
  std::printf("%s\n", line.dump().c_str());
  call.exitCode = 0;
  g_main_loop_quit(call.loop);
}

void onClosed(SoupWebsocketConnection* connection, gpointer data) {
  auto& call = *static_cast<Call*>(data);
  // The close reason may be null or empty; the colon is added only when there is text to follow
  // it.
  const char* reason = soup_websocket_connection_get_close_data(connection);
  fail(call, std::string("the host closed the bridge") +
                 (reason && *reason ? std::string(": ") + reason : ""));
}

void onConnected(GObject* session, GAsyncResult* result, gpointer data) {
  auto& call = *static_cast<Call*>(data);
  GError* error = nullptr;
  // The finish call hands over a reference, which main releases after the loop. On failure it
  // returns null and sets error, which is freed here.
  call.connection = soup_session_websocket_connect_finish(SOUP_SESSION(session),
                                                          result, &error);
  if (!call.connection) {
    fail(call, std::string("cannot reach the host: ") + error->message);
    g_error_free(error);
    return;
  }
  g_signal_connect(call.connection, "message", G_CALLBACK(onMessage), &call);
  g_signal_connect(call.connection, "closed", G_CALLBACK(onClosed), &call);
  // The request was encoded before the loop started and waits in call until there is a connection
  // to carry it.
  soup_websocket_connection_send_binary(call.connection, call.request.data(),
                                        call.request.size());
}

// Adds one KEY=VALUE pair to `map`; false when it is not one.
bool addPair(const std::string& pair, zen::engine::EncodableMap& map) {
  // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty
  // value. "=b" is refused for its empty key.
  const size_t eq = pair.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  map.set(zen::engine::EncodableValue(pair.substr(0, eq)),
          zen::engine::EncodableValue(pair.substr(eq + 1)));
  return true;
}

constexpr char kUsage[] =
    "usage: zentrio-call CHANNEL METHOD [KEY=VALUE ...] [-]\n";

constexpr char kHelp[] =
    "Sends one method call to the user's own running Zentrio client through\n"
    "its remote bridge (started with ZENTRIO_REMOTE_BRIDGE=1) and prints the\n"
    "answer as one line of JSON: {\"value\":...}, {\"error\":{...}} or\n"
    "{\"notImplemented\":true}. KEY=VALUE pairs make the call's arguments, a\n"
    "map of texts; \"-\" reads more pairs, one a line, from standard input.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 once answered, 1 on wrong usage, 2 when no client of the\n"
    "user's own can be reached or it does not answer within 60 s.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::printf("%s\n%s", kUsage, kHelp);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("zentrio-call %s\n", ZEN_VERSION);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "%s", kUsage);
    return kWrongUsage;
  }
  zen::engine::EncodableValue arguments;
  if (argc > 3) {
    zen::engine::EncodableMap map;
    for (int i = 3; i < argc; ++i) {
      if (std::string(argv[i]) == "-") {
        std::string line;
        while (std::getline(std::cin, line)) {
          if (!line.empty() && !addPair(line, map)) {
            std::fprintf(stderr,
                         "zentrio-call: a line of standard input is not "
                         "KEY=VALUE\n");
            return kWrongUsage;
          }
        }
      } else if (!addPair(argv[i], map)) {
        std::fprintf(stderr, "zentrio-call: '%s' is not KEY=VALUE\n", argv[i]);
        return kWrongUsage;
      }
    }
    arguments = zen::engine::EncodableValue(std::move(map));
  }
  std::string why;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<zen::BridgeAddress> address =
      zen::readBridgeAddress(runtime ? runtime : "", why);
  if (!address) {
    std::fprintf(stderr, "zentrio-call: %s\n", why.c_str());
    return kUnreachable;
  }
  const std::string& url = address->url;

  Call call;
  call.loop = g_main_loop_new(nullptr, FALSE);
  call.request = zen::engine::encodeFrame(
      {FrameKind::kInterfaceCall, 1, argv[1],
       zen::engine::StandardMethodCodec::encodeMethodCall(
           {argv[2], std::move(arguments)})});
  SoupSession* session = soup_session_new();
  SoupMessage* message = soup_message_new(SOUP_METHOD_GET, url.c_str());
  if (!message) {
    std::fprintf(stderr, "zentrio-call: the bridge file holds no valid URL\n");
    return kUnreachable;
  }
  soup_session_websocket_connect_async(session, message, nullptr, nullptr,
                                       G_PRIORITY_DEFAULT, nullptr, onConnected,
                                       &call);
  g_timeout_add_seconds(
      kAnswerTimeoutSeconds,
      +[](gpointer data) -> gboolean {
        fail(*static_cast<Call*>(data), "no answer in time");
        return G_SOURCE_REMOVE;
      },
      &call);
  g_main_loop_run(call.loop);
  if (call.exitCode != 0) {
    std::fprintf(stderr, "zentrio-call: %s\n", call.failure.c_str());
  }
  if (call.connection) g_object_unref(call.connection);
  g_object_unref(message);
  g_object_unref(session);
  g_main_loop_unref(call.loop);
  return call.exitCode;
}
