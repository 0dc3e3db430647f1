// Fakes of the helper link: a helper that records each call and answers when
// the test says so, a connection and a factory of connections, the
// authorization and installation ports, and a notification center. Test
// thread only. Like a real connection, they never answer inside the call
// that asked: what they answer on their own comes as a main-queue task.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper_link/helper_connection.h"
#include "platform/authorization.h"
#include "platform/main_queue.h"
#include "platform/user_notifications.h"

namespace zen::testing {

// What a reply carries; each operation takes the members it needs.
struct FakeReply {
  bool flag = true;
  std::string text1;
  std::string text2;
  std::optional<PlatformError> error;

  static FakeReply refused() {
    FakeReply r;
    r.flag = false;
    return r;
  }
};

// One call the helper received: its name (the protocol's method name), its
// arguments as texts ("true"/"false" for flags), and its unanswered reply.
struct HelperCall {
  std::string name;
  std::vector<std::string> args;
  OnceCallback<void(const FakeReply&)> reply;
  HelperConnection::ErrorHandler errorHandler;
  uint64_t serial = 0;  // which call this is, whatever the test cleared
};

// Every call that reached the helper, through any proxy of any connection.
class FakeHelper : public std::enable_shared_from_this<FakeHelper> {
 public:
  explicit FakeHelper(MainQueue* queue = nullptr) : queue_(queue) {}

  // Every call in arrival order; a call's `reply` is empty once answered.
  // A deque: an answer may send new calls while the test holds one.
  std::deque<HelperCall> calls;
  // Names of the calls answered at once with a default reply, e.g. "setForce".
  std::vector<std::string> autoReply;
  // Calls fail at once through their error handler (the helper is gone).
  bool unreachable = false;

  std::vector<std::string> names() const;
  // The oldest unanswered call named `name`; null when there is none.
  HelperCall* pending(const std::string& name);
  // Answers the oldest unanswered call named `name`; false when there is none.
  bool reply(const std::string& name, const FakeReply& reply = {});
  // Answers every unanswered call, oldest first, until none is left.
  void replyAll();
  // Fails every unanswered call through its proxy's error handler.
  void failAll(const PlatformError& error);

  void record(std::string name, std::vector<std::string> args,
              OnceCallback<void(const FakeReply&)> reply,
              const HelperConnection::ErrorHandler& errorHandler);
  // Gives the answers owed so far now, as serving a connection's bus would.
  void runOwed();

 private:
  // Owes `task`: it runs from a main-queue task, or from runOwed() (at once
  // without a queue).
  void later(OnceClosure task);

  MainQueue* queue_;
  uint64_t nextSerial_ = 1;
  std::deque<OnceClosure> owed_;
  bool runPosted_ = false;
};

// One proxy: forwards each operation to the helper's record with the proxy's
// error handler.
class FakeHelperProxy final : public ZENHelperProtocol {
 public:
  FakeHelperProxy(const std::shared_ptr<FakeHelper>& helper,
                  HelperConnection::ErrorHandler errorHandler)
      : helper_(helper), errorHandler_(std::move(errorHandler)) {}

  void access(const std::string& core,
              OnceCallback<void(bool, std::string, std::string)> c) override;
  void tunnelInit(const std::string& core, const std::string& deviceApp,
                  const std::string& deviceName, const std::string& deviceBrand,
                  const std::string& deviceModel,
                  const std::string& deviceOsVersion, OnceClosure c) override;
  void getTunnelVersion(const std::string& core,
                        OnceCallback<void(std::string)> c) override;
  void tunnelOn(const std::string& core, const std::string& tlsMode,
                const std::string& dnsMode, bool useProxy,
                OnceClosure c) override;
  void tunnelOff(const std::string& core, OnceClosure c) override;
  void getStatus(OnceCallback<void(bool)> c) override;
  void setHive(const std::string& core, const std::string& ip,
               const std::string& port, const std::string& hive,
               const std::string& dnsProtocol,
               const std::string& uploadSpeedLimit,
               const std::string& downloadSpeedLimit,
               const std::string& ipv6Enable, OnceClosure c) override;
  void setToken(const std::string& core, const std::string& app,
                const std::string& uid, const std::string& token,
                const std::string& device, const std::string& version,
                OnceClosure c) override;
  void setForce(const std::string& core, const std::string& state,
                OnceClosure c) override;
  void setRule(const std::string& core, const std::string& rules,
               OnceClosure c) override;
  void setCidrRule(const std::string& core, const std::string& cidrRules,
                   OnceClosure c) override;
  void resetDNS(OnceCallback<void(bool)> c) override;
  void getVersion(OnceCallback<void(std::string, std::string)> c) override;
  void exitHelper(OnceClosure c) override;
  void inAppUpdate(const std::string& path, int32_t processID,
                   OnceCallback<void(std::optional<PlatformError>)> c) override;

