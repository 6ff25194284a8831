#pragma once
// MSK144: the frame (two sync words and a (128,90) LDPC codeword carrying a
// 77-bit message of the FT8 family with a CRC-13), the transmit waveform, the
// decoding of one synchronised frame, and the receiver that finds meteor
// pings in continuous audio.
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/ftx_message.hpp"

namespace quorin::codecs {

using Msk144Bits77 = std::array<std::uint8_t, 77>;    // one bit per byte
using Msk144Codeword = std::array<std::uint8_t, 128>;  // one bit per byte
using Msk144Frame = std::array<float, 144>;            // ±1: bit 1 is +1
using Msk144Baseband = std::array<std::complex<float>, 864>;

constexpr std::array<std::uint8_t, 8> kMsk144Sync = {0, 1, 1, 1, 0, 0, 1, 0};

// ---- frame format ----------------------------------------------------------

std::uint16_t msk144_crc13(std::span<const std::uint8_t, 77> bits);
Msk144Codeword msk144_encode_codeword(const Msk144Bits77& message);
// The 38 parity bits of 90 information bits (message and CRC).
std::array<std::uint8_t, 38> msk144_parity_bits(std::span<const std::uint8_t, 90> info);
// Sync word at 0..7 and 56..63, codeword bits 0..47 at 8..55 and 48..127 at 64..143.
Msk144Frame msk144_frame(const Msk144Codeword& cw);
// Offset QPSK with half-sine pulses: |I + jQ| = 1, ±90° per 6 samples.
Msk144Baseband msk144_frame_waveform(const Msk144Frame& f);
// The 42 samples of the sync word's waveform the receiver correlates with.
const std::array<std::complex<float>, 42>& msk144_sync_template();
// Half-sine pulse of one bit: sin(π·i/12), i = 0..11.
const std::array<float, 12>& msk144_pulse();

// Tone direction of each half bit (1 = carrier + 500 Hz, 0 = − 500 Hz).
std::array<std::uint8_t, 144> msk144_tone_directions(const Msk144Frame& f);

// ---- transmit --------------------------------------------------------------

// frames × 864 samples at 12000 Hz within ±amplitude; none when the text is
// not a message the 77-bit packer can carry.
// Hashed calls of the text go into `calls`, as FT8 packing puts them.
std::optional<std::vector<float>> encode_msk144_wave(std::string_view text, float freq_hz, std::uint64_t frames,
                                                     float amplitude, ftx::CallTable& calls);
// The frame of a message text (packed as FT8 packs it); none when unpackable.
std::optional<Msk144Frame> msk144_message_frame(std::string_view text, ftx::CallTable& calls);

// ---- frame decoding --------------------------------------------------------

struct Msk144LdpcResult {
  std::array<std::uint8_t, 90> bits{};  // message and CRC
  int hard_errors = 0;                  // channel bits the codeword disagrees with
};
// Sum-product decoding; llr > 0 means 1. None when no codeword with a good CRC
// is reached.
std::optional<Msk144LdpcResult> msk144_ldpc_decode(const std::array<float, 128>& llr, int max_iterations = 10);
// One frame of 864 samples starting at its first sync word, carrier removed:
// the trimmed message text, or none.
std::optional<std::string> msk144_decode_frame(std::span<const std::complex<float>, 864> c, ftx::CallTable& calls);
// Whether the message types of 77 bits are ones the receiver reports.
bool msk144_type_allowed(const Msk144Bits77& bits);

// ---- receiver --------------------------------------------------------------

struct Msk144LinePeak {
  int bin = 0;
  float delta = 0;  // fraction of a bin, −1..1, positive above `bin`
  float power = 0;
  float ratio = 0;  // peak over the mean of the rest of the range
};
Msk144LinePeak msk144_line_peak(std::span<const float> power, std::span<const std::complex<float>> spectrum, int first,
                                int last);

struct Msk144Sync {
  Msk144Baseband avg{};
  std::array<int, 2> pos{};
  float carrier = 0;
};
// Searches carrier offsets within ±ntol in `step` Hz for the frame timing of
// the frames the mask selects (864 samples each of `c`).
std::optional<Msk144Sync> msk144_sync_search(std::span<const std::complex<float>> c, int frames, float ntol,
                                             float step, std::span<const bool> mask, float carrier,
                                             std::span<const std::complex<float>, 42> tmpl);

struct Msk144Decode {
  std::string text;
  std::int32_t snr_db = 0;  // −8..24, 0 without a noise estimate
  float t_s = 0;            // seconds since the decoder was built, modulo 60
  float freq_hz = 0;        // audio carrier found by the sync search
};

// Decoder state: built for a source rate, fed every audio block in order.
struct Msk144Decoder {
  std::uint32_t rate = 12000;
  float centre_hz = 1500;
  float tolerance_hz = 100;
  bool usable = true;  // rates outside 4 kHz..192 kHz decode nothing
  std::vector<float> input;  // audio at 12000 Hz not yet consumed
  std::vector<std::complex<float>> work;
  std::vector<float> mask;  // band-pass weights of bins 0..4096
  std::array<std::complex<float>, 42> tmpl{};
  std::uint64_t clock_samples = 0;
  float noise = -1.0f;  // below 0: none yet
  std::optional<std::string> last_text;
  std::int32_t last_snr = 0;
  double last_time = 0;
  bool long_average = true;
  // Resampling to 12000 Hz runs on across blocks: the position of the next
  // output sample from the start of the coming block, and the block's last sample.
  double resample_pos = 0;
  float resample_prev = 0;
  // Where hashed calls resolve: the receiver's table, or one of its own.
  std::shared_ptr<ftx::CallTable> calls;
};

// calls: the table to lend the decoder; none gives it a table of its own.
Msk144Decoder new_msk144_decoder(std::uint32_t rate, float centre_hz, float tolerance_hz,
                                 std::shared_ptr<ftx::CallTable> calls = nullptr);
std::vector<Msk144Decode> decode_msk144_block(Msk144Decoder& d, std::span<const float> samples);

}  // namespace quorin::codecs
