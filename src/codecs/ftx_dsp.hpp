#pragma once
// Signal helpers of the FT8/FT4 slot decoder: rate conversion, long
// transforms and the complex Gaussian-FSK reference.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/fft_plan.hpp"

namespace quorin::codecs::ftx {

using cf = std::complex<float>;
using codecs::FftPlan;
using codecs::fft_plan;
using codecs::real_fft;
using codecs::unit_circle;

// Band-limited rate conversion (Kaiser-windowed sinc): flat up to keep_hz,
// and what would alias or image onto 0 … keep_hz suppressed by about 80 dB;
// content between is left to fall where it falls. The shorter the filter the
// wider that gap, so a decoder that looks only at audio below 3.3 kHz pays for
// no more. Output sample m sits at input time m / rate_out.
std::vector<float> resample(std::span<const float> x, double rate_in, double rate_out, double keep_hz);

// Forward DFT of a power-of-two length (a planned transform).
void long_fft(std::vector<cf>& data);
// Inverse without the 1/n factor.
void long_ifft(std::vector<cf>& data);

// Per-sample phase steps (radians) of the Gaussian-FSK waveform with n
// samples per symbol: base plus the smoothed tone deviations; entry k + n
// is the step after output sample k (tones.size() × n + 2n entries).
std::vector<float> gfsk_phase_steps(std::span<const std::uint8_t> tones, bool ft4, std::size_t n, float base);

}  // namespace quorin::codecs::ftx
