// The slot decoder behind ftx_codec_decode. Each pass searches the slot (what
// remains of it after earlier passes) for Costas sync, measured as the ratio
// of the sync tone to the other tones of its symbol, so a strong signal does
// not bury weak candidates. Each candidate is cut from one long transform of
// the slot as a narrow complex baseband, synchronised finely in time,
// frequency and drift, and demodulated into soft bits from one, two and three
// symbols; belief propagation, ordered-statistics decoding and a-priori
// decoding follow. Every decode is re-synthesised and subtracted before the
// next pass.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codecs/ft8.hpp"
#include "codecs/ftx_coding.hpp"
#include "codecs/ftx_dsp.hpp"

namespace quorin::codecs {
namespace {

using ftx::cf;
using Llr = std::array<float, 174>;

constexpr int kBpIterations = 30;
// Ordered statistics: order, and the fine sync a candidate needs before it is
// tried (below it the false-decode rate climbs faster than the gain).
constexpr int kOsdOrder = 2;
constexpr float kOsdMinSync = 2.8f;
// Weight of the likelihood-ratio soft bits before belief propagation.
constexpr float kLlrGain = 1.4f;
// Weight of the phase reference against the symbol it is added to (the
// neighbours' expected amplitudes are shrunk by their tone uncertainty).
constexpr float kRefScale = 0.8f;
// Fine timing and frequency: steps of 1/8 sample and 1/8 of the search
// step either side, phases added coherently over blocks of this length.
constexpr int kFineTau = 12, kFineEps = 12;
constexpr double kFineBlockS = 1.2;
// Highest audio frequency a slot's rate conversion must keep: the top of the
// search and the highest tone above it.
constexpr double kKeepHz = 3300;
// Weight of the sync's standing (in spreads above the slot's median) beside
// the presence score when candidates are ranked.
constexpr float kSyncWeight = 0.5f;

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

Mode make_mode(bool ft4) {
  Mode m;
  if (!ft4) {
    m.T = 0.16, m.ntones = 8, m.nsym = 79, m.bps = 3, m.rate = 12800, m.nsps = 2048, m.bb_sps = 32;
    m.min_n = 1 << 18, m.t_min = -2.5, m.t_max = 3.0, m.f_min = 200, m.f_max = 3100;
    m.f_search = 2.5, m.f_step = 0.25, m.max_drift = 1.2, m.passes = 4, m.max_candidates = 300;
    m.min_sync = 1.6f;
    m.windows = {{{1, 1}, {0, 0}, {0, 1}}};
    m.known.assign(79, -1);
    for (int g : {0, 36, 72}) {
      std::vector<int> grp;
      for (int i = 0; i < 7; ++i) {
        m.known[static_cast<std::size_t>(g + i)] = ftx::kFt8Costas[static_cast<std::size_t>(i)];
        m.sync.emplace_back(g + i, ftx::kFt8Costas[static_cast<std::size_t>(i)]);
        grp.push_back(g + i);
      }
      m.groups.push_back(grp);
    }
    m.gray = ftx::kFt8Gray.data();
  } else {
    m.ft4 = true;
    m.T = 0.048, m.ntones = 4, m.nsym = 105, m.bps = 2, m.rate = 32000.0 / 3.0, m.nsps = 512, m.bb_sps = 16;
    m.min_n = 1 << 17, m.t_min = -1.0, m.t_max = 2.0, m.f_min = 200, m.f_max = 3100;
    m.f_search = 7.0, m.f_step = 1.0, m.max_drift = 1.2, m.passes = 4, m.max_candidates = 300;
    m.min_sync = 1.6f;
    // Only 16 of its 103 symbols are sync: time and frequency are searched
    // again with all of them, a drift must clearly beat a steady tone, the
    // first soft bits are taken against a phase reference of six symbols
    // either side, and ordered statistics start at a lower sync.
    m.windows = {{{0, 0}, {1, 1}, {0, 0}}};
    m.ref_reach = 6;
    m.wide_shift = 4, m.wide_eps_hz = 4.0, m.drift_keep = 0.95f, m.osd_min_sync = 2.4f;
    m.min_score = 2.0f;
    m.known.assign(105, -1);
    m.known[0] = 0;
    m.known[104] = 0;
    for (int g = 0; g < 4; ++g) {
      std::vector<int> grp;
      const int first = 1 + 33 * g;
      for (int i = 0; i < 4; ++i) {
        const int t = ftx::kFt4Costas[static_cast<std::size_t>(g)][static_cast<std::size_t>(i)];
        m.known[static_cast<std::size_t>(first + i)] = t;
        m.sync.emplace_back(first + i, t);
        grp.push_back(first + i);
      }
      m.groups.push_back(grp);
    }
    m.gray = ftx::kFt4Gray.data();
  }
  for (int j = 0; j < m.nsym; ++j)
    if (m.known[static_cast<std::size_t>(j)] < 0) m.data_pos.push_back(j);
  for (int v = 0; v < m.ntones; ++v) m.value_of[m.gray[v]] = v;
  return m;
}

// Never destroyed: a slot decode on a background thread may still be running
// while the process exits, and must not find its tables freed under it.
const Mode& mode(bool ft4) {
  static const Mode* const modes = new Mode[2]{make_mode(false), make_mode(true)};
  return modes[ft4 ? 1 : 0];
}

// e^x for x ≤ 0 to about 1e−4 relative, through 2^x split into its whole
// and fractional parts; soft bits need no more.
inline float fast_exp_neg(float x) {
  if (x < -80.0f) return 0.0f;
  const float y = x * 1.44269504f;
  const float fl = std::floor(y);
  const float f = y - fl;
  const float p = 1.0f + f * (0.69314718f + f * (0.24022650f + f * (0.05550411f + f * (0.00961813f + f * 0.00133336f))));
  const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<int>(fl) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// Sum over blocks of `block` values of |Σ d_j·r_j|²: phases added coherently
// within a block, powers across blocks.
float block_power(const cf* d, const cf* r, int n, int block) {
  float p = 0;
  for (int j0 = 0; j0 < n; j0 += block) {
    const int j1 = std::min(n, j0 + block);
    float ar = 0, ai = 0;
    for (int j = j0; j < j1; ++j) {
      ar += d[j].real() * r[j].real() - d[j].imag() * r[j].imag();
      ai += d[j].real() * r[j].imag() + d[j].imag() * r[j].real();
    }
    p += ar * ar + ai * ai;
  }
  return p;
}

// ---- the search ---------------------------------------------------------------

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

Spectrogram make_spectrogram(const std::vector<float>& x, const Mode& m) {
  Spectrogram s;
  const int n = m.nsps;
  const int nfft = 2 * n;
  s.step = n / 4;
  s.first = static_cast<long>(std::lround(m.t_min * m.rate / s.step)) * s.step;
  const long len = static_cast<long>(x.size());
  s.frames = static_cast<int>((len - s.first) / s.step);
  s.bin_lo = static_cast<int>(std::floor(m.f_min * 2 * m.T)) - 2;
  const int bin_hi = static_cast<int>(std::ceil(m.f_max * 2 * m.T)) + 2 * (m.ntones - 1) + 3;
  s.bins = bin_hi - s.bin_lo;
  if (s.frames <= 0 || s.bins <= 0 || bin_hi >= n) return Spectrogram{};
  s.p.assign(static_cast<std::size_t>(s.frames) * static_cast<std::size_t>(s.bins), 0.0f);
  s.present.assign(static_cast<std::size_t>(s.frames), 0);
  std::vector<cf> z(static_cast<std::size_t>(nfft));
  const ftx::FftPlan& plan = ftx::fft_plan(static_cast<std::size_t>(nfft));
  auto sample = [&](long i) { return i >= 0 && i < len ? x[static_cast<std::size_t>(i)] : 0.0f; };
  for (int f = 0; f < s.frames; f += 2) {
    const long a = s.first + static_cast<long>(f) * s.step;
    const long b = a + s.step;
    const bool second = f + 1 < s.frames;
    std::fill(z.begin(), z.end(), cf(0, 0));
    for (int i = 0; i < n; ++i) z[static_cast<std::size_t>(i)] = cf(sample(a + i), second ? sample(b + i) : 0.0f);
    plan.forward(z.data());
    float* r1 = &s.p[static_cast<std::size_t>(f) * static_cast<std::size_t>(s.bins)];
    float* r2 = second ? r1 + s.bins : nullptr;
    for (int k = 0; k < s.bins; ++k) {
      const int bin = s.bin_lo + k;
      const cf u = z[static_cast<std::size_t>(bin)];
      const cf v = std::conj(z[static_cast<std::size_t>(nfft - bin)]);
      r1[k] = std::norm(u + v) * 0.25f;
      if (r2) r2[k] = std::norm(u - v) * 0.25f;
    }
    s.present[static_cast<std::size_t>(f)] = a + n > 0 && a < len;
    if (second) s.present[static_cast<std::size_t>(f) + 1] = b + n > 0 && b < len;
  }
  return s;
}

// Noise power of each spectrogram bin: a low percentile over the frames (a
// signal holds a bin for most of an FT4 slot, so the median would follow it),
// scaled to the mean of exponential noise.
std::vector<float> noise_floor(const Spectrogram& s) {
  std::vector<float> out(static_cast<std::size_t>(s.bins), 1e-30f);
  std::vector<float> col;
  for (int b = 0; b < s.bins; ++b) {
    col.clear();
    // Every other frame: neighbours overlap by three quarters and add little.
    for (int f = 0; f < s.frames; f += 2)
      if (s.present[static_cast<std::size_t>(f)]) col.push_back(s.at(f, b));
    if (col.empty()) continue;
    const auto q = col.begin() + static_cast<std::ptrdiff_t>(col.size() * 3 / 10);
    std::nth_element(col.begin(), q, col.end());
    out[static_cast<std::size_t>(b)] = std::max(*q / 0.3567f, 1e-30f);  // −ln(0.7)
  }
  return out;
}

// How clearly an FSK signal occupies the data symbols of a candidate: the
// strongest tone of each data symbol over the noise, summed and taken as a
// z-score against noise alone (for which the strongest of n tones has the
// mean H_n and the variance Σ 1/k² up to n). Unlike the sync ratio, which the
// search maximises over time and frequency, this is measured once, so noise
// candidates score about N(0, 1).
float presence(const Spectrogram& s, const Mode& m, const std::vector<float>& floor, int l, int b) {
  double mean = 0, var = 0;
  for (int k = 1; k <= m.ntones; ++k) mean += 1.0 / k, var += 1.0 / (static_cast<double>(k) * k);
  std::array<float, 8> inv{};
  for (int k = 0; k < m.ntones; ++k) inv[static_cast<std::size_t>(k)] = 1.0f / floor[static_cast<std::size_t>(b + 2 * k)];
  double sum = 0;
  int n = 0;
  for (int j : m.data_pos) {
    const int f = l + 4 * j;
    if (f >= s.frames || !s.present[static_cast<std::size_t>(f)]) continue;
    float top = 0;
    for (int k = 0; k < m.ntones; ++k) top = std::max(top, s.at(f, b + 2 * k) * inv[static_cast<std::size_t>(k)]);
    sum += top - mean;
    ++n;
  }
  return n > 0 ? static_cast<float>(sum / std::sqrt(var * n)) : 0.0f;
}

std::vector<Candidate> find_candidates(const Spectrogram& s, const Mode& m) {
  if (s.frames == 0) return {};
  const std::vector<float> floor = m.min_score > -1e9f ? noise_floor(s) : std::vector<float>{};
  const int nt = m.ntones;
  // Power of all tones of a symbol starting at each bin.
  const int nb = s.bins - 2 * (nt - 1);
  std::vector<float> all(static_cast<std::size_t>(s.frames) * static_cast<std::size_t>(nb));
  for (int f = 0; f < s.frames; ++f)
    for (int b = 0; b < nb; ++b) {
      float sum = 0;
      for (int k = 0; k < nt; ++k) sum += s.at(f, b + 2 * k);
      all[static_cast<std::size_t>(f) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)] = sum;
    }
  const int lags = static_cast<int>(std::lround((m.t_max - m.t_min) / (m.T / 4))) + 1;
  const int min_symbols = static_cast<int>(m.groups[0].size());
  auto score = [&](int l, int b) -> float {
    float sig = 0, tot = 0;
    int n = 0;
    for (const auto& [sym, tone] : m.sync) {
      const int f = l + 4 * sym;
      if (f >= s.frames || !s.present[static_cast<std::size_t>(f)]) continue;
      sig += s.at(f, b + 2 * tone);
      tot += all[static_cast<std::size_t>(f) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)];
      ++n;
    }
    if (n < min_symbols || tot <= sig) return 0.0f;
    return sig * static_cast<float>(nt - 1) / (tot - sig);
  };
  // Only starting bins whose tone 0 lies in the searched range.
  const int b_first = std::max(0, static_cast<int>(std::ceil(m.f_min * 2 * m.T)) - s.bin_lo);
  const int b_last = std::min(nb - 1, static_cast<int>(std::floor(m.f_max * 2 * m.T)) - s.bin_lo);
  std::vector<float> sc(static_cast<std::size_t>(lags) * static_cast<std::size_t>(nb), 0.0f);
  for (int l = 0; l < lags; ++l)
    for (int b = std::max(0, b_first - 1); b <= std::min(nb - 1, b_last + 1); ++b)
      sc[static_cast<std::size_t>(l) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)] = score(l, b);
  auto at = [&](int l, int b) { return sc[static_cast<std::size_t>(l) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)]; };
  std::vector<Candidate> c;
  for (int b = b_first; b <= b_last; ++b) {
    // The two best peaks in time of each bin, each a peak across frequency too.
    int best[2] = {-1, -1};
    for (int l = 0; l < lags; ++l) {
      const float v = at(l, b);
      if (v < m.min_sync) continue;
      if ((l > 0 && at(l - 1, b) > v) || (l + 1 < lags && at(l + 1, b) >= v)) continue;
      if ((b > 0 && at(l, b - 1) > v) || (b + 1 < nb && at(l, b + 1) >= v)) continue;
      if (best[0] < 0 || v > at(best[0], b)) {
        best[1] = best[0];
        best[0] = l;
      } else if (best[1] < 0 || v > at(best[1], b)) {
        best[1] = l;
      }
    }
    for (int l : best)
      if (l >= 0) {
        Candidate cand{static_cast<double>(s.first + static_cast<long>(l) * s.step) / m.rate, (s.bin_lo + b) / (2 * m.T), at(l, b)};
        if (m.min_score > -1e9f) cand.presence = presence(s, m, floor, l, b);
        c.push_back(cand);
      }
  }
  if (m.min_score > -1e9f && c.size() >= 8) {
    // Ranked by presence and by how far the sync stands out of this slot's
    // candidates (most of which are noise): median and spread of their syncs.
    std::vector<float> v(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) v[i] = c[i].sync;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    const float med = *mid;
    for (float& x : v) x = std::fabs(x - med);
    std::nth_element(v.begin(), mid, v.end());
    const float spread = std::max(*mid * 1.4826f, 1e-3f);
    for (Candidate& cand : c) cand.score = cand.presence + kSyncWeight * (cand.sync - med) / spread;
    std::erase_if(c, [&](const Candidate& cand) { return cand.score < m.min_score; });
    std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  } else {
    std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.sync > b.sync; });
  }
  if (c.size() > static_cast<std::size_t>(m.max_candidates)) c.resize(static_cast<std::size_t>(m.max_candidates));
  return c;
}

