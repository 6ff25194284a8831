#pragma once
// The recorder program: finding it, starting it, stopping it, and the
// watcher that notices when a screen recording quits on its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder.hpp"

namespace quorin::audio {

// The path of ffmpeg: the program's resources, then PATH. Throws core::Error.
std::string ensure_ffmpeg();

struct Started {
  Recorder rec;
  int error_fd = -1;  // the child's error output, for the watcher
};
// Starts `program` with `args`; input and error output are pipes, standard
// output goes nowhere. Throws core::Error "ffmpeg ({}): {}".
Started start_recorder(const std::string& program, const std::vector<std::string>& args, const std::string& out);

// Asks the recorder to stop ("q"), waits up to 20 s (then kills it), checks
// the file; answers its size. Throws core::Error with the texts of a failed file.
uint64_t finish_mic_recording(Recorder rec, const std::string& error_output = {});

// What the watcher of a screen recording reaches of the application.
struct RecorderWatch {
  // Takes the recording out of its slot when the slot still holds `pid`.
  std::function<std::optional<Recorder>(int pid)> take;
  // Tells the page ("rec:error" with the recorder's last line).
  std::function<void(std::string_view name, const std::string& line)> emit;
};

// Body of the watcher thread of a screen recording.
void screen_recorder_watch_thread(int error_fd, RecorderWatch watch, int pid);

// The last non-empty line of a recorder's error output, without a leading
// "[...] " tag, at most 160 characters; "ffmpeg quit" when there is none.
std::string last_recorder_line(const std::string& output);

}  // namespace quorin::audio
