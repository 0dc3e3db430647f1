// The setting commands and the STUN exchange with the running provider.
#include <memory>

#include "base/contract.h"
#include "tunnel_manager/provider_commands.h"
#include "tunnel_manager/vpn_manager.h"

namespace zen {
namespace {

// The message is the text's bytes alone, with no terminating zero.
std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// Setting commands use this error too, so its STUN domain does not prove that a STUN request
// failed.
PlatformError invalidTunnelSession() {
  return {
      kStunErrorDomain, kInvalidTunnelSession, "Invalid tunnel session", {}};
}

// A completion that either the send call's error or the provider's reply
// runs, whichever comes; the connection never brings both.
template <typename Completion>
std::shared_ptr<Completion> share(Completion completion) {
  // The reply handler and the code after the send call both need the completion. Moving it into
  // the handler alone would leave nothing to run when sending fails.
  return std::make_shared<Completion>(std::move(completion));
}

}  // namespace

// The command text is complete before the configuration is looked up, so a later change to the
// stored fields does not alter a command already under way.
void VPNManager::sendCommand(const std::string& operation, std::string command,
                             ErrorCompletion completion) {
  withConnection(
      operation, std::move(completion),
      [self = shared_from_this(), command = std::move(command)](
          auto connection, ErrorCompletion completion) mutable {
        // Not connected: the stored values go out with the next
        // start.
        if (!self->connected()) {
          // Success therefore means stored or answered, not necessarily applied. The flag is read
          // after the configuration has loaded, not when the command was issued.
          std::move(completion)(std::nullopt);
          return;
        }
        if (!connection->isProviderSession()) {
          std::move(completion)(invalidTunnelSession());
          return;
        }
        // Must come before the send call, whose reply handler captures it.
        auto shared = share(std::move(completion));
        // The reply's bytes, or their absence, do not matter.
        if (auto sendError = connection->sendProviderMessage(
                bytesOf(command), [self, shared](ProviderResponse) {
                  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(self->sequence_);
                  std::move (*shared)(std::nullopt);
                })) {
          // A returned error means that no reply will come, so the completion runs here instead.
          std::move (*shared)(std::move(sendError));
        }
      });
}

void VPNManager::setHive(OptionalText ip, OptionalText port, OptionalText hive,
                         OptionalText dnsProtocol,
                         OptionalText uploadSpeedLimit,
                         OptionalText downloadSpeedLimit,
                         OptionalText ipv6Enable, ErrorCompletion completion) {
  // The fields are stored before anything is sent and stay stored if sending fails. They are
  // passed as copies because the same parameters build the command below.
  setIp(ip);
  setPort(port);
  // With one argument this is the field's setter, not a recursive call: the two overloads differ
  // only in their parameters.
  setHive(hive);
  setDnsProtocol(dnsProtocol);
  setUploadSpeedLimit(uploadSpeedLimit);
  setDownloadSpeedLimit(downloadSpeedLimit);
  setIpv6Enable(ipv6Enable);
  sendCommand("sethive",
              setHiveCommand(ip, port, hive, dnsProtocol, uploadSpeedLimit,
                             downloadSpeedLimit, ipv6Enable),
              std::move(completion));
}

void VPNManager::setToken(OptionalText app, OptionalText uid,
                          OptionalText token, OptionalText device,
                          OptionalText version, ErrorCompletion completion) {
  setApp(app);
  setUid(uid);
  // Again the one-argument setter of the field, chosen by overload.
  setToken(token);
  setDevice(device);
  setVersion(version);
  sendCommand("settoken", setTokenCommand(app, uid, token, device, version),
              std::move(completion));
}

void VPNManager::setForce(OptionalText state, ErrorCompletion completion) {
  setState(state);
  // The text is stored as the "state" field but travels under the "setforce" command; an absent
  // one is sent as "(null)".
  sendCommand("setforce", setForceCommand(state), std::move(completion));
}

void VPNManager::setRule(OptionalText rules, ErrorCompletion completion) {
  // The plural name is the field's setter, the singular one this command; they differ by a single
  // letter.
  setRules(rules);
  sendCommand("setrule", setRuleCommand(rules), std::move(completion));
}

void VPNManager::setCidrRule(OptionalText cidrRules,
                             ErrorCompletion completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Reaches the provider only in the next start's options.
  setCidrRules(std::move(cidrRules));
  // Runs before the method returns, without looking up a configuration, so it succeeds even when
  // none exists.
  std::move(completion)(std::nullopt);
}

// Goes to reload directly because withConnection carries a completion that takes only an error,
// while this one also delivers the reply. Nothing is stored in the fields.
void VPNManager::sendStunRequest(const OptionalText& server,
                                 const OptionalText& port, bool preferIPv6,
                                 StunCompletion completion) {
  reload(
      "sendStunRequest", [self = shared_from_this(), server, port, preferIPv6,
                          completion = std::move(completion)](
                             std::optional<TunnelConfiguration> configuration,
                             std::optional<PlatformError> error) mutable {
        if (error) {
          // No reply object accompanies an error: on each path the completion gets exactly one of
          // the two.
          std::move(completion)(std::nullopt, std::move(error));
          return;
        }
        ZEN_CHECK(configuration.has_value(), "a located configuration");
        // Sent whatever `connected` says.
        const auto connection = self->connectionOf(*configuration);
        if (!connection->isProviderSession()) {
          std::move(completion)(std::nullopt, invalidTunnelSession());
          return;
        }
        // A new identifier for each request; the reply handler keeps a copy to check that the
        // answer belongs to this request.
        const std::string id = newRequestId();
        std::string request;
        // Serialising throws on a server or port that is not UTF-8. The setting commands need no
        // such guard, since they are joined as plain text.
        try {
          request = stunRequest(id, server, port, preferIPv6);
        } catch (
            const nlohmann::json::exception& e) {  // text that is not UTF-8
          // Ends the exchange before anything is sent, with the JSON library's own number and
          // message under a separate domain.
          std::move(completion)(
              std::nullopt, PlatformError{"JSONWriter", e.id, e.what(), {}});
          return;
        }
        // Shared only after serialising succeeded, because the catch branch above still needs to
        // own the completion.
        auto shared = share(std::move(completion));
        if (auto sendError = connection->sendProviderMessage(
                bytesOf(request), [self, shared, id](ProviderResponse reply) {
                  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(self->sequence_);
                  StunOutcome outcome = readStunReply(id, reply);
                  // The pointer refers into the local outcome, so the object is moved out while
                  // that is still alive.
                  if (auto* object = std::get_if<nlohmann::json>(&outcome)) {
                    std::move (*shared)(std::move(*object), std::nullopt);
                  } else {
                    std::move (*shared)(std::nullopt, std::get<PlatformError>(
                                                          std::move(outcome)));
                  }
                })) {
          // Reached only when sending failed, so no reply handler competes for the completion.
          std::move (*shared)(std::nullopt, std::move(sendError));
        }
      });
}

}  // namespace zen
