#pragma once
// The stages of the FT8/FT4 slot decoder, each testable on its own:
// - candidates (ftx_candidates.cpp): the mode tables, the slot's
//   spectrogram and the search for Costas sync in it;
// - demodulation (ftx_demodulate.cpp): one candidate cut from the slot's
//   transform, synchronised finely and turned into soft bits;
// - passes (ftx_passes.cpp): decoding the bits, re-synthesis and
//   subtraction, and the passes over a slot behind `decode_slot`.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/ftx_coding.hpp"
#include "codecs/ftx_dsp.hpp"
#include "codecs/ftx_message.hpp"

namespace quorin::codecs::ftx {

using Llr = std::array<float, 174>;

// Fine sync a candidate needs before ordered statistics are tried (below it
// the false-decode rate climbs faster than the gain).
constexpr float kOsdMinSync = 2.8f;

// ---- candidates ----------------------------------------------------------------

struct Mode {
  bool ft4 = false;
  double T = 0;        // symbol period, s
  int ntones = 0;
  int nsym = 0;
  int bps = 0;         // bits per data symbol
  double rate = 0;     // working rate: a power of two samples per symbol
  int nsps = 0;        // samples per symbol at that rate
  int bb_sps = 0;      // samples per symbol of a candidate's baseband
  int min_n = 0;       // smallest power-of-two transform of the slot
  double t_min = 0;    // earliest start searched, s after the slot start
  double t_max = 0;    // latest start searched
  double f_min = 0;    // lowest tone searched, Hz
  double f_max = 0;
  double f_search = 0;  // half-width of the fine frequency search, Hz
  double f_step = 0;
  double max_drift = 0;  // Hz/s
  float drift_keep = 0.97f;  // share of a drifting fit's power that must beat a steady one
  int wide_shift = 0;      // wider time search with all symbols, baseband samples
  double wide_eps_hz = 0;  // and its frequency range either side
  int passes = 0;
  int max_candidates = 0;
  float min_sync = 0;
  std::vector<int> known;          // tone of each sync or ramp symbol, −1 for data
  std::vector<int> data_pos;       // symbol of each data symbol
  std::vector<std::pair<int, int>> sync;  // (symbol, tone) of the Costas symbols
  std::vector<std::vector<int>> groups;   // symbols of each Costas group
  const std::uint8_t* gray = nullptr;
  std::array<int, 8> value_of{};   // tone -> Gray value
  // Symbols before and after each data symbol joined for each set of soft
  // bits; the first set also feeds ordered statistics and a-priori decoding.
  std::array<std::pair<int, int>, 3> windows{};
  int ref_reach = 0;  // > 0: the first set is taken against a phase reference instead
  float osd_min_sync = kOsdMinSync;
  // Candidates ranked by presence and sync below this are not tried (below
  // −1e9: ranked by sync alone, all tried up to max_candidates).
  float min_score = -1e10f;
  double tone() const { return 1.0 / T; }
  double bb_rate() const { return bb_sps / T; }
};

// The tables of each protocol, built once and never destroyed.
const Mode& mode(bool ft4);

struct Candidate {
  double t;     // start of symbol 0, s after the slot start
  double f;     // tone 0, Hz
  float sync;   // Costas ratio
  float presence = 0;  // data-symbol energy over the noise, z-score
  float score = 0;     // presence plus the sync's standing in the slot
};

// Power per quarter-symbol frame and half-tone bin; frames start at
// t_min and each holds one symbol's worth of samples.
struct Spectrogram {
  int frames = 0, bins = 0;
  int bin_lo = 0;       // absolute bin (half tones) of bins[0]
  long first = 0;       // sample of frame 0
  int step = 0;         // samples between frames
  std::vector<float> p;
  std::vector<char> present;
  float at(int f, int b) const { return p[static_cast<std::size_t>(f) * static_cast<std::size_t>(bins) + static_cast<std::size_t>(b)]; }
};

Spectrogram make_spectrogram(const std::vector<float>& x, const Mode& m);
// Noise power of each spectrogram bin.
std::vector<float> noise_floor(const Spectrogram& s);
// How clearly an FSK signal occupies the data symbols of the candidate at
// frame l, bin b (a z-score against noise alone).
float presence(const Spectrogram& s, const Mode& m, const std::vector<float>& floor, int l, int b);
// The candidates of a pass, best first, at most max_candidates.
std::vector<Candidate> find_candidates(const Spectrogram& s, const Mode& m);

// ---- demodulation ------------------------------------------------------------

// A synchronised candidate: tone amplitudes of every symbol, phase-referenced
// to one time origin so that consecutive symbols add coherently.
struct Signal {
  double t0 = 0;     // start, s
  double f0 = 0;     // tone 0 at the middle of the transmission, Hz
  double drift = 0;  // Hz/s
  std::vector<std::array<cf, 8>> c;
  std::vector<char> present;
  float noise = 1;   // mean noise power per tone
  float amp = 0;     // signal amplitude per symbol
  float sync = 0;
};

class Demodulator {
 public:
  // Tables for slots transformed at n points; they serve every pass of
  // every slot of that length, so a process builds them once.
  Demodulator(const Mode& m, std::size_t n);

