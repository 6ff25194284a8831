#include "codecs/classify.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "codecs/fft.hpp"
#include "codecs/goertzel.hpp"

namespace quorin::codecs {
namespace {

constexpr std::size_t kFrame = 1024;
constexpr std::size_t kHop = 128;
constexpr std::size_t kBins = 256;  // 0 … fs/4
constexpr std::size_t kDrift = 8192;
constexpr float kTiny = 1e-12f;
constexpr std::uint32_t kPskWidth = 8;  // the widest a PSK signal may be, bins
// BPSK when its square's line share beats its own by this much (PSK31 text
// 5 … 13 dB, idle near 28; keyed and steady tones about 0, FT8 and FT4 under 3).
constexpr float kBpskDb = 4.0f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

std::vector<float> blackman(std::size_t len) {
  std::vector<float> w(len);
  const float l = static_cast<float>(len);
  const float two_pi = 2.0f * static_cast<float>(M_PI);
  for (std::size_t n = 0; n < len; ++n) {
    const float x = static_cast<float>(n);
    w[n] = 0.42f - 0.5f * std::cos(two_pi * x / l) + 0.08f * std::cos(2.0f * two_pi * x / l);
  }
  return w;
}

using Candidate = SignalCandidate;
float range_db(const Candidate& c) { return c.p90_db - c.p10_db; }

struct Analysis {
  std::span<const float> samples;  // the analysed window
  std::uint32_t rate = 0;
  std::size_t frames = 0;
  float df = 0.0f;          // Hz per bin
  float frame_rate = 0.0f;  // frames per second
  std::vector<float> power;  // frames × 256, P_f[k]
  std::array<float, kBins> spectrum{};  // S[k], dB
  std::size_t lo_bin = 0, hi_bin = 0;
  float noise = 0.0f;
  float threshold = 0.0f;
  std::vector<Candidate> candidates;
  float occupied_hz = 0.0f;
  bool voice_like = false;
  const float* frame(std::size_t f) const { return power.data() + f * kBins; }
};

float mean_of(std::span<const float> x) {
  if (x.empty()) return 0.0f;
  double s = 0.0;
  for (float v : x) s += v;
  return static_cast<float>(s / static_cast<double>(x.size()));
}

// Pearson correlation over the common length; nullopt when it is under 4 or a
// variance is 0.
std::optional<float> pearson(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n < 4) return std::nullopt;
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i] - ma, y = b[i] - mb;
    sab += x * y;
    saa += x * x;
    sbb += y * y;
  }
  if (saa == 0.0 || sbb == 0.0) return std::nullopt;
  return static_cast<float>(sab / std::sqrt(saa * sbb));
}

// Envelope frequency of bin i of envelope_spectrum.
float env_hz(std::size_t i, float frame_rate) { return static_cast<float>(i) * frame_rate / 256.0f; }

// The 31.25 Hz line of an envelope spectrum over the strongest other envelope
// frequency from 5 to 45 Hz, dB (0 without a line).
float line_ratio_db(const std::array<float, 128>& m, float series_rate) {
  float line = 0.0f, other = 0.0f;
  for (std::size_t i = 0; i < m.size(); ++i) {
    const float hz = env_hz(i, series_rate);
    if (std::isnan(m[i])) continue;
    if (hz >= 29.0f && hz <= 33.5f) line = std::max(line, m[i]);
    if (hz >= 5.0f && hz <= 45.0f && !(hz >= 27.0f && hz <= 35.5f)) other = std::max(other, m[i]);
  }
  return line > 0.0f ? 10.0f * std::log10(line / std::max(other, kTiny)) : 0.0f;
}

// The share of a series' power in its strongest line within ±3 Hz of zero
// (quarter-hertz steps): |Σ z·e^(−iΔωk)|² / (n·Σ|z|²).
float line_share(const std::vector<std::complex<float>>& z, float series_rate, float scale) {
  double total = 0.0;
  for (const auto& v : z) total += std::norm(v);
  if (!(total > 0.0)) return 0.0f;
  double best = 0.0;
  for (int q = -12; q <= 12; ++q) {
    const double w = -2 * M_PI * scale * (q * 0.25) / series_rate;
    const std::complex<double> rot(std::cos(w), std::sin(w));
    std::complex<double> ph(1, 0), acc(0, 0);
    for (const auto& v : z) acc += std::complex<double>(v) * ph, ph *= rot;
    best = std::max(best, std::norm(acc));
  }
  return static_cast<float>(best / (static_cast<double>(z.size()) * total));
}

