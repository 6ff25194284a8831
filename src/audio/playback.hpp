#pragma once
// Speaker playback: the one shared state between the receive chain (the
// producer: tone controls, recording, volume, queue) and the data callback
// of the speaker stream (the consumer: resampling to the device rate, lead
// control, underruns), and the "audio-out" thread that opens the stream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/resample.hpp"

namespace quorin::audio {

// Tone controls, as the page sends them. No range is enforced.
struct Params {
  float volume = 0.7f;
  bool muted = false;
  float bass_db = 0.0f;    // low shelf at 250 Hz; exactly 0: no section
  float treble_db = 0.0f;  // high shelf at 2500 Hz; exactly 0: no section
  bool peak_on = false;
  float peak_hz = 600.0f;  // +18 dB peak
  float peak_q = 8.0f;
};

// One filter section (transposed direct form II), coefficients over a0.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float z1 = 0, z2 = 0;
  float process(float x) {
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
  bool identity() const { return b0 == 1 && b1 == 0 && b2 == 0 && a1 == 0 && a2 == 0; }
};

// The tone-control designs at `rate`. Values that make no filter (a rate
// of 0, a centre at or above half the rate, a quality of 0 or less, gains
// beyond float range) give the identity section, never NaN.
Biquad design_peak(float hz, float q, float rate);
Biquad design_low_shelf(float db, float rate);
Biquad design_high_shelf(float db, float rate);

// Float samples in a ring that grows in the producer and never allocates
// when the consumer takes from it.
class SampleRing {
 public:
  explicit SampleRing(size_t capacity);
  size_t size() const { return len_; }
  void push(float x);
  float pop();  // the front sample; the ring must not be empty
  void drop(size_t n);
  void clear() { head_ = len_ = 0; }

 private:
  void grow();
  std::vector<float> buf_;
  size_t head_ = 0, len_ = 0;
};

// The playback recording: samples after the tone controls, at the rate of
// the first block; later blocks at another rate are converted to it.
struct Recording {
  uint32_t rate = 0;  // 0 until the first block
  std::vector<float> samples;
  uint32_t converting_from = 0;
  LinearStream conv{1.0};
};

struct PlaybackStatus {
  uint32_t underruns = 0;
  uint32_t queued_ms = 0;
  uint32_t device_rate = 0;
  bool running = false;
};

struct PlaybackState {
  PlaybackState();

  std::mutex recording_mu;
  std::optional<Recording> recording;

  std::mutex window_mu;
  std::chrono::steady_clock::time_point window_start;
  uint64_t window_samples = 0;

  std::mutex queue_mu;
  SampleRing queue{48000};

  std::mutex throttle_mu;
  std::optional<std::chrono::steady_clock::time_point> last_underrun_log;

  std::atomic<uint32_t> generation{0};

  std::mutex params_mu;
  Params params;

  std::mutex filter_mu;
  uint32_t filter_rate = 0;  // 0: redesign at the next block
  Biquad peak, bass, treble;

  std::atomic<uint32_t> input_rate{12000};
  // The rate of the stream that plays now; 0 while none plays.
  std::atomic<uint32_t> device_rate{0};
  std::atomic<uint32_t> underruns{0};
  std::atomic<uint32_t> lead_ms{500};  // written under queue_mu by the data callback only
  std::atomic<bool> running{false};
  std::atomic<bool> enabled{true};
};

std::shared_ptr<PlaybackState> new_playback_state();

// The receive chain's entry, once per block on the receiver thread.
void playback_push_block(PlaybackState& st, uint32_t rate, std::span<const float> samples);
void playback_clear(PlaybackState& st);
PlaybackStatus playback_status(PlaybackState& st);
void playback_set_params(PlaybackState& st, const Params& p);
Params playback_params(PlaybackState& st);
void playback_set_enabled(PlaybackState& st, bool on);

// Arms a new recording (a running one is discarded).
void start_audio_recording(PlaybackState& st);
bool audio_recording_active(PlaybackState& st);
// Writes the recording as a WAV file at `path` (through a temporary file
// beside it) and disarms it; answers its length in seconds. On a failed
// write the recording stays armed with all its samples and the system's
// error text is thrown; "not recording" when none is armed.
double stop_audio_recording(PlaybackState& st, const std::string& path);

// The data callback's own state, one per stream.
struct PlaybackResampler {
  std::shared_ptr<PlaybackState> state;
  uint32_t channels = 1;
  uint32_t rate = 48000;
  float position = 0;
  float previous = 0;
  float current = 0;
  bool primed = false;
};

// Queue samples one device buffer of `frames` frames takes at the input
// rate `in_rate` into a device at `dev_rate`, plus the two the
// interpolation reads ahead.
uint64_t playback_needed(size_t frames, float in_rate, uint32_t dev_rate);
// The conversion-ratio trim that pulls the queue towards the lead.
float playback_trim(float queued_s, float lead_s);

// Fills the whole interleaved buffer; runs on the layer's audio thread.
void playback_data_callback(PlaybackResampler& r, std::span<float> buffer);

// Starts a new "audio-out" thread on the named output device (none or blank:
// the system default); the older thread leaves by itself within 200 ms.
// Throws core::Error when the thread cannot be started.
void start_audio_output_thread(const std::shared_ptr<PlaybackState>& st, std::optional<std::string> name);

}  // namespace quorin::audio
