#pragma once
// Older Yaesu radios: fixed 5-byte commands (four parameters, then the
// opcode) and fixed-size binary answers. The FT-817 family answers a short
// frequency-and-mode request; seven vintage models answer a status block whose
// length tells the model.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "rig/transport.hpp"

namespace quorin::rig {

using YaesuCommand = std::array<uint8_t, 5>;

// Exactly `want` answer bytes, or nothing (what arrived stays in rx_buffer).
std::optional<Bytes> yaesu_bin_exchange(CatLink& link, const YaesuCommand& command, size_t want, ms timeout);

// One vintage model: everything that differs between them is a field here.
struct VintageModelRow {
  uint8_t id;
  const char* name;       // display name
  size_t status_length;
  uint64_t (*frequency)(const uint8_t* block);
  std::string (*mode)(const uint8_t* block);
  uint64_t limit_hz;
  bool slow;              // status answers take up to 1.5 s; polled every 1.5 s
  bool cat_ptt;           // keys over CAT
  bool data_mode;         // has a data sub-mode query
  // Set-mode codes for LSB USB CW CW-R AM FM WFM RTTY PKT DATA-L DATA-U DATA-FM.
  std::array<uint8_t, 12> mode_codes;
};

inline constexpr uint8_t kFt1000mp = 0, kFt920 = 1, kFt990 = 2, kFt890 = 3, kFt747 = 4, kFt757 = 5, kFt100 = 6;
const VintageModelRow& vintage_model_row(uint8_t model);
uint8_t vintage_mode_code(uint8_t model, const std::string& mode);

// (frequency, mode) from a status block; nothing when it is too short.
std::optional<std::pair<uint64_t, std::string>> parse_vintage_status(uint8_t model, std::span<const uint8_t> block);
// Asks for a status block and, when a known model answered plausibly, fills the link.
bool read_vintage_status(CatLink& link);

// FT-817 family: 8 BCD digits, most significant first, in units of 10 Hz;
// none when a nibble is not a digit.
std::optional<uint64_t> ft817_frequency(std::span<const uint8_t> four);

}  // namespace quorin::rig
