#include "receiver/parse.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace quorin::receiver {
namespace {

using core::ascii::is_alpha;
using core::ascii::is_digit;

// Length of the UTF-8 sequence at s[i] and its code point; a broken sequence
// counts as one byte that is not white space.
size_t next_code_point(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  char32_t v = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (b & 0x3F);
  }
  cp = v;
  return n;
}

}  // namespace

std::vector<std::string_view> split_message_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0, i = 0;
  while (i < line.size()) {
    char32_t cp;
    const size_t n = next_code_point(line, i, cp);
    if (core::text::is_white_space(cp)) {
      if (i > start) words.push_back(line.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (i > start) words.push_back(line.substr(start, i - start));
  return words;
}

namespace {

std::string_view strip_brackets(std::string_view w) {
  while (!w.empty() && w.front() == '<') w.remove_prefix(1);
  while (!w.empty() && w.back() == '>') w.remove_suffix(1);
  return w;
}

bool is_report_token(std::string_view w) {
  return !w.empty() && (w.front() == '+' || w.front() == '-' || w.front() == 'R');
}

// WSPR power: "37", "37dBm", or "37" followed by the word "dBm"; only the
// levels the protocol can carry (0 to 60, last digit 0, 3 or 7).
std::optional<int> wspr_power(std::span<const std::string_view> rest, bool& said_dbm) {
  said_dbm = false;
  if (rest.empty() || rest.size() > 2) return std::nullopt;
  std::string_view p = rest[0];
  if (rest.size() == 2) {
    if (rest[1] != "dBm") return std::nullopt;
    said_dbm = true;
  } else if (p.size() > 3 && p.ends_with("dBm")) {
    p.remove_suffix(3);
    said_dbm = true;
  }
  if (p.empty() || p.size() > 2) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 60 || (v % 10 != 0 && v % 10 != 3 && v % 10 != 7)) return std::nullopt;
  return v;
}

// "CALL GRID POWER [dBm]", or "CALL POWER dBm" for a compound call without
// a locator (there the unit is required, so "K1ABC 30" stays free text).
std::optional<ParsedMessage> parse_wspr(std::span<const std::string_view> w) {
  if (w.size() < 2 || !is_callsign_token(w[0])) return std::nullopt;
  const bool has_grid = is_locator_token(w[1]);
  bool said_dbm = false;
  auto power = wspr_power(w.subspan(has_grid ? 2 : 1), said_dbm);
  if (!power || (!has_grid && !said_dbm)) return std::nullopt;
  ParsedMessage m;
  m.call = std::string(strip_brackets(w[0]));
  if (has_grid) m.grid = std::string(w[1]);
  m.power_dbm = power;
  return m;
}

}  // namespace

bool is_callsign_token(std::string_view word) {
  const std::string_view w = strip_brackets(word);
  if (w.size() < 3) return false;
  bool letter = false, digit = false;
  for (char c : w) {
    if (is_alpha(c)) letter = true;
    else if (is_digit(c)) digit = true;
    else if (c != '/') return false;
  }
  return letter && digit;
}

bool is_locator_token(std::string_view w) {
  return w.size() == 4 && w[0] >= 'A' && w[0] <= 'R' && w[1] >= 'A' && w[1] <= 'R' && is_digit(w[2]) &&
         is_digit(w[3]) && w != "RR73";
}

std::optional<ParsedMessage> parse_decoded_message(std::string_view line) {
  const std::vector<std::string_view> w = split_message_words(line);
  if (w.empty()) return std::nullopt;

  if (w[0] == "CQ" || w[0] == "DE" || w[0] == "QRZ") {
    for (size_t i = 1; i < w.size(); ++i) {
      if (!is_callsign_token(w[i])) continue;
      ParsedMessage m;
      m.call = std::string(strip_brackets(w[i]));
      if (i + 1 < w.size() && is_locator_token(w[i + 1])) m.grid = std::string(w[i + 1]);
      m.is_cq = true;
      m.cq_dx = w.size() > 1 && w[1] == "DX";
      return m;
    }
    return std::nullopt;
  }

  // A WSPR line names its sender first; read as directed, the locator would
  // become the sender.
  if (auto m = parse_wspr(w)) return m;

  if (w.size() < 2 || !is_callsign_token(w[0]) || !is_callsign_token(w[1])) return std::nullopt;
  ParsedMessage m;
  m.to = std::string(strip_brackets(w[0]));
  m.call = std::string(strip_brackets(w[1]));
  if (w.size() > 2) {
    if (is_locator_token(w[2])) m.grid = std::string(w[2]);
    if (is_report_token(w[2])) m.report = std::string(w[2]);
  }
  return m;
}

}  // namespace quorin::receiver
