#pragma once
// A value shared between threads, copied in and out under a read/write lock.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvane {

// A value only copied in and out under a read/write lock; never held across
// a suspension point.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::unique_lock lock(mutex_);
    value_ = std::move(v);
  }
  // Runs f(T&) under the write lock and returns its result.
  template <class F>
  auto update(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  // Runs f(const T&) under the read lock and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const T&>(value_));
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace corvane
