#include "core/clock.hpp"

#include <atomic>
#include <thread>

namespace quorin::core {

void Clock::sleep_for(std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  wait_for(lk, cv, d, [] { return false; });
}

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      wall_(std::chrono::system_clock::now()) {}

Clock::steady_tp ManualClock::now() const {
  std::lock_guard g(mu_);
  return steady_;
}

Clock::wall_tp ManualClock::wall() const {
  std::lock_guard g(mu_);
  return wall_;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  steady_ += d;
  wall_ += d;
}

void ManualClock::set_wall(wall_tp t) {
  std::lock_guard g(mu_);
  wall_ = t;
}

int ManualClock::waiters() const {
  std::lock_guard g(mu_);
  return waiters_;
}

uint64_t ManualClock::waits_begun() const {
  std::lock_guard g(mu_);
  return begun_;
}

bool ManualClock::wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                           std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
  const auto deadline = now() + timeout;
  {
    std::lock_guard g(mu_);
    ++waiters_;
    ++begun_;
  }
  bool ok;
  while (true) {
    if (pred()) { ok = true; break; }
    if (now() >= deadline) { ok = false; break; }
    cv.wait_for(lk, std::chrono::milliseconds(2));
  }
  std::lock_guard g(mu_);
  --waiters_;
  return ok;
}

namespace {
SystemClock g_system;
std::atomic<Clock*> g_clock{&g_system};
}  // namespace

Clock& clock() { return *g_clock.load(); }

Clock* set_clock(Clock* c) { return g_clock.exchange(c ? c : &g_system); }

}  // namespace quorin::core