 private:
  void record(std::string name, std::vector<std::string> args,
              OnceCallback<void(const FakeReply&)> reply) {
    if (auto helper = helper_.lock()) {
      helper->record(std::move(name), std::move(args), std::move(reply),
                     errorHandler_);
    }
  }

  // Weak: the helper's unanswered calls often hold their proxy.
  std::weak_ptr<FakeHelper> helper_;
  HelperConnection::ErrorHandler errorHandler_;
};

class FakeConnection final : public HelperConnection {
 public:
  FakeConnection(std::shared_ptr<FakeHelper> helper,
                 HelperConnectionFactory::Handlers handlers,
                 MainQueue* queue = nullptr)
      : helper(std::move(helper)),
        handlers(std::move(handlers)),
        queue_(queue) {}

  std::shared_ptr<ZENHelperProtocol> remoteObjectProxy(
      ErrorHandler errorHandler) override;
  void invalidate() override;
  // Gives what the helper owes; the test answers the rest.
  bool serveUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds) override {
    helper->runOwed();
    gone_->runOwed();
    return done();
  }

  // Runs the interruption handler, as when the helper died.
  void interrupt() { handlers.interruption(); }
  // Invalidates from the far side (the bus closed, the service is unknown);
  // the invalidation handler runs at once, from the test.
  void invalidateFromPeer();

  std::shared_ptr<FakeHelper> helper;
  HelperConnectionFactory::Handlers handlers;
  bool giveProxy = true;
  bool invalidated = false;
  int invalidateCalls = 0;

 private:
  MainQueue* queue_;
  // Where calls go once invalidated: each fails, right after it is made.
  std::shared_ptr<FakeHelper> gone_ = [this] {
    auto gone = std::make_shared<FakeHelper>(queue_);
    gone->unreachable = true;
    return gone;
  }();
};

class FakeConnectionFactory final : public HelperConnectionFactory {
 public:
  // Answers the helper gives on its own go through `queue`.
  explicit FakeConnectionFactory(MainQueue* queue = nullptr)
      : queue_(queue), helper(std::make_shared<FakeHelper>(queue)) {}

  std::shared_ptr<HelperConnection> makeConnection(
      const std::string& serviceName, bool privileged,
      Handlers handlers) override;

 private:
  MainQueue* queue_;

 public:
  // The helper that every new connection reaches.
  std::shared_ptr<FakeHelper> helper;
  // Whether new connections give a proxy.
  bool giveProxy = true;
  std::vector<std::shared_ptr<FakeConnection>> made;
  std::vector<std::string> serviceNames;
  std::vector<bool> privileged;

  FakeConnection& last() { return *made.back(); }
};

class FakeAuthorization final : public Authorization {
 public:
  explicit FakeAuthorization(std::vector<std::string> rights)
      : rights_(std::move(rights)) {}
  const std::vector<std::string>& rights() const override { return rights_; }

 private:
  std::vector<std::string> rights_;
};

// Grants every request, except the one numbered `refuseAt` (1-based).
class FakeAuthorizationService final : public AuthorizationService {
 public:
  int refuseAt = 0;
  struct Request {
    std::vector<std::string> rights;
    uint32_t flags;
  };
  std::vector<Request> requests;

  std::unique_ptr<Authorization> create(const std::vector<std::string>& rights,
                                        uint32_t flags) override;
};

// Installs by making the helper's file exist in the fake file manager, or
// fails with `failure`.
class FakeServiceManagement final : public ServiceManagement {
 public:
  explicit FakeServiceManagement(std::set<std::string>* files)
      : files_(files) {}
  std::optional<PlatformError> failure;
  std::vector<std::string> blessed;
  // Runs in the middle of an installation, as the user's answer would.
  std::function<void()> whileBlessing;

  std::optional<PlatformError> blessJob(
      const std::string& label, const Authorization& authorization) override;

 private:
  std::set<std::string>* files_;
};

class FakeNotificationCenter final : public UserNotificationCenter {
 public:
  struct Notice {
    std::string identifier, title, body;
  };
  std::vector<Notice> notices;
  void add(const std::string& identifier, const std::string& title,
           const std::string& body) override {
    notices.push_back({identifier, title, body});
  }
};

}  // namespace zen::testing
