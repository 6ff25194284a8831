#pragma once
// Signal classifier: keeps the last two seconds of the receive chain's audio
// and, at most once a second, says what kind of signal is in the passband.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::codecs {

// The caller's clock: a monotonic time in milliseconds and the wall clock as
// Unix seconds with the fraction (0 when it cannot be read). The classifier
// reads no clock of its own, so the chain's (drivable) clock rules.
struct ClockReading {
  std::int64_t monotonic_ms = 0;
  double wall_s = 0.0;
};

struct LevelEntry {
  double time = 0.0;  // wall clock, Unix seconds
  float level_db = 0.0f;
};

struct Classification {
  std::string mode;
  float conf = 0.0f;
  float freq_hz = 0.0f;
  float width_hz = 0.0f;
  std::uint32_t count = 0;
};

struct Classifier {
  std::vector<float> ring;         // last two seconds, circular; empty at an unusable rate
  std::deque<LevelEntry> levels;   // 0.1-s levels of the last 16 s
  std::vector<float> window_1k;    // Blackman, analysis frames
  std::vector<float> window_8k;    // Blackman, drift test
  std::int64_t last_run_ms = 0;    // monotonic time of the last analysis (construction at first)
  std::size_t ring_pos = 0;
  double level_sum = 0.0;
  std::size_t level_count = 0;
  std::uint32_t rate = 0;
  bool ring_full = false;
};

inline constexpr std::size_t kMaxLevels = 160;

Classifier new_classifier(std::uint32_t rate, ClockReading now);
// What a retune does: history and levels go, windows, rate and the time of the
// last analysis stay.
void reset_classifier(Classifier& c);
void classifier_push(Classifier& c, std::span<const float> block, double wall_s);
// No answer before the ring has been filled once, nor within a second of the
// previous analysis (or of construction).
std::optional<Classification> classifier_result(Classifier& c, std::string_view mode, std::int32_t lo_cut,
                                                std::int32_t hi_cut, ClockReading now);

// The analysed band (audio Hz) for the chain's cut-offs.
struct AudioBand {
  float lo_hz = 0.0f;
  float hi_hz = 0.0f;
};
AudioBand fold_cutoffs(std::int32_t lo_cut, std::int32_t hi_cut);

// Analysis and labelling of 2·rate samples in time order; always answers.
Classification classify_audio(const Classifier& c, std::span<const float> samples, std::string_view mode,
                              float lo_hz, float hi_hz, double wall_s);

// Power spectrum (128 values) of a level series: mean removed, Hann window
// over min(n, 256) points, 256-point transform.
std::array<float, 128> envelope_spectrum(std::span<const float> x);

// One separated signal of the passband and its features.
struct SignalCandidate {
  std::vector<float> envelope;  // power of the core bins per frame, dB
  std::uint32_t width_bins = 0;  // bins within 20 dB of the peak
  float freq_hz = 0.0f;          // power-weighted centre
  float p10_db = 0.0f;
  float p90_db = 0.0f;
  std::uint32_t transitions = 0;  // on/off changes of the envelope
  float duty = 0.0f;              // share of frames above the envelope's midpoint
  float psk_ratio_db = 0.0f;      // 31.25 Hz envelope line over the other envelope frequencies
  // Narrow signals: the line share of the signal squared over its own, dB;
  // high for BPSK, whose reversals the square undoes.
  float bpsk_db = 0.0f;
};

// What the labels need beside the candidates.
struct LabelInputs {
  float bin_hz = 0.0f;  // width of one spectral bin
  float occupied_hz = 0.0f;
  bool voice_like = false;
  bool ft8_timing = false;
  bool ft4_timing = false;
  double wall_s = 0.0;
};

// The label for a candidate list (ascending frequency, already pruned), after
// the SSTV test: broad signals, noise, RTTY pairs, then the CW, PSK, digital
// and carrier lists. `drifts` is the WSPR drift test of a carrier.
Classification label_signals(const std::vector<SignalCandidate>& candidates, std::string_view mode,
                             const LabelInputs& in, const std::function<bool(float freq_hz)>& drifts);

// FT8 (15 s) and FT4 (7.5 s) slot timing in the level history: louder slots
// than gaps by 5 dB, once 100 levels (10 s) are there.
bool ft8_slot_timing(const std::deque<LevelEntry>& levels);
bool ft4_slot_timing(const std::deque<LevelEntry>& levels);

// Bins first..last of one separated signal.
struct BinSpan {
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const BinSpan&) const = default;
};
// The signals of the band lo_bin..hi_bin of the averaged spectrum S (dB) at
// threshold T: regions above T (a single bin at or below T is bridged), each
// split at the valleys between its well separated peaks.
std::vector<BinSpan> separate_signals(std::span<const float> spectrum, std::size_t lo_bin, std::size_t hi_bin,
                                      float threshold);

}  // namespace quorin::codecs
