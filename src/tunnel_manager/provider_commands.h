// The messages the tunnel manager sends to the packet-tunnel provider: the
// four setting commands, built from fixed templates, and the STUN request
// with the handling of its reply. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform_error.h"

namespace zen {

using OptionalText = std::optional<std::string>;

inline constexpr char kStunErrorDomain[] = "StunRequest";
inline constexpr int64_t kInvalidTunnelSession = -1;
inline constexpr int64_t kNoResponseData = -3;
inline constexpr int64_t kMismatchedResponseId = -4;
inline constexpr int64_t kProviderReportedError = -5;

// The command texts, each value JSON-escaped, "(null)" for an absent one.
std::string setHiveCommand(const OptionalText& ip, const OptionalText& port,
                           const OptionalText& hive,
                           const OptionalText& dnsProtocol,
                           const OptionalText& uploadSpeedLimit,
                           const OptionalText& downloadSpeedLimit,
                           const OptionalText& ipv6Enable);
std::string setTokenCommand(const OptionalText& app, const OptionalText& uid,
                            const OptionalText& token,
                            const OptionalText& device,
                            const OptionalText& version);
std::string setForceCommand(const OptionalText& state);
std::string setRuleCommand(const OptionalText& rules);

// A new request identifier: a random UUID, upper-case 8-4-4-4-12.
std::string newRequestId();

// The STUN request's compact JSON text.
std::string stunRequest(const std::string& id, const OptionalText& server,
                        const OptionalText& port, bool preferIPv6);

// What a STUN reply yields: the whole reply object, or an error.
using StunOutcome = std::variant<nlohmann::json, PlatformError>;
StunOutcome readStunReply(const std::string& requestId,
                          const std::optional<std::vector<uint8_t>>& reply);

}  // namespace zen
