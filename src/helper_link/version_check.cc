#include "helper_link/version_check.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/one_shot_guard.h"
#include "helper_link/helper_connection.h"
#include "helper_link/zen_xpc.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/platform.h"

namespace zen {
namespace {

size_t countComponents(std::string_view build) {
  return static_cast<size_t>(std::count(build.begin(), build.end(), '.')) + 1;
}

std::string padded(std::string_view build, size_t components) {
  std::string text(build);
  for (size_t n = countComponents(build); n < components; ++n) text += ".0";
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Runs of digits compare by value, whatever their length or leading zeros;
// everything else compares by character.
int numericCompare(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      size_t endA = i;
      size_t endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      const std::string_view runA = a.substr(i, endA - i);
      const std::string_view runB = b.substr(j, endB - j);
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (const int c = runA.compare(runB); c != 0) return c < 0 ? -1 : 1;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j])
                 ? -1
                 : 1;
    }
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The answer and the guard shared by the reply, the error handler and the
// deadline; the first to claim the guard delivers the answer. They all run
// on the main queue already, so the answer goes straight to `apply`.
struct PendingCheck {
  SharedGuard guard = makeGuard();
  OnceCallback<void(VersionCheckAnswer)> apply;
  MainQueue* mainQueue;

  static void answer(const std::shared_ptr<PendingCheck>& check,
                     VersionCheckAnswer answer) {
    if (check->guard->trySet()) std::move(check->apply)(answer);
  }

  // For an answer known before the check returns: its caller is not yet
  // ready for it.
  static void answerLater(const std::shared_ptr<PendingCheck>& check,
                          VersionCheckAnswer answer) {
    check->mainQueue->post(
        [check, answer] { PendingCheck::answer(check, answer); });
  }
};

}  // namespace

int compareBuilds(std::string_view installed, std::string_view carried) {
  const size_t components =
      std::max(countComponents(installed), countComponents(carried));
  return numericCompare(padded(installed, components),
                        padded(carried, components));
}

void checkHelperVersion(const Platform& platform,
                        const std::shared_ptr<HelperConnection>& connection,
                        const ZENXPC& service,
                        OnceCallback<void(VersionCheckAnswer)> apply) {
  auto check = std::make_shared<PendingCheck>();
  check->apply = std::move(apply);
  check->mainQueue = platform.mainQueue;
  if (!connection) {
    platform.log->standardOutput(kHelperNotInitializedLine);
    PendingCheck::answerLater(check, VersionCheckAnswer::noAnswer);
    return;
  }
  std::shared_ptr<ZENHelperProtocol> proxy =
      connection->remoteObjectProxy([check](const PlatformError&) {
        PendingCheck::answer(check, VersionCheckAnswer::noAnswer);
      });
  if (!proxy) {
    PendingCheck::answerLater(check, VersionCheckAnswer::noAnswer);
    return;
  }
  proxy->getVersion([check, carried = service.build](std::string /*version*/,
                                                     std::string build) {
    PendingCheck::answer(check, compareBuilds(build, carried) < 0
                                    ? VersionCheckAnswer::outdated
                                    : VersionCheckAnswer::current);
  });
  platform.mainQueue->postDeadline(kVersionCheckTimeout, check->guard, [check] {
    PendingCheck::answer(check, VersionCheckAnswer::noAnswer);
  });
}

}  // namespace zen
