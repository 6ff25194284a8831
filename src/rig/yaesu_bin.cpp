#include "rig/yaesu_bin.hpp"

#include <algorithm>
#include <thread>

namespace quorin::rig {
namespace {

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t be24(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]; }

// Eight BCD digits from bytes in the given order, most significant first.
// Nibbles above 9 count as they stand, as the radios' own firmware does.
uint64_t bcd8(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint64_t v = 0;
  for (uint8_t x : {a, b, c, d}) v = v * 100 + (x >> 4) * 10 + (x & 0x0F);
  return v;
}

std::string pick(const char* const* names, size_t n, unsigned v) { return v < n ? names[v] : "?"; }

const char* const kFt1000Modes[] = {"LSB", "USB", "CW", "AM", "FM", "RTTY", "PKT"};
const char* const kFt890Modes[] = {"LSB", "USB", "CW", "AM", "FM"};
const char* const kFt757Modes[] = {"LSB", "USB", "CW", "CW", "AM", "FM"};
const char* const kFt100Modes[] = {"LSB", "USB", "CW", "CW-R", "AM", "DATA-U", "FM", "WFM"};

std::string ft920_mode(const uint8_t* b) {
  unsigned v = b[7] & 0x3F;
  if (v == 0) return (b[7] & 0x40) ? "USB" : "LSB";
  const char* const names[] = {"", "CW", "AM", "FM", "DATA-L", "DATA-U", "DATA-FM"};
  return pick(names, 7, v);
}

std::string ft747_mode(const uint8_t* b) {
  const char* const names[] = {"FM", "AM", "CW", "USB", "LSB"};
  for (unsigned bit = 0; bit < 5; ++bit)
    if (b[24] & (1u << bit)) return names[bit];
  return "?";
}

constexpr uint64_t k60MHz = 60'000'000, k470MHz = 470'000'000;

// Set-mode codes in the order LSB USB CW CW-R AM FM WFM RTTY PKT DATA-L DATA-U DATA-FM.
constexpr std::array<uint8_t, 12> kCodes1000{0, 1, 2, 3, 4, 6, 1, 9, 10, 0, 1, 6};
constexpr std::array<uint8_t, 12> kCodes920{0, 1, 2, 3, 4, 6, 1, 1, 1, 8, 10, 11};
constexpr std::array<uint8_t, 12> kCodes890{0, 1, 2, 2, 4, 6, 1, 1, 1, 0, 1, 6};
constexpr std::array<uint8_t, 12> kCodes757{0, 1, 2, 2, 4, 5, 1, 1, 1, 0, 1, 5};
constexpr std::array<uint8_t, 12> kCodes100{0, 1, 2, 3, 4, 6, 7, 1, 1, 0, 5, 6};
constexpr const char* kCodeNames[12] = {"LSB", "USB", "CW", "CW-R", "AM", "FM", "WFM", "RTTY", "PKT", "DATA-L", "DATA-U", "DATA-FM"};

const VintageModelRow kVintage[] = {
    {kFt1000mp, "Yaesu FT-1000MP (CAT)", 16, [](const uint8_t* b) -> uint64_t { return uint64_t{be32(b + 1)} * 10 / 16; },
     [](const uint8_t* b) { return pick(kFt1000Modes, 7, b[7] & 0x07); }, k60MHz, false, true, false, kCodes1000},
    {kFt920, "Yaesu FT-920 (CAT)", 28, [](const uint8_t* b) -> uint64_t { return be32(b + 1); }, ft920_mode, k60MHz, false,
     true, true, kCodes920},
    {kFt990, "Yaesu FT-990 (CAT)", 32, [](const uint8_t* b) -> uint64_t { return uint64_t{be24(b + 1)} * 10; },
     [](const uint8_t* b) { return pick(kFt1000Modes, 7, b[7]); }, k60MHz, false, true, false, kCodes1000},
    {kFt890, "Yaesu FT-890 / 840 / 900 (CAT)", 19, [](const uint8_t* b) -> uint64_t { return uint64_t{be24(b + 2)} * 10; },
     [](const uint8_t* b) { return pick(kFt890Modes, 5, b[7]); }, k60MHz, false, true, false, kCodes890},
    {kFt747, "Yaesu FT-747GX (CAT)", 344, [](const uint8_t* b) { return bcd8(b[1], b[2], b[3], b[4]); }, ft747_mode,
     k60MHz, true, true, false, kCodes890},
    {kFt757, "Yaesu FT-757GX II (CAT)", 75, [](const uint8_t* b) { return bcd8(b[8], b[7], b[6], b[5]) * 10; },
     [](const uint8_t* b) { return pick(kFt757Modes, 6, b[9]); }, k60MHz, true, false, false, kCodes757},
    {kFt100, "Yaesu FT-100 (CAT)", 32, [](const uint8_t* b) -> uint64_t { uint64_t x = be32(b + 1); return x + x / 4; },
     [](const uint8_t* b) { return pick(kFt100Modes, 8, b[5] & 0x0F); }, k470MHz, false, true, false, kCodes100},
};

ms since(Clock::time_point t) { return std::chrono::duration_cast<ms>(Clock::now() - t); }

}  // namespace

