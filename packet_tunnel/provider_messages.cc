#include "packet_tunnel/provider_messages.h"

#include <unistd.h>

#include <utility>

#include "packet_tunnel/nm_vpn_names.h"

namespace zen::nm_vpn {
namespace {

// The answer's JSON text, as bytes like the message; `answered` false is
// none, with no bytes.
int replyAnswer(sd_bus_message* call, bool answered, const std::string& text) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  BusMessagePtr reply(raw);
  if (r >= 0) r = sd_bus_message_append(reply.get(), "b", answered ? 1 : 0);
  if (r >= 0) {
    r = sd_bus_message_append_array(reply.get(), 'y', text.data(), text.size());
  }
  // The caller may have left the bus meanwhile; its answer goes nowhere.
  if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
  return r;
}

// One text for every caller refused for not being the tunnel's: it says
// nothing of the tunnel.
constexpr char kNotTheOwners[] =
    "Only the tunnel's owner or an administrator may send it messages.";

}  // namespace

// Open at the bus level: the gate decides who may call.
const sd_bus_vtable ProviderMessages::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES(kSendMessage, "ay", SD_BUS_PARAM(message), "bay",
                             SD_BUS_PARAM(answered) SD_BUS_PARAM(answer),
                             &ProviderMessages::onSendMessage,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

ProviderMessages::ProviderMessages(sd_bus* bus, sd_event* event)
    : bus_(bus), gate_(bus, geteuid()), mailbox_(event) {}

int ProviderMessages::start() {
  int r = mailbox_.start();
  if (r >= 0) r = gate_.start();
  sd_bus_slot* slot = nullptr;
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus_, &slot, kMessagesPath, kMessagesInterface,
                                 kVtable, this);
  }
  objectSlot_.reset(slot);
  return r;
}

void ProviderMessages::own(TunnelOwner owner) { owner_ = std::move(owner); }

void ProviderMessages::begin(nlohmann::json options) {
  commands_.start(std::move(options));
  running_ = true;
}

void ProviderMessages::end() {
  running_ = false;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [id, call] : waiting) replyAnswer(call.get(), false, "");
}

int ProviderMessages::onSendMessage(sd_bus_message* m, void* userdata,
                                    sd_bus_error*) {
  auto* self = static_cast<ProviderMessages*>(userdata);
  // Asked of the bus before anything of the tunnel is looked at, once per
  // connection: a flood of calls is no flood of blocking calls to the bus.
  const std::optional<uid_t> caller = self->gate_.uidOf(m);
  switch (messageAccess(self->owner_, caller, geteuid())) {
    case MessageAccess::kAllow:
      return self->deliver(m, *caller);
    case MessageAccess::kDeny:
      return refuse(m, kNotTheOwners, false);
    case MessageAccess::kAskPolkit:
      break;
  }
  self->gate_.admit(
      m, helper::MethodClass::control,
      [self, uid = *caller](sd_bus_message* call) {
        return self->deliver(call, uid);
      },
      &ProviderMessages::refuse);
  return 1;
}

int ProviderMessages::refuse(sd_bus_message* m, const std::string& reason,
                             bool) {
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "%s",
                                    reason.c_str());
}

// Whether the tunnel runs is asked only once the caller is let through:
// a refused caller learns nothing of it.
int ProviderMessages::deliver(sd_bus_message* call, uid_t caller) {
  if (!running_) {
    return sd_bus_reply_method_errorf(call, kNotRunningError,
                                      "The tunnel is not running.");
  }
  const void* bytes = nullptr;
  size_t size = 0;
  const int r = sd_bus_message_read_array(call, 'y', &bytes, &size);
  if (r < 0) return r;
  std::string text;
  if (size > 0) text.assign(static_cast<const char*>(bytes), size);
  const uint64_t id = nextId_++;
  waiting_.emplace(id, BusMessagePtr(sd_bus_message_ref(call)));
  // The reply function may run on a probe's thread, after end() answered
  // the call already: the loop finds the id gone and drops the answer.
  // A user's probes count against the user, however many connections
  // they open.
  const std::string callerKey = "uid " + std::to_string(caller);
  commands_.message(callerKey, text, [this, id](const nlohmann::json& answer) {
    std::string dumped =
        answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    mailbox_.post(
        [this, id, dumped = std::move(dumped)] { this->answer(id, dumped); });
  });
  return 1;
}

void ProviderMessages::answer(uint64_t id, const std::string& text) {
  const auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  const BusMessagePtr call = std::move(it->second);
  waiting_.erase(it);
  replyAnswer(call.get(), true, text);
}

}  // namespace zen::nm_vpn
