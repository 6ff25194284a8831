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

// A running recorder program and the file it writes.
struct Recorder {
  int pid = -1;
  std::string path;
};

struct VoiceSession {};

}  // namespace quorin::audio
