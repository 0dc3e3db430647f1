#include "linux/sdbus_connection.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <deque>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sequence_checker.h"
#include "helper_link/helper_bus_methods.h"
#include "linux/glib_main_queue.h"
#include "linux/sd_bus_ptr.h"
#include "linux/sd_bus_source.h"
#include "platform/frozen_names.h"

namespace zen {
namespace {

// Serves as the bus driver's destination name and as its interface name.
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// The logic owns every deadline; the bus should not give up before it.
constexpr uint64_t kCallTimeoutUsec = 120ull * 1000 * 1000;
// Activation and the owner check; bounded, as the bus's own default.
constexpr uint64_t kSetupTimeoutUsec = 10ull * 1000 * 1000;
constexpr char kDomain[] = "org.freedesktop.DBus";
// How often the owner check starts again because the owner it was checking
// left meanwhile, before it gives up.
constexpr int kOwnerRestarts = 3;

// `r` is a negative errno as sd-bus returns it, so -EIO gives code 5. When the bus sent an error,
// its name becomes the domain and its message the description; a null `e` leaves the general
// domain and text.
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

// The bus side of one connection, on the main thread. Whatever it owes a
// caller outside a bus callback (a failure found while sending, the
// invalidation) is deferred to its own task list, run from the main queue
// or by serveUntil(), so no handler ever runs inside the call that caused it.
class SdBusLink : public std::enable_shared_from_this<SdBusLink> {
 public:
  // Only stores its arguments. open() is a separate step because its failure path needs
  // shared_from_this(), which works only once a shared_ptr owns the link.
  SdBusLink(GLibMainQueue& queue, std::string address, std::string service,
            bool privileged, uid_t uid,
            HelperConnectionFactory::Handlers handlers)
      : queue_(queue),
        address_(std::move(address)),
        service_(std::move(service)),
        privileged_(privileged),
        uid_(uid),
        handlers_(std::move(handlers)) {}

  // A posted runner holds a reference to the link, so deferred tasks are not lost by the last
  // outside holder letting go.
  ~SdBusLink() { closeQuietly(); }

  void open() {
    ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
    sd_bus* bus = nullptr;
    int r;
    // An empty address means the system bus. A given address is set up by hand, and set_bus_client
    // makes sd-bus introduce itself to a bus daemon there rather than talk to a direct peer. After
    // the first failure the remaining steps are skipped.
    if (address_.empty()) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    // Taken over before `r` is looked at, so that a bus whose setup failed halfway is released
    // too.
    bus_.reset(bus);
    // Added without waiting: the bus handles them before any later call.
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      // The match covers every name on the bus; onOwnerChanged picks out this service.
      r = sd_bus_match_signal_async(bus, &slot, kBusName, kBusPath, kBusName,
                                    "NameOwnerChanged",
                                    &SdBusLink::onOwnerChanged, nullptr, this);
      ownerSlot_.reset(slot);
    }
    if (r >= 0) {
      r = sd_bus_match_signal_async(
          bus, &slot, nullptr, "/org/freedesktop/DBus/Local",
          "org.freedesktop.DBus.Local", "Disconnected",
          &SdBusLink::onDisconnected, nullptr, this);
      disconnectSlot_.reset(slot);
    }
    if (r >= 0) source_ = std::make_unique<SdBusSource>(bus, queue_.context());
    // The caller still gets a connection. It learns of the failure through the invalidation
    // handler, after makeConnection has returned.
    if (r < 0) invalidate();
  }

