// Starting, stopping and reporting the tunnel.
#include "base/contract.h"
#include "tunnel_manager/vpn_manager.h"

namespace zen {
namespace {

// Only an absent value is filled. An optional holding the empty text counts as present and is
// kept, so a caller can store "" on purpose.
void storeDefault(OptionalText& property, const char* value) {
  if (!property) property = value;
}

}  // namespace

// Builds the options from the settings as they are at the time of the call and changes nothing.
// The status passed in only decides whether tlsMode is included.
StartOptions VPNManager::startOptions(VPNStatus status) const {
  // Device fields are absent until the first tunnel initialisation; they go
  // out as the empty text, as the core received them.
  auto text = [](const OptionalText& value) { return value.value_or(""); };
  StartOptions options = {
      {"app", text(app())},
      {"ip", text(ip())},
      {"port", text(port())},
      {"hive", text(hive())},
      {"dnsProtocol", text(dnsProtocol())},
      {"uploadSpeedLimit", text(uploadSpeedLimit())},
      {"downloadSpeedLimit", text(downloadSpeedLimit())},
      {"ipv6Enable", text(ipv6Enable())},
      {"uid", text(uid())},
      {"token", text(token())},
      {"device", text(device())},
      {"version", text(version())},
      {"force", text(state())},
      {"rules", rules().value_or(".*")},
      {"deviceApp", text(deviceApp())},
      {"deviceName", text(deviceName())},
      {"deviceBrand", text(deviceBrand())},
      {"deviceModel", text(deviceModel())},
      {"deviceOsVersion", text(deviceOsVersion())},
  };
  // An absent cidrRules leaves its key out altogether, whereas the settings in the table above go
  // out as "" or, for rules, as ".*".
  if (const OptionalText cidr = cidrRules()) options["cidrRules"] = *cidr;
  if (status == VPNStatus::kDisconnected) options["tlsMode"] = text(tlsMode());
  return options;
}

void VPNManager::start(const OptionalText& tlsModeArgument,
                       ErrorCompletion completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Presence is tested, not content, so a setting holding "" passes. The check stands before the
  // first store, so a refused start leaves tlsMode and the defaults untouched.
  if (!app() || !token() || !uid() || !device() || !version() || !ip() ||
      !hive() || !port() || !state()) {
    std::move(completion)(std::nullopt);  // nothing stored, nothing started
    return;
  }
  // The argument must be stored before the default is applied. Given "5", the next line finds a
  // value and keeps it; given nothing with nothing stored, tlsMode becomes "31". Either way the
  // value stays for later starts.
  if (tlsModeArgument) setTlsMode(tlsModeArgument);
  storeDefault(tlsMode_, "31");
  storeDefault(dnsProtocol_, "tls");
  storeDefault(uploadSpeedLimit_, "6400");
  storeDefault(downloadSpeedLimit_, "0");
  storeDefault(ipv6Enable_, "off");
  // The captured shared pointer keeps the manager alive until the connection arrives. The options
  // are built inside the callback, so they use the connection's status and the settings of that
  // moment.
  withConnection("start", std::move(completion),
                 [self = shared_from_this()](auto connection, auto completion) {
                   // Coming up is reported by status notifications, not awaited
                   // here.
                   std::move(completion)(connection->startVPNTunnel(
                       self->startOptions(connection->status())));
                 });
}

void VPNManager::stop(ErrorCompletion completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  withConnection("stop", std::move(completion),
                 [](auto connection, auto completion) {
                   // The completion follows the stop call directly and does not wait for the
                   // tunnel to go down. The connected flag is not touched here.
                   connection->stopVPNTunnel();
                   std::move(completion)(std::nullopt);
                 });
}

void VPNManager::status(OnceCallback<void(bool connected)> completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // The completion runs before this method returns and receives the stored flag.
  std::move(completion)(connected());  // the system is not asked
}

}  // namespace zen
