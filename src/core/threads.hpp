#pragma once
// Threads of the program: named detached threads, and groups whose owner can
// wait until none of their threads runs (before the state they use goes).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quorin::core {

// Starts a detached thread with the given name (at most 15 characters);
// throws core::Error with the system's text when it cannot be started.
void spawn_thread(const char* name, std::function<void()> body);

// Tests: makes every later spawn_thread fail with `error` (empty: start normally).
void fail_thread_starts_for_test(const char* error);

// Counts each of its threads from before it starts until its body has
// returned and what the body held is gone.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // As std::thread(body); a thread the system refuses is not counted.
  template <class F>
  std::thread spawn(F&& body) {
    auto member = std::make_shared<Member>(*this);
    return std::thread([member = std::move(member), body = std::forward<F>(body)]() mutable {
      {
        auto run = std::move(body);
        run();
      }
      member.reset();
    });
  }

  int live() const;
  // Whether none runs within `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Member {
    explicit Member(ThreadGroup& g);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ThreadGroup& group;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int live_ = 0;
};

}  // namespace quorin::core
