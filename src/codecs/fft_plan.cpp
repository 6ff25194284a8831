#include "codecs/fft_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>

namespace quorin::codecs {

using cf = std::complex<float>;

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

}  // namespace quorin::codecs
