#include "linux/sdbus_connection.h"

#include <systemd/sd-bus.h>

#include <map>
#include <string_view>
#include <utility>

#include "linux/ipc_thread.h"
#include "platform/frozen_names.h"

namespace zen {
namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// The logic owns every deadline; the bus should not give up before it.
constexpr uint64_t kCallTimeoutUsec = 120ull * 1000 * 1000;
// Activation and the owner check run on the IPC thread; bound them.
constexpr uint64_t kSetupTimeoutUsec = 10ull * 1000 * 1000;
constexpr char kDomain[] = "org.freedesktop.DBus";

PlatformError platformError(const sd_bus_error* e, int r) {
  PlatformError out;
  out.domain = (e && e->name) ? e->name : kDomain;
  out.code = -r;
  out.localizedDescription =
      (e && e->message) ? e->message : "The helper could not be reached.";
  return out;
}

PlatformError invalidatedError() {
  return {kDomain,
          4099,
          "The connection to service named com.zentrio.mac.helper was "
          "invalidated.",
          {}};
}

// Appends a call's arguments.
using Append = std::function<int(sd_bus_message*)>;
// Reads a successful reply and runs the typed completion; false when the
// reply does not have the expected arguments.
using ReadReply = OnceCallback<bool(sd_bus_message*)>;

// The bus side of one connection. Lives on the IPC thread: every member is
// touched there only.
class SdBusLink : public std::enable_shared_from_this<SdBusLink> {
 public:
  SdBusLink(IpcThread* thread, std::string address, std::string service,
            bool privileged, uid_t uid,
            HelperConnectionFactory::Handlers handlers)
      : thread_(thread),
        address_(std::move(address)),
        service_(std::move(service)),
        privileged_(privileged),
        uid_(uid),
        handlers_(std::move(handlers)) {}

  // Runs on the IPC thread: every holder hands its last reference there.
  ~SdBusLink() { closeQuietly(); }

  IpcThread& thread() { return *thread_; }

  void open() {
    int r = sd_bus_new(&bus_);
    if (r >= 0) {
      r = address_.empty() ? 0 : sd_bus_set_address(bus_, address_.c_str());
      if (address_.empty()) {
        sd_bus_unref(bus_);
        bus_ = nullptr;
        r = sd_bus_open_system(&bus_);
      } else if (r >= 0) {
        sd_bus_set_bus_client(bus_, 1);
        r = sd_bus_start(bus_);
      }
    }
    if (r >= 0) r = sd_bus_attach_event(bus_, thread_->event(), 0);
    if (r >= 0) {
      r = sd_bus_match_signal(bus_, &ownerSlot_, kBusName, kBusPath, kBusName,
                              "NameOwnerChanged", &SdBusLink::onOwnerChanged,
                              this);
    }
    if (r >= 0) {
      r = sd_bus_match_signal(bus_, &disconnectSlot_, nullptr,
                              "/org/freedesktop/DBus/Local",
                              "org.freedesktop.DBus.Local", "Disconnected",
                              &SdBusLink::onDisconnected, this);
    }
    if (r < 0) invalidate();
  }

  void invalidate() {
    if (invalidated_) return;
    invalidated_ = true;
    owner_.clear();
    // Calls in flight fail now: their replies can no longer come.
    std::map<uint64_t, Pending> pending = std::exchange(pending_, {});
    for (auto& [id, call] : pending) call.slot = sd_bus_slot_unref(call.slot);
    closeQuietly();
    for (auto& [id, call] : pending) {
      if (call.errorHandler) call.errorHandler(invalidatedError());
    }
    if (handlers_.invalidation) std::move(handlers_.invalidation)();
  }

  // The connection was dropped without being invalidated: its handlers are
  // never heard from again, but whoever still holds one of its proxies may
  // go on calling through it. The bus closes when the last holder lets go.
  void drop() { handlers_ = {}; }

  // Ends the bus without telling anyone.
  void closeQuietly() {
    for (auto& [id, call] : pending_) sd_bus_slot_unref(call.slot);
    pending_.clear();
    ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
    disconnectSlot_ = sd_bus_slot_unref(disconnectSlot_);
    if (bus_) {
      sd_bus_detach_event(bus_);
      bus_ = sd_bus_flush_close_unref(bus_);
    }
  }

