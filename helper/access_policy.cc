#include "helper/access_policy.h"

#include <array>
#include <utility>

namespace zen::helper {
namespace {

struct Rule {
  std::string_view member;
  MethodClass cls;
};

constexpr std::array kRules = {
    Rule{"GetVersion", MethodClass::open},
    Rule{"GetStatus", MethodClass::open},
    Rule{"Access", MethodClass::control},
    Rule{"TunnelInit", MethodClass::control},
    Rule{"GetTunnelVersion", MethodClass::control},
    Rule{"IosOn", MethodClass::control},
    Rule{"IosOff", MethodClass::control},
    Rule{"SetHive", MethodClass::control},
    Rule{"SetToken", MethodClass::control},
    Rule{"SetForce", MethodClass::control},
    Rule{"SetRule", MethodClass::control},
    Rule{"SetCidrRule", MethodClass::control},
    Rule{"ResetDNS", MethodClass::control},
    Rule{"ExitHelper", MethodClass::control},
    Rule{"InAppUpdate", MethodClass::update},
};

}  // namespace

std::optional<MethodClass> methodClass(std::string_view member) {
  for (const Rule& rule : kRules) {
    if (rule.member == member) return rule.cls;
  }
  return std::nullopt;
}

const char* actionFor(MethodClass cls) {
  switch (cls) {
    case MethodClass::open:
      return nullptr;
    case MethodClass::control:
      return kControlAction;
    case MethodClass::update:
      return kUpdateAction;
  }
  return nullptr;
}

Decision decideBeforePolkit(MethodClass cls, const Caller& caller,
                            uid_t helperUid) {
  if (!caller.euid || caller.uniqueName.empty()) {
    return {Verdict::deny,
            "The caller's credentials could not be read from the bus."};
  }
  if (cls == MethodClass::open || *caller.euid == helperUid) {
    return {Verdict::allow, ""};
  }
  return {Verdict::askPolkit, ""};
}

Decision decideAfterPolkit(const char* action, PolkitAnswer answer) {
  const std::string name = action ? action : "";
  switch (answer) {
    case PolkitAnswer::authorized:
      return {Verdict::allow, ""};
    case PolkitAnswer::notAuthorized:
      return {Verdict::deny, "Not authorized by polkit for " + name + "."};
    case PolkitAnswer::challenge:
      return {Verdict::deny, "Not authorized: " + name +
                                 " needs an authentication that the call did "
                                 "not allow."};
    case PolkitAnswer::unreachable:
      return {Verdict::deny,
              "Not authorized: polkit could not be asked about " + name + "."};
  }
  return {Verdict::deny, "Not authorized."};
}

}  // namespace zen::helper
