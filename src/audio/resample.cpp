#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"

namespace quorin::audio {

void LinearStream::run(std::span<const float> in, std::vector<float>& out) {
  const size_t n = in.size();
  if (n == 0) return;
  const double last_pos = static_cast<double>(n - 1);
  while (true) {
    // produced × step is exact to its last bit and the subtraction of a
    // whole count near it is exact too, so block boundaries change nothing.
    const double p = position();
    if (!(p < last_pos)) break;
    float a, b;
    double frac;
    if (p < 0) {  // between the previous block and this one
      a = last_;
      b = in[0];
      frac = p + 1.0;
    } else {
      const auto d = static_cast<size_t>(p);
      a = in[d];
      b = in[d + 1];
      frac = p - static_cast<double>(d);
    }
    out.push_back(a + (b - a) * static_cast<float>(frac));
    ++produced_;
  }
  consumed_ += n;
  last_ = in[n - 1];
}

std::vector<float> resample_linear(std::span<const float> s, double step, size_t first, size_t end) {
  std::vector<float> out;
  if (s.empty() || end <= first) return out;
  out.reserve(end - first);
  const size_t n = s.size();
  for (size_t k = first; k < end; ++k) {
    const double p = static_cast<double>(k) * step;
    const auto i = core::saturate_cast<size_t>(std::max(p, 0.0));
    const size_t i0 = std::min(i, n - 1), i1 = std::min(i + 1, n - 1);
    out.push_back(s[i0] + (s[i1] - s[i0]) * static_cast<float>(p - static_cast<double>(i)));
  }
  return out;
}

}  // namespace quorin::audio
