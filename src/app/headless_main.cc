// zentrio-host: the host without a window. It wires the Linux ports, binds
// the channels, and lets a person or a script play the interface on standard
// input: each line is `METHOD [JSON-ARGUMENTS]` ("inAppUpdate" goes to the
// update channel, every other method to the VPN channel), each answer one
// line of JSON on standard output. Ends at end of input, SIGINT or SIGTERM.
#include <glib-unix.h>
#include <glib.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/host_platform.h"
#include "base/bounded_json.h"
#include "engine/engine_messenger.h"
#include "engine/json_values.h"
#include "engine/method_codec.h"
#include "engine/plugin_registrar.h"
#include "linux/desktop_notification_center.h"
#include "platform/platform.h"
#include "shell/own_channels.h"
#include "update/in_app_update.h"
#include "vpn_channel/quit_handler.h"
#include "vpn_channel/vpn_plugin.h"

namespace {

struct Host {
  GMainLoop* loop = nullptr;
  zen::Log* log = nullptr;
  zen::engine::EngineMessenger* messenger = nullptr;
  std::string pending;  // input not yet ended by a line feed
  int unanswered = 0;   // calls sent and not answered yet
  bool inputEnded = false;

  // At the end of input, the host waits for every call's answer (each has a
  // deadline) before it quits.
  void quitWhenDone() {
    if (inputEnded && unanswered == 0) g_main_loop_quit(loop);
  }
};

void answer(zen::Log& log, std::vector<uint8_t> bytes) {
  auto reply = zen::engine::StandardMethodCodec::decodeEnvelope(bytes);
  log.standardOutput(
      reply.ok()
          ? zen::jsonFromReply(reply.value()).dump()
          : nlohmann::json{{"undecodable", reply.error().describe()}}.dump());
}

void handleLine(Host& host, const std::string& line) {
  const size_t split = line.find(' ');
  const std::string method = line.substr(0, split);
  if (method.empty()) return;
  zen::engine::EncodableValue arguments;
  if (split != std::string::npos) {
    const zen::BoundedJson json = zen::parseBoundedJson(line.substr(split + 1));
    if (!json.ok()) {
      host.log->standardOutput(nlohmann::json{
          {"undecodable",
           "arguments are not JSON: " +
               json.error}}.dump());
      return;
    }
    arguments = zen::encodableFromJson(json.value);
  }
  // The update channel's one method has a name of its own; every other
  // method goes to the VPN channel.
  const char* channel = method == zen::kInAppUpdateMethod
                            ? zen::kInAppUpdateChannelName
                            : zen::kVPNChannelName;
  ++host.unanswered;
  host.messenger->deliverFromInterface(
      channel,
      zen::engine::StandardMethodCodec::encodeMethodCall(
          {method, std::move(arguments)}),
      [&host](std::vector<uint8_t> bytes) {
        answer(*host.log, std::move(bytes));
        --host.unanswered;
        host.quitWhenDone();
      });
}

gboolean onInput(gint fd, GIOCondition, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    if (!host.pending.empty())
      handleLine(host, std::exchange(host.pending, {}));
    host.inputEnded = true;
    host.quitWhenDone();
    return G_SOURCE_REMOVE;
  }
  host.pending.append(buffer, static_cast<size_t>(n));
  size_t end;
  while ((end = host.pending.find('\n')) != std::string::npos) {
    std::string line = host.pending.substr(0, end);
    host.pending.erase(0, end + 1);
    handleLine(host, line);
  }
  return G_SOURCE_CONTINUE;
}

gboolean onSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  // No GTK here: notices go to the desktop through sd-bus, so the process
  // does not load GIO at all.
  zen::HostPlatform adapters(
      "zentrio-host",
      [](zen::Log& log) -> std::unique_ptr<zen::UserNotificationCenter> {
        return std::make_unique<zen::DesktopNotificationCenter>(log);
      });
  zen::GLibMainQueue& mainQueue = adapters.mainQueue();
  zen::Log& log = adapters.log();
  const zen::Platform& platform = adapters.platform();

  zen::engine::EngineMessenger messenger(mainQueue);
  zen::engine::EnginePluginRegistry registry(messenger);
  zen::registerOwnChannels(registry, platform);
  // The host's own calls towards the interface show up as lines too.
  messenger.setInterfaceHandler(
      zen::kVPNChannelName,
      [&log](std::span<const uint8_t> message, zen::engine::BinaryReply reply) {
        auto call = zen::engine::StandardMethodCodec::decodeMethodCall(message);
        if (call.ok()) {
          log.standardOutput(
              nlohmann::json{{"hostCall", call.value().method}}.dump());
        }
        std::move(reply)(
            zen::engine::StandardMethodCodec::encodeSuccessEnvelope({}));
      });

  GMainLoop* loop = g_main_loop_new(mainQueue.context(), FALSE);
  Host host{loop, &log, &messenger, {}};
  g_unix_fd_add(STDIN_FILENO, G_IO_IN, onInput, &host);
  g_unix_signal_add(SIGINT, onSignal, loop);
  g_unix_signal_add(SIGTERM, onSignal, loop);
  g_main_loop_run(loop);
  // Termination: the quit path runs once, whatever ended the loop.
  zen::runQuitHandler(*zen::VPNPlugin::sharedInstance());
  adapters.endAfterQuit();
  g_main_loop_unref(loop);
  return 0;
}
