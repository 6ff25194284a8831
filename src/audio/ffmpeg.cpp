#include "audio/ffmpeg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace quorin::audio {

Recorder& Recorder::operator=(Recorder&& o) noexcept {
  if (this != &o) {
    if (input_fd >= 0) ::close(input_fd);
    pid = o.pid;
    input_fd = o.input_fd;
    path = std::move(o.path);
    o.pid = -1;
    o.input_fd = -1;
  }
  return *this;
}

Recorder::~Recorder() {
  if (input_fd >= 0) ::close(input_fd);
}
namespace {

constexpr const char* kTarget = "quorin_lib::txaudio";

}  // namespace

std::string ensure_ffmpeg() {
  if (auto res = core::env::resource_dir()) {
    fs::path p = *res / "ffmpeg";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  // Debian's own ffmpeg, from the package manager, is what we run; nothing
  // is fetched and run unchecked.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path p = fs::path(dirs.substr(start, end - start)) / "ffmpeg";
    if (end > start && ::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  throw core::Error("ffmpeg is not installed (install the ffmpeg package)");
}

Started start_recorder(const std::string& program, const std::vector<std::string>& args, const std::string& out) {
  platform::process::Options o;
  o.program = program;
  o.args = args;
  o.pipe_stdin = true;
  o.pipe_stderr = true;
  platform::process::Child child;
  try {
    child = platform::process::Child::start(o);
  } catch (const core::Error& e) {
    throw core::Error("ffmpeg (" + program + "): " + e.what());
  }
  const int input = child.stdin_pipe().release();
  const int error = child.stderr_pipe().release();
  return Started{Recorder(child.release_pid(), input, out), error};
}

uint64_t finish_mic_recording(Recorder rec, const std::string& error_output) {
  if (rec.input_fd >= 0) {
    const char q[] = "q\n";
    [[maybe_unused]] auto n = ::write(rec.input_fd, q, 2);
    ::close(rec.input_fd);
    rec.input_fd = -1;
  }
  if (rec.pid > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int st = 0;
    while (true) {
      pid_t r = ::waitpid(rec.pid, &st, WNOHANG);
      if (r == rec.pid || (r < 0 && errno == ECHILD)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(rec.pid, SIGKILL);
        ::waitpid(rec.pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    rec.pid = -1;
  }
  std::string trimmed = core::text::trim(error_output);
  if (!trimmed.empty()) core::log::warn(kTarget, "recorder: {}", trimmed);
  std::error_code ec;
  if (!fs::exists(rec.path, ec)) throw core::Error("recorder wrote no file (permission denied?)");
  auto size = fs::file_size(rec.path, ec);
  if (ec || size == 0) throw core::Error("empty recording (permission denied?)");
  core::log::info(kTarget, "recorder finished: {} ({} bytes)", rec.path, size);
  return size;
}

std::string last_recorder_line(const std::string& output) {
  std::string last;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!core::text::trim(line).empty()) last = line;
    start = end + 1;
  }
  if (!last.empty() && last.front() == '[') {
    auto p = last.find("] ");
    if (p != std::string::npos) last = last.substr(p + 2);
  }
  if (last.empty()) return "ffmpeg quit";
  // Cut at a character boundary.
  if (last.size() > 160) {
    size_t cut = 160;
    while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;
    last.resize(cut);
  }
  return last;
}

void screen_recorder_watch_thread(int error_fd, RecorderWatch watch, int pid) {
  std::string output;
  char buf[8192];
  while (true) {
    ssize_t r = ::read(error_fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    output.append(buf, static_cast<size_t>(r));
  }
  ::close(error_fd);
  std::string trimmed = core::text::trim(output);
  if (!trimmed.empty()) core::log::warn(kTarget, "recorder: {}", trimmed);
  std::optional<Recorder> mine;
  try {
    if (watch.take) mine = watch.take(pid);
  } catch (const core::PoisonedLock&) {
    return;
  }
  if (!mine) return;  // stopped by the user, or already replaced
  int status = 0;
  ::waitpid(pid, &status, 0);
  mine->pid = -1;
  std::error_code ec;
  fs::remove(mine->path, ec);
  std::string line = last_recorder_line(output);
  core::log::error(kTarget, "screen recorder quit on its own ({}): {}", platform::process::exit_text(status), line);
  if (watch.emit) watch.emit("rec:error", line);
}

}  // namespace quorin::audio
