// WaitingBudget: how much may wait for authorization, per sender, per user
// and in all, so that no local user, with however many connections, makes
// a root service grow, and one user's flood leaves room for the others.
// Pure logic: the helper's event loop thread calls it, tests call it
// anywhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace zen::helper {

struct WaitingLimits {
  // A host has a few calls in flight at once; a readiness cycle is the
  // longest run of them (about ten).
  size_t callsPerSender = 32;
  // Thirty-two calls of the longest arguments a real call carries.
  size_t bytesPerSender = size_t{256} * 1024;
  // A user's host has one connection to a service (two with the update
  // channel); the rest is room for tools.
  size_t sendersPerUser = 16;
  size_t bytesPerUser = size_t{1024} * 1024;
  // Senders whose user the bus has not named yet (a moment each).
  size_t unidentifiedSenders = 64;
  size_t unidentifiedBytes = size_t{2} * 1024 * 1024;
  // In all: room for eight users at their bounds.
  size_t senders = 128;
  size_t bytes = size_t{8} * 1024 * 1024;
};

class WaitingBudget {
 public:
  explicit WaitingBudget(WaitingLimits limits = {}) : limits_(limits) {}

  // Room for one more call of `bytes` from `sender`, whose user is `uid`
  // when known; false (and nothing taken) when it would pass a bound.
  bool take(const std::string& sender, std::optional<uid_t> uid, size_t bytes);
  // One of the sender's calls no longer waits; with its last one the
  // sender leaves the budget.
  void release(const std::string& sender, size_t bytes);
  // The bus named the sender's user: what it holds counts for that user.
  // False (and nothing moved) when that would pass the user's bounds: its
  // calls must go.
  bool identify(const std::string& sender, uid_t uid);

  size_t bytes() const { return total_.bytes; }
  size_t senders() const { return total_.senders; }

 private:
  struct Use {
    size_t senders = 0;
    size_t bytes = 0;
  };
  struct SenderUse {
    size_t calls = 0;
    size_t bytes = 0;
    std::optional<uid_t> uid;
  };

  Use& groupOf(const std::optional<uid_t>& uid);
  size_t sendersAllowed(const std::optional<uid_t>& uid) const;

  const WaitingLimits limits_;
  std::map<std::string, SenderUse> senders_;
  std::map<uid_t, Use> users_;
  Use unidentified_;
  Use total_;
};

}  // namespace zen::helper
