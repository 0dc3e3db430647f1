/*
 * Stands in for the helper and the system services around it, without a process or a connection
 * behind them. A proxy method turns its arguments into text and hands them to FakeHelper::record
 * with a callback that picks its values from a FakeReply. The helper keeps the call until the test
 * answers or fails it, or settles it itself when it is unreachable or the name is on the
 * auto-reply list. With a queue, such answers and invalidations arrive later, as from a real peer;
 * without one they run inside the call.
 */
#include "testing/fake_helper.h"

#include <algorithm>

namespace zen::testing {
namespace {

std::string flagText(bool flag) { return flag ? "true" : "false"; }

// Adapts a completion without a value to the common reply type; whatever the test puts in the
// reply is ignored. The lambda is mutable because running the closure consumes it.
OnceCallback<void(const FakeReply&)> noValue(OnceClosure c) {
  return [c = std::move(c)](const FakeReply&) mutable { std::move(c)(); };
}

// The error handed to callers of an unreachable helper.
PlatformError connectionInvalid() {
  return {"NSCocoaErrorDomain",
          4099,
          "The connection to service named com.zentrio.mac.helper was "
          "invalidated.",
          {}};
}

}  // namespace

std::vector<std::string> FakeHelper::names() const {
  std::vector<std::string> out;
  for (const HelperCall& call : calls) out.push_back(call.name);
  return out;
}

// Gives the oldest unanswered call of that name, or null. The pointer leads into the vector and is
// valid only until a new call is recorded or the list is cleared.
HelperCall* FakeHelper::pending(const std::string& name) {
  for (HelperCall& call : calls) {
    if (call.name == name && call.reply) return &call;
  }
  return nullptr;
}

// False means that no such call was waiting, so a test can notice that the expected call was not
// sent.
bool FakeHelper::reply(const std::string& name, const FakeReply& reply) {
  HelperCall* call = pending(name);
  if (!call) return false;
  std::move(call->reply)(reply);
  return true;
}

void FakeHelper::replyAll() {
  // Answers may send new calls; index, since the vector may grow.
  for (size_t i = 0; i < calls.size(); ++i) {
    // The size is read again on every turn, so calls sent by these answers are answered in the
    // same pass, each with a default reply.
    if (calls[i].reply) std::move(calls[i].reply)(FakeReply{});
  }
}

void FakeHelper::failAll(const PlatformError& error) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].reply) continue;
    // The reply is dropped before the handler runs, so a failed call can no longer be answered and
    // does not look pending to code the handler starts.
    calls[i].reply = nullptr;
    if (calls[i].errorHandler) calls[i].errorHandler(error);
  }
}

void FakeHelper::record(std::string name, std::vector<std::string> args,
                        OnceCallback<void(const FakeReply&)> reply,
                        const HelperConnection::ErrorHandler& errorHandler) {
  // Worked out before the name is moved into the record below.
  const bool answerNow =
      std::find(autoReply.begin(), autoReply.end(), name) != autoReply.end();
  // The number identifies the call later, when its position may have changed or the test may have
  // cleared the list.
  const uint64_t serial = nextSerial_++;
  calls.push_back({std::move(name), std::move(args), std::move(reply),
                   errorHandler, serial});
  // Being unreachable wins over an automatic reply: the call stays in the list for inspection but
  // can only fail, and fails silently if it has no error handler.
  if (unreachable) {
    calls.back().reply = nullptr;
    if (errorHandler) {
      later([errorHandler] { errorHandler(connectionInvalid()); });
    }
  } else if (answerNow) {
    later([weak = weak_from_this(), serial] {
      auto self = weak.lock();
      if (!self) return;
      for (HelperCall& call : self->calls) {
        // Unless the test answered or cleared it meanwhile.
        if (call.serial == serial && call.reply) {
          std::move(call.reply)(FakeReply{});
          // Stops right after the answer, because the callback may have recorded new calls and so
          // invalidated this loop's iterators.
          return;
        }
      }
    });
  }
}

