#pragma once
// What the CW and RTTY receivers share to find their signal: short spectrum
// frames of the audio (about 85 ms, 11.7 Hz bins at any rate) averaged
// quickly (about 0.3 s) and slowly (about 1 s), and the last seconds of
// audio, read again from their start once a signal is locked.
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorin::codecs {

struct ToneSpectra {
  float rate = 0.0f;
  std::uint32_t frame_len = 0;  // a power of two
  std::vector<float> frame;     // the frame being filled
  std::vector<float> window;    // Hann
  std::vector<float> weighted;
  std::vector<std::complex<float>> bins;  // the last frame's transform
  std::vector<float> quick, slow;         // averaged power, bins 0 … frame_len/2
  std::vector<float> scratch;
  std::uint32_t frames = 0;  // frames averaged so far
  float bin_hz() const { return rate / static_cast<float>(frame_len); }
};
ToneSpectra new_tone_spectra(float rate);

struct AudioHistory {
  std::vector<float> ring;
  std::size_t pos = 0;
  std::uint64_t heard = 0;  // samples received
};
AudioHistory new_audio_history(float rate, float seconds);
// The audio kept, oldest first (at most its length, at most what was heard).
std::vector<float> recent_audio(const AudioHistory& h);

// Takes a block: every sample into the history; `audio(x, n)` for each piece
// of it up to the end of a spectrum frame, then `frame()` after each frame
// has been transformed and averaged in.
// Transforms the full frame and averages it in (feed_tone_spectra calls it).
void average_frame(ToneSpectra& s);

template <class Audio, class Frame>
void feed_tone_spectra(ToneSpectra& s, AudioHistory& h, std::span<const float> block, const Audio& audio,
                       const Frame& frame) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    const std::size_t take = std::min<std::size_t>(block.size() - pos, s.frame_len - s.frame.size());
    const float* x = block.data() + pos;
    s.frame.insert(s.frame.end(), x, x + take);
    for (std::size_t i = 0; i < take; ++i) {
      h.ring[h.pos] = x[i];
      if (++h.pos == h.ring.size()) h.pos = 0;
    }
    h.heard += take;
    audio(x, take);
    pos += take;
    if (s.frame.size() == s.frame_len) {
      average_frame(s);
      frame();
      s.frame.clear();
    }
  }
}

// An averaged spectrum at a frequency, linear between bins (0 beyond it).
float power_at(const std::vector<float>& sp, float bin_hz, float hz);
// The peak within two bins of hz, to a fraction of a bin (a parabola through
// the log powers of it and its neighbours).
float refine_peak(const std::vector<float>& sp, float bin_hz, float hz);
// The median of bins lo … hi.
float band_median(std::vector<float>& scratch, const std::vector<float>& sp, std::size_t lo, std::size_t hi);

}  // namespace quorin::codecs
