#include "helper/access_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace zen::helper {
namespace {

constexpr uid_t kHelperUid = 0;

struct ClassCase {
  const char* member;
  std::optional<MethodClass> cls;
};

TEST(AccessPolicyTest, EachMethodHasItsClass) {
  const ClassCase cases[] = {
      {"GetVersion", MethodClass::open},
      {"GetStatus", MethodClass::open},
      {"Access", MethodClass::control},
      {"TunnelInit", MethodClass::control},
      {"GetTunnelVersion", MethodClass::control},
      {"IosOn", MethodClass::control},
      {"IosOff", MethodClass::control},
      {"SetHive", MethodClass::control},
      {"SetToken", MethodClass::control},
      {"SetForce", MethodClass::control},
      {"SetRule", MethodClass::control},
      {"SetCidrRule", MethodClass::control},
      {"ResetDNS", MethodClass::control},
      {"ExitHelper", MethodClass::control},
      {"InAppUpdate", MethodClass::update},
      {"Unknown", std::nullopt},
      {"getstatus", std::nullopt},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(methodClass(c.member), c.cls);
  }
  EXPECT_STREQ(actionFor(MethodClass::control), "com.zentrio.helper.control");
  EXPECT_STREQ(actionFor(MethodClass::update), "com.zentrio.helper.update");
  EXPECT_EQ(actionFor(MethodClass::open), nullptr);
}

// A method added to the interface without a class would be refused to
// everyone; this keeps the two in step.
TEST(AccessPolicyTest, EveryMethodOfTheInterfaceIsClassified) {
  std::ifstream in(ZEN_HELPER_INTERFACE_XML);
  ASSERT_TRUE(in);
  const std::string xml(std::istreambuf_iterator<char>(in), {});
  const std::regex method("<method name=\"([A-Za-z]+)\"");
  int seen = 0;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), method);
       it != std::sregex_iterator(); ++it) {
    SCOPED_TRACE((*it)[1].str());
    EXPECT_TRUE(methodClass((*it)[1].str()).has_value());
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

struct BeforeCase {
  const char* name;
  MethodClass cls;
  Caller caller;
  Verdict verdict;
};

TEST(AccessPolicyTest, BeforePolkitOnlyKnownCallersGetAnywhere) {
  const BeforeCase cases[] = {
      {"open method, any user",
       MethodClass::open,
       {1000, ":1.5"},
       Verdict::allow},
      {"control, the helper's own user",
       MethodClass::control,
       {0, ":1.5"},
       Verdict::allow},
      {"update, the helper's own user",
       MethodClass::update,
       {0, ":1.5"},
       Verdict::allow},
      {"control, another user",
       MethodClass::control,
       {1000, ":1.5"},
       Verdict::askPolkit},
      {"update, another user",
       MethodClass::update,
       {1000, ":1.5"},
       Verdict::askPolkit},
      {"uid unknown, even for an open method",
       MethodClass::open,
       {std::nullopt, ":1.5"},
       Verdict::deny},
      {"uid unknown, never taken as root",
       MethodClass::control,
       {std::nullopt, ":1.5"},
       Verdict::deny},
      {"no unique name", MethodClass::control, {0, ""}, Verdict::deny},
  };
  for (const BeforeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = decideBeforePolkit(c.cls, c.caller, kHelperUid);
    EXPECT_EQ(d.verdict, c.verdict);
    if (c.verdict == Verdict::deny) {
      EXPECT_EQ(d.reason,
                "The caller's credentials could not be read from the bus.");
    }
  }
}

struct AfterCase {
  PolkitAnswer answer;
  Verdict verdict;
  const char* reason;
};

TEST(AccessPolicyTest, AfterPolkitOnlyAYesLetsThrough) {
  const AfterCase cases[] = {
      {PolkitAnswer::authorized, Verdict::allow, ""},
      {PolkitAnswer::notAuthorized, Verdict::deny,
       "Not authorized by polkit for com.zentrio.helper.control."},
      {PolkitAnswer::challenge, Verdict::deny,
       "Not authorized: com.zentrio.helper.control needs an authentication "
       "that the call did not allow."},
      {PolkitAnswer::unreachable, Verdict::deny,
       "Not authorized: polkit could not be asked about "
       "com.zentrio.helper.control."},
  };
  for (const AfterCase& c : cases) {
    SCOPED_TRACE(c.reason);
    const Decision d = decideAfterPolkit(kControlAction, c.answer);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(AccessPolicyTest, AnotherUsersTunnelNeedsTheirConsentToo) {
  EXPECT_EQ(
      decideAfterPolkit(kControlOthersAction, PolkitAnswer::challenge).reason,
      "Not authorized: the tunnel was started by another user, and "
      "changing it needs com.zentrio.helper.control-others.");
}

struct OwnerCase {
  const char* name;
  const char* member;
  std::optional<uid_t> owner;
  std::vector<std::string> actions;
};

TEST(AccessPolicyTest, ATunnelIsChangedOnlyByItsOwnerOrWithConsent) {
  constexpr uid_t kCaller = 1000;
  const std::string control = kControlAction;
  const std::string others = kControlOthersAction;
  const OwnerCase cases[] = {
      {"no tunnel", "SetHive", std::nullopt, {control}},
      {"the caller's own", "SetToken", kCaller, {control}},
      {"root's", "IosOff", 0, {control, others}},
      {"another user's: its server", "SetHive", 1001, {control, others}},
      {"its account", "SetToken", 1001, {control, others}},
      {"its routing", "SetCidrRule", 1001, {control, others}},
      {"its rules", "SetRule", 1001, {control, others}},
      {"its forced routing", "SetForce", 1001, {control, others}},
      {"its core", "TunnelInit", 1001, {control, others}},
      {"a start over it", "IosOn", 1001, {control, others}},
      {"its end", "IosOff", 1001, {control, others}},
      {"the helper's end, and the tunnel's with it",
       "ExitHelper",
       1001,
       {control, others}},
      {"asking for access changes nothing", "Access", 1001, {control}},
      {"asking a core's version", "GetTunnelVersion", 1001, {control}},
      {"repairing the machine's DNS", "ResetDNS", 1001, {control}},
      {"an update", "InAppUpdate", 1001, {kUpdateAction}},
      {"its status", "GetStatus", 1001, {}},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const helper_bus::Method* method = helper_bus::find(c.member);
    ASSERT_NE(method, nullptr);
    const std::vector<const char*> got = actionsFor(*method, c.owner, kCaller);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.actions);
  }
}

struct LimitCase {
  const char* member;
  size_t index;
  size_t limit;
};

// Rule lists may be long; everything else is a path first, then short texts.
TEST(AccessPolicyTest, OnlyRuleListsMayBeLong) {
  const LimitCase cases[] = {
      {"IosOff", 0, kMaxPathBytes},       {"InAppUpdate", 0, kMaxPathBytes},
      {"SetRule", 0, kMaxPathBytes},      {"SetRule", 1, kMaxRulesBytes},
      {"SetCidrRule", 1, kMaxRulesBytes}, {"SetForce", 1, kMaxTextBytes},
      {"SetToken", 3, kMaxTextBytes},     {"SetHive", 7, kMaxTextBytes},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + std::to_string(c.index));
    const helper_bus::Method* method = helper_bus::find(c.member);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(argumentLimit(*method, c.index), c.limit);
  }
}

}  // namespace
}  // namespace zen::helper