// BPSK, whatever it carries: its phase reversals leave no line at the
// carrier, while its square (which undoes them) holds one at twice the
// carrier. A keyed or steady tone has both lines alike, FSK neither. The
// audio around freq_hz is mixed down and summed over 8 ms in 4 ms steps; the
// answer is the square's line share over the signal's, dB.
float bpsk_line_db(std::span<const float> x, std::uint32_t rate, float freq_hz) {
  const std::size_t step = std::max<std::size_t>(1, rate / 250);
  const std::size_t steps = x.size() / step;
  if (steps < 64) return 0.0f;
  const double w = 2 * M_PI * freq_hz / rate;
  const std::complex<double> rot(std::cos(w), -std::sin(w));
  std::complex<double> ph(1, 0);
  std::vector<std::complex<float>> sums(steps), z(steps - 1), z2(steps - 1);
  for (std::size_t k = 0; k < steps; ++k) {
    std::complex<double> acc(0, 0);
    for (std::size_t i = 0; i < step; ++i, ph *= rot) acc += static_cast<double>(x[k * step + i]) * ph;
    ph /= std::abs(ph);
    sums[k] = std::complex<float>(acc);
  }
  // Over 8 ms: about the signal's width, so the noise beside it stays out.
  for (std::size_t k = 0; k + 1 < steps; ++k) {
    z[k] = sums[k] + sums[k + 1];
    z2[k] = z[k] * z[k];
  }
  const float series_rate = static_cast<float>(rate) / static_cast<float>(step);
  const float plain = line_share(z, series_rate, 1.0f), squared = line_share(z2, series_rate, 2.0f);
  return 10.0f * std::log10(std::max(squared, kTiny) / std::max(plain, 1e-3f));
}

Candidate features(const Analysis& a, std::size_t first, std::size_t last) {
  Candidate c;
  const auto& S = a.spectrum;
  double num = 0.0, den = 0.0;
  float peak = kNegInf;
  for (std::size_t k = first; k <= last; ++k) {
    const double w = std::pow(10.0, (S[k] - a.noise) / 10.0);
    num += static_cast<double>(k) * w;
    den += w;
    peak = std::max(peak, S[k]);
  }
  c.freq_hz = static_cast<float>(a.df * num / std::max(den, 1e-9));
  std::vector<std::size_t> core;
  for (std::size_t k = first; k <= last; ++k) {
    if (S[k] >= peak - 20.0f) ++c.width_bins;
    if (S[k] >= peak - 10.0f) core.push_back(k);
  }
  const std::size_t F = a.frames;
  std::vector<float> lin(F);
  c.envelope.resize(F);
  for (std::size_t f = 0; f < F; ++f) {
    const float* p = a.frame(f);
    float s = 0.0f;
    for (std::size_t k : core) s += p[k];
    lin[f] = s;
    c.envelope[f] = 10.0f * std::log10(s);
  }
  std::vector<float> sorted = c.envelope;
  std::sort(sorted.begin(), sorted.end());
  c.p10_db = sorted[F / 10];
  c.p90_db = sorted[9 * F / 10];
  const float mid = (c.p10_db + c.p90_db) / 2.0f;
  bool on = c.envelope[0] > mid;
  std::size_t above = 0;
  for (float e : c.envelope) {
    if (on && e < mid - 2.0f) {
      on = false;
      ++c.transitions;
    } else if (e > mid + 2.0f) {
      if (!on) ++c.transitions;
      on = true;
    }
    above += e > mid;
  }
  c.duty = static_cast<float>(above) / static_cast<float>(F);
  c.psk_ratio_db = line_ratio_db(envelope_spectrum(lin), a.frame_rate);
  // The 85 ms frames smooth the dips of PSK31 text (a reversal only on some
  // symbols) away: a narrow signal is also tested for BPSK directly.
  if (c.width_bins <= kPskWidth) c.bpsk_db = bpsk_line_db(a.samples, a.rate, c.freq_hz);
  return c;
}

