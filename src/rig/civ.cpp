/*
 * Speaks Icom CI-V over a CatLink. It converts frequencies to and from BCD with the least
 * significant byte first, cuts frames out of link.rx_buffer, and runs command exchanges.
 * civ_exchange writes one framed command and then reads frames through civ_read_frame until it
 * gets an answer, an OK, an NG or the time-out. Every other frame met on the way goes to
 * parse_civ_frame, which applies frequency and mode broadcasts to the link.
 */
#include "rig/civ.hpp"

#include <algorithm>

#include "rig/modes.hpp"

namespace quorin::rig {
namespace {

constexpr uint8_t kPreamble = 0xFE, kEnd = 0xFD, kOk = 0xFB, kNg = 0xFA;
// This cap on bytes left in rx_buffer without a frame end stops noise from growing the buffer
// without limit.
constexpr size_t kMaxPending = 1024;

}  // namespace

std::optional<uint64_t> civ_bcd_value(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  // Walks from the last (most significant) byte down, two digits per byte. For example,
  // {0x00,0x40,0x07,0x14,0x00} gives 14074000. An empty span gives 0.
  for (size_t i = bytes.size(); i-- > 0;) {
    uint8_t hi = bytes[i] >> 4, lo = bytes[i] & 0x0F;
    if (hi > 9 || lo > 9) return std::nullopt;
    v = v * 100 + hi * 10 + lo;
  }
  return v;
}

Bytes civ_bcd_bytes(uint64_t hz, size_t count) {
  // The inverse of civ_bcd_value: 14074000 with count 5 gives 00 40 07 14 00. Digits beyond
  // 2·count are dropped.
  Bytes out(count);
  for (auto& b : out) {
    uint8_t lo = hz % 10;
    hz /= 10;
    uint8_t hi = hz % 10;
    hz /= 10;
    b = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::vector<CivFrame> civ_read_frame(CatLink& link, ms wait) {
  const auto deadline = Clock::now() + wait;
  std::vector<CivFrame> frames;
  for (;;) {
    read_into_buffer(link, 256, std::min(time_left(deadline), link.timings.read_piece));
    auto& buf = link.rx_buffer;
    // Each 0xFD ends one candidate frame. Bytes before the first FE FE pair are skipped, and a
    // frame shorter than FE FE, to, from, command, FD is discarded.
    for (auto end = std::find(buf.begin(), buf.end(), kEnd); end != buf.end();
         end = std::find(buf.begin(), buf.end(), kEnd)) {
      Bytes frame(buf.begin(), end + 1);
      buf.erase(buf.begin(), end + 1);
      size_t at = 0;
      while (at + 1 < frame.size() && !(frame[at] == kPreamble && frame[at + 1] == kPreamble)) ++at;
      if (at + 1 >= frame.size() || frame.size() - at < 6) continue;
      uint8_t to = frame[at + 2], from = frame[at + 3];
      // Drops echoes of our own frames (sent from the controller address) and frames addressed to
      // another station. 0x00 is accepted as the broadcast address.
      if (from == kCivController || (to != kCivController && to != 0x00)) continue;
      frames.push_back({from, Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at + 4), frame.end() - 1)});
    }
    if (!frames.empty() || Clock::now() >= deadline || link.gone) break;
  }
  if (link.rx_buffer.size() > kMaxPending) link.rx_buffer.clear();
  return frames;
}

std::optional<CivAnswer> civ_exchange(CatLink& link, std::span<const uint8_t> command, ms timeout) {
  Bytes out{kPreamble, kPreamble, link.civ_address, kCivController};
  out.insert(out.end(), command.begin(), command.end());
  out.push_back(kEnd);
  try {
    cat_write(link, out);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  do {
    // Reads in slices of at most 60 ms. A payload that only repeats the command, with nothing
    // after it, is not taken as the answer.
    for (auto& f : civ_read_frame(link, std::min(time_left(deadline), ms(60)))) {
      const auto& p = f.payload;
      if (p.size() > command.size() && std::equal(command.begin(), command.end(), p.begin()))
        return CivAnswer{f.from, Bytes(p.begin() + static_cast<std::ptrdiff_t>(command.size()), p.end())};
      // The answer match comes first, so a reply beginning with the command bytes is never taken
      // for NG.
      if (!p.empty() && p[0] == kNg) return std::nullopt;
      if (p.size() == 1 && p[0] == kOk) return CivAnswer{f.from, {}};
      parse_civ_frame(link, p);
    }
  } while (Clock::now() < deadline && !link.gone);
  return std::nullopt;
}

void parse_civ_frame(CatLink& link, std::span<const uint8_t> p) {
  if (p.size() >= 5 && p[0] == 0x00) {
    // Broadcasts get no range check from the radio's side: a value with a
    // digit that is no digit, or outside the radio bands, is line noise.
    auto hz = civ_bcd_value(p.subspan(1));
    if (hz && plausible_hz(*hz)) store_reported_frequency(link, *hz);
  } else if (p.size() >= 2 && p[0] == 0x01) {
    set_reported_mode(link, apply_data_flag(icom_mode_name(p[1]), is_data_mode(link.mode)));
  }
}

}  // namespace quorin::rig
