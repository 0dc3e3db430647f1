#include "helper/access_policy.h"

#include <array>
#include <utility>

#include "helper_link/helper_bus_methods.h"

namespace zen::helper {
namespace {

struct Rule {
  std::string_view member;
  MethodClass cls;
};

constexpr std::array kRules = {
    Rule{helper_bus::kGetVersion.member, MethodClass::open},
    Rule{helper_bus::kGetStatus.member, MethodClass::open},
    Rule{helper_bus::kAccess.member, MethodClass::control},
    Rule{helper_bus::kTunnelInit.member, MethodClass::control},
    Rule{helper_bus::kGetTunnelVersion.member, MethodClass::control},
    Rule{helper_bus::kTunnelOn.member, MethodClass::control},
    Rule{helper_bus::kTunnelOff.member, MethodClass::control},
    Rule{helper_bus::kSetHive.member, MethodClass::control},
    Rule{helper_bus::kSetToken.member, MethodClass::control},
    Rule{helper_bus::kSetForce.member, MethodClass::control},
    Rule{helper_bus::kSetRule.member, MethodClass::control},
    Rule{helper_bus::kSetCidrRule.member, MethodClass::control},
    Rule{helper_bus::kResetDNS.member, MethodClass::control},
    Rule{helper_bus::kExitHelper.member, MethodClass::control},
    Rule{helper_bus::kInAppUpdate.member, MethodClass::update},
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

bool changesTheTunnel(std::string_view member) {
  for (const helper_bus::Method& m :
       {helper_bus::kTunnelInit, helper_bus::kTunnelOn, helper_bus::kTunnelOff,
        helper_bus::kSetHive, helper_bus::kSetToken, helper_bus::kSetForce,
        helper_bus::kSetRule, helper_bus::kSetCidrRule,
        helper_bus::kExitHelper}) {
    if (member == m.member) return true;
  }
  return false;
}

std::vector<const char*> actionsFor(MethodClass cls, std::string_view member,
                                    std::optional<uid_t> owner, uid_t caller) {
  const char* action = actionFor(cls);
  if (!action) return {};
  if (cls == MethodClass::control && owner && *owner != caller &&
      changesTheTunnel(member)) {
    return {action, kControlOthersAction};
  }
  return {action};
}

size_t argumentLimit(std::string_view member, size_t index) {
  // Every method that takes texts takes a path first.
  if (index == 0) return kMaxPathBytes;
  if (index == 1 && (member == helper_bus::kSetRule.member ||
                     member == helper_bus::kSetCidrRule.member)) {
    return kMaxRulesBytes;
  }
  return kMaxTextBytes;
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
  if (name == kControlOthersAction && answer != PolkitAnswer::authorized &&
      answer != PolkitAnswer::unreachable) {
    return {Verdict::deny,
            "Not authorized: the tunnel was started by another user, and "
            "changing it needs " +
                name + "."};
  }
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