  // The pass's spectrum (bins 0 … n/2) and the samples it was made of.
  void use(const cf* spectrum, long length) {
    X_ = spectrum;
    len_ = length;
  }
  std::optional<Signal> sync(const Candidate& cand) const;
  // Soft bits of each data symbol from a window of symbols around it.
  void soft_bits(const Signal& s, int before, int after, Llr& llr) const;
  void soft_bits_ref(const Signal& s, int reach, float scale, Llr& llr) const;
  int nbb() const { return nbb_; }
  const Mode& mode() const { return m_; }

 private:
  double offset_hz(int fi) const { return (fi - (nf_ - 1) / 2) * m_.f_step; }
  std::size_t wrap(long i) const { return static_cast<std::size_t>(((i % nbb_) + nbb_) % nbb_); }

  const Mode& m_;
  const cf* X_ = nullptr;
  long len_ = 0;
  long N_ = 0;
  int nbb_ = 0;
  double bin_hz_ = 0;
  std::vector<float> window_;
  int nf_ = 0;
  std::vector<cf> ref_;
  std::vector<std::array<cf, 8>> tau_rot_;
  std::vector<cf> eps_rot_;
  int wide_ne_ = 0, wide_nlo_ = 0, wide_nn_ = 0;
  std::vector<cf> wide_er_, wide_rot_;
  const FftPlan* bb_plan_ = nullptr;
  mutable std::vector<cf> bb_;  // one candidate's baseband (one caller at a time)
};

// ---- passes --------------------------------------------------------------------

// Codeword bits known before decoding: a CQ, or a message to the own call.
struct ApHint {
  std::uint8_t type = 0;
  std::vector<std::pair<int, std::uint8_t>> bits;  // codeword index, value
};

// The hints of a slot: a CQ always, a message to my_call when set.
std::vector<ApHint> make_hints(std::string_view my_call, bool ft4, CallTable& calls);

struct Decoded {
  Payload payload{};
  std::vector<std::uint8_t> tones;
  std::uint8_t ap = 0;
};

// Belief propagation on each set of soft bits; then, for a candidate whose
// fine sync is clean enough (deep_ok aside), ordered statistics; then the
// a-priori hints, whose known bits are pinned.
std::optional<Decoded> decode_bits(const std::array<Llr, 3>& sets, bool ft4, const std::vector<ApHint>& hints, float sync,
                                   bool deep_ok);
// SNR in 2500 Hz from the decoded tones' power over the noise per tone.
float estimate_snr(const Signal& s, const Mode& m, const std::vector<std::uint8_t>& tones);
// Takes a decoded signal out of the slot (samples at the mode's rate).
void subtract(std::vector<float>& x, const Mode& m, const std::vector<std::uint8_t>& tones, double f0, double t0,
              double drift);

// The slot at the mode's working rate; empty for silence or samples that
// are not finite.
std::vector<float> slot_input(std::span<const float> in, int rate, const Mode& m);
// Points of the slot's transform for that many working-rate samples.
std::size_t transform_length(std::size_t samples, const Mode& m);

}  // namespace quorin::codecs::ftx
