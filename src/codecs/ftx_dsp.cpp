#include "codecs/ftx_dsp.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>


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
