// The slot decoder behind ftx_codec_decode: spectrogram, Costas sync search,
// soft demapping, LDPC decoding and unpacking.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "codecs/fft.hpp"
#include "codecs/ft8.hpp"
#include "codecs/ftx_coding.hpp"

namespace quorin::codecs {
namespace {

using cf = std::complex<float>;

constexpr float kMinFreq = 200.0f;
constexpr float kMaxFreq = 3000.0f;
constexpr int kTimeOsr = 2;
constexpr int kFreqOsr = 2;
constexpr int kMaxCandidates = 140;
constexpr int kMinScore = 10;
constexpr int kLdpcIterations = 25;
// The sync score is the SNR estimate in the scale of the result record:
// 0.8 × score − 27 dB. kSnrOffset turns sync power over noise per bin into
// SNR in 2500 Hz for FT8 (calibrated on simulated slots); wider FT4 bins
// hold more noise, hence the bandwidth term in sync_score.
constexpr float kSnrOffset = -25.5f;
// Target variance of the soft bits handed to belief propagation.
constexpr float kLlrVariance = 24.0f;

struct Mode {
  float T;
  int ntones;
  int nsym;
  std::vector<int> sync_pos;                  // first symbol of each sync group
  std::vector<std::vector<std::uint8_t>> sync;  // tones of each group
  std::vector<int> data_pos;                  // symbol index of each data symbol
  int bits_per_sym;
  const std::uint8_t* gray;
  // Seconds added to the half-symbol lead of the frame grid. 0.1 s is what
  // the dt of the result record assumes; FT8 takes 0.14 s so that a signal
  // starting on time (0.5 s into the slot) falls on a frame, not between two,
  // at the price of reporting dt 40 ms late. FT4 lands on a frame with 0.1 s.
  float grid_lead;
};

Mode make_mode(bool ft4) {
  Mode m{};
  if (!ft4) {
    m.T = 0.16f, m.ntones = 8, m.nsym = 79, m.bits_per_sym = 3, m.gray = ftx::kFt8Gray.data(), m.grid_lead = 0.14f;
    m.sync_pos = {0, 36, 72};
    for (int g = 0; g < 3; ++g) m.sync.emplace_back(ftx::kFt8Costas.begin(), ftx::kFt8Costas.end());
    for (int k = 7; k < 36; ++k) m.data_pos.push_back(k);
    for (int k = 43; k < 72; ++k) m.data_pos.push_back(k);
  } else {
    m.T = 0.048f, m.ntones = 4, m.nsym = 105, m.bits_per_sym = 2, m.gray = ftx::kFt4Gray.data(), m.grid_lead = 0.1f;
    m.sync_pos = {1, 34, 67, 100};
    for (int g = 0; g < 4; ++g) m.sync.emplace_back(ftx::kFt4Costas[static_cast<std::size_t>(g)].begin(), ftx::kFt4Costas[static_cast<std::size_t>(g)].end());
    for (int g = 0; g < 3; ++g)
      for (int k = 0; k < 29; ++k) m.data_pos.push_back(5 + 33 * g + k);
  }
  return m;
}

// DFT of any length through the radix-2 FFT (chirp-z); the chirp and its
// kernel are made once per slot.
class AnyDft {
 public:
  explicit AnyDft(int n) : n_(n) {
    m_ = 1;
    while (m_ < 2 * n - 1) m_ <<= 1;
    pow2_ = (n & (n - 1)) == 0;
    if (pow2_) return;
    chirp_.resize(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      const long long q = (static_cast<long long>(k) * k) % (2LL * n);
      const double a = -M_PI * static_cast<double>(q) / n;
      chirp_[static_cast<std::size_t>(k)] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
    }
    kernel_.assign(static_cast<std::size_t>(m_), cf(0, 0));
    kernel_[0] = std::conj(chirp_[0]);
    for (int k = 1; k < n; ++k) {
      kernel_[static_cast<std::size_t>(k)] = std::conj(chirp_[static_cast<std::size_t>(k)]);
      kernel_[static_cast<std::size_t>(m_ - k)] = std::conj(chirp_[static_cast<std::size_t>(k)]);
    }
    fft_radix2_in_place(kernel_.data(), static_cast<std::size_t>(m_));
    work_.resize(static_cast<std::size_t>(m_));
  }
  // In: n complex values; out: bins [lo, hi) and [lo2, hi2).
  void run(const cf* in, int lo, int hi, cf* out, int lo2, int hi2, cf* out2) {
    if (pow2_) {
      work_.assign(in, in + n_);
      fft_radix2_in_place(work_.data(), static_cast<std::size_t>(n_));
      std::copy(work_.begin() + lo, work_.begin() + hi, out);
      std::copy(work_.begin() + lo2, work_.begin() + hi2, out2);
      return;
    }
    std::fill(work_.begin(), work_.end(), cf(0, 0));
    for (int k = 0; k < n_; ++k) work_[static_cast<std::size_t>(k)] = in[k] * chirp_[static_cast<std::size_t>(k)];
    fft_radix2_in_place(work_.data(), static_cast<std::size_t>(m_));
    for (int k = 0; k < m_; ++k) work_[static_cast<std::size_t>(k)] = std::conj(work_[static_cast<std::size_t>(k)] * kernel_[static_cast<std::size_t>(k)]);
    fft_radix2_in_place(work_.data(), static_cast<std::size_t>(m_));
    const float scale = 1.0f / static_cast<float>(m_);
    for (int k = lo; k < hi; ++k) out[k - lo] = std::conj(work_[static_cast<std::size_t>(k)]) * scale * chirp_[static_cast<std::size_t>(k)];
    for (int k = lo2; k < hi2; ++k) out2[k - lo2] = std::conj(work_[static_cast<std::size_t>(k)]) * scale * chirp_[static_cast<std::size_t>(k)];
  }