// ---- one candidate ------------------------------------------------------------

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
  Demodulator(const Mode& m, std::size_t n) : m_(m), N_(static_cast<long>(n)) {
    nbb_ = static_cast<int>(N_ * m.bb_sps / m.nsps);
    bin_hz_ = m.rate / static_cast<double>(N_);
    bb_plan_ = &ftx::fft_plan(static_cast<std::size_t>(nbb_));
    // Pass band: the tones and a tone and a half either side, cosine edges.
    window_.resize(static_cast<std::size_t>(nbb_));
    const double lo = -1.5 * m.tone(), hi = (m.ntones + 0.5) * m.tone(), edge = 0.75 * m.tone();
    for (int j = 0; j < nbb_; ++j) {
      const int jj = j < nbb_ / 2 ? j : j - nbb_;
      const double f = jj * bin_hz_;
      double w = 0;
      if (f >= lo && f <= hi) w = 1;
      else if (f > lo - edge && f < lo) w = 0.5 * (1 + std::cos(M_PI * (lo - f) / edge));
      else if (f > hi && f < hi + edge) w = 0.5 * (1 + std::cos(M_PI * (f - hi) / edge));
      window_[static_cast<std::size_t>(j)] = static_cast<float>(w);
    }
    // Tone references for one symbol at each frequency offset of the fine search.
    nf_ = static_cast<int>(std::lround(2 * (m.f_search + m.max_drift * m.T * m.nsym / 2) / m.f_step)) + 1;
    ref_.resize(static_cast<std::size_t>(nf_) * static_cast<std::size_t>(m.ntones) * static_cast<std::size_t>(m.bb_sps));
    for (int fi = 0; fi < nf_; ++fi)
      for (int k = 0; k < m.ntones; ++k)
        for (int n = 0; n < m.bb_sps; ++n) {
          const double f = k * m.tone() + offset_hz(fi);
          const double a = -2 * M_PI * f * n / m.bb_rate();
          ref_[(static_cast<std::size_t>(fi) * static_cast<std::size_t>(m.ntones) + static_cast<std::size_t>(k)) * static_cast<std::size_t>(m.bb_sps) +
               static_cast<std::size_t>(n)] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
    // Phase tables of the time/frequency searches: the same for every
    // candidate of a pass, so built here once.
    auto unit = [](double cycles) { return cf(static_cast<float>(std::cos(2 * M_PI * cycles)), static_cast<float>(std::sin(2 * M_PI * cycles))); };
    const std::size_t nsym = static_cast<std::size_t>(m.nsym);
    tau_rot_.resize(2 * kFineTau + 1);
    for (int ti = -kFineTau; ti <= kFineTau; ++ti)
      for (int k = 0; k < m.ntones; ++k) tau_rot_[static_cast<std::size_t>(ti + kFineTau)][static_cast<std::size_t>(k)] = unit(k * (ti / 8.0) / m.bb_sps);
    const double eps_step = m.f_step / 8.0;
    eps_rot_.resize((2 * kFineEps + 1) * nsym);
    for (int ei = -kFineEps; ei <= kFineEps; ++ei)
      for (int j = 0; j < m.nsym; ++j) eps_rot_[static_cast<std::size_t>(ei + kFineEps) * nsym + static_cast<std::size_t>(j)] = unit(-ei * eps_step * (j + 0.5) * m.T);
    if (m.wide_shift > 0) {
      wide_ne_ = static_cast<int>(std::lround(m.wide_eps_hz / 0.25));
      wide_er_.resize(static_cast<std::size_t>(2 * wide_ne_ + 1) * nsym);
      for (int ei = -wide_ne_; ei <= wide_ne_; ++ei)
        for (int j = 0; j < m.nsym; ++j) {
          const double cyc = -ei * 0.25 * (j + 0.5) * m.T;
          wide_er_[static_cast<std::size_t>(ei + wide_ne_) * nsym + static_cast<std::size_t>(j)] =
              cf(static_cast<float>(std::cos(2 * M_PI * cyc)), static_cast<float>(std::sin(2 * M_PI * cyc)));
        }
      // The wide offset's rotation of the baseband, by sample distance from
      // the symbol start; the reach covers every start the search can pick.
      const int span_t = m.bb_sps / 8 + 2;
      wide_nlo_ = -(m.bb_sps + 2 * span_t + 16);
      const int nhi = (m.nsym + 1) * m.bb_sps + 2 * span_t + 16;
      wide_nn_ = nhi - wide_nlo_ + 1;
      wide_rot_.resize(static_cast<std::size_t>(2 * wide_ne_ + 1) * static_cast<std::size_t>(wide_nn_));
      for (int ei = -wide_ne_; ei <= wide_ne_; ++ei) {
        const double w = -2 * M_PI * (ei * 0.25) / m.bb_rate();
        cf* r = &wide_rot_[static_cast<std::size_t>(ei + wide_ne_) * static_cast<std::size_t>(wide_nn_)];
        for (int n = 0; n < wide_nn_; ++n) {
          const double a = w * static_cast<double>(n + wide_nlo_);
          r[n] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
      }
    }
  }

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
  const ftx::FftPlan* bb_plan_ = nullptr;
  mutable std::vector<cf> bb_;  // one candidate's baseband (one caller at a time)
};

std::optional<Signal> Demodulator::sync(const Candidate& cand) const {
  const Mode& m = m_;
  const long k0 = std::lround(cand.f / bin_hz_);
  // One buffer for every candidate of the pass, each element written here.
  std::vector<cf>& bb = bb_;
  bb.resize(static_cast<std::size_t>(nbb_));
  for (int j = 0; j < nbb_; ++j) {
    const int jj = j < nbb_ / 2 ? j : j - nbb_;
    const long k = k0 + jj;
    if (k <= 0 || k >= N_ / 2) {
      bb[static_cast<std::size_t>(j)] = cf(0, 0);
      continue;
    }
    bb[static_cast<std::size_t>(j)] = X_[static_cast<std::size_t>(k)] * window_[static_cast<std::size_t>(j)];
  }
  // Inverse through the forward transform.
  for (auto& v : bb) v = std::conj(v);
  bb_plan_->forward(bb.data());
  const double base_hz = static_cast<double>(k0) * bin_hz_;
  const double bbr = m.bb_rate();
  const int sps = m.bb_sps;
  const int centre = (nf_ - 1) / 2;
  const long s_coarse = std::lround(cand.t * bbr);
  const int span_t = sps / 8 + 2;
  // The stretch of baseband the candidate can occupy, unwrapped.
  const long lo = s_coarse - span_t - 4 - sps;
  const long hi = s_coarse + static_cast<long>(m.nsym + 1) * sps + span_t + 4;
  std::vector<cf> seg(static_cast<std::size_t>(hi - lo));
  for (long i = lo; i < hi; ++i) seg[static_cast<std::size_t>(i - lo)] = std::conj(bb[wrap(i)]);
  auto corr = [&](long s0, int k, int fi) {
    const cf* r = &ref_[(static_cast<std::size_t>(fi) * static_cast<std::size_t>(m.ntones) + static_cast<std::size_t>(k)) * static_cast<std::size_t>(sps)];
    const cf* x = &seg[static_cast<std::size_t>(s0 - lo)];
    cf acc(0, 0);
    for (int n = 0; n < sps; ++n) acc += x[n] * r[n];
    return acc;
  };
  auto sym_present = [&](long s0, int j) {
    const double t = static_cast<double>(s0 + static_cast<long>(j) * sps) / bbr;
    return t + 0.5 * m.T > 0 && t + 0.5 * m.T < static_cast<double>(len_) / m.rate;
  };
  auto sync_power = [&](long s0, int fi) {
    float p = 0;
    for (const auto& [sym, tone] : m.sync)
      if (sym_present(s0, sym)) p += std::norm(corr(s0 + static_cast<long>(sym) * sps, tone, fi));
    return p;
  };
  // 1. Time, at the candidate's frequency.
  long best_s = s_coarse;
  float best = -1;
  for (int d = -span_t; d <= span_t; ++d) {
    const float p = sync_power(s_coarse + d, centre);
    if (p > best) best = p, best_s = s_coarse + d;
  }
  // 2. Frequency and drift: each Costas group's power over the frequencies it
  // can reach, then the line through the groups that collects the most.
  const int ng = static_cast<int>(m.groups.size());
  const double t_mid = (m.nsym / 2.0) * m.T;
  const int half_f = static_cast<int>(std::lround(m.f_search / m.f_step));
  std::vector<std::vector<float>> gp(static_cast<std::size_t>(ng), std::vector<float>(static_cast<std::size_t>(nf_), -1.0f));
  std::vector<double> gt(static_cast<std::size_t>(ng));
  for (int g = 0; g < ng; ++g) {
    const auto& grp = m.groups[static_cast<std::size_t>(g)];
    gt[static_cast<std::size_t>(g)] = (grp.front() + grp.size() / 2.0) * m.T - t_mid;
    const int reach = half_f + static_cast<int>(std::ceil(m.max_drift * std::fabs(gt[static_cast<std::size_t>(g)]) / m.f_step));
    for (int fi = std::max(0, centre - reach); fi <= std::min(nf_ - 1, centre + reach); ++fi) {
      float p = 0;
      for (int sym : grp)
        if (sym_present(best_s, sym)) p += std::norm(corr(best_s + static_cast<long>(sym) * sps, m.known[static_cast<std::size_t>(sym)], fi));
      gp[static_cast<std::size_t>(g)][static_cast<std::size_t>(fi)] = p;
    }
  }
  double best_f = 0, best_d = 0;
  best = -1;
  const int nd = m.max_drift > 0 ? 8 : 0;
  for (int di = -nd; di <= nd; ++di) {
    const double drift = m.max_drift * di / std::max(nd, 1);
    for (int fi = centre - half_f; fi <= centre + half_f; ++fi) {
      float p = 0;
      for (int g = 0; g < ng; ++g) {
        const int gi = fi + static_cast<int>(std::lround(drift * gt[static_cast<std::size_t>(g)] / m.f_step));
        if (gi >= 0 && gi < nf_) p += std::max(0.0f, gp[static_cast<std::size_t>(g)][static_cast<std::size_t>(gi)]);
      }
      // A drift must earn its keep over a steady tone.
      if (di != 0) p *= m.drift_keep;
      if (p > best) best = p, best_f = offset_hz(fi), best_d = drift;
    }
  }
  // 3. Take frequency offset and drift out of the baseband, then time again.
  {
    const double dt = 1.0 / bbr;
    const double t_c = static_cast<double>(best_s) / bbr + t_mid;
    const double t_lo = static_cast<double>(lo) * dt;
    const double ph0 = -2 * M_PI * (best_f * t_lo + 0.5 * best_d * (t_lo - t_c) * (t_lo - t_c));
    std::complex<double> rot(std::cos(ph0), std::sin(ph0));
    // Phase step from sample i to i + 1, and how it changes per sample.
    const double st0 = -2 * M_PI * (best_f * dt + best_d * ((t_lo - t_c) * dt + 0.5 * dt * dt));
    const double st1 = -2 * M_PI * best_d * dt * dt;
    std::complex<double> step(std::cos(st0), std::sin(st0));
    const std::complex<double> step2(std::cos(st1), std::sin(st1));
    for (std::size_t i = 0; i < seg.size(); ++i) {
      seg[i] *= cf(static_cast<float>(rot.real()), static_cast<float>(rot.imag()));
      rot *= step;
      step *= step2;
    }
  }
  long s1 = best_s;
  best = -1;
  for (int d = -2; d <= 2; ++d) {
    const long s0 = std::clamp(best_s + d, lo + sps, hi - static_cast<long>(m.nsym + 1) * sps);
    const float p = sync_power(s0, centre);
    if (p > best) best = p, s1 = s0;
  }
  // 3b. Where the sync symbols are few, time and frequency from them alone
  // stray by a fifth of a symbol and a few hertz at low SNR: search wider
  // with all symbols (the strongest tone of each data symbol), whole
  // samples of time and quarter hertz, phases added over blocks.
  double wide_eps = 0;
  if (m.wide_shift > 0) {
    std::vector<int> tone_at(static_cast<std::size_t>(m.nsym), -1);
    for (int j = 0; j < m.nsym; ++j) {
      if (!sym_present(s1, j)) continue;
      int k = m.known[static_cast<std::size_t>(j)];
      if (k < 0) {
        float top = -1;
        for (int q = 0; q < m.ntones; ++q) {
          const float p = std::norm(corr(s1 + static_cast<long>(j) * sps, q, centre));
          if (p > top) top = p, k = q;
        }
      }
      tone_at[static_cast<std::size_t>(j)] = k;
    }
    const int ne = wide_ne_;
    const int blk = std::max(1, static_cast<int>(std::lround(kFineBlockS / m.T)));
    const int nd = 2 * m.wide_shift + 1;
    std::vector<cf> cd(static_cast<std::size_t>(nd) * static_cast<std::size_t>(m.nsym));
    for (int d = -m.wide_shift; d <= m.wide_shift; ++d) {
      cf* row = &cd[static_cast<std::size_t>(d + m.wide_shift) * static_cast<std::size_t>(m.nsym)];
      for (int j = 0; j < m.nsym; ++j) {
        const int k = tone_at[static_cast<std::size_t>(j)];
        row[j] = k >= 0 && sym_present(s1 + d, j) ? corr(s1 + d + static_cast<long>(j) * sps, k, centre) : cf(0, 0);
      }
    }
    auto wide_power = [&](int d, int ei) {
      return block_power(&cd[static_cast<std::size_t>(d + m.wide_shift) * static_cast<std::size_t>(m.nsym)],
                         &wide_er_[static_cast<std::size_t>(ei + ne) * static_cast<std::size_t>(m.nsym)], m.nsym, blk);
    };
    // Every shift on a 1 Hz grid, then the quarter hertz around the best.
    float wbest = -1;
    long wd = 0;
    int we = 0;
    for (int d = -m.wide_shift; d <= m.wide_shift; ++d)
      for (int ei = -ne; ei <= ne; ei += 4) {
        const float p = wide_power(d, ei);
        if (p > wbest) wbest = p, wd = d, we = ei;
      }
    {
      const long d0 = wd;
      const int e0 = we;
      for (long d = std::max<long>(d0 - 1, -m.wide_shift); d <= std::min<long>(d0 + 1, m.wide_shift); ++d)
        for (int ei = std::max(e0 - 3, -ne); ei <= std::min(e0 + 3, ne); ++ei) {
          if ((ei - e0) % 4 == 0 && (ei + ne) % 4 == 0) continue;  // on the grid: seen
          const float p = wide_power(static_cast<int>(d), ei);
          if (p > wbest) wbest = p, wd = d, we = ei;
        }
    }
    s1 += wd;
    wide_eps = we * 0.25;
    if (we != 0) {
      // Take the offset out of the baseband, phase zero at sample s1.
      const double w = -2 * M_PI * wide_eps / bbr;
      const cf* r = &wide_rot_[static_cast<std::size_t>(we + ne) * static_cast<std::size_t>(wide_nn_)];
      for (long i = lo; i < hi; ++i) {
        const long n = i - s1 - wide_nlo_;
        if (n >= 0 && n < wide_nn_) {
          seg[static_cast<std::size_t>(i - lo)] *= r[n];
        } else {
          const double a = w * static_cast<double>(i - s1);
          seg[static_cast<std::size_t>(i - lo)] *= cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
      }
    }
  }
  Signal s;
  s.c.resize(static_cast<std::size_t>(m.nsym));
  s.present.resize(static_cast<std::size_t>(m.nsym));
  for (int j = 0; j < m.nsym; ++j) {
    s.present[static_cast<std::size_t>(j)] = sym_present(s1, j);
    for (int k = 0; k < m.ntones; ++k) s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] = corr(s1 + static_cast<long>(j) * sps, k, centre);
  }
  // 4. Sub-sample timing and the last fraction of a hertz, from the phases of
  // all symbols (known tones, and the strongest tone of each data symbol)
  // added coherently over blocks of a second or so.
  // The phase of symbol j, tone k, moves by k·τ/sps cycles with the timing
  // and by −ε·t_j with the frequency; both are tabulated once.
  const int kTau = kFineTau, kEps = kFineEps;
  const auto& tau_rot = tau_rot_;
  const double eps_step = m.f_step / 8.0;
  const std::vector<cf>& eps_rot = eps_rot_;
  std::vector<int> tone_of(static_cast<std::size_t>(m.nsym), -1);
  for (int j = 0; j < m.nsym; ++j) {
    if (!s.present[static_cast<std::size_t>(j)]) continue;
    int k = m.known[static_cast<std::size_t>(j)];
    if (k < 0) {
      k = 0;
      for (int q = 1; q < m.ntones; ++q)
        if (std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(q)]) > std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)])) k = q;
    }
    tone_of[static_cast<std::size_t>(j)] = k;
  }
  const int block = std::max(1, static_cast<int>(std::lround(kFineBlockS / m.T)));
  std::vector<cf> dj(static_cast<std::size_t>(m.nsym));
  int dj_tau = kTau + 1;  // timing step dj holds
  auto fine_power = [&](int ti, int ei) {
    if (ti != dj_tau) {
      const auto& tr = tau_rot[static_cast<std::size_t>(ti + kTau)];
      for (int j = 0; j < m.nsym; ++j) {
        const int k = tone_of[static_cast<std::size_t>(j)];
        dj[static_cast<std::size_t>(j)] = k >= 0 ? s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] * tr[static_cast<std::size_t>(k)] : cf(0, 0);
      }
      dj_tau = ti;
    }
    return block_power(dj.data(), &eps_rot[static_cast<std::size_t>(ei + kEps) * static_cast<std::size_t>(m.nsym)], m.nsym, block);
  };
  // A grid of every third step, then every step around its best: the power
  // is smooth over three steps of either.
  int bt = 0, be = 0;
  best = -1;
  for (int ti = -kTau; ti <= kTau; ti += 3)
    for (int ei = -kEps; ei <= kEps; ei += 3) {
      const float p = fine_power(ti, ei);
      if (p > best) best = p, bt = ti, be = ei;
    }
  {
    const int t0 = bt, e0 = be;
    for (int ti = std::max(t0 - 2, -kTau); ti <= std::min(t0 + 2, kTau); ++ti)
      for (int ei = std::max(e0 - 2, -kEps); ei <= std::min(e0 + 2, kEps); ++ei) {
        if (ti == t0 && ei == e0) continue;
        const float p = fine_power(ti, ei);
        if (p > best) best = p, bt = ti, be = ei;
      }
  }
  const double best_tau = bt / 8.0, best_eps = be * eps_step;
  for (int j = 0; j < m.nsym; ++j)
    for (int k = 0; k < m.ntones; ++k)
      s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] *=
          tau_rot[static_cast<std::size_t>(bt + kTau)][static_cast<std::size_t>(k)] * eps_rot[static_cast<std::size_t>(be + kEps) * static_cast<std::size_t>(m.nsym) + static_cast<std::size_t>(j)];
  // Noise per tone: the median power of the data symbols' tones, as for
  // exponential noise.
  std::vector<float> pw;
  for (int j : m.data_pos)
    if (s.present[static_cast<std::size_t>(j)])
      for (int k = 0; k < m.ntones; ++k) pw.push_back(std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)]));
  if (pw.size() < static_cast<std::size_t>(m.ntones * 20)) return std::nullopt;
  std::nth_element(pw.begin(), pw.begin() + static_cast<std::ptrdiff_t>(pw.size() / 2), pw.end());
  s.noise = std::max(pw[pw.size() / 2] / 0.693f, 1e-30f);
  {
    double ps = 0;
    int n = 0;
    for (const auto& [sym, tone] : m.sync)
      if (s.present[static_cast<std::size_t>(sym)]) ps += std::norm(s.c[static_cast<std::size_t>(sym)][static_cast<std::size_t>(tone)]), ++n;
    s.amp = static_cast<float>(std::sqrt(std::max(ps / std::max(n, 1) - s.noise, 0.1 * s.noise)));
  }
  s.t0 = (static_cast<double>(s1) + best_tau) / bbr;
  s.f0 = base_hz + best_f + wide_eps + best_eps;
  s.drift = best_d;
  // Fine sync: power of the Costas tones over the mean of the others.
  {
    double sig = 0, oth = 0;
    int n = 0;
    for (const auto& [sym, tone] : m.sync) {
      if (!s.present[static_cast<std::size_t>(sym)]) continue;
      for (int k = 0; k < m.ntones; ++k) {
        const double p = std::norm(s.c[static_cast<std::size_t>(sym)][static_cast<std::size_t>(k)]);
        if (k == tone) sig += p;
        else oth += p;
      }
      ++n;
    }
    s.sync = oth > 0 ? static_cast<float>(sig * (m.ntones - 1) / oth) : 0.0f;
  }
  return s;
}

