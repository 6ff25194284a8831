#pragma once
// A running recorder program and the voice session's slot.
#include <string>

namespace quorin::audio {

// A running recorder program (its process and the pipe to its input) and
// the file it writes. Move-only: the pipe is closed with it.
struct Recorder {
  int pid = -1;
  int input_fd = -1;
  std::string path;
  Recorder() = default;
  Recorder(int p, int fd, std::string out) : pid(p), input_fd(fd), path(std::move(out)) {}
  Recorder(Recorder&& o) noexcept : pid(o.pid), input_fd(o.input_fd), path(std::move(o.path)) {
    o.pid = -1;
    o.input_fd = -1;
  }
  Recorder& operator=(Recorder&& o) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();
};

struct VoiceSession {};

}  // namespace quorin::audio
