#include "helper/caller_gate.h"

namespace zen::helper {
namespace {

// More than this many calls of one caller waiting for polkit is a flood.
constexpr size_t kMaxWaitingPerSender = 256;

}  // namespace

CallerGate::CallerGate(sd_bus* bus, uid_t helperUid)
    : bus_(bus), helperUid_(helperUid), polkit_(bus) {}

int CallerGate::start() {
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_match_signal(bus_, &slot, "org.freedesktop.DBus",
                                    "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameOwnerChanged",
                                    &CallerGate::onOwnerChanged, this);
  ownerSlot_.reset(slot);
  return r;
}

int CallerGate::onOwnerChanged(sd_bus_message* m, void* userdata,
                               sd_bus_error*) {
  auto* self = static_cast<CallerGate*>(userdata);
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
  // A unique name that leaves never comes back.
  if (name && name[0] == ':' && after && after[0] == '\0') {
    self->uids_.erase(name);
    self->polkit_.forget(name);
  }
  return 0;
}

Caller CallerGate::identify(sd_bus_message* call) {
  Caller caller;
  const char* sender = sd_bus_message_get_sender(call);
  if (!sender) return caller;
  caller.uniqueName = sender;
  if (auto it = uids_.find(caller.uniqueName); it != uids_.end()) {
    caller.euid = it->second;
    return caller;
  }
  sd_bus_creds* raw = nullptr;
  const int r = sd_bus_query_sender_creds(
      call, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &raw);
  BusCredsPtr creds(raw);
  uid_t euid = 0;
  if (r >= 0 && sd_bus_creds_get_euid(creds.get(), &euid) >= 0) {
    caller.euid = euid;
    uids_[caller.uniqueName] = euid;
  }
  return caller;
}

void CallerGate::admit(sd_bus_message* call, MethodClass cls, Run run,
                       Refuse refuse) {
  Waiting waiting{BusMessagePtr(sd_bus_message_ref(call)), cls, std::move(run),
                  std::move(refuse)};
  const char* sender = sd_bus_message_get_sender(call);
  if (!sender) {
    finish(waiting, decideBeforePolkit(cls, Caller{}, helperUid_), false);
    return;
  }
  Sender& queue = senders_[sender];
  if (queue.calls.size() >= kMaxWaitingPerSender) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_LIMITS_EXCEEDED,
                               "Too many calls are waiting for polkit.");
    return;
  }
  queue.calls.push_back(std::move(waiting));
  pump(sender);
}

void CallerGate::pump(const std::string& sender) {
  for (;;) {
    auto it = senders_.find(sender);
    if (it == senders_.end()) return;
    Sender& queue = it->second;
    if (queue.asking) return;
    if (queue.calls.empty()) {
      senders_.erase(it);
      return;
    }
    Waiting& head = queue.calls.front();
    const Caller caller = identify(head.call.get());
    const Decision before = decideBeforePolkit(head.cls, caller, helperUid_);
    if (before.verdict != Verdict::askPolkit) {
      Waiting taken = std::move(head);
      queue.calls.pop_front();
      finish(taken, before, false);
      continue;
    }
    queue.asking = true;
    const char* action = actionFor(head.cls);
    const bool interactive =
        sd_bus_message_get_allow_interactive_authorization(head.call.get()) > 0;
    // May answer before it returns, from what polkit said a moment ago.
    polkit_.check(sender, action, interactive,
                  [this, sender, action](PolkitAnswer answer) {
                    Sender& queue = senders_[sender];
                    queue.asking = false;
                    Waiting taken = std::move(queue.calls.front());
                    queue.calls.pop_front();
                    finish(taken, decideAfterPolkit(action, answer), true);
                    pump(sender);
                  });
    return;
  }
}

void CallerGate::finish(Waiting& waiting, const Decision& decision,
                        bool byPolkit) {
  sd_bus_message* call = waiting.call.get();
  const int r = decision.verdict == Verdict::allow
                    ? waiting.run(call)
                    : waiting.refuse(call, decision.reason, byPolkit);
  if (r < 0) sd_bus_reply_method_errno(call, r, nullptr);
}

}  // namespace zen::helper