 private:
  int n_, m_;
  bool pow2_;
  std::vector<cf> chirp_, kernel_, work_;
};

struct Waterfall {
  int frames = 0;  // time steps of half a symbol
  int bins = 0;    // frequency steps of half a tone, from the lowest monitored bin
  std::vector<float> power;
  float noise = 1.0f;  // mean noise power per bin
  float at(int f, int b) const { return power[static_cast<std::size_t>(f) * static_cast<std::size_t>(bins) + static_cast<std::size_t>(b)]; }
  float db(int f, int b) const { return 10.0f * std::log10(at(f, b) + 1e-20f); }
};

Waterfall make_waterfall(const float* x, int count, int rate, const Mode& m, int min_bin, int max_bin) {
  Waterfall w;
  const int block = static_cast<int>(m.T * static_cast<float>(rate) + 0.5f);
  const int sub = block / kTimeOsr;
  const int nfft = block * kFreqOsr;
  const int nblocks = count / block;
  if (block < 8 || nblocks < 1) return w;
  const int usable = nblocks * block;
  // Frame f covers samples from f·sub − offset, so its window centre sits on
  // the centre of a symbol that starts at (f·sub − offset + block / 2).
  const int offset = static_cast<int>((m.T / 2 + m.grid_lead) * static_cast<float>(rate) + 0.5f);
  w.frames = nblocks * kTimeOsr;
  const int lo = min_bin * kFreqOsr;
  const int hi = std::min(nfft / 2, (max_bin + m.ntones) * kFreqOsr);
  w.bins = hi - lo;
  if (w.bins <= 0) return Waterfall{};
  w.power.resize(static_cast<std::size_t>(w.frames) * static_cast<std::size_t>(w.bins));
  std::vector<float> win(static_cast<std::size_t>(nfft));
  for (int i = 0; i < nfft; ++i) win[static_cast<std::size_t>(i)] = static_cast<float>(std::pow(std::sin(M_PI * i / nfft), 2));
  AnyDft dft(nfft);
  // Two real frames per transform: frame f in the real part, f + 1 in the
  // imaginary part, separated through the conjugate symmetry.
  std::vector<cf> in(static_cast<std::size_t>(nfft)), pos(static_cast<std::size_t>(w.bins)), neg(static_cast<std::size_t>(w.bins));
  auto sample = [&](int s) { return s >= 0 && s < usable ? x[s] : 0.0f; };
  for (int f = 0; f < w.frames; f += 2) {
    const int p = f * sub - offset;
    const bool second = f + 1 < w.frames;
    for (int i = 0; i < nfft; ++i) {
      const float wi = win[static_cast<std::size_t>(i)];
      in[static_cast<std::size_t>(i)] = cf(sample(p + i) * wi, second ? sample(p + sub + i) * wi : 0.0f);
    }
    // neg[bins − 1 − b] holds bin nfft − (lo + b).
    dft.run(in.data(), lo, hi, pos.data(), nfft - hi + 1, nfft - lo + 1, neg.data());
    float* row = &w.power[static_cast<std::size_t>(f) * static_cast<std::size_t>(w.bins)];
    float* row2 = second ? row + w.bins : nullptr;
    for (int b = 0; b < w.bins; ++b) {
      const cf z = pos[static_cast<std::size_t>(b)];
      const cf zc = std::conj(neg[static_cast<std::size_t>(w.bins - 1 - b)]);
      row[b] = std::norm(0.5f * (z + zc));
      if (row2) row2[b] = std::norm(0.5f * (z - zc));
    }
  }
  // Noise from the lower fifth of the bins, which signals rarely reach even
  // in a crowded band; for exponential noise that quantile is 0.223 × mean.
  std::vector<float> some;
  for (std::size_t i = 0; i < w.power.size(); i += 7) some.push_back(w.power[i]);
  auto q = some.begin() + static_cast<std::ptrdiff_t>(some.size() / 5);
  std::nth_element(some.begin(), q, some.end());
  w.noise = std::max(*q / 0.2231f, 1e-20f);
  return w;
}

struct Candidate {
  int frame;  // start, in half symbols
  int bin;    // tone 0, in half tones above the lowest monitored bin
  float score;
};

float sync_score(const Waterfall& w, const Mode& m, int f0, int b0) {
  float sum = 0;
  int n = 0;
  for (std::size_t g = 0; g < m.sync_pos.size(); ++g) {
    for (std::size_t i = 0; i < m.sync[g].size(); ++i) {
      const int f = f0 + kTimeOsr * (m.sync_pos[g] + static_cast<int>(i));
      if (f < 0 || f >= w.frames) continue;
      sum += w.at(f, b0 + kFreqOsr * m.sync[g][i]);
      ++n;
    }
  }
  if (n == 0) return 0.0f;
  const float excess = std::max(sum / static_cast<float>(n) - w.noise, 1e-4f * w.noise);
  const float snr = 10.0f * std::log10(excess / w.noise) + kSnrOffset + 10.0f * std::log10(0.16f / m.T);
  return (snr + 27.0f) / 0.8f;
}

std::vector<Candidate> find_candidates(const Waterfall& w, const Mode& m) {
  const int last_data = m.data_pos.back();
  const int nf = w.frames - kTimeOsr * last_data;
  const int nb = w.bins - kFreqOsr * (m.ntones - 1);
  if (nf <= 0 || nb <= 0) return {};
  std::vector<float> sc(static_cast<std::size_t>(nf) * static_cast<std::size_t>(nb));
  for (int f = 0; f < nf; ++f)
    for (int b = 0; b < nb; ++b) sc[static_cast<std::size_t>(f) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)] = sync_score(w, m, f, b);
  std::vector<Candidate> c;
  for (int f = 0; f < nf; ++f) {
    for (int b = 0; b < nb; ++b) {
      const float s = sc[static_cast<std::size_t>(f) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)];
      if (s < kMinScore) continue;
      // Only the peak of each sync ridge becomes a candidate.
      bool peak = true;
      for (int df = -1; df <= 1 && peak; ++df)
        for (int db = -1; db <= 1; ++db) {
          const int ff = f + df, bb = b + db;
          if ((df || db) && ff >= 0 && ff < nf && bb >= 0 && bb < nb &&
              sc[static_cast<std::size_t>(ff) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(bb)] > s) {
            peak = false;
            break;
          }
        }
      if (peak) c.push_back({f, b, s});
    }
  }
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (c.size() > static_cast<std::size_t>(kMaxCandidates)) c.resize(kMaxCandidates);
  return c;
}