Analysis analyse(const Classifier& cl, std::span<const float> x, float lo_hz, float hi_hz) {
  Analysis a;
  a.samples = x;
  a.rate = cl.rate;
  const float fs = static_cast<float>(cl.rate);
  a.df = fs / 1024.0f;
  a.frame_rate = fs / 128.0f;
  a.frames = (x.size() - kFrame) / kHop + 1;
  a.power.resize(a.frames * kBins);
  std::vector<std::complex<float>> buf(kFrame);
  for (std::size_t f = 0; f < a.frames; ++f) {
    for (std::size_t n = 0; n < kFrame; ++n) buf[n] = {x[f * kHop + n] * cl.window_1k[n], 0.0f};
    fft_radix2_in_place(buf.data(), kFrame);
    float* p = a.power.data() + f * kBins;
    for (std::size_t k = 0; k < kBins; ++k) p[k] = std::norm(buf[k]) + kTiny;
  }
  for (std::size_t k = 0; k < kBins; ++k) {
    double s = 0.0;
    for (std::size_t f = 0; f < a.frames; ++f) s += a.frame(f)[k];
    a.spectrum[k] = static_cast<float>(10.0 * std::log10(s / static_cast<double>(a.frames)));
  }

  std::size_t lo = static_cast<std::size_t>(std::floor(std::max(lo_hz, 50.0f) / a.df));
  lo = std::clamp<std::size_t>(lo, 1, 252);
  std::size_t hi = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(hi_hz / a.df)), kBins - 1);
  hi = std::max(hi, lo + 2);
  a.lo_bin = lo;
  a.hi_bin = hi;
  std::vector<float> band(a.spectrum.begin() + static_cast<std::ptrdiff_t>(lo),
                          a.spectrum.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
  std::sort(band.begin(), band.end());
  a.noise = band[band.size() / 4];
  a.threshold = std::max(a.noise + 8.0f, band.back() - 40.0f);

  for (const auto& s : separate_signals(a.spectrum, lo, hi, a.threshold)) a.candidates.push_back(features(a, s.first, s.last));
  std::stable_sort(a.candidates.begin(), a.candidates.end(),
                   [](const Candidate& l, const Candidate& r) { return l.freq_hz < r.freq_hz; });
  if (!a.candidates.empty()) {
    float top = kNegInf;
    for (const auto& c : a.candidates) top = std::max(top, c.p90_db);
    std::erase_if(a.candidates, [&](const Candidate& c) { return c.p90_db < top - 30.0f; });
  }

  std::size_t occupied = 0;
  for (std::size_t k = lo; k <= hi; ++k) occupied += a.spectrum[k] > a.threshold;
  a.occupied_hz = a.df * static_cast<float>(occupied);
  std::vector<float> lp(a.frames);
  for (std::size_t f = 0; f < a.frames; ++f) {
    float s = 0.0f;
    for (std::size_t k = lo; k <= hi; ++k) s += a.frame(f)[k];
    lp[f] = s;
  }
  const auto mp = envelope_spectrum(lp);
  double total = 0.0, syllabic = 0.0;
  for (std::size_t i = 0; i < mp.size(); ++i) {
    const float hz = env_hz(i, a.frame_rate);
    if (hz >= 0.5f && hz <= 40.0f) total += mp[i];
    if (hz >= 2.0f && hz <= 8.0f) syllabic += mp[i];
  }
  a.voice_like = total > 0.0 && syllabic / total >= 0.3;
  return a;
}

// ---- labels ---------------------------------------------------------------

bool carrier_mode(std::string_view mode) {
  for (std::string_view m : {"am", "amn", "sam", "sal", "sau", "sas", "nfm", "drm", "nbfm", "nnfm"})
    if (mode == m) return true;
  return false;
}

Classification plain(std::string_view mode, float conf, float width_hz, std::uint32_t count, float freq_hz = 0.0f) {
  return Classification{std::string(mode), conf, freq_hz, width_hz, count};
}

// The candidate of the list with the largest p90 (the later one on a tie).
const Candidate& strongest(const std::vector<Candidate>& cands, const std::vector<std::size_t>& list) {
  std::size_t best = list.front();
  for (std::size_t i : list)
    if (cands[i].p90_db >= cands[best].p90_db) best = i;
  return cands[best];
}

