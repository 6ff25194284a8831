#include "codecs/fft.hpp"

#include <cmath>
#include <utility>

namespace quorin::codecs {

void fft_radix2_in_place(float* a, std::size_t n) {
  if (n < 2 || (n & (n - 1)) != 0) return;
  // Bit-reversal permutation.
  std::size_t j = 0;
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t mask = n >> 1;
    while (j & mask) {
      j &= ~mask;
      mask >>= 1;
    }
    j |= mask;
    if (i < j) {
      std::swap(a[2 * i], a[2 * j]);
      std::swap(a[2 * i + 1], a[2 * j + 1]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const float theta = -2.0f * static_cast<float>(M_PI) / static_cast<float>(len);
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const std::size_t half = len / 2;
    auto butterfly = [&](std::size_t i, float wr, float wi) {
      float* u = a + 2 * i;
      float* v = a + 2 * (i + half);
      const float vr = v[0] * wr - v[1] * wi;
      const float vi = v[0] * wi + v[1] * wr;
      v[0] = u[0] - vr;
      v[1] = u[1] - vi;
      u[0] += vr;
      u[1] += vi;
    };
    float wr = 1.0f, wi = 0.0f;
    auto rotate = [&] {
      const float nr = wr * c - wi * s;
      wi = wr * s + wi * c;
      wr = nr;
    };
    if (n / len >= 16) {
      // Every group runs the same twiddle sequence from 1: make each twiddle
      // once and apply it across the groups (same values, shorter chain).
      for (std::size_t k = 0; k < half; ++k, rotate())
        for (std::size_t g = 0; g < n; g += len) butterfly(g + k, wr, wi);
    } else {
      for (std::size_t g = 0; g < n; g += len) {
        wr = 1.0f, wi = 0.0f;
        for (std::size_t k = 0; k < half; ++k, rotate()) butterfly(g + k, wr, wi);
      }
    }
  }
}

}  // namespace quorin::codecs
