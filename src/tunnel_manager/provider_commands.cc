/*
 * Builds the texts sent to the tunnel provider and turns a STUN reply into an object or an error.
 * The setting commands are joined from fixed templates with each value run through one escaping
 * helper, while the STUN request is serialised by the JSON library. A STUN exchange needs the same
 * identifier at both ends: it goes into the request, and the reader accepts only a reply that
 * repeats it. The only state kept between calls is a random generator for each thread.
 */
#include "tunnel_manager/provider_commands.h"

#include <cstdio>
#include <random>

#include "base/bounded_json.h"
#include "base/utf8.h"

namespace zen {
namespace {

// The templates put their own quotation marks around it, so an absent value arrives as the
// six-character text "(null)" and not as JSON null.
constexpr char kNull[] = "(null)";

// JSON string escaping: the quotation mark, the reverse solidus and the
// control characters; every other character as it is.
std::string escaped(const OptionalText& value) {
  if (!value) return kNull;
  std::string out;
  out.reserve(value->size());
  for (const char c : *value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          // Bytes from 0x80 up pass through one by one, so multi-byte UTF-8 sequences stay whole;
          // their validity is not checked here.
          out += c;
        }
    }
  }
  return out;
}

PlatformError stunError(int64_t code, std::string description) {
  return {kStunErrorDomain, code, std::move(description), {}};
}

}  // namespace

std::string setHiveCommand(const OptionalText& ip, const OptionalText& port,
                           const OptionalText& hive,
                           const OptionalText& dnsProtocol,
                           const OptionalText& uploadSpeedLimit,
                           const OptionalText& downloadSpeedLimit,
                           const OptionalText& ipv6Enable) {
  // The spacing is part of the template: a space follows the colon after "cmd" but no other colon.
  // Speed limits and the port travel as JSON text, not as numbers.
  return "{\"cmd\": \"sethive\", \"ip\":\"" + escaped(ip) + "\", \"port\":\"" +
         escaped(port) + "\", \"hive\":\"" + escaped(hive) +
         "\", \"dnsProtocol\":\"" + escaped(dnsProtocol) +
         "\", \"uploadSpeedLimit\":\"" + escaped(uploadSpeedLimit) +
         "\", \"downloadSpeedLimit\":\"" + escaped(downloadSpeedLimit) +
         "\", \"ipv6Enable\":\"" + escaped(ipv6Enable) + "\"}";
}

std::string setTokenCommand(const OptionalText& app, const OptionalText& uid,
                            const OptionalText& token,
                            const OptionalText& device,
                            const OptionalText& version) {
  return "{\"cmd\": \"settoken\", \"app\":\"" + escaped(app) +
         "\", \"uid\":\"" + escaped(uid) + "\", \"token\":\"" + escaped(token) +
         "\", \"device\":\"" + escaped(device) + "\", \"version\":\"" +
         escaped(version) + "\"}";
}

std::string setForceCommand(const OptionalText& state) {
  return "{\"cmd\": \"setforce\", \"state\":\"" + escaped(state) + "\"}";
}

std::string setRuleCommand(const OptionalText& rules) {
  return "{\"cmd\": \"setrule\", \"rules\":\"" + escaped(rules) + "\"}";
}

std::string newRequestId() {
  // One generator for each thread, seeded at its first use, lets concurrent calls run without a
  // lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  uint8_t bytes[16];
  // Two 64-bit draws fill the sixteen bytes, the lowest byte of each draw first.
  for (int i = 0; i < 16; i += 8) {
    const uint64_t r = random();
    for (int j = 0; j < 8; ++j)
      bytes[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // Only the upper four bits are replaced: 0xAB becomes 0x4B, so the third group starts with 4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are replaced: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, A
  // or B.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 1
  // 32 hexadecimal digits, four hyphens and the terminator.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
                "%02X%02X%02X%02X%02X%02X",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
                bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string stunRequest(const std::string& id, const OptionalText& server,
                        const OptionalText& port, bool preferIPv6) {
  nlohmann::json request = {{"cmd", "stun"}, {"id", id}};
  // An absent server or port is passed as nothing: JSON null.
  request["server"] = server ? nlohmann::json(*server) : nlohmann::json();
  // A present port stays text, "3478" and not 3478.
  request["port"] = port ? nlohmann::json(*port) : nlohmann::json();
  request["prefer_ipv6"] = preferIPv6;
  // dump() throws when a text is not valid UTF-8, so callers passing outside text must be ready to
  // catch.
  return request.dump();
}

StunOutcome readStunReply(const std::string& requestId,
                          const std::optional<std::vector<uint8_t>>& reply) {
  // Tested before parsing, so that an empty reply gets its own code and not a syntax error.
  if (!reply || reply->empty()) {
    return stunError(kNoResponseData, "No response data");
  }
  const std::string text(reply->begin(), reply->end());
  BoundedJson read = parseBoundedJson(text);
  if (!read.ok()) {
    // Every reader failure: a number too large for its type, nesting too
    // deep, or no JSON at all.
    const std::string raw = isValidUtf8(text) ? text : "(unreadable response)";
    return PlatformError{"JSONReader",
                         read.code,
                         read.error + ", raw response received: " + raw,
                         {}};
  }
  const nlohmann::json& object = read.value;
  // Not an object, or an "id" that is not text: it cannot match.
  const auto id = object.is_object() ? object.find("id") : object.end();
  // The order matters: for a non-object the later tests, which dereference the iterator, are never
  // reached. The comparison is exact, so a lower-case copy of the identifier does not match.
  if (!object.is_object() || id == object.end() || !id->is_string() ||
      id->get<std::string>() != requestId) {
    return stunError(kMismatchedResponseId, "Mismatched response id");
  }
  // Looked at only after the identifier matched, so another request's error is never reported as
  // this one's. Presence alone counts: "error": null gives the description "null".
  if (const auto error = object.find("error"); error != object.end()) {
    // Text is taken without its quotation marks; any other value is shown as its JSON.
    return stunError(kProviderReportedError, error->is_string()
                                                 ? error->get<std::string>()
                                                 : error->dump());
  }
  return object;
}

}  // namespace zen
