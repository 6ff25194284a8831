#pragma once
// The one FFT of the core: forward, unnormalised, natural order.
#include <complex>
#include <cstddef>

namespace quorin::codecs {

// Transforms n complex values (re, im pairs of floats) in place; n must be a
// power of two. Lengths below 2 are left alone; other lengths are refused
// (the data stays untouched).
void fft_radix2_in_place(float* data, std::size_t n);
inline void fft_radix2_in_place(std::complex<float>* data, std::size_t n) {
  fft_radix2_in_place(reinterpret_cast<float*>(data), n);
}

}  // namespace quorin::codecs
