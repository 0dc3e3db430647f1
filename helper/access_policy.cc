#include "helper/access_policy.h"

#include <utility>

namespace zen::helper {

std::optional<MethodClass> methodClass(std::string_view member) {
  const helper_bus::Method* method = helper_bus::find(member);
  if (!method) return std::nullopt;
  return method->cls;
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

std::vector<const char*> actionsFor(const helper_bus::Method& method,
                                    std::optional<uid_t> owner, uid_t caller) {
  const char* action = actionFor(method.cls);
  if (!action) return {};
  if (method.cls == MethodClass::control && owner && *owner != caller &&
      method.changesTheTunnel()) {
    return {action, kControlOthersAction};
  }
  return {action};
}

size_t argumentLimit(const helper_bus::Method& method, size_t index) {
  // Every method that takes texts takes a path first.
  if (index == 0) return kMaxPathBytes;
  if (index == 1 && (&method == &helper_bus::kSetRule ||
                     &method == &helper_bus::kSetCidrRule)) {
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