void Demodulator::soft_bits(const Signal& s, int before, int after, Llr& llr) const {
  const Mode& m = m_;
  const int nt = m.ntones;
  auto here = [&](int j) { return j >= 0 && j < m.nsym && s.present[static_cast<std::size_t>(j)]; };
  // Likelihood of each tone of a symbol, summed over the tones of its
  // neighbours in the window (joined coherently): exp(gain·|sum|) relative to
  // the largest term. The gain (signal amplitude over noise power) normalises
  // the bits to the candidate's SNR and holds for any window length.
  const float gain = 2.0f * s.amp / s.noise;
  std::vector<float> x;
  std::size_t bit = 0;
  for (int j : m.data_pos) {
    if (!here(j)) {
      for (int b = 0; b < m.bps; ++b) llr[bit++] = 0.0f;
      continue;
    }
    // The window: a two-symbol one takes the symbol before where the one
    // after is missing; a known tone is taken as it is.
    int lo = j - before, hi = j + after;
    if (before + after == 1 && !here(hi) && here(lo - 1)) --lo, --hi;
    struct Nb {
      int j, lo, n;
    };
    std::array<Nb, 6> nbs{};
    int nn = 0, combos = 1;
    for (int q = lo; q <= hi; ++q) {
      if (q == j || !here(q) || nn == static_cast<int>(nbs.size())) continue;
      const int k = m.known[static_cast<std::size_t>(q)];
      nbs[static_cast<std::size_t>(nn++)] = {q, k >= 0 ? k : 0, k >= 0 ? 1 : nt};
      combos *= k >= 0 ? 1 : nt;
    }
    x.resize(static_cast<std::size_t>(nt * combos));
    float top = -1e30f;
    const auto& cj = s.c[static_cast<std::size_t>(j)];
    // Sum of the neighbours' amplitudes for each combination of their tones.
    std::vector<cf> nsum(static_cast<std::size_t>(combos), cf(0, 0));
    for (int c = 0; c < combos; ++c) {
      int r = c;
      cf acc(0, 0);
      for (int i = 0; i < nn; ++i) {
        const Nb& nb = nbs[static_cast<std::size_t>(i)];
        acc += s.c[static_cast<std::size_t>(nb.j)][static_cast<std::size_t>(nb.lo + r % nb.n)];
        r /= nb.n;
      }
      nsum[static_cast<std::size_t>(c)] = acc;
    }
    for (int k = 0; k < nt; ++k)
      for (int c = 0; c < combos; ++c) {
        const float e = gain * std::sqrt(std::norm(cj[static_cast<std::size_t>(k)] + nsum[static_cast<std::size_t>(c)]));
        x[static_cast<std::size_t>(k * combos + c)] = e;
        top = std::max(top, e);
      }
    std::array<float, 8> mt{};
    for (int k = 0; k < nt; ++k) {
      float sum = 0;
      for (int c = 0; c < combos; ++c) sum += fast_exp_neg(x[static_cast<std::size_t>(k * combos + c)] - top);
      mt[static_cast<std::size_t>(k)] = sum;
    }
    for (int b = 0; b < m.bps; ++b) {
      float one = 0, zero = 0;
      for (int k = 0; k < nt; ++k) {
        const bool set = (m.value_of[static_cast<std::size_t>(k)] >> (m.bps - 1 - b)) & 1;
        (set ? one : zero) += mt[static_cast<std::size_t>(k)];
      }
      llr[bit++] = kLlrGain * (std::log(one + 1e-30f) - std::log(zero + 1e-30f));
    }
  }
}

