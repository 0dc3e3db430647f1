#include "tests/integration/vpn_channel_driver.h"

#include <gtest/gtest.h>

#include "engine/method_codec.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen::testing {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

std::optional<MethodReply> VpnChannelDriver::call(const std::string& method,
                                                  EncodableValue arguments) {
  std::optional<MethodReply> answer;
  messenger_.deliverFromInterface(
      kVPNChannelName,
      engine::StandardMethodCodec::encodeMethodCall(
          {method, std::move(arguments)}),
      [&answer](std::vector<uint8_t> bytes) {
        auto reply = engine::StandardMethodCodec::decodeEnvelope(bytes);
        if (reply.ok()) answer = reply.value();
      });
  main_.spinUntil([&] { return answer.has_value(); });
  return answer;
}

bool VpnChannelDriver::statusBecomes(bool up, int limitMs) {
  const MethodReply wanted{EncodableValue(up)};
  return main_.spinUntil([&] { return call("get_status") == wanted; }, limitMs);
}

void VpnChannelDriver::handOverSettings(const std::string& ip,
                                        const std::string& token) {
  const MethodReply done{EncodableValue()};
  ASSERT_EQ(call("set_hive",
                 EncodableMap{{"ip", ip}, {"port", "443"}, {"hive", "eu"}}),
            done);
  ASSERT_EQ(call("set_token", EncodableMap{{"app", "zentrio"},
                                           {"uid", "u-1"},
                                           {"token", token},
                                           {"device", "d-1"},
                                           {"version", "1.0"}}),
            done);
  ASSERT_EQ(call("set_force_routing", EncodableMap{{"state", "off"}}), done);
}

std::optional<EncodableMap> VpnChannelDriver::stunReply(
    const std::string& server, const std::string& port) {
  auto probe =
      call("get_stun_ip", EncodableMap{{"server", server}, {"port", port}});
  const auto* value = probe ? std::get_if<EncodableValue>(&*probe) : nullptr;
  const auto* reply = value ? std::get_if<EncodableMap>(value) : nullptr;
  EXPECT_TRUE(reply && reply->find("ip")) << "get_stun_ip gave no address";
  if (!reply || !reply->find("ip")) return std::nullopt;
  return *reply;
}

std::shared_ptr<VPNConnection> VpnChannelDriver::connection() {
  std::shared_ptr<VPNConnection> found;
  bool loaded = false;
  platform_.tunnelPreferences->loadAll(
      [&](std::vector<TunnelConfiguration> all, auto) {
        if (!all.empty()) {
          found = platform_.vpnConnections->connectionFor(all.front());
        }
        loaded = true;
      });
  main_.spinUntil([&] { return loaded; });
  return found;
}

nlohmann::json VpnChannelDriver::providerSettings() {
  auto running = connection();
  if (!running) return nullptr;
  std::optional<ProviderResponse> answer;
  const std::string ask = R"({"cmd":"settings"})";
  if (running->sendProviderMessage(
          std::vector<uint8_t>(ask.begin(), ask.end()),
          [&](ProviderResponse r) { answer = std::move(r); })) {
    return nullptr;
  }
  main_.spinUntil([&] { return answer.has_value(); });
  if (!answer || !*answer) return nullptr;
  return nlohmann::json::parse((*answer)->begin(), (*answer)->end(), nullptr,
                               false);
}

}  // namespace zen::testing
