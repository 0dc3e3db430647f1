#include "helper/caller_gate.h"

#include <algorithm>
#include <cstring>

namespace zen::helper {
namespace {

constexpr char kTooMany[] = "Too many calls are waiting for authorization.";

// What a call holds while it waits: its texts and arrays, and a little for
// the rest of the message.
size_t bytesOf(sd_bus_message* call) {
  size_t total = 256;
  char type = 0;
  const char* contents = nullptr;
  while (sd_bus_message_peek_type(call, &type, &contents) > 0) {
    int r = 0;
    if (type == 's' || type == 'o' || type == 'g') {
      const char* text = nullptr;
      r = sd_bus_message_read_basic(call, type, &text);
      if (r >= 0 && text) total += std::strlen(text);
    } else if (type == 'a' && contents &&
               std::strchr("ynqiuxtdb", contents[0]) && contents[1] == '\0') {
      const void* bytes = nullptr;
      size_t size = 0;
      r = sd_bus_message_read_array(call, contents[0], &bytes, &size);
      total += size;
    } else {
      r = sd_bus_message_skip(call, nullptr);
      total += 8;
    }
    if (r < 0) break;
  }
  sd_bus_message_rewind(call, 1);
  return total;
}

}  // namespace

CallerGate::CallerGate(sd_bus* bus, uid_t helperUid, WaitingLimits limits)
    : bus_(bus), helperUid_(helperUid), polkit_(bus), budget_(limits) {}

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
  // A unique name that leaves never comes back. Its user is kept for the
  // calls it left waiting; one that could not be named now never will be.
  if (name && name[0] == ':' && after && after[0] == '\0') {
    const std::string gone = name;
    self->polkit_.forget(gone);
    auto it = self->senders_.find(gone);
    if (it == self->senders_.end()) {
      self->uids_.erase(gone);
      return 0;
    }
    it->second.gone = true;
    if (self->lookups_.erase(gone) > 0) {
      it->second.unknown = true;
      self->pump(gone);
    }
  }
  return 0;
}

std::optional<uid_t> CallerGate::uidOf(sd_bus_message* call) {
  const char* sender = sd_bus_message_get_sender(call);
  if (!sender) return std::nullopt;
  if (auto known = knownUid(sender)) return known;
  sd_bus_creds* raw = nullptr;
  const int r = sd_bus_query_sender_creds(
      call, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &raw);
  BusCredsPtr creds(raw);
  uid_t euid = 0;
  if (r < 0 || sd_bus_creds_get_euid(creds.get(), &euid) < 0) {
    return std::nullopt;
  }
  uids_[sender] = euid;
  return euid;
}

std::optional<uid_t> CallerGate::knownUid(const std::string& sender) const {
  if (auto it = uids_.find(sender); it != uids_.end()) return it->second;
  return std::nullopt;
}

void CallerGate::lookUp(const std::string& sender) {
  if (lookups_.count(sender)) return;
  auto lookup = std::make_unique<Lookup>(Lookup{this, sender, nullptr});
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_call_method_async(
      bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "GetConnectionUnixUser", &CallerGate::onUid,
      lookup.get(), "s", sender.c_str());
  if (r < 0) {
    senders_[sender].unknown = true;
    pump(sender);
    return;
  }
  lookup->slot.reset(slot);
  lookups_[sender] = std::move(lookup);
}

int CallerGate::onUid(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* lookup = static_cast<Lookup*>(userdata);
  CallerGate* self = lookup->gate;
  const std::string sender = lookup->sender;
  uint32_t uid = 0;
  const bool named = !sd_bus_message_is_method_error(reply, nullptr) &&
                     sd_bus_message_read(reply, "u", &uid) >= 0;
  // The slot goes from its own callback; sd-bus holds its own reference
  // while it runs.
  self->lookups_.erase(sender);
  auto it = self->senders_.find(sender);
  if (it == self->senders_.end()) return 0;
  if (named) {
    self->uids_[sender] = uid;
    // One user's many connections never fill the room of all: those past
    // the user's bounds go as soon as the bus names them.
    if (!self->budget_.identify(sender, uid)) {
      Sender& over = it->second;
      while (!over.calls.empty()) {
        Waiting taken = std::move(over.calls.front());
        over.calls.pop_front();
        self->budget_.release(sender, taken.bytes);
        sd_bus_reply_method_errorf(
            taken.call.get(), SD_BUS_ERROR_LIMITS_EXCEEDED, "%s", kTooMany);
      }
    }
  } else {
    it->second.unknown = true;
  }
  self->pump(sender);
  return 0;
}