// Soft bits against a phase reference: the expected signal of the symbols
// around each one (their amplitudes weighted by their own tone likelihoods)
// is added to each tone of the symbol, so that symbol is detected almost
// coherently against a long stretch of the transmission.
void Demodulator::soft_bits_ref(const Signal& s, int reach, float scale, Llr& llr) const {
  const Mode& m = m_;
  const int nt = m.ntones;
  const float gain = 2.0f * s.amp / s.noise;
  std::vector<cf> e(static_cast<std::size_t>(m.nsym), cf(0, 0));
  for (int j = 0; j < m.nsym; ++j) {
    if (!s.present[static_cast<std::size_t>(j)]) continue;
    const auto& c = s.c[static_cast<std::size_t>(j)];
    const int known = m.known[static_cast<std::size_t>(j)];
    if (known >= 0) {
      e[static_cast<std::size_t>(j)] = c[static_cast<std::size_t>(known)];
      continue;
    }
    std::array<float, 8> v{};
    float top = -1e30f;
    for (int k = 0; k < nt; ++k) top = std::max(top, v[static_cast<std::size_t>(k)] = gain * std::sqrt(std::norm(c[static_cast<std::size_t>(k)])));
    float sum = 0;
    cf acc(0, 0);
    for (int k = 0; k < nt; ++k) {
      const float p = fast_exp_neg(v[static_cast<std::size_t>(k)] - top);
      sum += p;
      acc += p * c[static_cast<std::size_t>(k)];
    }
    e[static_cast<std::size_t>(j)] = acc / sum;
  }
  std::size_t bit = 0;
  for (int j : m.data_pos) {
    if (!s.present[static_cast<std::size_t>(j)]) {
      for (int b = 0; b < m.bps; ++b) llr[bit++] = 0.0f;
      continue;
    }
    cf r(0, 0);
    for (int q = std::max(0, j - reach); q <= std::min(m.nsym - 1, j + reach); ++q)
      if (q != j) r += e[static_cast<std::size_t>(q)];
    r *= scale;
    const auto& c = s.c[static_cast<std::size_t>(j)];
    std::array<float, 8> v{};
    float top = -1e30f;
    for (int k = 0; k < nt; ++k) top = std::max(top, v[static_cast<std::size_t>(k)] = gain * std::sqrt(std::norm(c[static_cast<std::size_t>(k)] + r)));
    for (int b = 0; b < m.bps; ++b) {
      float one = 0, zero = 0;
      for (int k = 0; k < nt; ++k) {
        const bool set = (m.value_of[static_cast<std::size_t>(k)] >> (m.bps - 1 - b)) & 1;
        (set ? one : zero) += fast_exp_neg(v[static_cast<std::size_t>(k)] - top);
      }
      llr[bit++] = kLlrGain * (std::log(one + 1e-30f) - std::log(zero + 1e-30f));
    }
  }
}