void soft_bits(const Waterfall& w, const Mode& m, const Candidate& c, std::array<float, 174>& llr) {
  std::size_t k = 0;
  for (int pos : m.data_pos) {
    const int f = c.frame + kTimeOsr * pos;
    float s[8];
    for (int t = 0; t < m.ntones; ++t) s[t] = w.db(f, c.bin + kFreqOsr * t);
    for (int bit = 0; bit < m.bits_per_sym; ++bit) {
      float one = -1e30f, zero = -1e30f;
      for (int v = 0; v < m.ntones; ++v) {
        const float e = s[m.gray[v]];
        if ((v >> (m.bits_per_sym - 1 - bit)) & 1) one = std::max(one, e);
        else zero = std::max(zero, e);
      }
      llr[k++] = one - zero;
    }
  }
  float sum = 0, sum2 = 0;
  for (float v : llr) sum += v, sum2 += v * v;
  const float var = sum2 / 174.0f - (sum / 174.0f) * (sum / 174.0f);
  const float scale = var > 0 ? std::sqrt(kLlrVariance / var) : 1.0f;
  for (float& v : llr) v *= scale;
}

// Per-symbol tone powers measured on the samples themselves: a window of
// exactly one symbol at a refined start and frequency keeps the tones
// orthogonal, which the two-symbol spectrogram frames cannot.
class SymbolDemod {
 public:
  SymbolDemod(const float* x, int count, int rate, const Mode& m) : x_(x), count_(count), rate_(rate), m_(m) {
    n_ = static_cast<int>(m.T * static_cast<float>(rate) + 0.5f);
  }
  int samples_per_symbol() const { return n_; }