bool sstv_sync(const Analysis& a) {
  const std::size_t c1 = static_cast<std::size_t>(std::floor(1170.0f / a.df));
  const std::size_t c2 = std::min<std::size_t>(static_cast<std::size_t>(std::floor(1230.0f / a.df)), kBins - 1);
  if (c1 > c2) return false;
  const std::size_t F = a.frames;
  std::vector<float> ls(F);
  double sum = 0.0;
  for (std::size_t f = 0; f < F; ++f) {
    float s = 0.0f;
    for (std::size_t k = c1; k <= c2; ++k) s += a.frame(f)[k];
    ls[f] = s;
    sum += s;
  }
  const double level = 10.0 * std::log10(sum / static_cast<double>(F) / static_cast<double>(c2 - c1 + 1));
  if (!(level > a.noise + 6.0)) return false;
  const std::size_t kmin = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(0.14f * a.frame_rate)));
  const std::size_t kmax = static_cast<std::size_t>(std::floor(0.5f * a.frame_rate));
  if (F < kmax + 8 || kmin > kmax) return false;
  const float mu = static_cast<float>(sum / static_cast<double>(F));
  double energy = 0.0;
  for (float& v : ls) {
    v -= mu;
    energy += static_cast<double>(v) * v;
  }
  if (energy == 0.0) return false;
  double best = 0.0;
  for (std::size_t k = kmin; k <= kmax; ++k) {
    double r = 0.0;
    for (std::size_t i = 0; i + k < F; ++i) r += static_cast<double>(ls[i]) * ls[i + k];
    best = std::max(best, r / energy);
  }
  return best >= 0.5;
}

std::optional<Classification> sstv_rule(const Analysis& a, float hi_hz) {
  const Candidate* wide = nullptr;
  for (const auto& c : a.candidates) {
    if (c.width_bins >= 25 && c.freq_hz >= 1500.0f && c.freq_hz <= 2300.0f) {
      wide = &c;
      break;
    }
  }
  if (!wide || hi_hz < 2300.0f) return std::nullopt;
  const std::size_t b1 = static_cast<std::size_t>(std::floor(1500.0f / a.df));
  const std::size_t b2 = static_cast<std::size_t>(std::floor(2300.0f / a.df));
  std::size_t above = 0;
  for (std::size_t k = b1; k <= b2; ++k) above += k < kBins && a.spectrum[k] > a.threshold;
  const float share = static_cast<float>(above) / static_cast<float>(b2 - b1 + 1);
  if (share < 0.5f || !sstv_sync(a)) return std::nullopt;
  return plain("sstv", 0.8f, 1100.0f, 1, 1900.0f);
}

// Slot timing of period 15 s (FT8) or 7.5 s (FT4) in the level history.
bool slot_timing(const std::deque<LevelEntry>& levels, double period, double s0, double s1, double g0, double g1) {
  if (levels.size() < 100) return false;
  double slot_sum = 0, gap_sum = 0;
  std::size_t slot_n = 0, gap_n = 0;
  for (const auto& e : levels) {
    const double phase = std::fmod(e.time, period);
    if (phase >= s0 && phase <= s1) {
      slot_sum += e.level_db;
      ++slot_n;
    } else if (phase >= g0 && phase <= g1) {
      gap_sum += e.level_db;
      ++gap_n;
    }
  }
  if (slot_n < 10 || gap_n < 5) return false;
  return slot_sum / static_cast<double>(slot_n) - gap_sum / static_cast<double>(gap_n) >= 5.0;
}

// Spectra of the three 8192-sample segments of the window, made on first use.
class DriftSegments {
 public:
  DriftSegments(const Classifier& c, std::span<const float> x) : c_(c), x_(x) {}
  bool passes(float freq_hz) {
    if (x_.size() < kDrift) return false;
    const float bin_hz = static_cast<float>(c_.rate) / static_cast<float>(kDrift);
    const long d = std::lround(freq_hz / bin_hz);
    const long lo = std::max(d - 8, 1L), hi = std::min(d + 8, static_cast<long>(kDrift / 2 - 1));
    if (power_[0].empty()) compute();
    long found[3];
    for (int s = 0; s < 3; ++s) {
      long best = d;
      float best_p = -1.0f;
      for (long k = lo; k <= hi; ++k) {
        const float p = power_[s][static_cast<std::size_t>(k)];
        if (p >= best_p) {
          best_p = p;
          best = k;
        }
      }
      found[s] = best;
    }
    const long spread = std::max({found[0], found[1], found[2]}) - std::min({found[0], found[1], found[2]});
    return spread >= 1 && spread <= 4;
  }