// ---- decoding a synchronised signal ------------------------------------------------

// Codeword bits known before decoding: a CQ, or a message to the own call.
struct ApHint {
  std::uint8_t type = 0;
  std::vector<std::pair<int, std::uint8_t>> bits;  // codeword index, value
};

// The first call field and its suffix bit, and the type bits, of a standard message.
std::optional<ApHint> make_hint(std::uint8_t type, const std::string& text, bool ft4) {
  auto p = ftx::pack_message(text);
  if (!p) return std::nullopt;
  const ftx::Bits174 cw = ftx::encode_codeword(*p, ft4);
  const int i3 = ((*p)[9] >> 3) & 7;
  if (i3 != 1) return std::nullopt;
  ApHint h;
  h.type = type;
  for (int i = 0; i < 29; ++i) h.bits.emplace_back(i, cw[static_cast<std::size_t>(i)]);
  for (int i = 74; i < 77; ++i) h.bits.emplace_back(i, cw[static_cast<std::size_t>(i)]);
  return h;
}

std::vector<ApHint> make_hints(const char* my_call, bool ft4) {
  std::vector<ApHint> out;
  if (auto h = make_hint(1, "CQ AA1AA AA00", ft4)) out.push_back(*h);
  if (my_call && *my_call) {
    std::string call;
    for (const char* c = my_call; *c; ++c) call += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    auto h = make_hint(2, call + " AA1AA RR73", ft4);
    if (!h) h = make_hint(2, "<" + call + "> AA1AA RR73", ft4);
    if (h) out.push_back(*h);
  }
  return out;
}

