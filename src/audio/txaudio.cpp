/*
 * Designs and runs the transmit resampler, then builds the transmit signals on top of it.
 * design_tx_resampler computes the windowed-sinc taps and the interpolation step. run_tx_resampler
 * sends blocks through the filter and LinearStream in the order filter_first chooses. The
 * remaining functions apply kTxGain and either resample generator output or produce FT8/FT4 and
 * tuning tones directly at the sink rate.
 */
#include "audio/txaudio.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "codecs/ft8.hpp"
#include "core/numeric.hpp"

namespace quorin::audio {

float TxResampler::filter(float x) {
  // `at` moves backwards, wrapping from 0 to 62, so the newest input always lands at h[0]. Writing
  // each input twice keeps h[0..63] inside the array without wrapping.
  at = (at == 0 ? kTaps : at) - 1;
  history[at] = x;
  history[at + kTaps] = x;
  // taps[i] weighs the i-th newest input; h[63] is the newest again, under
  // the zero tap. Eight running sums let the compiler use vector lanes.
  const float* h = &history[at];
  float acc[8] = {};
  for (size_t i = 0; i < kTaps + 1; i += 8)
    for (size_t k = 0; k < 8; ++k) acc[k] += taps[i + k] * h[i + k];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

TxResampler design_tx_resampler(uint32_t rate) {
  TxResampler r;
  r.rate = rate;
  r.filter_first = rate < 12000;
  const float cutoff = std::min(5500.0f, 0.45f * static_cast<float>(rate));
  // The cut-off is normalised to the rate the filter runs at. At 8000 Hz that gives 3600/12000 =
  // 0.3; at 48000 Hz it gives 5500/48000 ≈ 0.115.
  const float fc = cutoff / (r.filter_first ? 12000.0f : static_cast<float>(rate));
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  float sum = 0;
  for (size_t i = 0; i < TxResampler::kTaps; ++i) {
    const float m = static_cast<float>(i) - 31.0f;
    // At the centre tap (m = 0) the sinc takes its limit, 2·fc.
    const float h = m != 0 ? std::sin(two_pi * fc * m) / (std::numbers::pi_v<float> * m) : 2.0f * fc;
    // A Hann window spanning the 63 taps, with its peak at tap 31.
    const float w = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(i) / 62.0f);
    r.taps[i] = h * w;
    sum += r.taps[i];
  }
  // Scaling the taps to sum to 1 gives the filter unity gain at DC. A zero or non-finite sum, as
  // at rate 0 where every tap is 0, leaves the taps as they are.
  if (sum != 0 && std::isfinite(sum))
    for (float& t : r.taps) t /= sum;
  r.interp = LinearStream(rate ? 12000.0 / static_cast<double>(rate) : 0.0);
  return r;
}

std::vector<float> run_tx_resampler(TxResampler& r, std::span<const float> block) {
  std::vector<float> out;
  if (r.rate == 0) return out;
  if (r.filter_first) {
    std::vector<float> filtered(block.size());
    for (size_t i = 0; i < block.size(); ++i) filtered[i] = r.filter(block[i]);
    out.reserve(block.size());
    r.interp.run(filtered, out);
    return out;
  }
  // A rough output size: at 48000 Hz each input sample makes about 4 output samples, so 5 are
  // reserved per input.
  out.reserve(block.size() * (r.rate / 12000 + 1));
  r.interp.run(block, out);
  for (float& y : out) y = r.filter(y);
  return out;
}

std::vector<float> resample_tx_audio(std::vector<float> samples, uint32_t rate) {
  if (rate == 12000) return samples;
  TxResampler r = design_tx_resampler(rate);
  return run_tx_resampler(r, samples);
}

std::vector<float> prepare_tx_audio(std::vector<float> samples, uint32_t rate) {
  for (float& x : samples) x *= kTxGain;
  return resample_tx_audio(std::move(samples), rate);
}

std::vector<float> ftx_tx_audio(float tone_hz, std::string_view kind, uint32_t rate, std::vector<uint8_t> symbols) {
  auto out = codecs::synth_ftx_wave(symbols, tone_hz, kind == "ft4", rate);
  for (float& x : out) x *= kTxGain;
  return out;
}

std::vector<float> tone_tx_audio(float hz, float secs, uint32_t rate) {
  // A NaN duration falls back to 0.05 s, and shorter ones are raised to it.
  const float s = std::isnan(secs) ? 0.05f : std::max(secs, 0.05f);
  const auto n = core::saturate_cast<size_t>(static_cast<float>(rate) * s);
  // The ramp length in samples, 10 ms of the rate: 480 at 48000 Hz. Below 100 Hz it is 0, and the
  // tone then has no ramps.
  const size_t r = rate / 100;
  const float pi = std::numbers::pi_v<float>;
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    float e;
    if (i < r)
      e = 0.5f - 0.5f * std::cos(pi * static_cast<float>(i) / static_cast<float>(r));
    else if (n >= i + r)
      e = 1.0f;
    else
      e = 0.5f - 0.5f * std::cos(pi * static_cast<float>(n - i) / static_cast<float>(r));
    out[i] = e * kTxGain * std::sin(hz * 2.0f * pi * static_cast<float>(i) / static_cast<float>(rate));
  }
  return out;
}

}  // namespace quorin::audio
