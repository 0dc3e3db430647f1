// Provider command building on any texts: the built command parses as one
// JSON object with exactly the template's members and the given values
// ("(null)" for an absent one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "tunnel_manager/provider_commands.h"

namespace {

using zen::OptionalText;

// Splits the input into seven optional texts at 0xff bytes; a text that is
// exactly "\x01" stands for an absent value.
std::vector<OptionalText> texts(const uint8_t* data, size_t size) {
  std::vector<OptionalText> out(1, std::string());
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xff) {
      if (out.size() == 7) break;
      out.emplace_back(std::string());
    } else {
      out.back()->push_back(static_cast<char>(data[i]));
    }
  }
  out.resize(7, std::string());
  for (auto& t : out) {
    if (t == std::string("\x01")) t.reset();
  }
  return out;
}

void check(const std::string& built, const char* cmd,
           const std::vector<const char*>& keys,
           const std::vector<OptionalText>& values) {
  const auto json = nlohmann::json::parse(built, nullptr, false);
  if (!json.is_object() || json.size() != keys.size() + 1 ||
      json.value("cmd", "") != cmd) {
    std::abort();
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto member = json.find(keys[i]);
    if (member == json.end() || !member->is_string() ||
        member->get<std::string>() != values[i].value_or("(null)")) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto v = texts(data, size);
  // Bytes that are not UTF-8 pass through unchanged and cannot be JSON.
  for (const auto& t : v) {
    if (t && !zen::isValidUtf8(*t)) return 0;
  }
  check(zen::setHiveCommand(v[0], v[1], v[2], v[3], v[4], v[5], v[6]),
        "sethive",
        {"ip", "port", "hive", "dnsProtocol", "uploadSpeedLimit",
         "downloadSpeedLimit", "ipv6Enable"},
        v);
  check(zen::setTokenCommand(v[0], v[1], v[2], v[3], v[4]), "settoken",
        {"app", "uid", "token", "device", "version"}, v);
  check(zen::setForceCommand(v[0]), "setforce", {"state"}, v);
  check(zen::setRuleCommand(v[0]), "setrule", {"rules"}, v);
  return 0;
}