// Tasks wait in one first-in, first-out list and share a single posted run. Two calls made in a
// row therefore post once, and both are settled by that run in the order they were made.
void FakeHelper::later(OnceClosure task) {
  if (!queue_) {
    std::move(task)();
    return;
  }
  owed_.push_back(std::move(task));
  if (runPosted_) return;
  runPosted_ = true;
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runOwed();
  });
}

void FakeHelper::runOwed() {
  // Cleared before the loop, so a task added meanwhile posts a run of its own. This loop usually
  // takes that task too, and the later run then finds an empty list and does nothing.
  runPosted_ = false;
  while (!owed_.empty()) {
    OnceClosure task = std::move(owed_.front());
    // Removed before it runs, since the task may itself add to the list.
    owed_.pop_front();
    std::move(task)();
  }
}

void FakeHelperProxy::access(
    const std::string& core,
    OnceCallback<void(bool, std::string, std::string)> c) {
  // The callback receives the reply's flag and both texts in that order; a test grants access by
  // setting the flag.
  record("access", {core}, [c = std::move(c)](const FakeReply& r) mutable {
    std::move(c)(r.flag, r.text1, r.text2);
  });
}

void FakeHelperProxy::tunnelInit(const std::string& core, const std::string& a,
                                 const std::string& n, const std::string& b,
                                 const std::string& m, const std::string& o,
                                 OnceClosure c) {
  // Arguments are kept in the order they are passed, core path first, so a test can compare the
  // whole list.
  record("tunnelInit", {core, a, n, b, m, o}, noValue(std::move(c)));
}

void FakeHelperProxy::getTunnelVersion(const std::string& core,
                                       OnceCallback<void(std::string)> c) {
  record("getTunnelVersion", {core},
         [c = std::move(c)](const FakeReply& r) mutable {
           std::move(c)(r.text1);
         });
}

void FakeHelperProxy::tunnelOn(const std::string& core, const std::string& tls,
                               const std::string& dns, bool useProxy,
                               OnceClosure c) {
  // The bool is recorded as "true" or "false", because recorded arguments are all text.
  record("tunnelOn", {core, tls, dns, flagText(useProxy)},
         noValue(std::move(c)));
}

void FakeHelperProxy::tunnelOff(const std::string& core, OnceClosure c) {
  record("tunnelOff", {core}, noValue(std::move(c)));
}

void FakeHelperProxy::getStatus(OnceCallback<void(bool)> c) {
  record("getStatus", {}, [c = std::move(c)](const FakeReply& r) mutable {
    std::move(c)(r.flag);
  });
}

void FakeHelperProxy::setHive(const std::string& core, const std::string& ip,
                              const std::string& port, const std::string& hive,
                              const std::string& dns, const std::string& up,
                              const std::string& down, const std::string& v6,
                              OnceClosure c) {
  // Eight texts are recorded, including defaults the caller filled in, so a test sees exactly what
  // would have been sent to the helper.
  record("setHive", {core, ip, port, hive, dns, up, down, v6},
         noValue(std::move(c)));
}

void FakeHelperProxy::setToken(const std::string& core, const std::string& app,
                               const std::string& uid, const std::string& token,
                               const std::string& device,
                               const std::string& version, OnceClosure c) {
  record("setToken", {core, app, uid, token, device, version},
         noValue(std::move(c)));
}

void FakeHelperProxy::setForce(const std::string& core,
                               const std::string& state, OnceClosure c) {
  record("setForce", {core, state}, noValue(std::move(c)));
}

void FakeHelperProxy::setRule(const std::string& core, const std::string& rules,
                              OnceClosure c) {
  record("setRule", {core, rules}, noValue(std::move(c)));
}

void FakeHelperProxy::setCidrRule(const std::string& core,
                                  const std::string& cidrRules, OnceClosure c) {
  record("setCidrRule", {core, cidrRules}, noValue(std::move(c)));
}

