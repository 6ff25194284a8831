#pragma once
// A running recorder program and the voice session's slot.
#include <memory>
#include <string>
#include <utility>

namespace quorin::audio {

class ErrorDrain;

// A running recorder program (its process and the pipe to its input) and
// the file it writes. Move-only: the pipe is closed with it.
struct Recorder {
  int pid = -1;
  int input_fd = -1;
  std::string path;  // the file the user asked for
  // What ffmpeg writes while it runs: a name of this recording's own beside
  // `path`, moved onto `path` only when it holds something. Empty: `path`.
  std::string temp;
  // The error output, read on a thread while the program runs (the screen
  // recorder's watcher reads its own instead).
  std::shared_ptr<ErrorDrain> errors;
  Recorder() = default;
  Recorder(int p, int fd, std::string out, std::string tmp = {})
      : pid(p), input_fd(fd), path(std::move(out)), temp(std::move(tmp)) {}
  Recorder(Recorder&& o) noexcept
      : pid(std::exchange(o.pid, -1)),
        input_fd(std::exchange(o.input_fd, -1)),
        path(std::move(o.path)),
        temp(std::move(o.temp)),
        errors(std::move(o.errors)) {}
  Recorder& operator=(Recorder&& o) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();
  // The file ffmpeg is writing.
  const std::string& file() const { return temp.empty() ? path : temp; }
};

struct VoiceSession {};

}  // namespace quorin::audio
