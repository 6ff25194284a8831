#pragma once
// Transmit audio for a sink: the transmit gain, conversion of 12000 Hz
// generator output to the sink's rate, and the FT8/FT4 and tuning-tone
// signals made directly at the sink's rate.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "audio/resample.hpp"

namespace quorin::audio {

// Every transmission of a generator reaches its sink at this level.
inline constexpr float kTxGain = 0.9f;

// Conversion of one 12000 Hz stream to a sink rate: linear interpolation and
// a 63-tap windowed-sinc low-pass with its cut-off at 5500 Hz, or at 0.45 of
// a lower sink rate. Above 12000 Hz the filter runs on the interpolated
// samples; below, on the input before interpolating (so what the sink cannot
// carry is gone before it can alias). One caller, one thread.
struct TxResampler {
  static constexpr size_t kTaps = 63;
  uint32_t rate = 12000;
  bool filter_first = false;     // sink below 12000 Hz
  // Symmetric, summing to 1; one zero behind them so that the filter runs
  // in whole groups of eight.
  std::array<float, kTaps + 1> taps{};
  // The last 63 filter inputs, twice over so the newest 63 lie together:
  // slots [at, at + 63) hold them oldest first.
  std::array<float, 2 * kTaps> history{};
  size_t at = 0;
  LinearStream interp{1.0};  // step 12000 / rate, read position carried across blocks

  float filter(float x);
};

TxResampler design_tx_resampler(uint32_t rate);
// This block's share of the output; blocks fed one by one give the same
// samples as the whole signal at once.
std::vector<float> run_tx_resampler(TxResampler& r, std::span<const float> block);
// The whole signal at the sink rate; at 12000 Hz the very list comes back.
std::vector<float> resample_tx_audio(std::vector<float> samples, uint32_t rate);
// The transmit gain, then `resample_tx_audio`.
std::vector<float> prepare_tx_audio(std::vector<float> samples, uint32_t rate);
// FT8 (or FT4 for the kind "ft4" exactly) at the sink rate with the gain.
std::vector<float> ftx_tx_audio(float tone_hz, std::string_view kind, uint32_t rate, std::vector<uint8_t> symbols);
// The tuning tone: at least 0.05 s, 10 ms raised-cosine ramps, gain included.
std::vector<float> tone_tx_audio(float hz, float secs, uint32_t rate);

}  // namespace quorin::audio
