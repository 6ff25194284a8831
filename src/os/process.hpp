#pragma once
// Child programs. A child is started by its absolute path (never looked up in
// PATH, never through a shell), gets /dev/null for every standard stream it
// is not given a pipe for, and inherits no other descriptor of ours. Its
// owner always kills and reaps it: dropping a `Child` does both.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.hpp"

namespace quorin::os::process {

using core::Fd;

struct Options {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;      // empty: ours
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
};

// "exit status: 3", "signal: 9": a wait status as text.
std::string exit_text(int wait_status);

class Child {
 public:
  // Throws core::Error with the system's error text alone, so callers can
  // put their own prefix in front.
  static Child start(const Options& o);

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  int pid() const { return pid_; }
  // Our ends of the pipes that were asked for; a caller may take them.
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  // The wait status once it has exited (it is reaped then); nothing while it
  // runs. A failed query counts as running.
  std::optional<int> try_wait();
  // Waits up to `timeout` on the core's clock.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL, then waits for it; answers the wait status (or the one it had).
  // Nothing happens to a child already reaped.
  std::optional<int> kill_and_reap();
  bool reaped() const { return pid_ <= 0; }
  // Gives the child up: the caller owns its pid from now on (and must reap
  // it); the pipes stay here for the caller to take first.
  int release_pid() { return std::exchange(pid_, -1); }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  Fd in_, out_, err_;
};

struct Captured {
  std::string out;
  std::string err;
  std::optional<int> status;  // none when it was killed at the time-out
  bool timed_out = false;
};

// Runs the program to its end, collecting the output of the pipes asked for.
// After `timeout` (core clock) it is killed and reaped. Throws core::Error
// (system text) when it cannot be started.
Captured run(const Options& o, std::chrono::milliseconds timeout);

}  // namespace quorin::os::process
