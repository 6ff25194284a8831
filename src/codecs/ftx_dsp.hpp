#pragma once
// Signal helpers of the FT8/FT4 slot decoder: rate conversion, long
// transforms built on the one FFT, and the complex Gaussian-FSK reference.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorin::codecs::ftx {

using cf = std::complex<float>;

// Band-limited rate conversion (windowed sinc, flat to 0.36 of the lower
// rate). Output sample m sits at input time m / rate_out.
std::vector<float> resample(std::span<const float> x, double rate_in, double rate_out);

// Forward DFT of a power-of-two length, exact for long lengths: the radix-2
// FFT on rows and columns of at most 1024 points with double-precision
// twiddles between them.
void long_fft(std::vector<cf>& data);
// Inverse without the 1/n factor.
void long_ifft(std::vector<cf>& data);

// Per-sample phase steps (radians) of the Gaussian-FSK waveform with n
// samples per symbol: base plus the smoothed tone deviations; entry k + n
// is the step after output sample k (tones.size() × n + 2n entries).
std::vector<float> gfsk_phase_steps(std::span<const std::uint8_t> tones, bool ft4, std::size_t n, float base);

}  // namespace quorin::codecs::ftx