const VintageModelRow& vintage_model_row(uint8_t model) { return kVintage[model < 7 ? model : 0]; }

uint8_t vintage_mode_code(uint8_t model, const std::string& mode) {
  const auto& codes = vintage_model_row(model).mode_codes;
  for (size_t i = 0; i < 12; ++i)
    if (mode == kCodeNames[i]) return codes[i];
  return 1;
}

std::optional<uint64_t> ft817_frequency(std::span<const uint8_t> b) {
  for (size_t i = 0; i < 4; ++i)
    if ((b[i] >> 4) > 9 || (b[i] & 0x0F) > 9) return std::nullopt;
  return bcd8(b[0], b[1], b[2], b[3]) * 10;
}

std::optional<Bytes> yaesu_bin_exchange(CatLink& link, const YaesuCommand& command, size_t want, ms timeout) {
  link.rx_buffer.clear();
  discard_pending(link);
  try {
    cat_write(link, command);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  while (link.rx_buffer.size() < want && Clock::now() < deadline && !link.gone) {
    read_into_buffer(link, 64, std::min(time_left(deadline), link.timings.read_piece));
  }
  if (link.rx_buffer.size() < want) return std::nullopt;
  Bytes out(link.rx_buffer.begin(), link.rx_buffer.begin() + static_cast<std::ptrdiff_t>(want));
  link.rx_buffer.clear();
  return out;
}

std::optional<std::pair<uint64_t, std::string>> parse_vintage_status(uint8_t model, std::span<const uint8_t> block) {
  const auto& row = vintage_model_row(model);
  if (block.size() < row.status_length) return std::nullopt;
  return std::make_pair(row.frequency(block.data()), row.mode(block.data()));
}

bool read_vintage_status(CatLink& link) {
  const auto& t = link.timings;
  link.rx_buffer.clear();
  discard_pending(link);
  try {
    cat_write(link, YaesuCommand{0, 0, 0, 2, 0x10});
  } catch (const core::Error&) {
    return false;
  }
  const auto asked = Clock::now();
  auto last_byte = asked;
  for (;;) {
    // A block ends with a pause; a stream that never pauses (noise) ends
    // one pause after the time allowed for the block.
    if (link.rx_buffer.empty() ? since(asked) > t.vintage_total : since(last_byte) > t.vintage_gap) break;
    if (since(asked) > t.vintage_total + t.vintage_gap || link.gone) break;
    ms wait = link.rx_buffer.empty() ? t.vintage_total - since(asked) : t.vintage_gap - since(last_byte);
    if (read_into_buffer(link, 400, std::clamp(wait + ms(1), ms(1), t.read_piece)) > 0) last_byte = Clock::now();
  }
  Bytes block = std::move(link.rx_buffer);
  link.rx_buffer.clear();

  std::optional<uint8_t> model;
  for (const auto& r : kVintage)
    if (r.status_length == block.size() && r.id != kFt990 && r.id != kFt100) model = r.id;
  const bool ambiguous = block.size() == 32;
  if (!model && !ambiguous) return false;
  if (link.vintage_hint != 255 && link.vintage_hint < 7 && vintage_model_row(link.vintage_hint).status_length == block.size())
    model = link.vintage_hint;
  else if (ambiguous) {
    // FT-990 or FT-100: only the FT-100 answers this with 9 bytes.
    auto probe = yaesu_bin_exchange(link, YaesuCommand{0, 0, 0, 0, 0xF7}, 9, t.vintage_probe);
    model = (probe || link.rx_buffer.size() >= 6) ? kFt100 : kFt990;
    link.rx_buffer.clear();
  }
  auto parsed = parse_vintage_status(*model, block);
  if (!parsed) return false;
  const auto& row = vintage_model_row(*model);
  if (parsed->first < kMinHz || parsed->first > row.limit_hz) return false;
  link.vintage_model = *model;
  link.name = row.name;
  link.no_data_mode = !row.data_mode;
  link.freq_hz = parsed->first;
  rig_dial_hz().store(parsed->first);
  if (parsed->second != "?") link.mode = parsed->second;
  return true;
}

}  // namespace quorin::rig
