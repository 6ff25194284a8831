#pragma once
// FT8/FT4 codec bridge: slot decoding, packing, tones and the Gaussian-FSK
// transmit waveform. Nothing here is shared between callers but the call
// table they hand in, which locks itself per entry: a transmission encodes
// while a slot decodes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/ftx_message.hpp"

namespace quorin::codecs {

struct FtxDecode {
  std::string text;
  float snr = 0;   // dB in 2500 Hz
  float dt = 0;    // s, relative to the nominal start 0.5 s into the slot
  float freq = 0;  // audio Hz of tone 0
  std::int32_t score = 0;
  // A-priori decode: 0 for a plain one, 1 when decoded as a CQ ("a1"), 2 as a
  // message to the own call ("a2").
  std::uint8_t ap = 0;
};

// my_call, when set, lets weak messages to that call decode with its bits
// known. Hashed calls resolve through `calls`, which the decode then ages.
std::vector<FtxDecode> decode_ftx_slot(std::span<const float> samples, std::int32_t count, std::int32_t rate, bool ft4,
                                       ftx::CallTable& calls, std::string_view my_call = {});
std::optional<ftx::Payload> pack_ftx_message(std::string_view text, ftx::CallTable& calls);
std::optional<std::vector<std::uint8_t>> encode_ftx_tones(std::string_view text, bool ft4, ftx::CallTable& calls);
std::optional<std::string> unpack_ftx_message(const ftx::Payload& payload, ftx::CallTable& calls);
// Peak amplitude 1.0; tones.size() × samples-per-symbol samples.
std::vector<float> synth_ftx_wave(std::span<const std::uint8_t> tones, double f0, bool ft4, std::uint32_t rate);

namespace ftx {
// The slot decoder itself: at most max_results decodes, texts as unpacked
// (cut to 34 characters); ages the call table once done.
std::vector<FtxDecode> decode_slot(std::span<const float> samples, int rate, bool ft4, CallTable& calls,
                                   std::string_view my_call, std::size_t max_results);
}  // namespace ftx

}  // namespace quorin::codecs
