#include "core/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace quorin::core {
namespace {
std::atomic<const char*> g_fail{nullptr};
}

void spawn_thread(const char* name, std::function<void()> body) {
  if (const char* e = g_fail.load()) throw Error(e);
  try {
    std::thread t(std::move(body));
    pthread_setname_np(t.native_handle(), name);
    t.detach();
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

void fail_thread_starts_for_test(const char* error) { g_fail.store(error && *error ? error : nullptr); }

ThreadGroup::Member::Member(ThreadGroup& g) : group(g) {
  std::lock_guard l(group.mu_);
  ++group.live_;
}

ThreadGroup::Member::~Member() {
  std::lock_guard l(group.mu_);
  --group.live_;
  group.cv_.notify_all();
}

int ThreadGroup::live() const {
  std::lock_guard l(mu_);
  return live_;
}

bool ThreadGroup::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [this] { return live_ == 0; });
}

}  // namespace quorin::core
