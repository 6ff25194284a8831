#include "codecs/tone_search.hpp"

#include <algorithm>
#include <cmath>

#include "codecs/fft_plan.hpp"

namespace quorin::codecs {
namespace {

constexpr float kFramesPerSecond = 12.0f;
constexpr float kQuickWeight = 0.3f;
constexpr float kSlowWeight = 0.08f;

}  // namespace

ToneSpectra new_tone_spectra(float rate) {
  ToneSpectra s;
  s.rate = rate;
  std::uint32_t len = 64;
  while (len * 2 <= rate / kFramesPerSecond * 1.414f) len *= 2;
  s.frame_len = len;
  s.window.resize(len);
  for (std::size_t i = 0; i < len; ++i)
    s.window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / len));
  s.weighted.resize(len);
  s.frame.reserve(len);
  s.quick.assign(len / 2 + 1, 0.0f);
  s.slow = s.quick;
  return s;
}

void average_frame(ToneSpectra& s) {
  for (std::size_t i = 0; i < s.frame_len; ++i) s.weighted[i] = s.frame[i] * s.window[i];
  real_fft(s.weighted.data(), s.frame_len, s.bins);
  // The first frame stands alone; the slow average weighs early frames
  // equally until it reaches its own weight.
  const float a = s.frames == 0 ? 1.0f : kQuickWeight;
  const float b = s.frames == 0 ? 1.0f : std::max(kSlowWeight, 1.0f / static_cast<float>(s.frames + 1));
  for (std::size_t k = 0; k < s.quick.size(); ++k) {
    const float p = std::norm(s.bins[k]);
    s.quick[k] += a * (p - s.quick[k]);
    s.slow[k] += b * (p - s.slow[k]);
  }
  ++s.frames;
}

AudioHistory new_audio_history(float rate, float seconds) {
  AudioHistory h;
  h.ring.assign(static_cast<std::size_t>(seconds * rate), 0.0f);
  return h;
}

std::vector<float> recent_audio(const AudioHistory& h) {
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(h.heard, h.ring.size()));
  std::vector<float> out(kept);
  const std::size_t oldest = (h.pos + h.ring.size() - kept) % h.ring.size();
  for (std::size_t i = 0; i < kept; ++i) out[i] = h.ring[(oldest + i) % h.ring.size()];
  return out;
}

float power_at(const std::vector<float>& sp, float bin_hz, float hz) {
  const float pos = hz / bin_hz;
  if (!(pos >= 0.0f)) return 0.0f;
  const std::size_t i = static_cast<std::size_t>(pos);
  if (i + 1 >= sp.size()) return 0.0f;
  const float f = pos - static_cast<float>(i);
  return (1.0f - f) * sp[i] + f * sp[i + 1];
}

float refine_peak(const std::vector<float>& sp, float bin_hz, float hz) {
  std::size_t k = static_cast<std::size_t>(std::lround(std::max(hz / bin_hz, 0.0f)));
  for (std::size_t j = k > 2 ? k - 2 : 1; j <= k + 2 && j + 1 < sp.size(); ++j)
    if (sp[j] > sp[k]) k = j;
  if (k < 1 || k + 1 >= sp.size()) return hz;
  const float a = std::log(sp[k - 1] + 1e-20f), b = std::log(sp[k] + 1e-20f), c = std::log(sp[k + 1] + 1e-20f);
  const float den = a - 2 * b + c;
  const float off = den < 0 ? std::clamp(0.5f * (a - c) / den, -0.5f, 0.5f) : 0.0f;
  return (static_cast<float>(k) + off) * bin_hz;
}

float band_median(std::vector<float>& scratch, const std::vector<float>& sp, std::size_t lo, std::size_t hi) {
  hi = std::min(hi, sp.size() - 1);
  if (lo > hi) return 1e-20f;
  scratch.assign(sp.begin() + static_cast<std::ptrdiff_t>(lo), sp.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2), scratch.end());
  return std::max(scratch[scratch.size() / 2], 1e-20f);
}

}  // namespace quorin::codecs
