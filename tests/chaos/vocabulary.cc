/*
 * Defines what the chaos tests send and how they judge it. A schedule picks a row of vpnCalls(),
 * sends it, turns the answer bytes into a MethodReply with replyFrom(), then checks that reply
 * with inVocabulary() and the time it took with deadline(). Both checks take the same `extension`
 * flag, so a change to a method's behaviour on one back-end may need an edit in each. The tables
 * are function-local statics, built on first use and handed out as const.
 */
#include "tests/chaos/vocabulary.h"

#include <cstdlib>
#include <initializer_list>
#include <map>

#include "engine/method_codec.h"

namespace zen::chaos {

using namespace std::chrono_literals;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;
using engine::MethodReply;

namespace {

// Matches a success reply holding a string only; an error, a not-implemented reply or an integer 0
// in place of "0" gives false.
bool isText(const MethodReply& r, std::initializer_list<const char*> texts) {
  const auto* v = std::get_if<EncodableValue>(&r);
  const auto* s = v ? v->getIf<std::string>() : nullptr;
  if (!s) return false;
  for (const char* t : texts) {
    if (*s == t) return true;
  }
  return false;
}
bool isNothing(const MethodReply& r) {
  const auto* v = std::get_if<EncodableValue>(&r);
  return v && v->isNull();
}
// Compares the code alone, case included, which is why the update branch lists the connection
// error in both spellings.
bool isError(const MethodReply& r, std::initializer_list<const char*> codes) {
  const auto* e = std::get_if<MethodError>(&r);
  if (!e) return false;
  for (const char* c : codes) {
    if (e->code == c) return true;
  }
  return false;
}

}  // namespace

Ms deadline(const Call& call, bool extension) {
  // An entry of 0s leaves a call nothing but the slack the test adds: with 3 s of slack, "init" on
  // the extension must be answered within 3 s.
  static const std::map<std::string, std::pair<Ms, Ms>> table = {
      // {helper, extension}
      {"access", {5s, 5s}},      {"init", {5s, 0s}},
      {"get_status", {1s, 1s}},  {"on", {15s, 5s}},
      {"off", {5s, 5s}},         {"set_hive", {15s, 5s}},
      {"set_token", {15s, 5s}},  {"set_force_routing", {15s, 5s}},
      {"set_rules", {15s, 5s}},  {"set_cidr_rules", {15s, 5s}},
      {"get_stun_ip", {0s, 5s}}, {"repair_network", {10s, 0s}},
  };
  // Comes before the lookup because the update method has no row and would otherwise get 0s.
  if (call.update) return 40s;
  auto it = table.find(call.method);
  if (it == table.end()) return 0s;  // answered by the dispatcher at once
  return extension ? it->second.second : it->second.first;
}

bool inVocabulary(const Call& call, const MethodReply& r, bool extension) {
  if (call.update) {
    return isNothing(r) ||
           isError(r, {"INVALID_ARGUMENT", "XPC_CONNECTION_ERROR",
                       "xpc_connection_error", "INSTALL_FAILED", "TIMEOUT"});
  }
  const std::string& m = call.method;
  // Accepted from the helper back-end only: each use below is guarded by !extension.
  const bool linkError = isError(r, {"xpc_connection_error"});
  if (m == "access") {
    return extension ? isNothing(r) || isText(r, {"3000"})
                     : isText(r, {"0", "1000", "2000", "3000"});
  }
  if (m == "init")
    return isNothing(r) ||
           (!extension && (linkError || isError(r, {"timeout"})));
  if (m == "get_status") {
    const auto* v = std::get_if<EncodableValue>(&r);
    return (v && v->getIf<bool>()) || (!extension && isNothing(r));
  }
  // On either back-end "on" reports failure as a text code, so even a connection error reply is
  // outside its vocabulary.
  if (m == "on") {
    return extension ? isText(r, {"0", "3000", "2005", "2006", "2008", "2009",
                                  "2010", "2011"})
                     : isText(r, {"0", "1000", "2000", "3000"});
  }
  // rfind with position 0 is a prefix test, so a new set_ method falls under this rule without an
  // edit here.
  if (m == "off" || m.rfind("set_", 0) == 0) {
    return isNothing(r) || (!extension && linkError);
  }
  if (m == "get_stun_ip") {
    if (!extension) return isNothing(r);
    const auto* v = std::get_if<EncodableValue>(&r);
    return isNothing(r) || (v && v->getIf<EncodableMap>()) ||
           isError(r, {"STUN_ERROR"});
  }
  if (m == "repair_network") {
    return isText(r, {"0"}) ||
           (!extension && (isText(r, {"3000"}) || linkError));
  }
  if (m == "get_tunnel_version" || m == "tunnel_property") {
    const auto* v = std::get_if<EncodableValue>(&r);
    return v && (v->isNull() || v->getIf<std::string>());
  }
  if (m == "print") return isNothing(r);
  // A method added to vpnCalls() needs its own branch above, or any real answer it gives fails
  // here.
  return std::holds_alternative<engine::NotImplemented>(r);
}

const std::vector<std::pair<const char*, EncodableValue>>& vpnCalls() {
  // Schedules pick by index, so adding or moving a row changes what an old seed replays. "on" and
  // "set_hive" have two rows each and are drawn twice as often.
  static const std::vector<std::pair<const char*, EncodableValue>> kCalls = {
      {"access", {}},
      {"init", EncodableMap{{"app", "a"}, {"device_name", "n"}}},
      {"get_status", {}},
      {"on", EncodableMap{{"tlsMode", "31"}, {"useProxy", "true"}}},
      {"on", {}},
      {"off", {}},
      {"set_hive",
       EncodableMap{{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "eu"}}},
      {"set_hive", EncodableMap{{"ip", "1.2.3.4"}}},
      {"set_token", EncodableMap{{"app", "a"},
                                 {"uid", "u"},
                                 {"token", "t"},
                                 {"device", "d"},
                                 {"version", "v"}}},
      {"set_force_routing", EncodableMap{{"state", "on"}}},
      {"set_rules", EncodableMap{{"rules", ".*"}}},
      {"set_cidr_rules", EncodableMap{{"cidrRules", "10.0.0.0/8"}}},
      {"get_stun_ip", EncodableMap{{"server", "s"}, {"port", "1"}}},
      {"repair_network", {}},
      {"get_tunnel_version", {}},
      {"tunnel_property", EncodableMap{{"key", "k"}}},
      {"print", EncodableMap{{"message", "m"}}},
      {"no_such_method", {}},
  };
  return kCalls;
}

MethodReply replyFrom(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return engine::NotImplemented{};
  auto decoded = engine::StandardMethodCodec::decodeEnvelope(bytes);
  // Undecodable bytes also become NotImplemented, which inVocabulary() refuses for every method it
  // names.
  return decoded.ok() ? decoded.value() : MethodReply(engine::NotImplemented{});
}

Seeds seedsFromEnvironment(const char* countVariable,
                           const char* replayVariable, uint64_t count) {
  // The replay variable wins over the count: a value of 7 gives {7, 1}, one pass of the caller's
  // loop.
  if (const char* seed = std::getenv(replayVariable)) {
    return {std::strtoull(seed, nullptr, 10), 1};
  }
  if (const char* n = std::getenv(countVariable)) {
    count = std::strtoull(n, nullptr, 10);
  }
  return {1, count};
}

}  // namespace zen::chaos
