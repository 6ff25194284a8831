#pragma once
// Shared playback state and the recorder slots.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorin::audio {

struct PlaybackState {
  std::mutex mu;
  std::string device;
};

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

std::shared_ptr<PlaybackState> new_playback_state();
// The "audio-out" thread; the empty name is the default device. Not built
// yet: it only keeps the device name.
void start_audio_output_thread(const std::shared_ptr<PlaybackState>& pb, const std::string& device);

}  // namespace quorin::audio
