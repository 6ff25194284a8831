#pragma once
// The text decoders of the receive chain (CW, RTTY, PSK31) and the builder
// that makes one by name. RTTY and PSK31 find their signal themselves with a
// scan of the audio once a second and lock onto it after three stable scans.
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/cw.hpp"
#include "codecs/tone_search.hpp"

namespace quorin::codecs {

// One tone of the RTTY demodulator: e^(−iωn) over a slice, and the phase at
// the start of the next slice, so consecutive slices add coherently.
struct RttyTone {
  float hz = 0.0f;
  std::vector<float> cos_t, sin_t;  // e^(−iωk) for k < slice_len
  double ph_re = 1.0, ph_im = 0.0;  // e^(−iω·n) at the current slice's first sample n
  double step_re = 1.0, step_im = 0.0;  // e^(−iω·slice_len)
  float acc_re = 0.0f, acc_im = 0.0f;    // the current slice so far
  std::vector<float> sl_re, sl_im;       // the last bit's slices (ring)
  float win_re = 0.0f, win_im = 0.0f;    // their sum: one bit, coherently
};

// RTTY receiver. The signal is found on short averaged spectra (about 85 ms
// each) as the strongest pair of tones one shift apart and locked after three
// agreeing frames; the last two seconds of audio are then demodulated too, so
// the text from the first character on is read. Each tone is integrated over
// one bit at steps of an eighth of a bit, and a start-stop reader takes the
// characters from the mark/space balance.
struct RttyDecoder {
  float rate = 0.0f;  // 0: unusable rate, nothing is decoded
  float baud = 45.45f;
  float shift = 170.0f;
  std::uint32_t slice_len = 1;  // samples per eighth of a bit
  std::uint32_t bit_slices = 8;  // slices per bit window
  float slices_per_bit = 8.0f;
  float mark_hz = 0.0f;  // 0 = not locked
  float space_hz = 0.0f;
  // Search.
  ToneSpectra spectra;
  float cand_hz = 0.0f;         // lower tone of the current run of agreeing frames
  std::uint32_t cand_count = 0;
  std::uint32_t hold = 0;       // frames left in which a faded signal stays locked
  // The last two seconds of audio, for the text sent before the lock, and
  // the band of each of their frames (ring), to find where a signal began.
  AudioHistory history;
  std::vector<std::vector<float>> past;
  std::size_t past_pos = 0;
  std::size_t band_bins = 0;
  float frame_noise = 0.0f;  // median power of a bin in the band
  // Demodulator.
  RttyTone mark, space;
  std::uint32_t in_slice = 0;      // samples of the current slice so far
  std::uint64_t slice_no = 0;      // slices completed since the lock
  std::uint64_t first_sample = 0;  // sample of slice 0
  std::vector<float> soft;         // mark/space balance per slice, −1 … 1 (ring)
  std::vector<float> strong;       // power of the stronger tone per slice (ring)
  float noise = 0.0f;              // noise power in a bit window
  std::uint64_t search_from = 0;   // next start of a character to try (slice)
  std::uint64_t last_edge = 0;     // start of the last character read
  bool chained = false;            // the next one may follow right behind it
  std::uint64_t emitted_until = 0; // sample after the last character answered
  bool figures = false;
};

struct Psk31Decoder {
  std::vector<float> scan_buf;
  std::vector<std::uint8_t> bits;  // bits of the character being received
  float rate = 0.0f;               // 0: unusable rate, nothing is decoded
  float tone_hz = 0.0f;            // 0 = not locked
  float phase = 0.0f;
  float sps = 0.0f;  // samples per symbol
  float acc_i = 0.0f, acc_q = 0.0f, acc_count = 0.0f;
  float clock = 0.0f;
  float prev_i = 0.0f, prev_q = 0.0f;
  float avg_mag = 0.0f;
  float lp_i = 0.0f, lp_q = 0.0f;
  float cand_hz = 0.0f;
  std::uint32_t cand_count = 0;
  std::uint32_t hold = 0;
};

// At most one slot is filled.
struct TextDecoderSet {
  std::optional<CwDecoder> cw;
  std::optional<RttyDecoder> rtty;
  std::optional<Psk31Decoder> psk31;
  bool empty() const { return !cw && !rtty && !psk31; }
};

// Baud and shift outside 10 < baud < 300 and 50 < shift < 1500 (or not a
// number) take 45.45 and 170.
RttyDecoder new_rtty_decoder(std::uint32_t rate, float baud, float shift);
Psk31Decoder new_psk31_decoder(std::uint32_t rate);

// "cw", "rtty" or "psk31" (exact names); any other name gives an empty set.
TextDecoderSet build_text_decoder(std::string_view name, std::uint32_t rate, std::int32_t lo_cut,
                                  std::int32_t hi_cut, float rtty_baud, float rtty_shift);

std::optional<DecodedText> decode_rtty_block(RttyDecoder& d, std::span<const float> block);
std::optional<DecodedText> decode_psk31_block(Psk31Decoder& d, std::span<const float> block);

// Text of one block from whichever decoder the set holds, with its label
// ("CW", "RTTY" or "PSK31").
struct LabelledText {
  std::string_view label;
  DecodedText text;
};
std::optional<LabelledText> decode_text_block(TextDecoderSet& set, std::span<const float> block);

}  // namespace quorin::codecs
