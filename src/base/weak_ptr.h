// WeakPtr and WeakPtrFactory: a reference to an object of one sequence that
// deferred work may hold without keeping it alive, and bindWeak, which turns
// a method into a callable that does nothing once the object is gone.
// Copies may travel to any thread; get() and the bound calls belong to the
// owner's sequence, where the owner is also destroyed.
#pragma once

#include <memory>
#include <utility>

namespace zen {

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;

  // The object, or null once its factory is gone.
  T* get() const {
    std::shared_ptr<T* const> ref = ref_.lock();
    return ref ? *ref : nullptr;
  }
  explicit operator bool() const { return !ref_.expired(); }

 private:
  template <typename>
  friend class WeakPtrFactory;
  explicit WeakPtr(std::weak_ptr<T* const> ref) : ref_(std::move(ref)) {}

  std::weak_ptr<T* const> ref_;
};

// A member of the owner, declared last so it goes first: every WeakPtr it
// handed out is null before the other members are destroyed.
template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* owner) : ref_(std::make_shared<T* const>(owner)) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  WeakPtr<T> getWeakPtr() const { return WeakPtr<T>(ref_); }

 private:
  std::shared_ptr<T* const> ref_;
};

// `(object->*method)(bound..., rest...)` while the object lives, nothing
// after. The bound values are copied into each run, so the callable may run
// more than once (a deadline and a reply may share it).
template <typename T, typename Method, typename... Bound>
auto bindWeak(WeakPtr<T> weak, Method method, Bound... bound) {
  return [weak = std::move(weak), method,
          ... bound = std::move(bound)](auto&&... rest) {
    if (T* object = weak.get()) {
      (object->*method)(bound..., std::forward<decltype(rest)>(rest)...);
    }
  };
}

}  // namespace zen
