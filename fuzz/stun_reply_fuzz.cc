// The STUN reply handling on any bytes: no crash, and a reply handed on is
// always an object whose "id" is the request's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunnel_manager/provider_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kId = "4F2A0C55-1B7E-4C1D-9A3E-2B6F0D8C7E11";
  std::optional<std::vector<uint8_t>> reply;
  if (size > 0) reply.emplace(data + 1, data + size);  // first byte: none?
  if (size > 0 && data[0] == 0) reply.reset();
  zen::StunOutcome outcome = zen::readStunReply(kId, reply);
  if (auto* object = std::get_if<nlohmann::json>(&outcome)) {
    if (!object->is_object() || object->value("id", "") != kId ||
        object->contains("error")) {
      std::abort();
    }
  }
  return 0;
}