  // Closes the bus now; every call still owed an answer, and the
  // invalidation handler, hear of it from the task list.
  void invalidate() {
    ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
    if (invalidated_) return;
    invalidated_ = true;
    owner_.clear();
    // The error handlers are copied out first, because closeQuietly destroys the pending calls and
    // with them their slots, which cancels the replies. Their completions are dropped without
    // being run.
    std::vector<HelperConnection::ErrorHandler> owed;
    for (auto& [id, call] : pending_) owed.push_back(call.errorHandler);
    for (Waiting& call : waiting_) owed.push_back(call.errorHandler);
    waiting_.clear();
    closeQuietly();
    // Calls already sent are told first, then those waiting for an owner, then the invalidation
    // handler. That handler is moved into the task, so a drop() that follows does not silence it.
    defer([owed = std::move(owed),
           invalidation = std::move(handlers_.invalidation)]() mutable {
      for (const auto& handler : owed) {
        if (handler) handler(invalidatedError());
      }
      if (invalidation) std::move(invalidation)();
    });
  }

  // The connection was dropped without being invalidated: its handlers are
  // never heard from again, but whoever still holds one of its proxies may
  // go on calling through it. The bus closes when the last holder lets go.
  void drop() { handlers_ = {}; }

  void send(const char* member, Append append, ReadReply read,
            const HelperConnection::ErrorHandler& errorHandler,
            bool replyCarriesError) {
    ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
    if (invalidated_) {
      fail(errorHandler, invalidatedError());
      return;
    }
    // No owner is pinned yet, or the last one left. The call waits, and only the first to wait
    // starts the lookup; later ones join the queue. Its arguments are appended after this method
    // has returned, so `append` must own what it uses.
    if (owner_.empty()) {
      waiting_.push_back({member, std::move(append), std::move(read),
                          errorHandler, replyCarriesError});
      if (!resolving_) {
        resolving_ = true;
        defer([this] { resolveOwner(); });
      }
      return;
    }
    call(member, append, std::move(read), errorHandler, replyCarriesError);
  }