  void send(const char* member, const Append& append, ReadReply read,
            const HelperConnection::ErrorHandler& errorHandler,
            bool replyCarriesError) {
    PlatformError failure;
    if (invalidated_ || !bus_ || !ensureOwner(&failure)) {
      if (errorHandler) {
        errorHandler(invalidated_ || !bus_ ? invalidatedError() : failure);
      }
      return;
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(
        bus_, &m, owner_.c_str(), kHelperObjectPath, kHelperInterface, member);
    if (r >= 0 && append) r = append(m);
    const uint64_t id = nextId_++;
    Pending& call = pending_[id];
    call.read = std::move(read);
    call.errorHandler = errorHandler;
    call.replyCarriesError = replyCarriesError;
    call.link = this;
    call.id = id;
    if (r >= 0) {
      r = sd_bus_call_async(bus_, &call.slot, m, &SdBusLink::onReply, &call,
                            kCallTimeoutUsec);
    }
    sd_bus_message_unref(m);
    if (r < 0) {
      HelperConnection::ErrorHandler handler = std::move(call.errorHandler);
      pending_.erase(id);
      if (handler) handler(platformError(nullptr, r));
    }
  }

 private:
  struct Pending {
    ReadReply read;
    HelperConnection::ErrorHandler errorHandler;
    bool replyCarriesError = false;
    sd_bus_slot* slot = nullptr;
    SdBusLink* link = nullptr;
    uint64_t id = 0;
  };

  // Starts the helper when needed and pins its current unique name, after
  // checking who runs it. Calls go to that unique name only, so another
  // process cannot take the name over between the check and the call.
  bool ensureOwner(PlatformError* failure) {
    if (!owner_.empty()) return true;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = callBus("StartServiceByName", &error, &reply, "su",
                    service_.c_str(), 0u);
    sd_bus_message_unref(reply);
    reply = nullptr;
    const char* unique = nullptr;
    if (r >= 0) {
      r = callBus("GetNameOwner", &error, &reply, "s", service_.c_str());
      if (r >= 0) r = sd_bus_message_read(reply, "s", &unique);
    }
    std::string owner = r >= 0 && unique ? unique : "";
    sd_bus_message_unref(reply);
    reply = nullptr;
    uint32_t ownerUid = 0;
    if (r >= 0) {
      r = callBus("GetConnectionUnixUser", &error, &reply, "s", owner.c_str());
      if (r >= 0) r = sd_bus_message_read(reply, "u", &ownerUid);
      sd_bus_message_unref(reply);
    }
    if (r < 0) {
      *failure = platformError(&error, r);
      sd_bus_error_free(&error);
      // Not activatable, or activation failed: nothing will ever answer.
      invalidate();
      return false;
    }
    sd_bus_error_free(&error);
    if (privileged_ && ownerUid != uid_) {
      *failure = {kDomain,
                  1,
                  "The helper is not run by the system; refusing to talk to "
                  "it.",
                  {}};
      invalidate();
      return false;
    }
    owner_ = std::move(owner);
    return true;
  }

  template <typename... Args>
  int callBus(const char* member, sd_bus_error* error, sd_bus_message** reply,
              const char* types, Args... args) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kBusName, kBusPath,
                                           kBusName, member);
    if (r >= 0) r = sd_bus_message_append(m, types, args...);
    if (r >= 0) r = sd_bus_call(bus_, m, kSetupTimeoutUsec, error, reply);
    sd_bus_message_unref(m);
    return r;
  }

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* call = static_cast<Pending*>(userdata);
    SdBusLink* self = call->link;
    auto node = self->pending_.extract(call->id);
    Pending& p = node.mapped();
    sd_bus_slot_unref(p.slot);
    const sd_bus_error* error = sd_bus_message_get_error(m);
    if (error && !(p.replyCarriesError && !isBusOwnError(error->name))) {
      if (p.errorHandler) {
        p.errorHandler(platformError(error, -EIO));
      }
      return 0;
    }
    if (!std::move(p.read)(m) && p.errorHandler) {
      p.errorHandler({kDomain, 2, "The helper's reply could not be read.", {}});
    }
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SdBusLink*>(userdata);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (self->service_ != name || self->owner_.empty() ||
        self->owner_ != before) {
      return 0;
    }
    // The helper went away; the next call starts it again.
    self->owner_.clear();
    if (self->handlers_.interruption) self->handlers_.interruption();
    return 0;
  }

  static int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<SdBusLink*>(userdata)->invalidate();
    return 0;
  }

  IpcThread* thread_;
  const std::string address_;
  const std::string service_;
  const bool privileged_;
  const uid_t uid_;
  HelperConnectionFactory::Handlers handlers_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  sd_bus_slot* disconnectSlot_ = nullptr;
  bool invalidated_ = false;
  std::string owner_;
  std::map<uint64_t, Pending> pending_;
  uint64_t nextId_ = 1;
};

