#include "helper/waiting_budget.h"

namespace zen::helper {

WaitingBudget::Use& WaitingBudget::groupOf(const std::optional<uid_t>& uid) {
  return uid ? users_[*uid] : unidentified_;
}

size_t WaitingBudget::sendersAllowed(const std::optional<uid_t>& uid) const {
  return uid ? limits_.sendersPerUser : limits_.unidentifiedSenders;
}

bool WaitingBudget::take(const std::string& sender, std::optional<uid_t> uid,
                         size_t bytes) {
  auto found = senders_.find(sender);
  const bool newSender = found == senders_.end();
  if (!newSender && found->second.uid) uid = found->second.uid;
  const SenderUse current = newSender ? SenderUse{} : found->second;
  const Use& group =
      uid ? (users_.count(*uid) ? users_.at(*uid) : Use{}) : unidentified_;
  if (current.calls + 1 > limits_.callsPerSender ||
      current.bytes + bytes > limits_.bytesPerSender ||
      group.bytes + bytes >
          (uid ? limits_.bytesPerUser : limits_.unidentifiedBytes) ||
      total_.bytes + bytes > limits_.bytes) {
    return false;
  }
  if (newSender && (group.senders + 1 > sendersAllowed(uid) ||
                    total_.senders + 1 > limits_.senders)) {
    return false;
  }
  SenderUse& use = senders_[sender];
  use.uid = uid;
  use.calls += 1;
  use.bytes += bytes;
  Use& into = groupOf(uid);
  into.bytes += bytes;
  total_.bytes += bytes;
  if (newSender) {
    into.senders += 1;
    total_.senders += 1;
  }
  return true;
}

void WaitingBudget::release(const std::string& sender, size_t bytes) {
  auto found = senders_.find(sender);
  if (found == senders_.end()) return;
  SenderUse& use = found->second;
  Use& group = groupOf(use.uid);
  use.calls -= 1;
  use.bytes -= bytes;
  group.bytes -= bytes;
  total_.bytes -= bytes;
  if (use.calls > 0) return;
  group.senders -= 1;
  total_.senders -= 1;
  if (use.uid && group.senders == 0) users_.erase(*use.uid);
  senders_.erase(found);
}

bool WaitingBudget::identify(const std::string& sender, uid_t uid) {
  auto found = senders_.find(sender);
  if (found == senders_.end() || found->second.uid) return true;
  SenderUse& use = found->second;
  if (const auto it = users_.find(uid);
      it != users_.end() &&
      (it->second.senders + 1 > limits_.sendersPerUser ||
       it->second.bytes + use.bytes > limits_.bytesPerUser)) {
    return false;
  }
  unidentified_.senders -= 1;
  unidentified_.bytes -= use.bytes;
  Use& user = users_[uid];
  user.senders += 1;
  user.bytes += use.bytes;
  use.uid = uid;
  return true;
}

}  // namespace zen::helper
