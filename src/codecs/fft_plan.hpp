#pragma once
// Planned power-of-two FFT: twiddles and bit-reversal order worked out once
// per length and kept for the process, for decoders that run thousands of
// transforms of a few lengths (the one stateless FFT of fft.hpp serves the
// rest of the core).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin::codecs {

// e^(−2πi·k/n) for k = 0 … count − 1.
std::vector<std::complex<float>> unit_circle(std::size_t n, std::size_t count);

// Forward DFT of one power-of-two length; twiddles in double precision, so
// long lengths stay exact.
class FftPlan {
 public:
  explicit FftPlan(std::size_t n);
  std::size_t size() const { return n_; }
  // In place, natural order, unnormalised, e^(−2πi·k·m/n).
  void forward(std::complex<float>* data) const;
  // Inverse without the 1/n factor.
  void inverse(std::complex<float>* data) const;

 private:
  std::size_t n_ = 0;
  std::vector<std::uint32_t> swaps_;     // pairs (i, j), i < j, of the bit-reversal
  std::vector<std::complex<float>> tw_;  // stage by stage: e^(−2πi·k/len), k < len/2, len ≥ 8
};
// The plan of a power-of-two length n ≥ 4, made on first use.
const FftPlan& fft_plan(std::size_t n);

// Spectrum of n real samples (n a power of two ≥ 8): bins 0 … n/2, through
// one complex transform of n/2 points.
void real_fft(const float* x, std::size_t n, std::vector<std::complex<float>>& out);

}  // namespace quorin::codecs