  // Runs the link while the caller holds the main thread, until `done` is true, the bus is closed
  // or `wait` has passed. It must not be called from inside a bus callback: sd-bus refuses to
  // process a bus that is already being processed, and the error would invalidate the connection
  // here.
  bool serveUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds wait) {
    ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
    // A handler run from this loop may release the last other holder of the link.
    std::shared_ptr<SdBusLink> keep = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Tasks run before `done` is asked, since a deferred failure may be the very thing the
      // caller waits for. The same order lets the handlers run after an invalidation, before the
      // closed bus ends the loop.
      runDeferred();
      if (done()) return true;
      if (!bus_) return false;  // closed: nothing more can come
      const int r = sd_bus_process(bus_.get(), nullptr);
      if (r > 0) continue;
      if (r < 0) {
        invalidate();
        continue;
      }
      // The deadline is looked at only when the bus has nothing left to process, so even a `wait`
      // of zero handles what has already arrived.
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      // The result is not needed: whether a message came, the time ran out or a signal interrupted
      // the wait, the next turn finds out.
      sd_bus_wait(
          bus_.get(),
          static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(left)
                  .count()));
    }
  }

 private:
  struct Waiting {
    const char* member;
    Append append;
    ReadReply read;
    HelperConnection::ErrorHandler errorHandler;
    bool replyCarriesError;
  };
  struct Pending {
    ReadReply read;
    HelperConnection::ErrorHandler errorHandler;
    bool replyCarriesError = false;
    // The helper's unique name the call went to: an error sent from it is
    // its answer; one from the bus, or made up by sd-bus (no reply,
    // disconnected), is the connection's failure.
    std::string callee;
    BusSlotPtr slot;
    SdBusLink* link = nullptr;
    uint64_t id = 0;
  };

  void call(const char* member, const Append& append, ReadReply read,
            const HelperConnection::ErrorHandler& errorHandler,
            bool replyCarriesError) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, owner_.c_str(),
                                           kHelperObjectPath, kHelperInterface,
                                           member);
    BusMessagePtr m(raw);
    if (r >= 0 && append) r = append(raw);
    const uint64_t id = nextId_++;
    Pending& pending = pending_[id];
    pending.read = std::move(read);
    pending.errorHandler = errorHandler;
    pending.replyCarriesError = replyCarriesError;
    pending.callee = owner_;
    pending.link = this;
    pending.id = id;
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      r = sd_bus_call_async(bus_.get(), &slot, raw, &SdBusLink::onReply,
                            &pending, kCallTimeoutUsec);
    }
    pending.slot.reset(slot);
    if (r < 0) {
      pending_.erase(id);
      fail(errorHandler, platformError(nullptr, r));
    }
  }

  // Runs `task` after the current call returns: from the main queue, or
  // from serveUntil() while the main thread is held.
  void defer(OnceClosure task) {
    deferred_.push_back(std::move(task));
    // One posted runner serves all tasks added before it runs. If serveUntil() has emptied the
    // list by then, the runner finds nothing to do.
    if (runnerPosted_) return;
    runnerPosted_ = true;
    queue_.post([self = shared_from_this()] {
      self->runnerPosted_ = false;
      self->runDeferred();
    });
  }

  void runDeferred() {
    while (!deferred_.empty()) {
      // Taken off the list before it runs, so a task may defer more or run the list itself without
      // being run twice. Tasks it adds are handled by the same loop.
      OnceClosure task = std::move(deferred_.front());
      deferred_.pop_front();
      std::move(task)();
    }
  }

  void fail(const HelperConnection::ErrorHandler& handler,
            PlatformError error) {
    if (!handler) return;
    defer([handler, error = std::move(error)] { handler(error); });
  }

  // Starts the helper when needed and pins its current unique name, after
  // checking who runs it; each step a call of its own, so the main thread
  // never waits for an activation. Calls go to that unique name only, so
  // another process cannot take the name over between the check and the
  // call.
  void resolveOwner() {
    if (invalidated_) return;
    // The previous attempt's findings are forgotten, but restarts_ is kept: it is what limits the
    // number of attempts.
    candidate_.clear();
    candidateLeft_ = false;
    // Also right when the helper is already running: the bus then answers successfully without
    // starting another.
    askBus(&SdBusLink::onStarted, "StartServiceByName", "su", service_.c_str(),
           0u);
  }

  // Sends one question to the bus driver, with `handler` as the next step. The arguments go
  // through C varargs, so their types must match `types` exactly: "su" takes a const char* and an
  // unsigned int.
  template <typename... Args>
  void askBus(sd_bus_message_handler_t handler, const char* member,
              const char* types, Args... args) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kBusName, kBusPath,
                                           kBusName, member);
    BusMessagePtr m(raw);
    if (r >= 0) r = sd_bus_message_append(raw, types, args...);
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      r = sd_bus_call_async(bus_.get(), &slot, raw, handler, this,
                            kSetupTimeoutUsec);
    }
    // The lookup has one question open at a time, so one slot is enough, and resetting it cancels
    // the lookup.
    setupSlot_.reset(slot);
    if (r < 0) ownerFailed(platformError(nullptr, r));
  }

  // Not activatable, activation failed or the wrong owner: nothing will
  // ever answer, so the waiting calls fail with the reason and the
  // connection ends.
  void ownerFailed(PlatformError failure) {
    resolving_ = false;
    // Taken out before invalidate(), which would otherwise answer these calls with the general
    // invalidation error instead of `failure`. The invalidation handler is deferred first and so
    // runs before their error handlers.
    std::vector<Waiting> waiting = std::exchange(waiting_, {});
    invalidate();
    for (Waiting& call : waiting) fail(call.errorHandler, failure);
  }

  // The step's reply, or none after failing the waiting calls.
  static sd_bus_message* setupReply(sd_bus_message* m, SdBusLink* self) {
    self->setupSlot_.reset();
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      // The errno is negated because platformError expects a negative value and turns it back into
      // a positive code.
      self->ownerFailed(platformError(e, -sd_bus_error_get_errno(e)));
      return nullptr;
    }
    return m;
  }

  static int onStarted(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SdBusLink*>(userdata);
    std::shared_ptr<SdBusLink> keep = self->shared_from_this();
    if (!setupReply(m, self)) return 0;
    // The reply's content does not matter: newly started or already running, the next step asks
    // who owns the name.
    self->askBus(&SdBusLink::onOwner, "GetNameOwner", "s",
                 self->service_.c_str());
    return 0;
  }

  static int onOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SdBusLink*>(userdata);
    std::shared_ptr<SdBusLink> keep = self->shared_from_this();
    // The owner that was running left before it could be named: start
    // whoever owns it next.
    const sd_bus_error* e = sd_bus_message_get_error(m);
    // The counter is shared with onOwnerUser and rises only when a restart is wanted. Values 0, 1
    // and 2 allow one each; at 3 the error goes on to setupReply and fails the waiting calls.
    if (e && sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER) &&
        self->restarts_++ < kOwnerRestarts) {
      self->setupSlot_.reset();
      self->resolveOwner();
      return 0;
    }
    if (!setupReply(m, self)) return 0;
    const char* unique = nullptr;
    if (sd_bus_message_read(m, "s", &unique) < 0 || !unique) {
      self->ownerFailed(
          {kDomain, 2, "The bus's answer could not be read.", {}});
      return 0;
    }
    // Remembered before the next question is sent, so that onOwnerChanged can notice this owner
    // leaving during the check. The copy is needed because `unique` points into the message.
    self->candidate_ = unique;
    self->askBus(&SdBusLink::onOwnerUser, "GetConnectionUnixUser", "s", unique);
    return 0;
  }

  static int onOwnerUser(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SdBusLink*>(userdata);
    std::shared_ptr<SdBusLink> keep = self->shared_from_this();
    // The name's owner left while it was being checked (a helper asked to
    // end): ask again, whoever owns it now.
    if (self->candidateLeft_ && self->restarts_++ < kOwnerRestarts) {
      self->setupSlot_.reset();
      self->resolveOwner();
      return 0;
    }
    if (!setupReply(m, self)) return 0;
    uint32_t ownerUid = 0;
    if (sd_bus_message_read(m, "u", &ownerUid) < 0) {
      self->ownerFailed(
          {kDomain, 2, "The bus's answer could not be read.", {}});
      return 0;
    }
    // An unprivileged connection accepts a helper run by any user; a privileged one needs exactly
    // the user id given to the factory.
    if (self->privileged_ && ownerUid != self->uid_) {
      self->ownerFailed({kDomain,
                         1,
                         "The helper is not run by the system; refusing to "
                         "talk to it.",
                         {}});
      return 0;
    }
    self->resolving_ = false;
    // Each successful lookup restores the full number of restarts for the next one.
    self->restarts_ = 0;
    self->owner_ = std::move(self->candidate_);
    // The queue is emptied before the calls go out, in the order they were made.
    for (Waiting& call : std::exchange(self->waiting_, {})) {
      if (self->invalidated_) {
        self->fail(call.errorHandler, invalidatedError());
      } else {
        self->call(call.member, call.append, std::move(call.read),
                   call.errorHandler, call.replyCarriesError);
      }
    }
    return 0;
  }

  // Ends the bus without telling anyone.
  void closeQuietly() {
    // The slots and the event source go before the bus they belong to. It can be called
    // repeatedly: invalidate() and later the destructor both do.
    pending_.clear();
    setupSlot_.reset();
    ownerSlot_.reset();
    disconnectSlot_.reset();
    source_.reset();
    bus_.reset();
  }

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* call = static_cast<Pending*>(userdata);
    SdBusLink* self = call->link;
    std::shared_ptr<SdBusLink> keep = self->shared_from_this();
    auto node = self->pending_.extract(call->id);
    Pending& p = node.mapped();
    const sd_bus_error* error = sd_bus_message_get_error(m);
    const char* sender = sd_bus_message_get_sender(m);
    const bool helpersOwn = sender && p.callee == sender;
    if (error && !(p.replyCarriesError && helpersOwn)) {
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

  // The signal carries the name, its old owner and its new one. A change from ":1.7" to ":1.9" is
  // treated like a departure of ":1.7", since the new owner has not been checked. A first owner
  // has an empty `before`, which matches neither a candidate nor a pinned owner.
  static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SdBusLink*>(userdata);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (self->service_ != name) return 0;
    if (self->resolving_ && !self->candidate_.empty() &&
        self->candidate_ == before) {
      // Only noted: the lookup has a question open, and onOwnerUser decides when its answer comes.
      self->candidateLeft_ = true;
      return 0;
    }
    if (self->owner_.empty() || self->owner_ != before) return 0;
    // The interruption handler may let go of the connection and its proxies.
    std::shared_ptr<SdBusLink> keep = self->shared_from_this();
    // The helper went away; the next call starts it again.
    self->owner_.clear();
    if (self->handlers_.interruption) self->handlers_.interruption();
    return 0;
  }

  // sd-bus itself raises this signal when the connection to the bus is lost. No new bus is opened,
  // so the link ends for good.
  static int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SdBusLink*>(userdata);
    std::shared_ptr<SdBusLink> keep = self->shared_from_this();
    self->invalidate();
    return 0;
  }

  // Held by reference; the queue must outlive the link.
  GLibMainQueue& queue_;
  const std::string address_;
  const std::string service_;
  const bool privileged_;
  const uid_t uid_;
  HelperConnectionFactory::Handlers handlers_;
  // Declared before the slots and the source, so that they go first.
  BusPtr bus_;
  BusSlotPtr ownerSlot_;
  BusSlotPtr disconnectSlot_;
  BusSlotPtr setupSlot_;
  std::unique_ptr<SdBusSource> source_;
  SequenceChecker sequence_;
  bool invalidated_ = false;
  bool resolving_ = false;
  // The unique name being checked, empty until the bus has named one.
  std::string candidate_;
  bool candidateLeft_ = false;
  int restarts_ = 0;
  // The checked unique name that calls are sent to. Empty means that send() must queue.
  std::string owner_;
  std::vector<Waiting> waiting_;
  std::map<uint64_t, Pending> pending_;
  uint64_t nextId_ = 1;
  std::deque<OnceClosure> deferred_;
  bool runnerPosted_ = false;
};

