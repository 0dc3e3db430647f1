#include "vpn_channel/extension_backend.h"

#include "engine/json_values.h"
#include "vpn_channel/helper_calls.h"

namespace zen {
namespace {

using namespace std::chrono_literals;

constexpr auto kOnDeadline = 5s;
constexpr auto kSettingDeadline = 5s;
constexpr auto kStunDeadline = 5s;

constexpr char kStarted[] = "0";
constexpr char kRepaired[] = "0";
constexpr char kStunErrorCode[] = "STUN_ERROR";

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

ExtensionBackend::ExtensionBackend(const VPNPluginState& state,
                                   MainQueue* mainQueue)
    : state_(state), mainQueue_(mainQueue) {}

void ExtensionBackend::access(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  // The manager's outcome, error or not, is not reported.
  state_.vpn->access(
      [call](std::optional<PlatformError>) { answerNothing(*call); });
  mainQueue_->postDeadline(kAccessDeadline, call->answered(),
                           [call] { answerText(*call, kNoReplyInTime); });
}

void ExtensionBackend::init(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  result->success();  // the in-process core is all there is to initialise
}

void ExtensionBackend::getStatus(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  state_.vpn->status([call](bool connected) {
    call->claim([connected](engine::MethodResult& r) { r.success(connected); });
  });
  mainQueue_->postDeadline(kStatusDeadline, call->answered(), [call] {
    call->claim([](engine::MethodResult& r) { r.success(false); });
  });
}

void ExtensionBackend::on(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  // The TLS mode alone; the manager keeps its own copies of the rest.
  // `vpnOn` belongs to the helper back-end and stays as it is.
  state_.vpn->start(state_.tlsMode, [call](std::optional<PlatformError> error) {
    answerText(*call, startFailureText(error));
  });
  mainQueue_->postDeadline(kOnDeadline, call->answered(),
                           [call] { answerText(*call, kNoReplyInTime); });
}

void ExtensionBackend::off(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  // Answered with nothing whatever the manager reports.
  state_.vpn->stop(
      [call](std::optional<PlatformError>) { answerNothing(*call); });
  mainQueue_->postDeadline(kOffDeadline, call->answered(),
                           [call] { answerNothing(*call); });
}

void ExtensionBackend::applySetting(engine::MethodResultPtr result,
                                    const SettingRoute& route) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  // The manager gets the values at once and applies its own defaults.
  route.extension(state_, *state_.vpn, [call](std::optional<PlatformError>) {
    answerNothing(*call);
  });
  mainQueue_->postDeadline(kSettingDeadline, call->answered(),
                           [call] { answerNothing(*call); });
}

void ExtensionBackend::getStunIp(engine::MethodResultPtr result,
                                 StunArguments arguments) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  state_.vpn->sendStunRequest(
      arguments.server, arguments.port, arguments.preferIPv6,
      [call](std::optional<nlohmann::json> reply,
             std::optional<PlatformError> error) {
        call->claim([&](engine::MethodResult& r) {
          if (error) {
            r.error(kStunErrorCode, error->localizedDescription);
          } else if (reply) {
            r.success(encodableFromJson(*reply));  // passed on whole
          } else {
            r.success();
          }
        });
      });
  mainQueue_->postDeadline(kStunDeadline, call->answered(),
                           [call] { answerNothing(*call); });
}

void ExtensionBackend::repairNetwork(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  result->success(std::string(kRepaired));  // the system keeps DNS here
}

bool ExtensionBackend::quit(std::chrono::milliseconds) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // The system runs the tunnel: quitting neither stops nor asks it.
  return true;
}

}  // namespace zen
