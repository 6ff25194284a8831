#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "codecs/fft.hpp"

using quorin::codecs::fft_radix2_in_place;
using cf = std::complex<float>;

namespace {
std::vector<cf> fft(std::vector<cf> v) {
  fft_radix2_in_place(v.data(), v.size());
  return v;
}
void expect_near(const std::vector<cf>& a, const std::vector<cf>& b, float tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].real(), b[i].real(), tol) << "bin " << i;
    EXPECT_NEAR(a[i].imag(), b[i].imag(), tol) << "bin " << i;
  }
}
}  // namespace

TEST(Fft, ShortAndBadLengthsLeaveDataAlone) {
  float one[2] = {3.0f, -1.0f};
  fft_radix2_in_place(one, 1);
  EXPECT_EQ(one[0], 3.0f);
  EXPECT_EQ(one[1], -1.0f);
  fft_radix2_in_place(static_cast<float*>(nullptr), 0);
  // Not a power of two: refused, and nothing outside the 3 values is touched.
  float three[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  fft_radix2_in_place(three, 3);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(three[i], static_cast<float>(i + 1));
  expect_near(fft({cf(2, 1), cf(5, -3)}), {cf(7, -2), cf(-3, 4)}, 0);
}

TEST(Fft, KnownTransforms) {
  for (std::size_t n : {4u, 256u, 8192u}) {
    SCOPED_TRACE(n);
    const float fn = static_cast<float>(n);
    std::vector<cf> ones(n, cf(1, 0)), expect(n, cf(0, 0));
    expect[0] = cf(fn, 0);
    expect_near(fft(ones), expect, 1e-3f * fn);

    std::vector<cf> impulse(n, cf(0, 0));
    impulse[0] = cf(1, 0);
    expect_near(fft(impulse), std::vector<cf>(n, cf(1, 0)), 1e-6f);

    for (int sign : {1, -1}) {
      std::vector<cf> e(n);
      for (std::size_t m = 0; m < n; ++m) e[m] = std::polar(1.0f, static_cast<float>(sign * 2.0 * M_PI * 3.0 * m / n));
      auto X = fft(e);
      const std::size_t peak = sign > 0 ? 3 : n - 3;
      for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(std::abs(X[k]), k == peak ? fn : 0.0f, 2e-3f * fn) << k;
    }
  }
}

TEST(Fft, MatchesDirectDftAndInvertsThroughConjugation) {
  const std::size_t n = 512;
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  std::vector<cf> x(n);
  for (auto& v : x) v = cf(g(rng), g(rng));
  auto X = fft(x);
  for (std::size_t k : {0u, 1u, 17u, 255u, 256u, 511u}) {
    std::complex<double> acc = 0;
    for (std::size_t m = 0; m < n; ++m) acc += std::complex<double>(x[m]) * std::polar(1.0, -2.0 * M_PI * double(k * m % n) / n);
    EXPECT_NEAR(X[k].real(), acc.real(), 2e-3) << k;
    EXPECT_NEAR(X[k].imag(), acc.imag(), 2e-3) << k;
  }
  for (auto& v : X) v = std::conj(v);
  auto back = fft(X);
  for (std::size_t m = 0; m < n; ++m) {
    EXPECT_NEAR(std::conj(back[m]).real(), x[m].real() * n, 2e-2);
    EXPECT_NEAR(std::conj(back[m]).imag(), x[m].imag() * n, 2e-2);
  }
}
