#pragma once
// HF radio-facsimile receiver: FM demodulation of the 1500 (black) to 2300 Hz
// (white) tone, start and stop tones, three phasing detectors, line assembly
// at 1810 pixels, slant correction and the picture's end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "codecs/picture.hpp"

namespace quorin::codecs {

enum class FaxState { Idle, Phasing, Receiving };
const char* fax_state_name(FaxState s);

// Which way the current picture began (for tools and tests).
enum class FaxLock { None, Edge, Histogram, Correlation, Timeout };

inline constexpr std::array<double, 4> kFaxLpmTable = {120, 60, 90, 180};
inline constexpr std::uint32_t kFaxWidth = 1810;
inline constexpr std::uint32_t kFaxHeight = 1800;

// The most recent levels, oldest first, at most `capacity` of them.
class LevelRing {
 public:
  void reset(std::size_t capacity);
  void push(float v);
  std::size_t size() const { return size_; }
  float operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  float back() const { return (*this)[size_ - 1]; }
  std::vector<float> to_vector() const;

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct FaxDecoder {
  double rate = 0;
  bool usable = false;  // rates below 4 kHz decode nothing

  // filters
  std::vector<float> bp_taps;  // 63
  std::array<float, 126> bp_delay{};
  std::size_t bp_pos = 0;
  std::vector<float> hb_taps;  // 31
  std::array<float, 62> hb_delay{};
  std::size_t hb_pos = 0;

  // demodulator
  float prev_phase = 0;
  float level = 1.0f;
  LevelRing history;
  std::uint64_t counter = 0;
  std::uint64_t last_signal = 0;

  // window statistics (0.1 s)
  std::uint32_t level_crossings = 0, slow_crossings = 0, start_matches = 0, stop_matches = 0;
  float slow_avg = 1.0f;
  float win_min = 1.0f, win_max = 0.0f;
  std::uint32_t black_count = 0, white_count = 0, window_samples = 0;
  std::uint64_t last_slow_crossing = 0;
  // window results
  float crossing_rate = 0, mcross = 0, start_like = 0, stop_like = 0, swing = 0, black = 0, white = 0;

  // tone detection
  std::uint32_t start_hist = 0, stop_hist = 0;
  std::uint64_t start_time = 0;
  // Where a stop tone began: the first level crossing of the latest run of
  // stop-tone half periods that lasted (0 = none), the run under way and
  // the last level crossing.
  std::uint64_t stop_from = 0, stop_run_begin = 0, last_level_crossing = 0;
  std::uint32_t stop_run = 0;
  // The last lines completed (newest first): when each completed, and the
  // lines and trailing white lines then. The stop tone ends the picture as
  // it stood when the tone began.
  struct LineMark {
    std::uint64_t at = 0, lines = 0, white = 0;
  };
  std::array<LineMark, 16> recent{};

  FaxState state = FaxState::Idle;
  FaxLock lock = FaxLock::None;

  // picture
  double samples_per_line = 0;
  double line_start = 0;
  std::uint64_t lines = 0;
  std::vector<float> pixel_sums;
  std::vector<std::uint32_t> pixel_counts;
  std::uint64_t white_lines = 0;
  std::uint64_t white_stretch_start = 0;
  std::uint64_t last_check = 0;
  std::uint32_t noise_counter = 0;
  std::uint64_t noise_mark = 0;

  // phasing
  std::deque<std::uint64_t> edges;
  std::array<std::uint64_t, 4> phase_bin{};
  std::array<std::uint32_t, 4> phase_count{};
  std::array<std::uint32_t, 4> corr_count{};
  // Black and white counts over the edge detector's 50 ms look-back.
  std::uint32_t edge_black = 0, edge_white = 0;
  bool edge_window_valid = false;
};

FaxDecoder new_fax_decoder(std::uint32_t rate);
std::vector<PictureEvent> decode_fax_block(FaxDecoder& d, std::span<const float> samples);

// Analyses shared by the phasing detectors and the refine (exposed for tests).
std::vector<float> dilate_black(const std::vector<float>& levels);
std::optional<float> lagged_correlation(std::span<const float> v, std::size_t n, std::size_t lag);
struct PeriodEstimate {
  float score = 0;
  double period = 0;
};
std::optional<PeriodEstimate> refine_line_period(std::span<const float> v, std::size_t n, double nominal);
double nearest_lpm(double measured);

}  // namespace quorin::codecs