// Reads the reply of `method` into `out...`, one pointer per type.
template <const helper_bus::Method& method, typename... Out>
bool readReply(sd_bus_message* m, Out*... out) {
  // A pointer too many or too few would be undefined behaviour in the C varargs, so the count is
  // checked at compile time. Strings read this way point into the message and must be copied
  // before it goes.
  static_assert(sizeof...(Out) == method.outCount());
  return sd_bus_message_read(m, method.out, out...) >= 0;
}

// For methods whose reply carries nothing of use: its body is not looked at, so a successful reply
// cannot be found unreadable.
ReadReply noValue(OnceClosure completion) {
  return [c = std::move(completion)](sd_bus_message*) mutable {
    std::move(c)();
    return true;
  };
}

template <const helper_bus::Method& method>
ReadReply oneFlag(OnceCallback<void(bool)> completion) {
  return [c = std::move(completion)](sd_bus_message* m) mutable {
    // sd-bus writes a boolean as an int; a bool would be too small for it.
    int flag = 0;
    if (!readReply<method>(m, &flag)) return false;
    std::move(c)(flag != 0);
    return true;
  };
}

// Each method pairs an appender with a reader and leaves the rest to the link. All calls through
// one proxy share its error handler, and a proxy keeps the link alive even after its connection is
// gone.
class SdBusProxy final : public ZENHelperProtocol {
 public:
  SdBusProxy(std::shared_ptr<SdBusLink> link,
             HelperConnection::ErrorHandler errorHandler)
      : link_(std::move(link)), errorHandler_(std::move(errorHandler)) {}

