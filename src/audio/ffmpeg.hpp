#pragma once
// The recorder program: finding it, starting it, stopping it, the watcher
// that notices when a screen recording quits on its own, the microphone list
// and the muxer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/recorder.hpp"

namespace quorin::audio {

// The path of ffmpeg: the program's resource folder, beside the executable,
// then PATH; a candidate is a regular executable file. Nothing is ever
// fetched. Throws core::Error.
std::string ensure_ffmpeg();

// Reads a child's error output on its own thread while the child runs, so
// ffmpeg never blocks on a full pipe; keeps the last 64 KiB.
class ErrorDrain {
 public:
  static constexpr size_t kKeep = 64 * 1024;
  explicit ErrorDrain(int fd);  // takes the descriptor
  ~ErrorDrain();
  ErrorDrain(const ErrorDrain&) = delete;
  ErrorDrain& operator=(const ErrorDrain&) = delete;
  // Waits for the end of the stream (the child has ended) and answers what
  // was kept.
  std::string finish();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A fresh name beside `path` with its extension, for one recording.
std::string recording_temp_path(const std::string& path);

struct Started {
  Recorder rec;
  int error_fd = -1;  // the child's error output, for the watcher (-1 when drained)
};
// Starts `program` with `args`; input and error output are pipes, standard
// output goes nowhere. The recording writes `temp` and is finished onto
// `out`. With `drain_errors` the error output is read on a thread kept in
// the recorder. Throws core::Error "ffmpeg ({}): {}".
Started start_recorder(const std::string& program, const std::vector<std::string>& args, const std::string& out,
                       const std::string& temp = {}, bool drain_errors = false);

// Asks the recorder to stop ("q"), waits up to 20 s (then kills it), checks
// the file and moves it onto the asked path; answers its size. Throws
// core::Error with the texts of a failed file; an empty or missing recording
// leaves an older file at the path as it was.
uint64_t finish_mic_recording(Recorder rec);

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

// ---- microphones

struct MicDevice {
  std::string id;    // what the recorder opens: a pulse source, or "alsa:" + an ALSA name
  std::string name;  // what the user sees
};

// The device lines of `ffmpeg -sources` ("* name [description] (types)"),
// in order; ids get `id_prefix` in front.
std::vector<MicDevice> parse_sources(std::string_view text, std::string_view id_prefix = {});

// ALSA's list as microphones: one entry per device of a card (its shared,
// converting PCM where the card has one), "default" and PCMs of the user's
// own; plugins, channel maps and the sound servers' PCMs are left out, and
// ALSA's standard second line ("Default Audio Device", …) leaves the names.
std::vector<MicDevice> alsa_microphones(const std::vector<MicDevice>& listed);

// Asks ffmpeg for the sound server's sources, or ALSA's when no server
// answers. Throws core::Error "ffmpeg ({}): {}" when it cannot start.
std::vector<MicDevice> mic_devices(const std::string& program);

// The filter chain of a voice recording: gain 4 when absent, held to
// 0.5 … 20; `fx` "radio" or "announcer" (exactly), otherwise volume alone.
std::string mic_filter_chain(std::optional<double> gain, const std::optional<std::string>& fx);

// The recorder's arguments after the program: device input, the chain,
// mono 16-bit PCM into `file`.
std::vector<std::string> mic_recorder_args(const std::string& device, const std::string& chain,
                                           const std::string& file);

// ---- muxing

// "[1:a]" … "[K:a]".
std::vector<std::string> mux_input_labels(size_t k);
// The video stream copied, one AAC track: the audio alone or their mix.
std::vector<std::string> mux_args(const std::string& video, const std::vector<std::string>& audios,
                                  const std::string& out);
// The last line of the error output that has text, or "unknown error".
std::string mux_failure_line(std::string_view output);
// Runs the mux and waits for it. Throws core::Error "mux failed: {}" or
// "ffmpeg ({}): {}".
void mux_av(const std::string& program, const std::string& video, const std::vector<std::string>& audios,
            const std::string& out);

}  // namespace quorin::audio