struct Decoded {
  ftx::Payload payload{};
  std::vector<std::uint8_t> tones;
  std::uint8_t ap = 0;
};

bool hint_holds(const ApHint& h, const ftx::Bits174& cw) {
  return std::all_of(h.bits.begin(), h.bits.end(), [&](const auto& b) { return cw[static_cast<std::size_t>(b.first)] == b.second; });
}

std::optional<Decoded> accept(const ftx::Bits174& cw, bool ft4, std::uint8_t ap) {
  Decoded d;
  if (!ftx::codeword_payload(cw, ft4, d.payload)) return std::nullopt;
  d.tones = ftx::codeword_tones(cw, ft4);
  d.ap = ap;
  return d;
}

// Hard errors an ordered-statistics codeword may have against the soft bits:
// 22 at fine sync 2.8, more for a cleaner sync, at most 30 (on pure noise
// the nearest valid codeword lies about 40 errors away).
int osd_error_limit(float sync) { return std::clamp(static_cast<int>(std::floor(24 + 10 * (sync - 3.0f))), 22, 30); }

// Belief propagation on each set of soft bits; then, for a candidate whose
// fine sync is clean enough (deep_ok aside), ordered statistics; then the
// a-priori hints, whose known bits are pinned.
std::optional<Decoded> decode_bits(const std::array<Llr, 3>& sets, bool ft4, const std::vector<ApHint>& hints, float sync, bool deep_ok) {
  ftx::Bits174 cw{};
  for (const Llr& llr : sets)
    if (ftx::ldpc_decode(llr, kBpIterations, cw) == 0)
      if (auto d = accept(cw, ft4, 0)) return d;
  ftx::OsdResult r;
  const bool deep = deep_ok && sync >= mode(ft4).osd_min_sync;
  const int max_err = osd_error_limit(sync);
  if (deep && ftx::osd_decode(sets[0], {kOsdOrder, 91}, r) && r.hard_errors <= max_err)
    if (auto d = accept(r.cw, ft4, 0)) return d;
  for (const ApHint& h : hints) {
    std::array<Llr, 2> ap{sets[0], sets[1]};
    for (Llr& llr : ap) {
      float top = 0;
      for (float v : llr) top = std::max(top, std::fabs(v));
      for (const auto& [i, v] : h.bits) llr[static_cast<std::size_t>(i)] = v ? 1.5f * top : -1.5f * top;
    }
    for (const Llr& llr : ap)
      if (ftx::ldpc_decode(llr, kBpIterations, cw) == 0 && hint_holds(h, cw))
        if (auto d = accept(cw, ft4, h.type)) return d;
    if (deep && ftx::osd_decode(ap[0], {kOsdOrder, 91}, r) && hint_holds(h, r.cw) && r.hard_errors <= max_err)
      if (auto d = accept(r.cw, ft4, h.type)) return d;
  }
  return std::nullopt;
}

