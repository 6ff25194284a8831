// The planned transforms and the slot decoder's rate conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "codecs/fft_plan.hpp"
#include "codecs/ftx_dsp.hpp"

namespace ftx = quorin::codecs::ftx;
using cf = std::complex<float>;

namespace {

std::vector<std::complex<double>> dft(const std::vector<cf>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t m = 0; m < n; ++m)
      out[k] += std::complex<double>(x[m]) * std::polar(1.0, -2 * M_PI * static_cast<double>((k * m) % n) / static_cast<double>(n));
  return out;
}

// Amplitude of frequency f in y at rate fs (a long-enough stretch).
double tone_amplitude(const std::vector<float>& y, double f, double fs) {
  std::complex<double> acc;
  const std::size_t a = y.size() / 4, b = 3 * y.size() / 4;
  for (std::size_t i = a; i < b; ++i) acc += static_cast<double>(y[i]) * std::polar(1.0, -2 * M_PI * f * static_cast<double>(i) / fs);
  return 2 * std::abs(acc) / static_cast<double>(b - a);
}

std::vector<float> tone(double f, double fs, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(fs * seconds));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::cos(2 * M_PI * f * static_cast<double>(i) / fs));
  return x;
}

}  // namespace

// Every length exercises a different mix of the first combined stage, paired
// spans and a last single span; the real transform's split is checked bin
// by bin against the same DFT.
TEST(FftPlan, PlannedAndRealTransformsMatchTheDft) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  for (std::size_t n : {4u, 8u, 16u, 32u, 64u, 512u, 2048u}) {
    SCOPED_TRACE(n);
    std::vector<cf> x(n);
    std::vector<float> r(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = cf(g(rng), g(rng)), r[i] = g(rng);
    const auto want = dft(x);
    std::vector<cf> y = x;
    quorin::codecs::fft_plan(n).forward(y.data());
    const double tol = 1e-5 * std::sqrt(static_cast<double>(n)) * 8;
    for (std::size_t k = 0; k < n; ++k) EXPECT_LT(std::abs(std::complex<double>(y[k]) - want[k]), tol) << "bin " << k;
    quorin::codecs::fft_plan(n).inverse(y.data());
    for (std::size_t k = 0; k < n; ++k) EXPECT_LT(std::abs(y[k] / static_cast<float>(n) - x[k]), 1e-5) << "sample " << k;

    if (n < 8) continue;
    std::vector<cf> rc(n);
    for (std::size_t i = 0; i < n; ++i) rc[i] = cf(r[i], 0);
    const auto rwant = dft(rc);
    std::vector<cf> ry;
    quorin::codecs::real_fft(r.data(), n, ry);
    ASSERT_EQ(ry.size(), n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) EXPECT_LT(std::abs(std::complex<double>(ry[k]) - rwant[k]), tol) << "real bin " << k;
  }
  // One plan per length, kept.
  EXPECT_EQ(&quorin::codecs::fft_plan(1024), &quorin::codecs::fft_plan(1024));
  EXPECT_EQ(quorin::codecs::fft_plan(1000).size(), 1024u);
}

// Tones the decoder looks at pass at full amplitude; what would fold onto
// them is gone. 48 kHz to 12.8 kHz: 10 kHz would land on 2.8 kHz.
TEST(FtxResample, KeepsTheBandAndStopsItsAliases) {
  struct Case {
    double in, out, f, want;
  };
  for (const Case& c : {Case{12000, 32000.0 / 3.0, 3100, 1.0}, Case{12000, 12800, 3200, 1.0}, Case{12000, 12800, 300, 1.0},
                        Case{48000, 12800, 2500, 1.0}, Case{48000, 12800, 10000, 0.0}, Case{44100, 12800, 9700, 0.0}}) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out << " at " << c.f);
    const auto y = ftx::resample(tone(c.f, c.in, 1.0), c.in, c.out, 3300);
    EXPECT_NEAR(static_cast<double>(y.size()), c.out, 1.0);
    const double alias = c.out - c.f;  // where it would fold to
    const double a = c.want > 0 ? tone_amplitude(y, c.f, c.out) : tone_amplitude(y, alias, c.out);
    if (c.want > 0) EXPECT_NEAR(a, 1.0, 2e-3);
    else EXPECT_LT(a, 1e-3);
  }
}
