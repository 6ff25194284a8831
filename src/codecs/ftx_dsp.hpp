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

// Band-limited rate conversion (Kaiser-windowed sinc): flat up to keep_hz,
// and what would alias or image onto 0 … keep_hz suppressed by about 80 dB;
// content between is left to fall where it falls. The shorter the filter the
// wider that gap, so a decoder that looks only at audio below 3.3 kHz pays for
// no more. Output sample m sits at input time m / rate_out.
std::vector<float> resample(std::span<const float> x, double rate_in, double rate_out, double keep_hz);

// e^(−2πi·k/n) for k = 0 … count − 1.
std::vector<cf> unit_circle(std::size_t n, std::size_t count);

// Forward DFT of one power-of-two length with its twiddles and bit-reversal
// order worked out once (in double precision, so long lengths stay exact).
// The slot decoder runs thousands of transforms of a few lengths per slot;
// plans live for the process.
class FftPlan {
 public:
  explicit FftPlan(std::size_t n);
  std::size_t size() const { return n_; }
  // In place, natural order, unnormalised, e^(−2πi·k·m/n).
  void forward(cf* data) const;
  // Inverse without the 1/n factor.
  void inverse(cf* data) const;

 private:
  std::size_t n_ = 0;
  std::vector<std::uint32_t> swaps_;  // pairs (i, j), i < j, of the bit-reversal
  std::vector<cf> tw_;                // stage by stage: e^(−2πi·k/len), k < len/2, len ≥ 8
};
// The plan of a power-of-two length n ≥ 4, made on first use.
const FftPlan& fft_plan(std::size_t n);

// Spectrum of n real samples (n a power of two ≥ 8): bins 0 … n/2, through
// one complex transform of n/2 points.
void real_fft(const float* x, std::size_t n, std::vector<cf>& out);

// Forward DFT of a power-of-two length (a planned transform).
void long_fft(std::vector<cf>& data);
// Inverse without the 1/n factor.
void long_ifft(std::vector<cf>& data);

// Per-sample phase steps (radians) of the Gaussian-FSK waveform with n
// samples per symbol: base plus the smoothed tone deviations; entry k + n
// is the step after output sample k (tones.size() × n + 2n entries).
std::vector<float> gfsk_phase_steps(std::span<const std::uint8_t> tones, bool ft4, std::size_t n, float base);

}  // namespace quorin::codecs::ftx