void FakeHelperProxy::resetDNS(OnceCallback<void(bool)> c) {
  record("resetDNS", {}, [c = std::move(c)](const FakeReply& r) mutable {
    std::move(c)(r.flag);
  });
}

void FakeHelperProxy::getVersion(
    OnceCallback<void(std::string, std::string)> c) {
  record("getVersion", {}, [c = std::move(c)](const FakeReply& r) mutable {
    // Version and build, in the caller's terms, come from the two texts of the reply.
    std::move(c)(r.text1, r.text2);
  });
}

void FakeHelperProxy::exitHelper(OnceClosure c) {
  record("exitHelper", {}, noValue(std::move(c)));
}

void FakeHelperProxy::inAppUpdate(
    const std::string& path, int32_t processID,
    OnceCallback<void(std::optional<PlatformError>)> c) {
  // The process ID is recorded as decimal text, and the outcome is the reply's error, where none
  // means success.
  record("inAppUpdate", {path, std::to_string(processID)},
         [c = std::move(c)](const FakeReply& r) mutable {
           std::move(c)(r.error);
         });
}

std::shared_ptr<ZENHelperProtocol> FakeConnection::remoteObjectProxy(
    ErrorHandler errorHandler) {
  // Tested first, so a connection told to give no proxy returns null even after invalidation.
  if (!giveProxy) return nullptr;
  if (invalidated) {
    // An invalidated connection still gives a proxy whose calls fail at once.
    auto proxy =
        std::make_shared<FakeHelperProxy>(gone_, std::move(errorHandler));
    return proxy;
  }
  return std::make_shared<FakeHelperProxy>(helper, std::move(errorHandler));
}

void FakeConnection::invalidate() {
  // Counts repeated calls as well; only the first one changes the connection or reaches the
  // handler.
  ++invalidateCalls;
  if (invalidated) return;
  invalidated = true;
  // As a real connection: the handler hears of it after this call.
  OnceClosure handler = std::move(handlers.invalidation);
  if (!handler) return;
  if (queue_) {
    queue_->post(std::move(handler));
  } else {
    std::move(handler)();
  }
}

void FakeConnection::invalidateFromPeer() {
  if (invalidated) return;
  // Set before the handler runs, so an invalidate() from inside it only raises the counter. Unlike
  // invalidate(), this runs the handler at once, even with a queue.
  invalidated = true;
  if (handlers.invalidation) std::move(handlers.invalidation)();
}

std::shared_ptr<HelperConnection> FakeConnectionFactory::makeConnection(
    const std::string& serviceName, bool isPrivileged, Handlers handlers) {
  auto connection =
      std::make_shared<FakeConnection>(helper, std::move(handlers), queue_);
  // Passed on when the connection is made; a test can still change the connection's own setting
  // afterwards.
  connection->giveProxy = giveProxy;
  // The three lists grow together, so the same index in each describes one connection.
  made.push_back(connection);
  serviceNames.push_back(serviceName);
  privileged.push_back(isPrivileged);
  return connection;
}

std::unique_ptr<Authorization> FakeAuthorizationService::create(
    const std::vector<std::string>& rights, uint32_t flags) {
  requests.push_back({rights, flags});
  // The request is already recorded, so refuseAt counts from one: with 2, the first request
  // succeeds, the second gets null and the third succeeds again. Zero refuses none.
  if (static_cast<int>(requests.size()) == refuseAt) return nullptr;
  return std::make_unique<FakeAuthorization>(rights);
}

std::optional<PlatformError> FakeServiceManagement::blessJob(
    const std::string& label, const Authorization&) {
  blessed.push_back(label);
  // Runs before the outcome is decided, so the hook can still set or clear the failure. The
  // installed file appears only on success, as a failed attempt returns before the insert.
  if (whileBlessing) whileBlessing();
  if (failure) return failure;
  files_->insert(kHelperInstalledPath);
  return std::nullopt;
}

}  // namespace zen::testing
