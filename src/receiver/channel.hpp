#pragma once
// Unbounded first-in first-out queue with one receiving end. Sending never
// blocks; once the receiving end is gone the channel counts as closed, and
// once every sending end is gone the receiver sees it disconnected.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.hpp"

namespace quorin::receiver {

template <class T>
class Channel {
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    int senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Core> c) : c_(std::move(c)) { attach(); }
    Sender(const Sender& o) : c_(o.c_) { attach(); }
    Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(c_, o.c_);
      return *this;
    }
    ~Sender() {
      if (!c_) return;
      std::lock_guard g(c_->mu);
      --c_->senders;
      c_->cv.notify_all();
    }
    // False when the receiving end is gone; the value is dropped then.
    bool send(T v) {
      if (!c_) return false;
      std::lock_guard g(c_->mu);
      if (c_->receiver_gone) return false;
      c_->q.push_back(std::move(v));
      c_->cv.notify_all();
      return true;
    }

   private:
    void attach() {
      if (!c_) return;
      std::lock_guard g(c_->mu);
      ++c_->senders;
    }
    std::shared_ptr<Core> c_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Core> c) : c_(std::move(c)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      c_ = std::move(o.c_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::optional<T> try_recv() {
      if (!c_) return std::nullopt;
      std::lock_guard g(c_->mu);
      if (c_->q.empty()) return std::nullopt;
      T v = std::move(c_->q.front());
      c_->q.pop_front();
      return v;
    }
    enum class Wait { Value, Timeout, Disconnected };
    // Waits up to `timeout` on the core's clock for a value; `out` gets it.
    Wait recv_for(std::chrono::milliseconds timeout, T& out) {
      if (!c_) return Wait::Disconnected;
      std::unique_lock lk(c_->mu);
      core::clock().wait_for(lk, c_->cv, timeout, [&] { return !c_->q.empty() || c_->senders == 0; });
      if (!c_->q.empty()) {
        out = std::move(c_->q.front());
        c_->q.pop_front();
        return Wait::Value;
      }
      return c_->senders == 0 ? Wait::Disconnected : Wait::Timeout;
    }
    // Every sending end is gone and nothing is left to take.
    bool disconnected() const {
      if (!c_) return true;
      std::lock_guard g(c_->mu);
      return c_->senders == 0 && c_->q.empty();
    }

   private:
    void close() {
      if (!c_) return;
      std::lock_guard g(c_->mu);
      c_->receiver_gone = true;
      c_->q.clear();
    }
    std::shared_ptr<Core> c_;
  };

  static std::pair<Sender, Receiver> make() {
    auto c = std::make_shared<Core>();
    return {Sender(c), Receiver(c)};
  }
};

}  // namespace quorin::receiver