  // |DFT|² of one symbol at frequency f starting at sample s.
  float power(long s, double f) const {
    const double w = -2.0 * M_PI * f / rate_;
    const std::complex<double> step(std::cos(w), std::sin(w));
    std::complex<double> ph(1.0, 0.0), acc(0.0, 0.0);
    for (int i = 0; i < n_; ++i) {
      const long k = s + i;
      if (k >= 0 && k < count_) acc += static_cast<double>(x_[k]) * ph;
      ph *= step;
      if ((i & 255) == 255) ph /= std::abs(ph);
    }
    return static_cast<float>(std::norm(acc));
  }

  float sync_power(long start, double f0) const {
    float sum = 0;
    for (std::size_t g = 0; g < m_.sync_pos.size(); ++g)
      for (std::size_t i = 0; i < m_.sync[g].size(); ++i)
        sum += power(start + static_cast<long>(m_.sync_pos[g] + static_cast<int>(i)) * n_, f0 + m_.sync[g][i] / m_.T);
    return sum;
  }

  // Best start and frequency near the candidate's.
  void refine(long& start, double& f0) const {
    const long tstep = n_ / 16;
    long best_t = start;
    float best = -1;
    for (int k = -4; k <= 4; ++k) {
      const float p = sync_power(start + k * tstep, f0);
      if (p > best) best = p, best_t = start + k * tstep;
    }
    start = best_t;
    const double fstep = 0.2 / m_.T;
    double best_f = f0;
    best = -1;
    for (int k = -2; k <= 2; ++k) {
      const float p = sync_power(start, f0 + k * fstep);
      if (p > best) best = p, best_f = f0 + k * fstep;
    }
    f0 = best_f;
  }

