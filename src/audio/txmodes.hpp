#pragma once
// Transmit waveforms: RTTY, PSK31, SSTV and MSK144 audio made from a text or
// a picture, and the FT8/FT4 audio of the `ftx_wave` command. They keep
// nothing; the FT8-family ones pack into the call table they borrow, so the
// receiver resolves the hashed calls sent. Samples are mono with a
// peak of 1.0; the caller applies the transmit gain (`kTxGain`, txaudio.hpp).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/ftx_message.hpp"

namespace quorin::audio {

// FSK at 45.45 baud, mark = tone, space = tone − 170 Hz, Baudot with 1.5 stop
// bits after 1.5 s of mark and an "RYRY…" preamble. Characters the alphabet
// lacks are left out. After a space the shift is sent again before the next
// letter or figure, for receivers that fall back to letters on a space.
std::vector<float> rtty_wave(std::string_view text, float tone, std::uint32_t rate);

// BPSK31 of the varicode characters of `text` (others are left out) between a
// 64-reversal preamble and 16 bits of steady carrier.
std::vector<float> psk31_wave(std::string_view text, float tone, std::uint32_t rate);

// Mode "M1", "M2", "S1", "S2" or "R36"; a picture of 320 × lines × 3 RGB bytes.
// Throws core::Error for an unknown mode or a picture of the wrong size.
std::vector<float> sstv_wave(std::string_view mode, std::span<const std::uint8_t> picture, std::uint32_t rate);
// Channel 0 red, 1 green, 2 blue of one 320-pixel row.
std::array<std::uint8_t, 320> sstv_channel_row(std::span<const std::uint8_t> picture, std::uint32_t row, int channel);

// The 72 ms frame of one message repeated for up to `secs` (at least one
// frame, at most the five minutes a transmission may last) on 1500 Hz.
// Throws core::Error for a rate other than 12000 or an unpackable text.
std::vector<float> msk144_wave(std::string_view text, float secs, std::uint32_t rate, codecs::ftx::CallTable& calls);

// FT8 or FT4 audio of a message at 12000 Hz, tone 0 at `hz`, as signed 16-bit
// little-endian PCM at half scale in Base64. Throws core::Error
// "not a message the protocol can carry".
std::string ftx_wave(std::string_view text, bool ft4, float hz, codecs::ftx::CallTable& calls);
// The 16-bit value of one sample scaled by `scale`, truncated towards zero;
// a non-finite sample is 0.
std::int16_t pcm16_truncated(float x, float scale);

}  // namespace quorin::audio