 private:
  void compute() {
    const std::size_t h = (x_.size() - kDrift) / 2;
    std::vector<std::complex<float>> buf(kDrift);
    for (int s = 0; s < 3; ++s) {
      const std::size_t start = static_cast<std::size_t>(s) * h;
      for (std::size_t n = 0; n < kDrift; ++n) buf[n] = {x_[start + n] * c_.window_8k[n], 0.0f};
      fft_radix2_in_place(buf.data(), kDrift);
      power_[s].resize(kDrift / 2);
      for (std::size_t k = 0; k < kDrift / 2; ++k) power_[s][k] = std::norm(buf[k]);
    }
  }
  const Classifier& c_;
  std::span<const float> x_;
  std::vector<float> power_[3];
};

Classification label(const Classifier& cl, const Analysis& a, std::span<const float> x, std::string_view mode,
                     float hi_hz, double wall_s) {
  if (auto s = sstv_rule(a, hi_hz)) return *s;
  DriftSegments drift(cl, x);
  const LabelInputs in{a.df, a.occupied_hz, a.voice_like, ft8_slot_timing(cl.levels), ft4_slot_timing(cl.levels),
                       wall_s};
  return label_signals(a.candidates, mode, in, [&](float f) { return drift.passes(f); });
}

}  // namespace

bool ft8_slot_timing(const std::deque<LevelEntry>& levels) { return slot_timing(levels, 15.0, 1.0, 12.5, 13.4, 14.9); }
bool ft4_slot_timing(const std::deque<LevelEntry>& levels) { return slot_timing(levels, 7.5, 0.8, 4.8, 5.3, 7.3); }

Classification label_signals(const std::vector<SignalCandidate>& cands, std::string_view mode, const LabelInputs& in,
                             const std::function<bool(float freq_hz)>& drifts) {
  // Broad signals: speech, broadcast, AM and FM.
  bool broad = std::any_of(cands.begin(), cands.end(), [](const Candidate& c) { return c.width_bins >= 25; });
  if (!broad && cands.size() >= 5) {
    const std::size_t n = std::min<std::size_t>(cands.size(), 8);
    double sum = 0.0;
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        sum += pearson(cands[i].envelope, cands[j].envelope).value_or(0.0f);
        ++pairs;
      }
    broad = sum / static_cast<double>(pairs) >= 0.6;
  }
  auto broad_answer = [&] {
    if (carrier_mode(mode)) return plain(mode.front() == 'n' ? "fm" : "am", 0.8f, in.occupied_hz, 1);
    return in.voice_like ? plain("voice", 0.75f, in.occupied_hz, 1) : plain("broadcast", 0.6f, in.occupied_hz, 1);
  };
  if (broad) return broad_answer();
  if (in.occupied_hz >= 900.0f && cands.size() < 3) return broad_answer();
  if (in.occupied_hz < 900.0f && cands.empty()) return plain("noise", 0.9f, 0.0f, 0);

  // RTTY: keyed pairs at a usual shift whose envelopes move in opposition.
  // At idle (the letters shift sent over and over) one tone is on nearly all
  // the time and barely moves, and the other's short bursts spread wide: a
  // pair needs one member keyed, the other moving a little, both narrowish.
  auto keyed = [](const Candidate& c) { return range_db(c) > 8.0f && c.transitions >= 3; };
  auto partner = [](const Candidate& c) { return range_db(c) > 3.0f && c.width_bins <= 20; };
  std::vector<bool> taken(cands.size(), false);
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (taken[i] || !partner(cands[i])) continue;
    for (std::size_t j = i + 1; j < cands.size(); ++j) {
      if (taken[j] || !partner(cands[j]) || !(keyed(cands[i]) || keyed(cands[j]))) continue;
      const float d = std::fabs(cands[i].freq_hz - cands[j].freq_hz);
      if (!((d >= 150 && d <= 195) || (d >= 430 && d <= 470) || (d >= 820 && d <= 880))) continue;
      const auto r = pearson(cands[i].envelope, cands[j].envelope);
      if (r && *r < -0.2f) {
        taken[i] = taken[j] = true;
        members.push_back(i);
        break;
      }
    }
  }

  std::vector<std::size_t> cw, psk, carrier, digital;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (taken[i]) continue;
    const Candidate& c = cands[i];
    const bool bpsk = c.psk_ratio_db >= 6.0f || c.bpsk_db >= kBpskDb;
    if (range_db(c) > 8.0f && c.transitions >= 3 && c.transitions <= 90 && c.width_bins <= 14 && c.duty >= 0.1f &&
        c.duty <= 0.9f && !bpsk)
      cw.push_back(i);
    if (c.width_bins >= 3 && c.width_bins <= 8 && bpsk) psk.push_back(i);
    const bool is_carrier = c.width_bins <= 4 && range_db(c) < 6.0f;
    if (is_carrier) carrier.push_back(i);
    if (c.width_bins >= 4 && c.width_bins <= 9 && range_db(c) < 12.0f && !bpsk && !is_carrier)
      digital.push_back(i);
  }

  std::optional<Classification> pending;
  auto take = [&](std::string_view name, float conf, const std::vector<std::size_t>& list) {
    const Candidate& s = strongest(cands, list);
    pending = Classification{std::string(name), conf, s.freq_hz, static_cast<float>(s.width_bins) * in.bin_hz,
                             static_cast<std::uint32_t>(list.size())};
  };
  auto offer = [&](std::string_view name, float conf, const std::vector<std::size_t>& list) {
    if (!pending || pending->count < list.size()) take(name, conf, list);
  };
  if (!members.empty()) take("rtty", 0.85f, members);
  if (!cw.empty()) offer("cw", 0.8f, cw);
  if (!psk.empty()) offer("psk", 0.75f, psk);
  if (!digital.empty()) {
    if (in.ft8_timing) offer("ft8", 0.9f, digital);
    else if (in.ft4_timing) offer("ft4", 0.85f, digital);
    else if (digital.size() >= 3) offer("ft8", 0.5f, digital);
    else offer("digital", 0.4f, digital);
  }
  if (!carrier.empty()) {
    std::vector<std::size_t> wspr;
    for (std::size_t i : carrier)
      if (drifts(cands[i].freq_hz)) wspr.push_back(i);
    if (!wspr.empty()) {
      const double phase = std::fmod(std::floor(in.wall_s), 120.0);
      offer("wspr", phase >= 2.0 && phase <= 112.0 ? 0.7f : 0.4f, wspr);
    } else {
      offer("carrier", 0.7f, carrier);
    }
  }
  if (pending) return *pending;
  if (cands.empty()) return plain("digital", 0.3f, 0.0f, 0);
  std::vector<std::size_t> all(cands.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  take("digital", 0.3f, all);
  return *pending;
}