// Reads a reply's arguments with `types` into `out...`.
template <typename... Out>
bool readArgs(sd_bus_message* m, const char* types, Out*... out) {
  return sd_bus_message_read(m, types, out...) >= 0;
}

ReadReply noValue(OnceClosure completion) {
  return [c = std::move(completion)](sd_bus_message*) mutable {
    std::move(c)();
    return true;
  };
}

ReadReply oneFlag(OnceCallback<void(bool)> completion) {
  return [c = std::move(completion)](sd_bus_message* m) mutable {
    int flag = 0;
    if (!readArgs(m, "b", &flag)) return false;
    std::move(c)(flag != 0);
    return true;
  };
}

class SdBusProxy final : public ZENHelperProtocol {
 public:
  SdBusProxy(std::shared_ptr<SdBusLink> link,
             HelperConnection::ErrorHandler errorHandler)
      : link_(std::move(link)), errorHandler_(std::move(errorHandler)) {}
  // The link is let go of on the IPC thread, where its bus may be closed.
  ~SdBusProxy() override {
    link_->thread().post([link = std::move(link_)] {});
  }

  void access(const std::string& core,
              OnceCallback<void(bool, std::string, std::string)> c) override {
    send("Access", strings(core),
         [c = std::move(c)](sd_bus_message* m) mutable {
           int granted = 0;
           const char* a = nullptr;
           const char* b = nullptr;
           if (!readArgs(m, "bss", &granted, &a, &b)) return false;
           std::move(c)(granted != 0, a, b);
           return true;
         });
  }
  void tunnelInit(const std::string& core, const std::string& app,
                  const std::string& name, const std::string& brand,
                  const std::string& model, const std::string& os,
                  OnceClosure c) override {
    send("TunnelInit", strings(core, app, name, brand, model, os),
         noValue(std::move(c)));
  }
  void getTunnelVersion(const std::string& core,
                        OnceCallback<void(std::string)> c) override {
    send("GetTunnelVersion", strings(core),
         [c = std::move(c)](sd_bus_message* m) mutable {
           const char* version = nullptr;
           if (!readArgs(m, "s", &version)) return false;
           std::move(c)(version);
           return true;
         });
  }
  void tunnelOn(const std::string& core, const std::string& tls,
                const std::string& dns, bool useProxy, OnceClosure c) override {
    send(
        frozen::kHelperTunnelOnMember,
        [core, tls, dns, useProxy](sd_bus_message* m) {
          return sd_bus_message_append(m, "sssb", core.c_str(), tls.c_str(),
                                       dns.c_str(), static_cast<int>(useProxy));
        },
        noValue(std::move(c)));
  }
  void tunnelOff(const std::string& core, OnceClosure c) override {
    send(frozen::kHelperTunnelOffMember, strings(core), noValue(std::move(c)));
  }
  void getStatus(OnceCallback<void(bool)> c) override {
    send("GetStatus", nullptr, oneFlag(std::move(c)));
  }
  void setHive(const std::string& core, const std::string& ip,
               const std::string& port, const std::string& hive,
               const std::string& dns, const std::string& up,
               const std::string& down, const std::string& v6,
               OnceClosure c) override {
    send("SetHive", strings(core, ip, port, hive, dns, up, down, v6),
         noValue(std::move(c)));
  }
  void setToken(const std::string& core, const std::string& app,
                const std::string& uid, const std::string& token,
                const std::string& device, const std::string& version,
                OnceClosure c) override {
    send("SetToken", strings(core, app, uid, token, device, version),
         noValue(std::move(c)));
  }
  void setForce(const std::string& core, const std::string& state,
                OnceClosure c) override {
    send("SetForce", strings(core, state), noValue(std::move(c)));
  }
  void setRule(const std::string& core, const std::string& rules,
               OnceClosure c) override {
    send("SetRule", strings(core, rules), noValue(std::move(c)));
  }
  void setCidrRule(const std::string& core, const std::string& cidrRules,
                   OnceClosure c) override {
    send("SetCidrRule", strings(core, cidrRules), noValue(std::move(c)));
  }
  void resetDNS(OnceCallback<void(bool)> c) override {
    send("ResetDNS", nullptr, oneFlag(std::move(c)));
  }
  void getVersion(OnceCallback<void(std::string, std::string)> c) override {
    send("GetVersion", nullptr, [c = std::move(c)](sd_bus_message* m) mutable {
      const char* version = nullptr;
      const char* build = nullptr;
      if (!readArgs(m, "ss", &version, &build)) return false;
      std::move(c)(version, build);
      return true;
    });
  }
  void exitHelper(OnceClosure c) override {
    send("ExitHelper", nullptr, noValue(std::move(c)));
  }
  void inAppUpdate(
      const std::string& path, int32_t processID,
      OnceCallback<void(std::optional<PlatformError>)> c) override {
    send(
        "InAppUpdate",
        [path, processID](sd_bus_message* m) {
          return sd_bus_message_append(m, "si", path.c_str(), processID);
        },
        [c = std::move(c)](sd_bus_message* m) mutable {
          if (sd_bus_message_is_method_error(m, nullptr)) {
            std::move(c)(platformError(sd_bus_message_get_error(m), -EIO));
          } else {
            std::move(c)(std::nullopt);
          }
          return true;
        },
        /*replyCarriesError=*/true);
  }

