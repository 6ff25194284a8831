#pragma once
// 77-bit message packing for FT8/FT4 and the call-sign table for hashed calls.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::codecs::ftx {

using Payload = std::array<std::uint8_t, 10>;  // 77 bits, MSB first

// Calls for hashed lookups (256 entries, aged per slot decode). The receiver
// owns one and lends it to its transmitter, so what one side packs or
// decodes the other resolves; its lock is held for one save, lookup or
// ageing only, never across a decode.
struct CallTable {
  struct Entry {
    char call[12] = {};
    std::uint32_t word = 0;  // low 22 bits hash, top byte age
  };
  std::array<Entry, 256> entries{};

  void save(std::string_view call, std::uint32_t h22);
  // bits: 22, 12 or 10.
  std::optional<std::string> lookup(std::uint32_t hash, int bits) const;
  void age();
  void clear();

 private:
  mutable std::mutex mu;
};

// Packs a message text; none when no message type can carry it. Calls in
// angle brackets or nonstandard calls are saved in the call table.
std::optional<Payload> pack_message(std::string_view text, CallTable& calls);
// Unpacks a payload to its text (trimmed); none for unused types. Hashed
// calls are looked up in the table, plain ones saved to it.
std::optional<std::string> unpack_message(const Payload& p, CallTable& calls);

// 22-bit hash of a call (at most 11 characters used).
std::uint32_t hash22(std::string_view call);

}  // namespace quorin::codecs::ftx
