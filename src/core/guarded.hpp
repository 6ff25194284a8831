#pragma once
// One lock type for every lock of the program. A holder that leaves by a fault
// (an exception that is not an `Error`) poisons the lock: every later caller
// then gets kPoisoned, so half-changed state is never seen.
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace quorin::core {

struct PoisonedLock : Error {
  PoisonedLock() : Error(kPoisoned) {}
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  explicit Guarded(T v) : value_(std::move(v)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(T&) under the lock. Throws PoisonedLock when poisoned.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::unique_lock lk(mu_);
    if (poisoned_) throw PoisonedLock();
    try {
      return std::forward<F>(fn)(value_);
    } catch (const Error&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  template <class F>
  decltype(auto) with(F&& fn) const {
    return const_cast<Guarded*>(this)->with([&](T& v) -> decltype(auto) {
      return std::forward<F>(fn)(static_cast<const T&>(v));
    });
  }

  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

  // For tests: what a crashed holder leaves behind.
  void poison_for_test() {
    std::lock_guard lk(mu_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

// Runs fn on shared state that is only kept to be shown (a session's
// status): with none, or a poisoned lock, fn does not run and the answer is
// false; the caller goes on without it.
template <class T, class F>
bool with_status(const std::shared_ptr<Guarded<T>>& st, F&& fn) {
  if (!st) return false;
  try {
    st->with(std::forward<F>(fn));
    return true;
  } catch (const PoisonedLock&) {
    return false;
  }
}

}  // namespace quorin::core