  void soft_bits(long start, double f0, std::array<float, 174>& llr) const {
    std::vector<float> p(m_.data_pos.size() * static_cast<std::size_t>(m_.ntones));
    std::size_t k = 0;
    for (int pos : m_.data_pos)
      for (int t = 0; t < m_.ntones; ++t) p[k++] = power(start + static_cast<long>(pos) * n_, f0 + t / m_.T);
    std::vector<float> sorted = p;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const float noise = std::max(sorted[sorted.size() / 2] / 0.693f, 1e-30f);
    k = 0;
    for (std::size_t sym = 0; sym < m_.data_pos.size(); ++sym) {
      const float* s = &p[sym * static_cast<std::size_t>(m_.ntones)];
      for (int bit = 0; bit < m_.bits_per_sym; ++bit) {
        // Soft decision over the tones of each bit value, powers in noise units.
        float mx = 0;
        for (int v = 0; v < m_.ntones; ++v) mx = std::max(mx, s[v] / noise);
        double one = 0, zero = 0;
        for (int v = 0; v < m_.ntones; ++v) {
          const double e = std::exp(s[m_.gray[v]] / noise - mx);
          if ((v >> (m_.bits_per_sym - 1 - bit)) & 1) one += e;
          else zero += e;
        }
        llr[k++] = static_cast<float>(std::log(one + 1e-30) - std::log(zero + 1e-30));
      }
    }
    float sum = 0, sum2 = 0;
    for (float v : llr) sum += v, sum2 += v * v;
    const float var = sum2 / 174.0f - (sum / 174.0f) * (sum / 174.0f);
    const float scale = var > 0 ? std::sqrt(kLlrVariance / var) : 1.0f;
    for (float& v : llr) v *= scale;
  }

 private:
  const float* x_;
  int count_, rate_;
  const Mode& m_;
  int n_;
};

// Payloads already decoded in this call, keyed by their hash.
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

}  // namespace

int ftx_codec_decode(const float* samples, int count, int rate, bool ft4, FtxCodecResult* results, int max_results) {
  int found = 0;
  if (samples && count > 0 && rate > 0 && max_results > 0) {
    const Mode m = make_mode(ft4);
    const int min_bin = static_cast<int>(kMinFreq * m.T);
    const int max_bin = static_cast<int>(kMaxFreq * m.T);
    const Waterfall w = make_waterfall(samples, count, rate, m, min_bin, max_bin);
    const int block = static_cast<int>(m.T * static_cast<float>(rate) + 0.5f);
    const int usable = block > 0 ? count / block * block : 0;
    const SymbolDemod demod(samples, usable, rate, m);
    const long offset = static_cast<long>((m.T / 2 + m.grid_lead) * static_cast<float>(rate) + 0.5f);
    if (w.frames > 0) {
      SeenTable seen;
      std::vector<Candidate> done;
      for (const Candidate& c : find_candidates(w, m)) {
        if (found >= max_results) break;
        // A signal fills its band for the whole slot, so its data tones raise
        // false sync peaks at other times in that band; skip them once it decoded.
        if (std::any_of(done.begin(), done.end(), [&](const Candidate& d) { return std::abs(d.bin - c.bin) <= kFreqOsr * m.ntones / 2; }))
          continue;
        std::array<float, 174> llr{};
        ftx::Bits174 cw{};
        soft_bits(w, m, c, llr);
        if (ftx::ldpc_decode(llr, kLdpcIterations, cw) != 0) {
          long start = static_cast<long>(c.frame) * (block / kTimeOsr) - offset + block / 2;
          double f0 = (static_cast<double>(c.bin) / kFreqOsr + min_bin) / m.T;
          demod.refine(start, f0);
          demod.soft_bits(start, f0, llr);
          if (ftx::ldpc_decode(llr, kLdpcIterations, cw) != 0) continue;
        }
        ftx::Payload p{};
        if (!ftx::codeword_payload(cw, ft4, p)) continue;
        done.push_back(c);
        if (!seen.insert(p)) continue;
        auto text = ftx::unpack_message(p);
        if (!text || text->empty()) continue;
        FtxCodecResult& r = results[found++];
        std::memset(&r, 0, sizeof r);
        r.snr = std::clamp(0.8f * c.score - 27.0f, -26.0f, 30.0f);
        r.dt = static_cast<float>(c.frame) / kTimeOsr * m.T - 0.6f;
        r.freq = (static_cast<float>(c.bin) / kFreqOsr + static_cast<float>(min_bin)) / m.T;
        r.score = static_cast<std::int32_t>(c.score);
        std::snprintf(r.text, sizeof r.text, "%.34s", text->c_str());
      }
    }
  }
  ftx::call_table().age();
  return found;
}

}  // namespace quorin::codecs
