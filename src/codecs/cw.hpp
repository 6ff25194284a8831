#pragma once
// CW (Morse) decoder: finds the strongest steady tone of the passband, follows
// its amplitude in 4 ms steps and decodes the keyed characters.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/tone_search.hpp"

namespace quorin::codecs {

// Text a block completed and the audio frequency of the signal it came from.
struct DecodedText {
  std::string text;
  float freq_hz = 0.0f;
};

// CW (Morse) receiver. The tone is found on short averaged spectra (about
// 85 ms each) and locked after three agreeing frames; the last three seconds
// of audio are then read first, with the levels and the dot length taken from
// them, so the text is read from its first character. The tone's amplitude is
// followed in 4 ms steps with two adaptive levels, keyed with hysteresis and a
// three-step debounce, and the marks are measured against a tracked dot.
struct CwDecoder {
  std::string symbol;           // dots and dashes of the character being keyed
  bool has_text = false;        // some text was answered in an earlier block
  std::uint32_t chunk_len = 0;  // samples per 4 ms chunk; 0: unusable rate
  float rate = 0.0f;
  float tone_hz = 0.0f;  // locked tone; 0 = none
  float peak_level = 0.0f;
  float floor_level = 0.0f;
  float last_amp = 0.0f;
  std::uint32_t pending_count = 0;
  std::uint32_t run_len = 0;  // chunks in the current key state
  float dot_ms = 60.0f;
  float max_peak = 0.0f;      // strongest tone seen in the spectrum
  std::int32_t hold = 0;      // frames left before a lost tone ends the activity
  float cand_hz = 0.0f;       // tone of the current run of agreeing frames
  std::uint32_t cand_count = 0;
  float lo_hz = 0.0f, hi_hz = 0.0f;
  bool key_down = false;
  bool space_sent = false;
  bool active = false;
  std::uint8_t pending_state = 2;  // 0 up, 1 down, 2 none
  bool debug = false;              // CW_DEBUG was set when the decoder was made
  // Search.
  ToneSpectra spectra;
  // Demodulation.
  std::vector<float> samples;  // audio not yet cut into chunks
  float coef = 0.0f;           // Goertzel coefficient of the tone
  // The last three seconds of audio, read first at a lock.
  AudioHistory history;
  std::uint64_t chunk_sample = 0;   // sample after the last chunk demodulated
  std::uint64_t emitted_until = 0;  // text of chunks before this sample was answered
  // Mark and space lengths (ms) of a dry run, to take the dot length from.
  std::vector<float>* runs = nullptr;
  std::vector<bool>* run_marks = nullptr;
};

// Passband from the two cut-offs (their absolute values, either order).
CwDecoder new_cw_decoder(std::uint32_t rate, std::int32_t lo_cut, std::int32_t hi_cut);
std::optional<DecodedText> decode_cw_block(CwDecoder& d, std::span<const float> block);

// The character of a dot/dash sequence; U+FFFD for one outside the table.
std::string_view morse_char(std::string_view symbol);

}  // namespace quorin::codecs
