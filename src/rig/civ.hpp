#pragma once
// Icom CI-V: frames on a bus shared with the radio, echoes of our own frames,
// answers matched to their commands, broadcasts applied to the link.
#include <optional>
#include <span>
#include <vector>

#include "rig/transport.hpp"

namespace quorin::rig {

inline constexpr uint8_t kCivController = 0xE0;

struct CivFrame {
  uint8_t from = 0;
  Bytes payload;  // the command byte and what follows, up to the 0xFD
};

// Frames for us (answers and broadcasts) until one arrived or `wait` passed.
std::vector<CivFrame> civ_read_frame(CatLink& link, ms wait);

struct CivAnswer {
  uint8_t from = 0;
  Bytes data;  // after the command bytes that were sent; empty for OK
};

// One command to the link's address; nothing for a failed write, NG or the
// time-out. Other frames met meanwhile go to parse_civ_frame.
std::optional<CivAnswer> civ_exchange(CatLink& link, std::span<const uint8_t> command, ms timeout);
inline std::optional<CivAnswer> civ_exchange(CatLink& link, std::initializer_list<uint8_t> command, ms timeout) {
  return civ_exchange(link, std::span<const uint8_t>(command.begin(), command.size()), timeout);
}

// Applies a frequency or mode broadcast; ignores everything else.
void parse_civ_frame(CatLink& link, std::span<const uint8_t> payload);

// BCD, least significant byte first; none when a nibble is not a digit.
std::optional<uint64_t> civ_bcd_value(std::span<const uint8_t> bytes);
Bytes civ_bcd_bytes(uint64_t hz, size_t count);

}  // namespace quorin::rig
