#pragma once
// Every timer of the program asks this clock, so tests can drive time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorin::core {

class Clock {
 public:
  using steady_tp = std::chrono::steady_clock::time_point;
  using wall_tp = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual steady_tp now() const = 0;
  virtual wall_tp wall() const = 0;
  // Waits on cv (lk held) until pred() holds or `timeout` of this clock's time
  // has passed. Answers pred().
  virtual bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        std::chrono::milliseconds timeout, const std::function<bool()>& pred) = 0;
  void sleep_for(std::chrono::milliseconds d);
};

class SystemClock final : public Clock {
 public:
  steady_tp now() const override { return std::chrono::steady_clock::now(); }
  wall_tp wall() const override { return std::chrono::system_clock::now(); }
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                std::chrono::milliseconds timeout, const std::function<bool()>& pred) override {
    return cv.wait_for(lk, timeout, pred);
  }
};

// Time moves only when a test calls advance(). Waiters re-check every few real
// milliseconds, so no extra signalling between clock and waiter is needed.
class ManualClock final : public Clock {
 public:
  ManualClock();
  steady_tp now() const override;
  wall_tp wall() const override;
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                std::chrono::milliseconds timeout, const std::function<bool()>& pred) override;
  void advance(std::chrono::milliseconds d);
  void set_wall(wall_tp t);
  // Number of waits in progress: lets a test advance only once a wait began.
  int waiters() const;
  // Waits begun so far: a test can move time once per wait.
  uint64_t waits_begun() const;

 private:
  mutable std::mutex mu_;
  steady_tp steady_;
  wall_tp wall_;
  int waiters_ = 0;
  uint64_t begun_ = 0;
};

// The program's clock; tests may swap in a ManualClock (and must put the
// previous one back).
Clock& clock();
Clock* set_clock(Clock* c);

}  // namespace quorin::core
