/*
 * Builds FIR filter coefficients (a windowed Hilbert transformer, a fixed 1100 to 2700 Hz
 * band-pass and a Blackman low-pass) and cosine/sine tone tables. Each builder computes only the
 * indices [first, last) of the full design, using absolute indices, so a table can be built in
 * pieces whose joins match a single pass. An empty or reversed range yields nothing.
 */
#include "codecs/filters.hpp"

#include <cmath>
#include <numbers>

namespace quorin::codecs {
namespace {

// Weight at index i of a window spanning 0..m: 0.08 at both ends and 1.0 at i = m / 2.
double hamming(double i, double m) { return 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / m); }

}  // namespace

std::vector<float> hilbert_taps(std::size_t centre, std::size_t length, std::size_t first, std::size_t last) {
  std::vector<float> taps;
  if (last <= first) return taps;
  taps.reserve(last - first);
  const double m = static_cast<double>(length) - 1.0;
  for (std::size_t i = first; i < last; ++i) {
    const long long k = static_cast<long long>(i) - static_cast<long long>(centre);
    // Only odd offsets are nonzero. With centre 5, i = 6 gives k = 1 and 2 / pi ≈ 0.637, i = 4
    // gives −0.637, and i = 7 gives 0.
    const double ideal = (k % 2 != 0) ? 2.0 / (std::numbers::pi * static_cast<double>(k)) : 0.0;
    taps.push_back(static_cast<float>(ideal * hamming(static_cast<double>(i), m)));
  }
  return taps;
}

std::vector<float> fax_bandpass_taps(std::size_t centre, double sample_rate, std::size_t first, std::size_t last) {
  std::vector<float> taps;
  if (last <= first) return taps;
  taps.reserve(last - first);
  // Band edges as fractions of the sample rate. At 8000 Hz, hi = 0.3375 and lo = 0.1375, so the
  // centre tap is 2 × 0.2 = 0.4.
  const double hi = 2700.0 / sample_rate;
  const double lo = 1100.0 / sample_rate;
  for (std::size_t i = first; i < last; ++i) {
    const long long k = static_cast<long long>(i) - static_cast<long long>(centre);
    double ideal;
    if (k == 0) {
      ideal = 2.0 * (hi - lo);
    } else {
      const double kd = static_cast<double>(k);
      ideal = (std::sin(2.0 * std::numbers::pi * hi * kd) - std::sin(2.0 * std::numbers::pi * lo * kd)) /
              (std::numbers::pi * kd);
    }
    taps.push_back(static_cast<float>(ideal * hamming(static_cast<double>(i), 62.0)));
  }
  return taps;
}

std::vector<double> blackman_lowpass_taps(std::size_t m, double cutoff, std::size_t first, std::size_t last) {
  std::vector<double> taps;
  if (last <= first) return taps;
  taps.reserve(last - first);
  const double md = static_cast<double>(m);
  for (std::size_t n = first; n < last; ++n) {
    const double nd = static_cast<double>(n);
    const double h = nd - md / 2.0;
    // Uses the sinc's limit at h = 0. With M = 4 and n = 2, h = 0 and the window is 0.42 + 0.5 +
    // 0.08 = 1.
    const double ideal = h == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * h) / (std::numbers::pi * h);
    // M = 0 is a single tap, and this check keeps nd / md from dividing by zero.
    const double w = md == 0.0 ? 1.0
                               : 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * nd / md) +
                                     0.08 * std::cos(4.0 * std::numbers::pi * nd / md);
    taps.push_back(ideal * w);
  }
  return taps;
}

void extend_tone_tables(std::vector<float>& cos_table, std::vector<float>& sin_table, double frequency,
                        double sample_rate, std::size_t first, std::size_t last) {
  if (last <= first) return;
  cos_table.reserve(cos_table.size() + (last - first));
  sin_table.reserve(sin_table.size() + (last - first));
  const double w = 2.0 * std::numbers::pi * frequency / sample_rate;
  for (std::size_t n = first; n < last; ++n) {
    // The phase comes from the absolute n, so a call starting at the previous call's last index
    // continues the tone without a jump.
    const double a = static_cast<double>(n) * w;
    cos_table.push_back(static_cast<float>(std::cos(a)));
    sin_table.push_back(static_cast<float>(std::sin(a)));
  }
}

}  // namespace quorin::codecs
