// AtomicProperty: a value read and written whole under its own lock, so a
// reader on any thread sees either the old or the new value, never a mix.
#pragma once

#include <mutex>
#include <utility>

namespace zen {

template <typename T>
class AtomicProperty {
 public:
  AtomicProperty() = default;
  explicit AtomicProperty(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zen