// SNR in 2500 Hz from the decoded tones' power over the noise per tone.
float estimate_snr(const Signal& s, const Mode& m, const std::vector<std::uint8_t>& tones) {
  double ps = 0;
  int n = 0;
  std::vector<float> other;
  for (int j = 0; j < m.nsym; ++j) {
    if (!s.present[static_cast<std::size_t>(j)]) continue;
    const int t = tones[static_cast<std::size_t>(j)];
    ps += std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(t)]);
    ++n;
    for (int k = 0; k < m.ntones; ++k)
      if (k != t) other.push_back(std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)]));
  }
  if (n == 0 || other.empty()) return -26.0f;
  std::nth_element(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(other.size() / 2), other.end());
  const double noise = std::max(static_cast<double>(other[other.size() / 2]) / 0.693, 1e-30);
  const double ratio = std::max((ps / n - noise) / noise, 1e-3);
  return static_cast<float>(10 * std::log10(ratio) + 10 * std::log10(m.tone() / 2500.0));
}

// Re-synthesises a decoded signal, fits its complex amplitude along the
// transmission (smoothed over about a symbol, so slow fading is followed)
// and takes it out of the slot.
void subtract(std::vector<float>& x, const Mode& m, const std::vector<std::uint8_t>& tones, double f0, double t0, double drift) {
  const std::size_t n = static_cast<std::size_t>(m.nsps);
  const std::vector<float> steps = ftx::gfsk_phase_steps(tones, m.ft4, n, 0.0f);
  const long total = static_cast<long>(tones.size() * n);
  const long s0 = std::lround(t0 * m.rate);
  const long len = static_cast<long>(x.size());
  const int blk = m.nsps / 32;
  const long nblk = (total + blk - 1) / blk;
  const double t_mid = t0 + total / 2.0 / m.rate;
  const long ramp = static_cast<long>(n / 8);
  auto env = [&](long k) {
    const long i = std::min(k, total - 1 - k);
    return i >= ramp ? 1.0 : (1 - std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(2 * ramp))) / 2;
  };
  // Reference: tone deviation and drift near zero frequency, then the carrier.
  std::vector<std::complex<double>> ref(static_cast<std::size_t>(total));
  {
    std::complex<double> dev(1, 0);
    const double w0 = 2 * M_PI * f0 / m.rate;
    const std::complex<double> rot(std::cos(w0), std::sin(w0));
    std::complex<double> car(std::cos(w0 * static_cast<double>(s0)), std::sin(w0 * static_cast<double>(s0)));
    for (long k = 0; k < total; ++k) {
      ref[static_cast<std::size_t>(k)] = env(k) * dev * car;
      const double t = t0 + static_cast<double>(k) / m.rate;
      const double d = static_cast<double>(steps[static_cast<std::size_t>(k) + n]) + 2 * M_PI * drift * (t - t_mid) / m.rate;
      const double d2 = d * d;
      dev *= std::complex<double>(1 - d2 / 2 + d2 * d2 / 24, d - d * d2 / 6);
      car *= rot;
      if ((k & 1023) == 1023) dev /= std::abs(dev), car /= std::abs(car);
    }
  }
  // Amplitude per block, then a triangular smoothing over ±one symbol.
  std::vector<std::complex<double>> za(static_cast<std::size_t>(nblk));
  std::vector<double> wa(static_cast<std::size_t>(nblk));
  for (long k = 0; k < total; ++k) {
    const long i = s0 + k;
    if (i < 0 || i >= len) continue;
    const auto& r = ref[static_cast<std::size_t>(k)];
    za[static_cast<std::size_t>(k / blk)] += static_cast<double>(x[static_cast<std::size_t>(i)]) * std::conj(r);
    wa[static_cast<std::size_t>(k / blk)] += std::norm(r);
  }
  const int half = 32;
  std::vector<std::complex<double>> amp(static_cast<std::size_t>(nblk));
  for (long b = 0; b < nblk; ++b) {
    std::complex<double> zs(0, 0);
    double ws = 0;
    for (long d = -half; d <= half; ++d) {
      const long q = b + d;
      if (q < 0 || q >= nblk) continue;
      const double w = static_cast<double>(half + 1 - std::labs(d));
      zs += w * za[static_cast<std::size_t>(q)];
      ws += w * wa[static_cast<std::size_t>(q)];
    }
    amp[static_cast<std::size_t>(b)] = ws > 0 ? 2.0 * zs / ws : std::complex<double>(0, 0);
  }
  for (long k = 0; k < total; ++k) {
    const long i = s0 + k;
    if (i < 0 || i >= len) continue;
    // Linear between block centres.
    const double pos = (static_cast<double>(k) + 0.5) / blk - 0.5;
    const long b = std::clamp(static_cast<long>(std::floor(pos)), 0L, nblk - 1);
    const long b2 = std::min(b + 1, nblk - 1);
    const double f = std::clamp(pos - static_cast<double>(b), 0.0, 1.0);
    const auto a = (1 - f) * amp[static_cast<std::size_t>(b)] + f * amp[static_cast<std::size_t>(b2)];
    x[static_cast<std::size_t>(i)] -= static_cast<float>((a * ref[static_cast<std::size_t>(k)]).real());
  }
}

