// A STUN Binding exchange (RFC 5389) over UDP: asks a STUN server which
// address and port it sees this host at. Blocking; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zen::stun {

using TransactionId = std::array<uint8_t, 12>;

struct MappedAddress {
  std::string address;  // numeric, as inet_ntop writes it
  uint16_t port = 0;
  int family = 0;  // 4 or 6
};

// A Binding Request with no attributes.
std::vector<uint8_t> bindingRequest(const TransactionId& id);

// The mapped address of a Binding success response to `id`: from
// XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS. None for anything else (another
// transaction, an error response, a truncated or malformed message).
std::optional<MappedAddress> parseBindingResponse(
    const std::vector<uint8_t>& message, const TransactionId& id);

// Resolves `server`, sends the request (IPv6 first when `preferIPv6` and the
// server has an IPv6 address, else IPv4 first; again after 500 ms, 1 s,
// 2 s... as RFC 5389 asks) and waits for the answer, all addresses tried
// within `timeout`. The mapped address, or why there is none.
std::variant<MappedAddress, std::string> bindingExchange(
    const std::string& server, const std::string& port, bool preferIPv6,
    std::chrono::milliseconds timeout);

}  // namespace zen::stun
