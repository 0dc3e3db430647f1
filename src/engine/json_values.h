// Conversions between JSON and the engine's values: the headless host's
// line interface and the provider's JSON replies. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/encodable_value.h"
#include "engine/method_call.h"

namespace zen {

engine::EncodableValue encodableFromJson(const nlohmann::json& json);
nlohmann::json jsonFromEncodable(const engine::EncodableValue& value);
// {"value": ...}, {"error": {"code", "message", "details"}} or
// {"notImplemented": true}.
nlohmann::json jsonFromReply(const engine::MethodReply& reply);

}  // namespace zen