std::vector<BinSpan> separate_signals(std::span<const float> S, std::size_t lo_bin, std::size_t hi_bin, float T) {
  std::vector<BinSpan> out;
  auto at = [&](std::size_t k) { return k < S.size() ? S[k] : kNegInf; };
  std::size_t k = lo_bin;
  while (k <= hi_bin) {
    if (!(at(k) > T)) {
      ++k;
      continue;
    }
    const std::size_t first = k;
    std::size_t last = k, j = k + 1;
    while (j <= hi_bin) {
      if (at(j) > T) {
        last = j++;
      } else if (j + 1 <= hi_bin && at(j + 1) > T) {
        last = j + 1;
        j += 2;
      } else {
        break;
      }
    }
    k = last + 1;

    std::vector<std::size_t> peaks;
    for (std::size_t p = first; p <= last;) {
      const float left = p == 0 ? kNegInf : at(p - 1);
      if (at(p) > T + 3.0f && at(p) >= left && at(p) > at(p + 1)) {
        peaks.push_back(p);
        p += 2;
      } else {
        ++p;
      }
    }
    std::stable_sort(peaks.begin(), peaks.end(), [&](std::size_t l, std::size_t r) { return at(l) > at(r); });
    std::vector<std::size_t> kept;
    for (std::size_t p : peaks) {
      bool separate = true;
      for (std::size_t q : kept) {
        const std::size_t a = std::min(p, q), b = std::max(p, q);
        const float valley = *std::min_element(S.begin() + static_cast<std::ptrdiff_t>(a),
                                               S.begin() + static_cast<std::ptrdiff_t>(b) + 1);
        if (!(valley < std::min(at(p), at(q)) - 10.0f)) {
          separate = false;
          break;
        }
      }
      if (separate) kept.push_back(p);
    }
    std::sort(kept.begin(), kept.end());
    std::size_t start = first;
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
      std::size_t split = kept[i];
      for (std::size_t b = kept[i]; b <= kept[i + 1]; ++b)
        if (S[b] < S[split]) split = b;
      out.push_back({start, split});
      start = split + 1;
    }
    out.push_back({start, last});
  }
  return out;
}

