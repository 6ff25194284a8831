/*
 * Starts named, detached threads for the audio code and reports every start failure as
 * core::Error, including a failure that tests set in advance.
 */
#include "audio/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "core/error.hpp"

namespace quorin::audio {
namespace {
std::atomic<const char*> g_fail{nullptr};
}

void spawn_thread(const char* name, std::function<void()> body) {
  // Once a test has set a failure text, every start fails before any thread is made.
  if (const char* e = g_fail.load()) throw core::Error(e);
  try {
    std::thread t(std::move(body));
    pthread_setname_np(t.native_handle(), name);
    t.detach();
  } catch (const std::system_error& e) {
    throw core::Error(e.what());
  }
}

// A null or empty text clears the failure and lets threads start normally again.
void fail_thread_starts_for_test(const char* error) { g_fail.store(error && *error ? error : nullptr); }

}  // namespace quorin::audio
