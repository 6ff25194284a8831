#pragma once
// Coefficient tables the picture receivers and the APRS demodulator build once
// per decoder state. Computed in double, stored as float.
#include <cstddef>
#include <vector>

namespace quorin::codecs {

// Windowed Hilbert-transformer taps for the indices [first, last): 2/(pi k)
// for odd k = i - centre, 0 for even k, times a Hamming window over
// length - 1 (absolute index i).
std::vector<float> hilbert_taps(std::size_t centre, std::size_t length, std::size_t first, std::size_t last);

// Band-pass 1100..2700 Hz taps for [first, last), Hamming window over the
// fixed M = 62 (63 taps, centre 31); not normalised.
std::vector<float> fax_bandpass_taps(std::size_t centre, double sample_rate, std::size_t first, std::size_t last);

// Blackman-windowed low-pass taps over [first, last) of an M + 1 tap design:
// sin(2 pi fc h) / (pi h) (2 fc at h = 0) with h = n - M/2, times
// 0.42 - 0.5 cos(2 pi n / M) + 0.08 cos(4 pi n / M). fc is a fraction of the
// sample rate; not normalised.
std::vector<double> blackman_lowpass_taps(std::size_t m, double cutoff, std::size_t first, std::size_t last);

// Appends cos/sin(n * 2 pi f / rate) for n in [first, last).
void extend_tone_tables(std::vector<float>& cos_table, std::vector<float>& sin_table, double frequency,
                        double sample_rate, std::size_t first, std::size_t last);

}  // namespace quorin::codecs
