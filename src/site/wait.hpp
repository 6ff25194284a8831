#pragma once
// The pause between two cycles of a background task, cut short by a stop.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quorin::site {

// False when the stop came first.
template <class Rep, class Period>
bool wait_or_stop(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace quorin::site