  void access(const std::string& core,
              OnceCallback<void(bool, std::string, std::string)> c) override {
    send<helper_bus::kAccess>(
        strings<helper_bus::kAccess>(core),
        [c = std::move(c)](sd_bus_message* m) mutable {
          int granted = 0;
          const char* a = nullptr;
          const char* b = nullptr;
          if (!readReply<helper_bus::kAccess>(m, &granted, &a, &b)) {
            return false;
          }
          // The completion takes std::string, so both texts are copied while the message still
          // exists.
          std::move(c)(granted != 0, a, b);
          return true;
        });
  }
  void tunnelInit(const std::string& core, const std::string& app,
                  const std::string& name, const std::string& brand,
                  const std::string& model, const std::string& os,
                  OnceClosure c) override {
    send<helper_bus::kTunnelInit>(
        strings<helper_bus::kTunnelInit>(core, app, name, brand, model, os),
        noValue(std::move(c)));
  }
  void getTunnelVersion(const std::string& core,
                        OnceCallback<void(std::string)> c) override {
    send<helper_bus::kGetTunnelVersion>(
        strings<helper_bus::kGetTunnelVersion>(core),
        [c = std::move(c)](sd_bus_message* m) mutable {
          const char* version = nullptr;
          if (!readReply<helper_bus::kGetTunnelVersion>(m, &version)) {
            return false;
          }
          std::move(c)(version);
          return true;
        });
  }
  void tunnelOn(const std::string& core, const std::string& tls,
                const std::string& dns, bool useProxy, OnceClosure c) override {
    send<helper_bus::kTunnelOn>(
        [core, tls, dns, useProxy](sd_bus_message* m) {
          return sd_bus_message_append(m, helper_bus::kTunnelOn.in,
                                       core.c_str(), tls.c_str(), dns.c_str(),
                                       static_cast<int>(useProxy));
        },
        noValue(std::move(c)));
  }
  void tunnelOff(const std::string& core, OnceClosure c) override {
    send<helper_bus::kTunnelOff>(strings<helper_bus::kTunnelOff>(core),
                                 noValue(std::move(c)));
  }
  void getStatus(OnceCallback<void(bool)> c) override {
    // Passing nullptr selects the overload that checks at compile time that the method takes no
    // arguments.
    send<helper_bus::kGetStatus>(nullptr,
                                 oneFlag<helper_bus::kGetStatus>(std::move(c)));
  }
  void setHive(const std::string& core, const std::string& ip,
               const std::string& port, const std::string& hive,
               const std::string& dns, const std::string& up,
               const std::string& down, const std::string& v6,
               OnceClosure c) override {
    send<helper_bus::kSetHive>(
        strings<helper_bus::kSetHive>(core, ip, port, hive, dns, up, down, v6),
        noValue(std::move(c)));
  }
  void setToken(const std::string& core, const std::string& app,
                const std::string& uid, const std::string& token,
                const std::string& device, const std::string& version,
                OnceClosure c) override {
    send<helper_bus::kSetToken>(
        strings<helper_bus::kSetToken>(core, app, uid, token, device, version),
        noValue(std::move(c)));
  }
  void setForce(const std::string& core, const std::string& state,
                OnceClosure c) override {
    send<helper_bus::kSetForce>(strings<helper_bus::kSetForce>(core, state),
                                noValue(std::move(c)));
  }
  void setRule(const std::string& core, const std::string& rules,
               OnceClosure c) override {
    send<helper_bus::kSetRule>(strings<helper_bus::kSetRule>(core, rules),
                               noValue(std::move(c)));
  }
  void setCidrRule(const std::string& core, const std::string& cidrRules,
                   OnceClosure c) override {
    send<helper_bus::kSetCidrRule>(
        strings<helper_bus::kSetCidrRule>(core, cidrRules),
        noValue(std::move(c)));
  }
  void resetDNS(OnceCallback<void(bool)> c) override {
    send<helper_bus::kResetDNS>(nullptr,
                                oneFlag<helper_bus::kResetDNS>(std::move(c)));
  }
  void getVersion(OnceCallback<void(std::string, std::string)> c) override {
    send<helper_bus::kGetVersion>(
        nullptr, [c = std::move(c)](sd_bus_message* m) mutable {
          const char* version = nullptr;
          const char* build = nullptr;
          if (!readReply<helper_bus::kGetVersion>(m, &version, &build)) {
            return false;
          }
          std::move(c)(version, build);
          return true;
        });
  }
  void exitHelper(OnceClosure c) override {
    send<helper_bus::kExitHelper>(nullptr, noValue(std::move(c)));
  }
  void inAppUpdate(
      const std::string& path, int32_t processID,
      OnceCallback<void(std::optional<PlatformError>)> c) override {
    send<helper_bus::kInAppUpdate>(
        [path, processID](sd_bus_message* m) {
          return sd_bus_message_append(m, helper_bus::kInAppUpdate.in,
                                       path.c_str(), processID);
        },
        [c = std::move(c)](sd_bus_message* m) mutable {
          // Three outcomes are possible: success gives the completion no error, an error of the
          // helper's own gives the completion that error, and an error of the bus, such as a
          // missing helper, goes to the error handler instead.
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
  // Appends `texts` as the call of `method`, which must take that many
  // strings and nothing else.
  template <const helper_bus::Method& method, typename... S>
  static Append strings(const S&... texts) {
    static_assert(sizeof...(S) == method.inCount());
    static_assert(std::string_view(method.in).find_first_not_of('s') ==
                  std::string_view::npos);
    // The texts are captured by value for calls that wait for an owner. After a failed append the
    // rest are skipped and the first error is returned.
    return [texts...](sd_bus_message* m) {
      int r = 0;
      for (const std::string* t : {&texts...}) {
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', t->c_str());
      }
      return r;
    };
  }

  // A call of `method` with its arguments; the overload below, for a method
  // that takes none.
  template <const helper_bus::Method& method>
  void send(Append append, ReadReply read, bool replyCarriesError = false) {
    // The error handler is copied, not moved, because the next call through this proxy needs it
    // too.
    link_->send(method.member, std::move(append), std::move(read),
                errorHandler_, replyCarriesError);
  }
  template <const helper_bus::Method& method>
  void send(std::nullptr_t, ReadReply read) {
    static_assert(method.inCount() == 0);
    // An empty Append is allowed: call() tests it and sends the message without a body.
    send<method>(Append(), std::move(read));
  }

  std::shared_ptr<SdBusLink> link_;
  HelperConnection::ErrorHandler errorHandler_;
};

// The handle given to the caller; the state is all in the link, which it shares with its proxies.
class SdBusConnection final : public HelperConnection {
 public:
  explicit SdBusConnection(std::shared_ptr<SdBusLink> link)
      : link_(std::move(link)) {}

  // Dropped without invalidate(): its handlers are silenced; proxies still
  // held keep working.
  ~SdBusConnection() override { link_->drop(); }

  std::shared_ptr<ZENHelperProtocol> remoteObjectProxy(
      ErrorHandler errorHandler) override {
    // Proxies may be made at any time. One made after invalidation works too, in that its calls
    // fail with the invalidation error.
    return std::make_shared<SdBusProxy>(link_, std::move(errorHandler));
  }

  void invalidate() override { link_->invalidate(); }

  bool serveUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds wait) override {
    return link_->serveUntil(done, wait);
  }

 private:
  std::shared_ptr<SdBusLink> link_;
};

}  // namespace

SdBusConnectionFactory::SdBusConnectionFactory(GLibMainQueue& mainQueue,
                                               std::string busAddress,
                                               uid_t privilegedUid)
    : mainQueue_(mainQueue),
      busAddress_(std::move(busAddress)),
      privilegedUid_(privilegedUid) {}

std::shared_ptr<HelperConnection> SdBusConnectionFactory::makeConnection(
    const std::string& serviceName, bool privileged, Handlers handlers) {
  auto link = std::make_shared<SdBusLink>(mainQueue_, busAddress_, serviceName,
                                          privileged, privilegedUid_,
                                          std::move(handlers));
  // Opened only after make_shared, since a failure inside defers work that needs a shared owner.
  // The result is not null even then.
  link->open();
  return std::make_shared<SdBusConnection>(link);
}

}  // namespace zen