std::array<float, 128> envelope_spectrum(std::span<const float> x) {
  const float mu = mean_of(x);
  const std::size_t m = std::min<std::size_t>(x.size(), 256);
  std::vector<std::complex<float>> y(256);
  const float two_pi = 2.0f * static_cast<float>(M_PI);
  for (std::size_t i = 0; i < m; ++i)
    y[i] = {(x[i] - mu) * (0.5f - 0.5f * std::cos(two_pi * static_cast<float>(i) / static_cast<float>(m))), 0.0f};
  fft_radix2_in_place(y.data(), y.size());
  std::array<float, 128> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::norm(y[i]);
  return out;
}

Classifier new_classifier(std::uint32_t rate, ClockReading now) {
  Classifier c;
  c.rate = rate;
  c.last_run_ms = now.monotonic_ms;
  if (!decoder_rate_usable(rate)) return c;  // empty ring: never answers
  c.ring.assign(2 * static_cast<std::size_t>(rate), 0.0f);
  c.window_1k = blackman(kFrame);
  c.window_8k = blackman(kDrift);
  return c;
}

void reset_classifier(Classifier& c) {
  std::fill(c.ring.begin(), c.ring.end(), 0.0f);
  c.ring_pos = 0;
  c.ring_full = false;
  c.levels.clear();
  c.level_sum = 0.0;
  c.level_count = 0;
}

void classifier_push(Classifier& c, std::span<const float> block, double wall_s) {
  if (c.ring.empty()) return;
  const std::size_t step = c.rate / 10;
  for (float x : block) {
    c.ring[c.ring_pos] = x;
    if (++c.ring_pos == c.ring.size()) {
      c.ring_pos = 0;
      c.ring_full = true;
    }
    c.level_sum += static_cast<double>(x) * x;
    if (++c.level_count >= step) {
      const double level = 10.0 * std::log10(c.level_sum / static_cast<double>(c.level_count) + 1e-12);
      c.levels.push_back({wall_s, static_cast<float>(level)});
      while (c.levels.size() > kMaxLevels) c.levels.pop_front();
      c.level_sum = 0.0;
      c.level_count = 0;
    }
  }
}

AudioBand fold_cutoffs(std::int32_t lo_cut, std::int32_t hi_cut) {
  const std::int64_t lo = lo_cut, hi = hi_cut;
  const std::int64_t alo = lo < 0 ? -lo : lo, ahi = hi < 0 ? -hi : hi;
  std::int64_t low, high;
  if (lo >= 0) {
    low = std::min(lo, ahi);
    high = std::max(lo, ahi);
  } else if (hi <= 0) {
    low = std::min(alo, ahi);
    high = std::max(alo, ahi);
  } else {
    low = 50;
    high = std::max(alo, hi);
  }
  const float hi_hz = static_cast<float>(std::clamp<std::int64_t>(high, 300, 3000));
  const float lo_hz = std::max(std::min(hi_hz - 200.0f, static_cast<float>(low)), 0.0f);
  return {lo_hz, hi_hz};
}

std::optional<Classification> classifier_result(Classifier& c, std::string_view mode, std::int32_t lo_cut,
                                                std::int32_t hi_cut, ClockReading now) {
  if (!c.ring_full) return std::nullopt;
  if (now.monotonic_ms - c.last_run_ms < 1000) return std::nullopt;
  c.last_run_ms = now.monotonic_ms;
  std::vector<float> ordered;
  ordered.reserve(c.ring.size());
  ordered.insert(ordered.end(), c.ring.begin() + static_cast<std::ptrdiff_t>(c.ring_pos), c.ring.end());
  ordered.insert(ordered.end(), c.ring.begin(), c.ring.begin() + static_cast<std::ptrdiff_t>(c.ring_pos));
  const AudioBand band = fold_cutoffs(lo_cut, hi_cut);
  return classify_audio(c, ordered, mode, band.lo_hz, band.hi_hz, now.wall_s);
}

Classification classify_audio(const Classifier& c, std::span<const float> samples, std::string_view mode,
                              float lo_hz, float hi_hz, double wall_s) {
  if (c.window_1k.empty() || samples.size() < kFrame) return plain("noise", 0.9f, 0.0f, 0);
  const Analysis a = analyse(c, samples, lo_hz, hi_hz);
  return label(c, a, samples, mode, hi_hz, wall_s);
}

}  // namespace quorin::codecs