void CallerGate::admit(sd_bus_message* call, MethodClass cls, Run run,
                       Refuse refuse, Guard guard) {
  Waiting waiting{BusMessagePtr(sd_bus_message_ref(call)),
                  cls,
                  std::move(run),
                  std::move(refuse),
                  std::move(guard),
                  0,
                  {}};
  const char* sender = sd_bus_message_get_sender(call);
  if (!sender) {
    finish(waiting, decideBeforePolkit(cls, Caller{}, helperUid_), false);
    return;
  }
  const std::string name = sender;
  const std::optional<uid_t> uid = knownUid(name);
  // Nothing of the sender's waits and nothing needs asking: answered now,
  // whatever else waits (its own user's calls and the open ones).
  if (uid && !senders_.count(name)) {
    const Decision before =
        decideBeforePolkit(cls, Caller{uid, name}, helperUid_);
    if (before.verdict != Verdict::askPolkit) {
      finish(waiting, before, false);
      return;
    }
  }
  waiting.bytes = bytesOf(call);
  if (!budget_.take(name, uid, waiting.bytes)) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_LIMITS_EXCEEDED, "%s",
                               kTooMany);
    return;
  }
  senders_[name].calls.push_back(std::move(waiting));
  pump(name);
}

void CallerGate::pop(const std::string& name, Sender& sender,
                     const Decision& decision, bool byPolkit) {
  Waiting taken = std::move(sender.calls.front());
  sender.calls.pop_front();
  budget_.release(name, taken.bytes);
  finish(taken, decision, byPolkit);
}

void CallerGate::pump(const std::string& name) {
  for (;;) {
    auto it = senders_.find(name);
    if (it == senders_.end()) return;
    Sender& sender = it->second;
    if (sender.asking) return;
    if (sender.calls.empty()) {
      if (sender.gone) uids_.erase(name);
      senders_.erase(it);
      return;
    }
    Waiting& head = sender.calls.front();
    Caller caller{knownUid(name), name};
    if (!caller.euid && !sender.unknown) {
      lookUp(name);
      return;
    }
    if (!caller.euid) caller.uniqueName.clear();
    const Decision before = decideBeforePolkit(head.cls, caller, helperUid_);
    if (before.verdict != Verdict::askPolkit) {
      pop(name, sender, before, false);
      continue;
    }
    const std::vector<const char*> actions =
        head.guard ? head.guard(head.call.get(), *caller.euid)
                   : std::vector<const char*>{actionFor(head.cls)};
    const char* action = nullptr;
    for (const char* needed : actions) {
      if (needed && std::find(head.authorized.begin(), head.authorized.end(),
                              needed) == head.authorized.end()) {
        action = needed;
        break;
      }
    }
    if (!action) {
      pop(name, sender, {Verdict::allow, ""}, false);
      continue;
    }
    sender.asking = true;
    const bool interactive =
        sd_bus_message_get_allow_interactive_authorization(head.call.get()) > 0;
    // May answer before it returns, from what polkit said a moment ago.
    polkit_.check(
        name, action, interactive,
        [this, name, action = std::string(action)](PolkitAnswer answer) {
          Sender& asked = senders_[name];
          asked.asking = false;
          if (answer == PolkitAnswer::authorized) {
            // Let through once the guard, asked again, names nothing more
            // to ask.
            asked.calls.front().authorized.push_back(action);
          } else {
            pop(name, asked, decideAfterPolkit(action.c_str(), answer), true);
          }
          pump(name);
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
