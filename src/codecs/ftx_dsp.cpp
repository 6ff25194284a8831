#include "codecs/ftx_dsp.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

#include "codecs/fft.hpp"

namespace quorin::codecs::ftx {
namespace {

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

constexpr double kBeta = 8.0;  // Kaiser window: about 80 dB stop band
// Kaiser taps over a transition of Δ at rate fs for that stop band: about
// 5·fs/Δ; a little more for margin.
constexpr double kTapsPerTransition = 6.0;

// Kernel at distance d input samples, for a cutoff fc (cycles per input sample)
// and a half-width w (input samples).
double kernel(double d, double fc, double w) {
  if (std::fabs(d) >= w) return 0.0;
  const double s = d == 0 ? 1.0 : std::sin(2 * M_PI * fc * d) / (2 * M_PI * fc * d);
  const double r = d / w;
  return 2 * fc * s * bessel_i0(kBeta * std::sqrt(1 - r * r)) / bessel_i0(kBeta);
}

// The polyphase filter of one conversion: q phases (0: 1024 interpolated).
struct FilterBank {
  double rate_in = 0, rate_out = 0, keep_hz = 0;
  int q = 0, phases = 0, taps = 0;
  std::vector<float> h;  // (phases + 1) × taps
};

FilterBank make_bank(double rate_in, double rate_out, double keep_hz) {
  FilterBank b;
  b.rate_in = rate_in, b.rate_out = rate_out, b.keep_hz = keep_hz;
  const double step = rate_in / rate_out;
  // What must pass, and where the first alias or image of it would land.
  const double low = std::min(rate_in, rate_out);
  const double keep = std::clamp(keep_hz, 0.05 * low, 0.45 * low);
  const double stop = low - keep;
  const double fc = 0.5 * (keep + stop) / rate_in;
  const double w = std::max(2.0, 0.5 * kTapsPerTransition * rate_in / (stop - keep));
  b.taps = 2 * static_cast<int>(std::ceil(w));
  // A ratio of small integers repeats its phases: one exact filter per phase.
  for (int d = 1; d <= 64 && !b.q; ++d)
    if (std::fabs(step * d - std::round(step * d)) < 1e-9 * d) b.q = d;
  b.phases = b.q ? b.q : 1024;
  b.h.resize(static_cast<std::size_t>(b.phases + 1) * static_cast<std::size_t>(b.taps));
  for (int p = 0; p <= b.phases; ++p) {
    const double frac = static_cast<double>(p) / b.phases;
    for (int k = 0; k < b.taps; ++k) {
      // Tap k multiplies input sample floor(t) − taps/2 + 1 + k.
      const double d = frac - static_cast<double>(k - b.taps / 2 + 1);
      b.h[static_cast<std::size_t>(p) * static_cast<std::size_t>(b.taps) + static_cast<std::size_t>(k)] = static_cast<float>(kernel(d, fc, w));
    }
  }
  return b;
}

// The bank of the last conversion asked for: a receiver converts at one
// ratio slot after slot. Never destroyed, as a decode may run at exit.
std::shared_ptr<const FilterBank> bank_for(double rate_in, double rate_out, double keep_hz) {
  static std::mutex lock;
  static auto* last = new std::shared_ptr<const FilterBank>;
  std::lock_guard guard(lock);
  if (!*last || (*last)->rate_in != rate_in || (*last)->rate_out != rate_out || (*last)->keep_hz != keep_hz)
    *last = std::make_shared<const FilterBank>(make_bank(rate_in, rate_out, keep_hz));
  return *last;
}

}  // namespace

std::vector<cf> unit_circle(std::size_t n, std::size_t count) {
  // Sines and cosines in double, exact every 64 steps and rotated between.
  std::vector<cf> out(count);
  const double d = -2 * M_PI / static_cast<double>(n);
  const std::complex<double> step(std::cos(d), std::sin(d));
  for (std::size_t k0 = 0; k0 < count; k0 += 64) {
    const double a = d * static_cast<double>(k0);
    std::complex<double> w(std::cos(a), std::sin(a));
    for (std::size_t k = k0; k < std::min(k0 + 64, count); ++k, w *= step) out[k] = cf(static_cast<float>(w.real()), static_cast<float>(w.imag()));
  }
  return out;
}

std::vector<float> resample(std::span<const float> x, double rate_in, double rate_out, double keep_hz) {
  if (x.empty() || !(rate_in > 0) || !(rate_out > 0)) return {};
  const double step = rate_in / rate_out;  // input samples per output sample
  const auto n_out = static_cast<std::size_t>(std::floor(static_cast<double>(x.size()) / step));
  std::vector<float> y(n_out);
  const std::shared_ptr<const FilterBank> fb = bank_for(rate_in, rate_out, keep_hz);
  const int q = fb->q, phases = fb->phases, taps = fb->taps;
  const std::vector<float>& bank = fb->h;
  const long n_in = static_cast<long>(x.size());
  for (std::size_t m = 0; m < n_out; ++m) {
    const double t = static_cast<double>(m) * step;
    const long i0 = static_cast<long>(std::floor(t));
    const double frac = t - static_cast<double>(i0);
    const long first = i0 - taps / 2 + 1;
    auto dot = [&](int p) {
      const float* h = &bank[static_cast<std::size_t>(p) * static_cast<std::size_t>(taps)];
      float acc = 0;
      if (first >= 0 && first + taps <= n_in) {
        const float* xs = x.data() + first;
        for (int k = 0; k < taps; ++k) acc += xs[k] * h[k];
      } else {
        for (int k = 0; k < taps; ++k) {
          const long i = first + k;
          if (i >= 0 && i < n_in) acc += x[static_cast<std::size_t>(i)] * h[k];
        }
      }
      return acc;
    };
    if (q) {
      y[m] = dot(static_cast<int>(std::lround(frac * q)) % (q + 1));
    } else {
      const double pos = frac * phases;
      const int p = std::min(static_cast<int>(pos), phases - 1);
      const float a = static_cast<float>(pos - p);
      y[m] = (1 - a) * dot(p) + a * dot(p + 1);
    }
  }
  return y;
}

FftPlan::FftPlan(std::size_t n) : n_(n) {
  // Bit reversal of i from that of i / 2: shift it down, put i's low bit on top.
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  std::vector<std::uint32_t> rev(n, 0);
  for (std::size_t i = 1; i < n; ++i) {
    rev[i] = static_cast<std::uint32_t>((rev[i >> 1] >> 1) | ((i & 1) << (bits - 1)));
    if (i < rev[i]) {
      swaps_.push_back(static_cast<std::uint32_t>(i));
      swaps_.push_back(rev[i]);
    }
  }
  // The twiddles of the longest span, from which every shorter span takes
  // every second, fourth … one.
  const std::vector<cf> top = unit_circle(n, n / 2);
  for (std::size_t len = 8; len <= n; len <<= 1)
    for (std::size_t k = 0; k < len / 2; ++k) tw_.push_back(top[k * (n / len)]);
}

void FftPlan::forward(cf* data) const {
  float* a = reinterpret_cast<float*>(data);
  const std::size_t n = n_;
  for (std::size_t i = 0; i < swaps_.size(); i += 2) std::swap(data[swaps_[i]], data[swaps_[i + 1]]);
  // Spans 2 and 4 together: twiddles 1 and −i only.
  for (std::size_t g = 0; g < 2 * n; g += 8) {
    float* x = a + g;
    const float r0 = x[0] + x[2], i0 = x[1] + x[3];
    const float r1 = x[0] - x[2], i1 = x[1] - x[3];
    const float r2 = x[4] + x[6], i2 = x[5] + x[7];
    const float r3 = x[4] - x[6], i3 = x[5] - x[7];
    x[0] = r0 + r2, x[1] = i0 + i2;
    x[4] = r0 - r2, x[5] = i0 - i2;
    // (r3 + i·i3)·(−i) = i3 − i·r3
    x[2] = r1 + i3, x[3] = i1 - r3;
    x[6] = r1 - i3, x[7] = i1 + r3;
  }
  // The remaining spans two at a time (len, then 2·len, over the same four
  // quarter blocks), one pass over memory for both; a last single span when
  // their count is odd.
  const float* w = reinterpret_cast<const float*>(tw_.data());
  std::size_t len = 8;
  for (; 2 * len <= n; len <<= 2) {
    const std::size_t h = len / 2;
    const float* w1 = w;            // span len: e^(−2πik/len), k < h
    const float* w2 = w + 2 * h;    // span 2·len: e^(−2πik/(2len)), k < len
    for (std::size_t g = 0; g < n; g += 2 * len) {
      float* p0 = a + 2 * g;
      float* p1 = p0 + 2 * h;
      float* p2 = p0 + 2 * len;
      float* p3 = p2 + 2 * h;
      for (std::size_t k = 0; k < h; ++k) {
        const std::size_t re = 2 * k, im = 2 * k + 1;
        const float ar = w1[re], ai = w1[im];
        // Span len: (p0, p1) and (p2, p3) with e^(−2πik/len).
        const float t1r = p1[re] * ar - p1[im] * ai, t1i = p1[re] * ai + p1[im] * ar;
        const float t3r = p3[re] * ar - p3[im] * ai, t3i = p3[re] * ai + p3[im] * ar;
        const float x0r = p0[re] + t1r, x0i = p0[im] + t1i;
        const float x1r = p0[re] - t1r, x1i = p0[im] - t1i;
        const float x2r = p2[re] + t3r, x2i = p2[im] + t3i;
        const float x3r = p2[re] - t3r, x3i = p2[im] - t3i;
        // Span 2·len: (x0, x2) with e^(−2πik/(2len)), (x1, x3) with the
        // twiddle h further on, which is −i times that.
        const float br = w2[re], bi = w2[im];
        const float u2r = x2r * br - x2i * bi, u2i = x2r * bi + x2i * br;
        const float cr = bi, ci = -br;  // −i·b
        const float u3r = x3r * cr - x3i * ci, u3i = x3r * ci + x3i * cr;
        p0[re] = x0r + u2r, p0[im] = x0i + u2i;
        p2[re] = x0r - u2r, p2[im] = x0i - u2i;
        p1[re] = x1r + u3r, p1[im] = x1i + u3i;
        p3[re] = x1r - u3r, p3[im] = x1i - u3i;
      }
    }
    w += 2 * (h + len);
  }
  if (len <= n) {
    const std::size_t half = len / 2;
    for (std::size_t g = 0; g < n; g += len) {
      float* u = a + 2 * g;
      float* v = u + 2 * half;
      for (std::size_t k = 0; k < half; ++k) {
        const float wr = w[2 * k], wi = w[2 * k + 1];
        const float vr = v[2 * k] * wr - v[2 * k + 1] * wi;
        const float vi = v[2 * k] * wi + v[2 * k + 1] * wr;
        v[2 * k] = u[2 * k] - vr;
        v[2 * k + 1] = u[2 * k + 1] - vi;
        u[2 * k] += vr;
        u[2 * k + 1] += vi;
      }
    }
  }
}

void FftPlan::inverse(cf* data) const {
  float* a = reinterpret_cast<float*>(data);
  for (std::size_t i = 1; i < 2 * n_; i += 2) a[i] = -a[i];
  forward(data);
  for (std::size_t i = 1; i < 2 * n_; i += 2) a[i] = -a[i];
}

const FftPlan& fft_plan(std::size_t n) {
  // Never destroyed: a slot decode may still run on its thread at exit.
  static std::mutex lock;
  static auto* plans = new std::array<FftPlan*, 32>{};
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  std::lock_guard guard(lock);
  FftPlan*& p = (*plans)[bits];
  if (!p) p = new FftPlan(std::size_t{1} << bits);
  return *p;
}

namespace {

// Twiddles e^(−2πik/n), k ≤ n/4, of the real transform's split, per length.
const std::vector<cf>& split_twiddles(std::size_t n) {
  static std::mutex lock;
  static auto* tables = new std::array<std::vector<cf>*, 32>{};
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  std::lock_guard guard(lock);
  std::vector<cf>*& t = (*tables)[bits];
  if (!t) t = new std::vector<cf>(unit_circle(n, n / 4 + 1));
  return *t;
}

}  // namespace

void real_fft(const float* x, std::size_t n, std::vector<cf>& out) {
  const std::size_t h = n / 2;
  out.resize(h + 1);
  // Even samples as real parts, odd ones as imaginary parts.
  for (std::size_t i = 0; i < h; ++i) out[i] = cf(x[2 * i], x[2 * i + 1]);
  fft_plan(h).forward(out.data());
  const std::vector<cf>& tw = split_twiddles(n);
  // Split: X[k] = E + W^k·O with E = (Z[k] + conj Z[h−k]) / 2 and
  // O = −i·(Z[k] − conj Z[h−k]) / 2; bin h − k takes conj E and −conj W.
  const cf z0 = out[0];
  out[0] = cf(z0.real() + z0.imag(), 0);
  out[h] = cf(z0.real() - z0.imag(), 0);
  for (std::size_t k = 1; k <= h / 2; ++k) {
    const cf a = out[k], b = std::conj(out[h - k]);
    const float wr = tw[k].real(), wi = tw[k].imag();
    const float er = 0.5f * (a.real() + b.real()), ei = 0.5f * (a.imag() + b.imag());
    const float orr = 0.5f * (a.real() - b.real()), oi = 0.5f * (a.imag() - b.imag());
    // −i·w·o
    const float tr = wr * oi + wi * orr, ti = wi * oi - wr * orr;
    out[k] = cf(er + tr, ei + ti);
    // The same for bin h − k, with e → conj e, o → −conj o, w → −conj w.
    out[h - k] = cf(er - tr, ti - ei);
  }
}

void long_fft(std::vector<cf>& a) { fft_plan(a.size()).forward(a.data()); }

void long_ifft(std::vector<cf>& a) { fft_plan(a.size()).inverse(a.data()); }

std::vector<float> gfsk_phase_steps(std::span<const std::uint8_t> tones, bool ft4, std::size_t n, float base) {
  const float bt = ft4 ? 1.0f : 2.0f;
  const float kTwoPi = 2.0f * static_cast<float>(M_PI);
  const float K = 5.336446f;  // π·√(2 / ln 2)
  auto erf_as = [](float v) {
    // Abramowitz and Stegun 7.1.26, odd in v.
    const float sign = v < 0 ? -1.0f : 1.0f;
    v = std::fabs(v);
    const float t = 1.0f / (1.0f + 0.3275911f * v);
    const float y = 1.0f - (((((1.061405429f * t - 1.453152027f) * t) + 1.421413741f) * t - 0.284496736f) * t + 0.254829592f) * t * std::exp(-v * v);
    return sign * y;
  };
  std::vector<float> pulse(3 * n);
  for (std::size_t i = 0; i < 3 * n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n) - 1.5f;
    pulse[i] = (erf_as(K * bt * (t + 0.5f)) - erf_as(K * bt * (t - 0.5f))) / 2.0f;
  }
  const std::size_t N = tones.size() * n;
  const float dphi_peak = kTwoPi / static_cast<float>(n);
  std::vector<float> dphi(N + 2 * n, base);
  for (std::size_t j = 0; j < tones.size(); ++j)
    for (std::size_t k = 0; k < 3 * n && j * n + k < dphi.size(); ++k) dphi[j * n + k] += dphi_peak * static_cast<float>(tones[j]) * pulse[k];
  // Extend the first and last tones so the ends carry no frequency glitch.
  if (!tones.empty())
    for (std::size_t k = 0; k < 2 * n; ++k) {
      dphi[k] += dphi_peak * static_cast<float>(tones.front()) * pulse[k + n];
      dphi[N + k] += dphi_peak * static_cast<float>(tones.back()) * pulse[k];
    }
  return dphi;
}

}  // namespace quorin::codecs::ftx
