#pragma once
// Small helpers shared by the tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace quorin::test {

// A loopback port nobody listens on now: SOCK_STREAM or SOCK_DGRAM.
uint16_t unused_loopback_port(int type);

// Whether process `pid` holds a TCP socket listening on 127.0.0.1:`port`.
// Asked of the kernel, not by connecting: a peer started on a guessed port
// is known to be ours and up without a probe connection it must first handle.
bool listens(int pid, uint16_t port);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& data);
std::string read_file(const std::filesystem::path& p);
// Runs a program (no shell) and answers its standard output.
std::string run_capture(const std::vector<std::string>& argv, int* exit_code = nullptr);
// Full path of an installed peer program (/usr/bin, /usr/local/bin); empty when absent.
std::string find_tool(const std::string& name);

// A program running in the background (no shell) for the life of the
// object, its standard output (and errors) into `out` when given; ended by
// SIGTERM and waited for at the end.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, const std::filesystem::path& out = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Polls `pred` every 2 ms until it holds or `limit` has passed. The limit
// only matters when the awaited thing never comes: it is generous, for a
// loaded machine.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The text of the core::Error that `f()` throws, or "ok" when it returns.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "ok";
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quorin::test
