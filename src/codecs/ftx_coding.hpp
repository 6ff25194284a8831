#pragma once
// Channel coding of the FT8 family: CRC-14, LDPC(174,91), tone mapping.
#include <array>
#include <cstdint>
#include <vector>

#include "codecs/ftx_message.hpp"

namespace quorin::codecs::ftx {

using Bits174 = std::array<std::uint8_t, 174>;  // one bit per byte

std::uint16_t crc14(const Payload& p);
// FT4 whitening of the 77 message bits (applied before the CRC).
Payload scramble_ft4(const Payload& p);
// 77 message bits + CRC + 83 parity bits.
Bits174 encode_codeword(const Payload& p, bool ft4);
// Channel symbols: 79 tones 0..7 (FT8) or 105 tones 0..3 (FT4).
std::vector<std::uint8_t> codeword_tones(const Bits174& cw, bool ft4);
std::vector<std::uint8_t> message_tones(const Payload& p, bool ft4);

// Belief propagation; llr > 0 means bit 1. Returns the number of unsatisfied
// checks at the end (0 = a codeword was found) and writes the hard bits.
int ldpc_decode(const std::array<float, 174>& llr, int max_iterations, Bits174& out);
// The same, also giving the soft bits of the best iteration (same sign rule).
int ldpc_decode(const std::array<float, 174>& llr, int max_iterations, Bits174& out, std::array<float, 174>* posterior);

// Ordered-statistics decoding: the 91 most reliable independent bits are
// taken as they are and then with up to `order` of them flipped (flips beyond
// the second only among the `span` least reliable of them); of the codewords
// whose CRC holds, the one closest to the soft bits wins. The CRC is tested
// first, through syndromes, so deep orders stay cheap. The caller judges the
// distance.
struct OsdParams {
  int order = 3;
  int span = 91;
};
struct OsdResult {
  Bits174 cw{};
  float distance = 0;   // sum of |llr| over the bits that disagree
  float relative = 0;   // distance / sum of all |llr|
  int hard_errors = 0;  // bits that disagree
  int examined = 0;     // codewords with a valid CRC looked at
};
bool osd_decode(const std::array<float, 174>& llr, const OsdParams& params, OsdResult& result);
// Payload of a decoded codeword when its CRC holds (FT4 descrambled).
bool codeword_payload(const Bits174& cw, bool ft4, Payload& out);

extern const std::array<std::uint8_t, 7> kFt8Costas;
extern const std::array<std::array<std::uint8_t, 4>, 4> kFt4Costas;
extern const std::array<std::uint8_t, 8> kFt8Gray;
extern const std::array<std::uint8_t, 4> kFt4Gray;

}  // namespace quorin::codecs::ftx