 private:
  template <typename... S>
  static Append strings(const S&... texts) {
    return [texts...](sd_bus_message* m) {
      int r = 0;
      for (const std::string* t : {&texts...}) {
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', t->c_str());
      }
      return r;
    };
  }

  void send(const char* member, Append append, ReadReply read,
            bool replyCarriesError = false) {
    link_->thread().post([link = link_, member, append = std::move(append),
                          read = std::move(read), handler = errorHandler_,
                          replyCarriesError]() mutable {
      link->send(member, append, std::move(read), handler, replyCarriesError);
    });
  }

  std::shared_ptr<SdBusLink> link_;
  HelperConnection::ErrorHandler errorHandler_;
};

class SdBusConnection final : public HelperConnection {
 public:
  explicit SdBusConnection(std::shared_ptr<SdBusLink> link)
      : link_(std::move(link)) {}

  // Dropped without invalidate(): its handlers are silenced; proxies still
  // held keep working.
  ~SdBusConnection() override {
    link_->thread().post([link = std::move(link_)] { link->drop(); });
  }

  std::shared_ptr<ZENHelperProtocol> remoteObjectProxy(
      ErrorHandler errorHandler) override {
    return std::make_shared<SdBusProxy>(link_, std::move(errorHandler));
  }

  void invalidate() override {
    link_->thread().post([link = link_] { link->invalidate(); });
  }

 private:
  std::shared_ptr<SdBusLink> link_;
};

}  // namespace

bool isBusOwnError(const char* name) {
  constexpr std::string_view kBusErrors = "org.freedesktop.DBus.Error.";
  return name == nullptr ||
         std::string_view(name).substr(0, kBusErrors.size()) == kBusErrors;
}

SdBusConnectionFactory::SdBusConnectionFactory(std::string busAddress,
                                               uid_t privilegedUid)
    : busAddress_(std::move(busAddress)),
      privilegedUid_(privilegedUid),
      thread_(std::make_unique<IpcThread>()) {}

SdBusConnectionFactory::~SdBusConnectionFactory() = default;

std::shared_ptr<HelperConnection> SdBusConnectionFactory::makeConnection(
    const std::string& serviceName, bool privileged, Handlers handlers) {
  auto link = std::make_shared<SdBusLink>(thread_.get(), busAddress_,
                                          serviceName, privileged,
                                          privilegedUid_, std::move(handlers));
  thread_->post([link] { link->open(); });
  return std::make_shared<SdBusConnection>(link);
}

}  // namespace zen
