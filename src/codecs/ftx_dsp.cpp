#include "codecs/ftx_dsp.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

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

constexpr int kHalfTaps = 24;     // taps on each side, in steps of the lower rate
constexpr double kBeta = 8.0;     // Kaiser window: about 80 dB stop band
constexpr double kCutoff = 0.36;  // of the lower rate

// Kernel at distance d input samples, for a cutoff fc (cycles per input sample)
// and a half-width w (input samples).
double kernel(double d, double fc, double w) {
  if (std::fabs(d) >= w) return 0.0;
  const double s = d == 0 ? 1.0 : std::sin(2 * M_PI * fc * d) / (2 * M_PI * fc * d);
  const double r = d / w;
  return 2 * fc * s * bessel_i0(kBeta * std::sqrt(1 - r * r)) / bessel_i0(kBeta);
}

}  // namespace

std::vector<float> resample(std::span<const float> x, double rate_in, double rate_out) {
  if (x.empty() || !(rate_in > 0) || !(rate_out > 0)) return {};
  const double step = rate_in / rate_out;  // input samples per output sample
  const auto n_out = static_cast<std::size_t>(std::floor(static_cast<double>(x.size()) / step));
  std::vector<float> y(n_out);
  const double fc = kCutoff * std::min(rate_in, rate_out) / rate_in;
  const double w = kHalfTaps * std::max(1.0, step);
  const int taps = 2 * static_cast<int>(std::ceil(w));
  // A ratio of small integers repeats its phases: one exact filter per phase.
  int q = 0;
  for (int d = 1; d <= 64 && !q; ++d)
    if (std::fabs(step * d - std::round(step * d)) < 1e-9 * d) q = d;
  const int phases = q ? q : 1024;
  std::vector<float> bank(static_cast<std::size_t>(phases + 1) * static_cast<std::size_t>(taps));
  for (int p = 0; p <= phases; ++p) {
    const double frac = static_cast<double>(p) / phases;
    for (int k = 0; k < taps; ++k) {
      // Tap k multiplies input sample floor(t) − taps/2 + 1 + k.
      const double d = frac - static_cast<double>(k - taps / 2 + 1);
      bank[static_cast<std::size_t>(p) * static_cast<std::size_t>(taps) + static_cast<std::size_t>(k)] = static_cast<float>(kernel(d, fc, w));
    }
  }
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

void long_fft(std::vector<cf>& a) {
  const std::size_t n = a.size();
  if (n <= 1024 || (n & (n - 1)) != 0) {
    fft_radix2_in_place(a.data(), n);
    return;
  }
  // n = n1 × n2 with n1 ≤ n2 ≤ 1024 for the lengths used here.
  std::size_t n1 = 1;
  while (n1 * n1 < n) n1 <<= 1;
  const std::size_t n2 = n / n1;
  // Columns: x[n2·i + j] over i for each j.
  std::vector<cf> col(n1), t(n);
  for (std::size_t j = 0; j < n2; ++j) {
    for (std::size_t i = 0; i < n1; ++i) col[i] = a[n2 * i + j];
    fft_radix2_in_place(col.data(), n1);
    // Twiddle e^(−2πi·j·k1/n), made in double along the row.
    const double th = -2.0 * M_PI * static_cast<double>(j) / static_cast<double>(n);
    for (std::size_t k1 = 0; k1 < n1; ++k1) {
      const double ang = th * static_cast<double>(k1);
      t[k1 * n2 + j] = col[k1] * cf(static_cast<float>(std::cos(ang)), static_cast<float>(std::sin(ang)));
    }
  }
  // Rows: for each k1, the n2 values over j; X[k1 + n1·k2].
  for (std::size_t k1 = 0; k1 < n1; ++k1) {
    cf* row = &t[k1 * n2];
    fft_radix2_in_place(row, n2);
    for (std::size_t k2 = 0; k2 < n2; ++k2) a[k1 + n1 * k2] = row[k2];
  }
}

void long_ifft(std::vector<cf>& a) {
  for (auto& v : a) v = std::conj(v);
  long_fft(a);
  for (auto& v : a) v = std::conj(v);
}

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
