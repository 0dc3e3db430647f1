#include "engine/json_values.h"

namespace zen {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

EncodableValue encodableFromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return json.get<bool>();
    case nlohmann::json::value_t::number_unsigned:
      // Beyond int64 it would wrap: as a double it keeps its magnitude.
      if (json.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return static_cast<double>(json.get<uint64_t>());
      }
      [[fallthrough]];
    case nlohmann::json::value_t::number_integer:
      return engine::smallestInteger(json.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return json.get<double>();
    case nlohmann::json::value_t::string:
      return json.get<std::string>();
    case nlohmann::json::value_t::array: {
      EncodableList list;
      list.reserve(json.size());
      for (const auto& item : json) list.push_back(encodableFromJson(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      EncodableMap map;
      for (const auto& [key, item] : json.items()) {
        map.append(EncodableValue(key), encodableFromJson(item));
      }
      return map;
    }
    default:
      return {};
  }
}

nlohmann::json jsonFromEncodable(const EncodableValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          nlohmann::json list = nlohmann::json::array();
          for (const auto& item : v) list.push_back(jsonFromEncodable(item));
          return list;
        } else if constexpr (std::is_same_v<T, engine::CustomValue>) {
          return {{"type", v.type()}, {"value", jsonFromEncodable(v.value())}};
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          nlohmann::json object = nlohmann::json::object();
          for (const auto& entry : v) {
            const auto* key = entry.key.template getIf<std::string>();
            object[key ? *key : jsonFromEncodable(entry.key).dump()] =
                jsonFromEncodable(entry.value);
          }
          return object;
        } else {
          return v;
        }
      },
      static_cast<const engine::EncodableVariant&>(value));
}

nlohmann::json jsonFromReply(const engine::MethodReply& reply) {
  if (const auto* value = std::get_if<EncodableValue>(&reply)) {
    return {{"value", jsonFromEncodable(*value)}};
  }
  if (const auto* error = std::get_if<engine::MethodError>(&reply)) {
    return {{"error",
             {{"code", error->code},
              {"message", error->message ? nlohmann::json(*error->message)
                                         : nlohmann::json(nullptr)},
              {"details", jsonFromEncodable(error->details)}}}};
  }
  return {{"notImplemented", true}};
}

}  // namespace zen
