#pragma once
// Named detached threads of the audio and rig-audio code.
#include <functional>

namespace quorin::audio {

// Starts a detached thread with the given name (at most 15 characters);
// throws core::Error with the system's text when it cannot be started.
void spawn_thread(const char* name, std::function<void()> body);

// Tests: makes every later start fail with `error` (empty: start normally).
void fail_thread_starts_for_test(const char* error);

}  // namespace quorin::audio
