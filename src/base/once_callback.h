// OnceCallback: a move-only callable that may run at most once. Any thread may
// run it; it is not shared, so whoever holds it owns the one call.
#pragma once

#include <memory>
#include <utility>

#include "base/contract.h"

namespace zen {

template <typename Signature>
class OnceCallback;

template <typename R, typename... Args>
class OnceCallback<R(Args...)> {
 public:
  OnceCallback() = default;
  // Implicit, as std::function's: `OnceClosure done = nullptr`.
  OnceCallback(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

  // Implicit, so a lambda is a callback where one is asked for. The
  // requires-clause keeps it from hiding the move constructor, which the
  // forwarding-reference check does not see.
  // NOLINTBEGIN(google-explicit-constructor,bugprone-forwarding-reference-overload)
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, OnceCallback> &&
           std::is_invocable_r_v<R, F&&, Args...>) OnceCallback(F&& f)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  // NOLINTEND(google-explicit-constructor,bugprone-forwarding-reference-overload)

  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  explicit operator bool() const { return impl_ != nullptr; }

  // Runs the callable and leaves this empty. Running an empty callback is a
  // contract violation: the caller lost track of who owns the call.
  R operator()(Args... args) && {
    std::unique_ptr<ImplBase> impl = std::move(impl_);
    if (!impl) {
      contractViolation("OnceCallback run twice or never set");
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    return impl->run(std::forward<Args>(args)...);
  }

 private:
  struct ImplBase {
    virtual ~ImplBase() = default;
    virtual R run(Args&&... args) = 0;
  };
  template <typename F>
  struct Impl final : ImplBase {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    R run(Args&&... args) override {
      return std::move(f)(std::forward<Args>(args)...);
    }
    F f;
  };

  std::unique_ptr<ImplBase> impl_;
};

using OnceClosure = OnceCallback<void()>;

}  // namespace zen