// Payloads already reported in this call, keyed by their hash.
class SeenTable {
 public:
  bool insert(const ftx::Payload& p) {
    std::uint32_t h = 2166136261u;
    for (auto b : p) h = (h ^ b) * 16777619u;
    std::size_t i = h % kSize;
    for (std::size_t probe = 0; probe < kSize; ++probe, i = (i + 1) % kSize) {
      if (!used_[i]) {
        used_[i] = true;
        keys_[i] = p;
        return true;
      }
      if (keys_[i] == p) return false;
    }
    return true;  // full: let it through
  }

 private:
  static constexpr std::size_t kSize = 50;
  std::array<bool, kSize> used_{};
  std::array<ftx::Payload, kSize> keys_{};
};

struct Found {
  double t0, f0, drift;
  std::size_t epoch;  // decodes before this one
  ftx::Payload payload;
};
struct Tried {
  double t, f;
  std::size_t epoch;  // decodes of the slot when it failed
};

// What a slot decode of one transform length needs beside the samples.
struct Workspace {
  Workspace(const Mode& m, std::size_t n) : n(n), dem(m, n), padded(n) {}
  std::size_t n;
  Demodulator dem;
  std::vector<float> padded;  // the slot, zero-padded to n
  std::vector<cf> spectrum;   // its bins 0 … n/2
  std::mutex busy;
};

// Never destroyed, like the mode table.
Workspace& workspace(const Mode& m, std::size_t n) {
  static std::mutex lock;
  static auto* all = new std::vector<Workspace*>;
  std::lock_guard guard(lock);
  for (Workspace* w : *all)
    if (w->n == n && &w->dem.mode() == &m) return *w;
  all->push_back(new Workspace(m, n));
  return *all->back();
}

std::size_t next_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

int ftx_codec_decode(const float* samples, int count, int rate, bool ft4, FtxCodecResult* results, int max_results,
                     const FtxCodecOptions* options) {
  int found = 0;
  if (samples && count > 0 && rate > 0 && max_results > 0) {
    const Mode& m = mode(ft4);
    std::span<const float> in(samples, static_cast<std::size_t>(count));
    double energy = 0;
    for (float v : in) energy += static_cast<double>(v) * v;
    std::vector<float> x;
    if (energy > 0 && std::isfinite(energy)) {
      if (std::fabs(rate - m.rate) < 1e-6) x.assign(in.begin(), in.end());
      else x = ftx::resample(in, rate, m.rate, kKeepHz);
    }
    const long len = static_cast<long>(x.size());
    if (len >= static_cast<long>(m.nsps) * 16) {
      const std::vector<ApHint> hints = make_hints(options ? options->my_call : nullptr, ft4);
      const std::size_t N = std::max<std::size_t>(static_cast<std::size_t>(m.min_n),
                                                  next_pow2(static_cast<std::size_t>(len) + static_cast<std::size_t>(-m.t_min * m.rate) + 4 * static_cast<std::size_t>(m.nsps)));
      SeenTable seen;
      std::vector<Found> done;
      std::vector<Tried> failed;
      // The tables and buffers of this slot length, kept for the process; a
      // second caller at the same time (the codec lock not held) gets its own.
      Workspace& shared = workspace(m, N);
      std::unique_lock ws_lock(shared.busy, std::try_to_lock);
      std::optional<Workspace> own;
      if (!ws_lock.owns_lock()) own.emplace(m, N);
      Workspace& ws = own ? *own : shared;
      const double tone = m.tone();
      for (int pass = 0; pass < m.passes && found < max_results; ++pass) {
        const std::size_t before = done.size();
        // Decodes of this pass are taken out only for the next one, so a
        // failure now is retried when anything in its band decodes from here on.
        const Spectrogram sg = make_spectrogram(x, m);
        const std::vector<Candidate> cands = find_candidates(sg, m);
        if (cands.empty()) break;
        std::fill(ws.padded.begin(), ws.padded.end(), 0.0f);
        std::copy_n(x.begin(), std::min<std::size_t>(x.size(), N), ws.padded.begin());
        ftx::real_fft(ws.padded.data(), N, ws.spectrum);
        ws.dem.use(ws.spectrum.data(), len);
        const Demodulator& dem = ws.dem;
        for (const Candidate& c : cands) {
          if (found >= max_results) break;
          // Another view of a signal decoded already.
          if (std::any_of(done.begin(), done.end(), [&](const Found& d) {
                return std::fabs(c.f - d.f0) < 0.6 * tone && std::fabs(c.t - d.t0) < m.T;
              }))
            continue;
          // Failed before, and nothing has been taken out of its band since.
          if (std::any_of(failed.begin(), failed.end(), [&](const Tried& f) {
                if (std::fabs(c.f - f.f) > 0.6 * tone || std::fabs(c.t - f.t) > 0.5 * m.T) return false;
                for (std::size_t i = f.epoch; i < done.size(); ++i)
                  if (std::fabs(done[i].f0 - c.f) < (m.ntones + 1) * tone) return false;
                return true;
              }))
            continue;
          auto sig = dem.sync(c);
          std::optional<Decoded> dec;
          if (sig) {
            std::array<Llr, 3> sets{};
            for (std::size_t i = 0; i < sets.size(); ++i)
              if (i == 0 && m.ref_reach > 0) dem.soft_bits_ref(*sig, m.ref_reach, kRefScale, sets[i]);
              else dem.soft_bits(*sig, m.windows[i].first, m.windows[i].second, sets[i]);
            // Next to a signal decoded in this pass, whose remains still sit in
            // this pass's spectrum, only plain belief propagation is trusted.
            const bool deep_ok = std::none_of(done.begin() + static_cast<std::ptrdiff_t>(before), done.end(),
                                              [&](const Found& d) { return std::fabs(d.f0 - c.f) < (m.ntones + 1) * tone; });
            dec = decode_bits(sets, ft4, hints, sig->sync, deep_ok);
          }
          if (!dec) {
            failed.push_back({c.t, c.f, before});
            continue;
          }
          auto text = ftx::unpack_message(dec->payload);
          if (!text || text->empty()) continue;
          // The same message again right beside its first decode is that
          // signal seen once more, already taken out.
          if (std::any_of(done.begin(), done.end(), [&](const Found& d) {
                return d.payload == dec->payload && std::fabs(sig->f0 - d.f0) < 2.5 * tone && std::fabs(sig->t0 - d.t0) < 2 * m.T;
              }))
            continue;
          subtract(x, m, dec->tones, sig->f0, sig->t0, sig->drift);
          done.push_back({sig->t0, sig->f0, sig->drift, done.size(), dec->payload});
          if (!seen.insert(dec->payload)) continue;
          const float snr = std::clamp(estimate_snr(*sig, m, dec->tones), -26.0f, 30.0f);
          FtxCodecResult& r = results[found];
          std::memset(&r, 0, sizeof r);
          r.snr = snr;
          r.dt = static_cast<float>(sig->t0 - 0.5);
          r.freq = static_cast<float>(sig->f0);
          r.score = static_cast<std::int32_t>(std::lround((snr + 27.0f) / 0.8f));
          std::snprintf(r.text, sizeof r.text, "%.34s", text->c_str());
          if (options && options->ap_types) options->ap_types[found] = dec->ap;
          ++found;
        }
        if (done.size() == before) break;
      }
    }
  }
  ftx::call_table().age();
  return found;
}

}  // namespace quorin::codecs
