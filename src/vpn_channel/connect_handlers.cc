// "on" and "off": bringing the tunnel up and down. "on" waits for helper
// readiness; "off" never waits.
#include "vpn_channel/handlers.h"
#include "vpn_channel/helper_calls.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using namespace std::chrono_literals;

constexpr auto kOnReadyDeadline = 8s;
constexpr auto kOnNotReadyDeadline = 15s;
constexpr auto kOnExtensionDeadline = 5s;
constexpr auto kOffDeadline = 5s;

constexpr char kStarted[] = "0";

// The answer of "on" for the tunnel manager's start error.
std::string startFailureText(const std::optional<PlatformError>& error) {
  if (!error) return kStarted;
  if (error->domain == kVPNErrorDomain) {
    switch (error->code) {
      case kConfigurationInvalid:
        return "2008";
      case kConfigurationDisabled:
        return "2005";
      case kConnectionFailed:
        return "2009";
      case kConfigurationStale:
        return "2010";
      case kConfigurationReadWriteFailed:
        return "2011";
    }
  }
  return "2006";
}

}  // namespace

void handleOn(VPNPlugin& plugin, const ArgumentMap&,
              engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  if (s.hasPacketTunnel) {
    // The TLS mode alone; the manager keeps its own copies of the rest.
    // `vpnOn` belongs to the helper back-end and stays as it is.
    s.vpn->start(s.tlsMode, onMainQueue(mainQueue, [call](auto error) {
                   answerText(*call, startFailureText(error));
                 }));
    mainQueue->postAfter(kOnExtensionDeadline,
                         [call] { answerText(*call, kNoReplyInTime); });
    return;
  }
  HelperProxy proxy = plugin.helperProxyForCall(
      call, engine::EncodableValue(kHelperUnreachable));
  if (!proxy) return;
  std::weak_ptr<VPNPlugin> weak = plugin.weak_from_this();
  plugin.waitForHelper(
      proxy,
      [weak, call, proxy, mainQueue] {
        if (call->claimed()) return;  // answered already: start nothing
        auto p = weak.lock();
        if (!p) return;
        // The modes as they stand now, not as they were when "on" arrived.
        const VPNPluginState& now = p->state();
        proxy->iosOn(now.dylib, now.tlsMode.value_or("31"),
                     now.dnsMode.value_or(""), now.useProxy,
                     onMainQueue(mainQueue, [weak, call] {
                       call->claim([&](engine::MethodResult& r) {
                         if (auto p = weak.lock()) p->state().vpnOn = true;
                         r.success(std::string(kStarted));
                       });
                     }));
      },
      [call](std::string code) { answerText(*call, code); });
  // Read after waitForHelper: a ready helper already has the request.
  mainQueue->postAfter(s.helperReady ? kOnReadyDeadline : kOnNotReadyDeadline,
                       [call] { answerText(*call, kNoReplyInTime); });
}

void handleOff(VPNPlugin& plugin, const ArgumentMap&,
               engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  // First of all, so that a reconnection starting now does not restore it.
  s.vpnOn = false;
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  if (s.hasPacketTunnel) {
    // Answered with nothing whatever the manager reports.
    s.vpn->stop(onMainQueue(mainQueue, [call](std::optional<PlatformError>) {
      answerNothing(*call);
    }));
    mainQueue->postAfter(kOffDeadline, [call] { answerNothing(*call); });
    return;
  }
  HelperProxy proxy = plugin.helperProxyForCall(call);
  if (!proxy) return;
  proxy->iosOff(s.dylib,
                onMainQueue(mainQueue, [call] { answerNothing(*call); }));
  mainQueue->postAfter(kOffDeadline, [call] { answerNothing(*call); });
}

}  // namespace zen
