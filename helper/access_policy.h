// Who may call which of the helper's methods: the polkit action behind each
// method class of the helper's bus table, and the decision for one caller. Pure
// logic, no bus: the helper's event loop thread calls it, tests call it
// anywhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper_link/helper_bus_methods.h"

namespace zen::helper {

using helper_bus::MethodClass;

inline constexpr char kControlAction[] = "com.zentrio.helper.control";
inline constexpr char kUpdateAction[] = "com.zentrio.helper.update";
// Changing or ending a tunnel that another user started: an administrator's
// consent (auth_admin by default, which the helper never prompts for).
inline constexpr char kControlOthersAction[] =
    "com.zentrio.helper.control-others";

// The class of a method of the helper's interface; none for an unknown one.
std::optional<MethodClass> methodClass(std::string_view member);

// The polkit action that guards a class; none for the open class.
const char* actionFor(MethodClass cls);

// The actions a caller of user `caller`, not the helper's own, needs for
// `method` while the tunnel is `owner`'s (none: no tunnel), in the order
// polkit is asked.
std::vector<const char*> actionsFor(const helper_bus::Method& method,
                                    std::optional<uid_t> owner, uid_t caller);

// What polkit said of a caller and an action.
enum class PolkitAnswer {
  authorized,
  notAuthorized,
  challenge,    // it would authorize after authentication, never asked for
  unreachable,  // no answer: polkit is not there or failed
};

// The caller as the bus reports it; `euid` is none when the lookup failed
// or left it out.
struct Caller {
  std::optional<uid_t> euid;
  std::string uniqueName;
};

enum class Verdict { allow, deny, askPolkit };

struct Decision {
  Verdict verdict;
  std::string reason;  // why, when denied
};

// The longest text argument `index` (from 0) of `method` may be: a path
// (the core's, the installer's) at most PATH_MAX, a rule list 64 KiB, any
// other text 8 KiB. Nothing real is longer; a longer one is refused before
// it waits for anything.
inline constexpr size_t kMaxPathBytes = 4095;  // PATH_MAX with its NUL
inline constexpr size_t kMaxRulesBytes = size_t{64} * 1024;
inline constexpr size_t kMaxTextBytes = size_t{8} * 1024;
size_t argumentLimit(const helper_bus::Method& method, size_t index);

// Before polkit: denies a caller whose credentials are unknown, allows the
// open class and the helper's own user, and asks polkit for the rest.
Decision decideBeforePolkit(MethodClass cls, const Caller& caller,
                            uid_t helperUid);

// After polkit answered for `action`.
Decision decideAfterPolkit(const char* action, PolkitAnswer answer);

}  // namespace zen::helper
