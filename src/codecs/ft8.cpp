/*
 * Wraps the FT8/FT4 slot decoder, message packing and tone encoding for callers, bounding their
 * inputs and repairing decoded text, and synthesises the transmit waveform. Decoded and unpacked
 * texts pass through sanitize_utf8, and unpacked ones also through trim. Message text and own call
 * are rejected or cut at a NUL byte before they reach the ftx routines.
 */
#include "codecs/ft8.hpp"

#include <array>
#include <cmath>

#include "codecs/ftx_coding.hpp"
#include "codecs/ftx_dsp.hpp"
#include "codecs/goertzel.hpp"

namespace quorin::codecs {
namespace {

// core::Bytes to text, invalid UTF-8 sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A stray continuation byte, or 0xF8 and above, gets 0 and is replaced.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      // This is U+FFFD in UTF-8. Advancing only one byte lets the next byte start a fresh
      // sequence, so "A\xC3" becomes "A" followed by one U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::vector<FtxDecode> decode_ftx_slot(std::span<const float> samples, std::int32_t count, std::int32_t rate, bool ft4,
                                       ftx::CallTable& calls, std::string_view my_call) {
  // Rates no receiver delivers (1 Hz, say) would make a resampling ratio the
  // decoder cannot work with: nothing is decoded from them.
  if (!decoder_rate_usable(rate)) return {};
  // Kept up to the first NUL. With none, find returns npos and the whole view is kept.
  const std::string_view call = my_call.substr(0, std::min(my_call.find('\0'), my_call.size()));
  // A negative count decodes nothing, and a count above the span's size is capped to it.
  const std::size_t usable = std::min(samples.size(), count < 0 ? std::size_t{0} : static_cast<std::size_t>(count));
  std::vector<FtxDecode> out = ftx::decode_slot(samples.first(usable), rate, ft4, calls, call, 60);
  for (FtxDecode& d : out) d.text = sanitize_utf8(d.text);
  return out;
}

std::optional<ftx::Payload> pack_ftx_message(std::string_view text, ftx::CallTable& calls) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return ftx::pack_message(text, calls);
}

std::optional<std::vector<std::uint8_t>> encode_ftx_tones(std::string_view text, bool ft4, ftx::CallTable& calls) {
  auto p = pack_ftx_message(text, calls);
  if (!p) return std::nullopt;
  return ftx::message_tones(*p, ft4);
}

std::optional<std::string> unpack_ftx_message(const ftx::Payload& payload, ftx::CallTable& calls) {
  const std::optional<std::string> s = ftx::unpack_message(payload, calls);
  if (!s) return std::nullopt;
  return trim(sanitize_utf8(*s));
}

std::vector<float> synth_ftx_wave(std::span<const std::uint8_t> tones, double f0, bool ft4, std::uint32_t rate) {
  const float T = ft4 ? 0.048f : 0.16f;
  // Samples per symbol, rounded: FT8 at 12000 Hz gives 0.16 × 12000 = 1920.
  const std::size_t n = static_cast<std::size_t>(T * static_cast<float>(rate) + 0.5f);
  if (tones.empty() || n == 0) return {};
  const float kTwoPi = 2.0f * static_cast<float>(M_PI);
  const std::size_t N = tones.size() * n;
  const std::vector<float> dphi = ftx::gfsk_phase_steps(tones, ft4, n, kTwoPi * static_cast<float>(f0) / static_cast<float>(rate));
  std::vector<float> out(N);
  float phi = 0;
  for (std::size_t k = 0; k < N; ++k) {
    out[k] = std::sin(phi);
    // Reads dphi from offset n, so it needs at least N + n steps. fmod keeps phi below 2π, so
    // float precision holds across the whole message.
    phi = std::fmod(phi + dphi[k + n], kTwoPi);
  }
  // Raised-cosine ramps over the first and last n / 8 samples (240 at 1920) rise from 0 toward 1,
  // so the wave starts and ends at zero amplitude.
  const std::size_t r = n / 8;
  for (std::size_t i = 0; i < r; ++i) {
    const float e = (1.0f - std::cos(kTwoPi * static_cast<float>(i) / static_cast<float>(2 * r))) / 2.0f;
    out[i] *= e;
    out[N - 1 - i] *= e;
  }
  return out;
}

}  // namespace quorin::codecs
