/*
 * Reads ";"-ended answers from link.rx_buffer, matches one of them to the command that was sent,
 * and folds the others into the link's frequency and mode. semicolon_exchange calls
 * read_semicolon_answers in slices of at most 60 ms until the deadline. Each answer that does not
 * match is passed to parse_semicolon_answer.
 */
#include "rig/semicolon.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "rig/modes.hpp"

namespace quorin::rig {
namespace {

// Bytes still waiting for a ";" are dropped once they pass this size, so a stream without
// separators cannot grow the buffer without bound.
constexpr size_t kMaxPending = 1024;

bool is_error_reply(const std::string& a) { return a == "?" || a == "E" || a == "O"; }

}  // namespace

uint64_t answer_digits_value(std::string_view answer, size_t* digit_count) {
  uint64_t v = 0;
  size_t n = 0;
  bool overflow = false;
  for (char c : answer) {
    if (c < '0' || c > '9') continue;
    ++n;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Characters other than digits are skipped, so "FA00014074000" gives 14074000. On overflow the
    // result is 0, while the count still includes every digit.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (digit_count) *digit_count = n;
  return overflow ? 0 : v;
}

std::vector<std::string> read_semicolon_answers(CatLink& link, ms wait) {
  const auto deadline = Clock::now() + wait;
  std::vector<std::string> answers;
  for (;;) {
    read_into_buffer(link, 256, std::min(time_left(deadline), link.timings.read_piece));
    auto& buf = link.rx_buffer;
    for (auto semi = std::find(buf.begin(), buf.end(), ';'); semi != buf.end();
         semi = std::find(buf.begin(), buf.end(), ';')) {
      std::string text(buf.begin(), semi);
      buf.erase(buf.begin(), semi + 1);
      text = core::text::trim(core::text::sanitize_utf8(text));
      if (!text.empty()) answers.push_back(std::move(text));
    }
    // Returns as soon as a read yields at least one answer; otherwise it keeps reading until the
    // deadline or until the link goes away.
    if (!answers.empty() || Clock::now() >= deadline || link.gone) break;
  }
  if (link.rx_buffer.size() > kMaxPending) link.rx_buffer.clear();
  return answers;
}

std::optional<std::string> semicolon_exchange(CatLink& link, const std::string& command, ms timeout) {
  try {
    cat_write(link, command + ";");
  } catch (const core::Error&) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  do {
    for (auto& a : read_semicolon_answers(link, std::min(time_left(deadline), ms(60)))) {
      // The match is by prefix, so "FA" is answered by "FA00014074000". "?", "E" or "O" end the
      // exchange with nothing.
      if (a.starts_with(command)) return a;
      if (is_error_reply(a)) return std::nullopt;
      parse_semicolon_answer(link, a);
    }
  } while (Clock::now() < deadline && !link.gone);
  return std::nullopt;
}

void parse_semicolon_answer(CatLink& link, const std::string& a) {
  if (a.size() < 2) return;
  if (a.starts_with("FA")) {
    uint64_t hz = answer_digits_value(std::string_view(a).substr(2));
    if (plausible_hz(hz)) store_reported_frequency(link, hz);
  } else if (a.starts_with("MD")) {
    if (link.family == CatFamily::Yaesu) {
      // A bare "MD" gives "?"; otherwise the last character is mapped.
      set_reported_mode(link, a.size() == 2 ? "?" : yaesu_mode_name(a.back()));
    } else if (link.family == CatFamily::Kenwood) {
      // An MD answer carries no data flag, so the current mode's flag is kept. The exception is
      // MD6 on a link where 6 means data, which gives DATA-U.
      if (a.size() == 2) set_reported_mode(link, apply_data_flag("?", is_data_mode(link.mode)));
      else if (a.back() == '6' && link.md6_is_data) set_reported_mode(link, "DATA-U");
      else set_reported_mode(link, apply_data_flag(kenwood_mode_name(a.back()), is_data_mode(link.mode)));
    }
  } else if (a.starts_with("DA")) {
    // "DA1" sets the data variant; anything else, including a bare "DA", clears it.
    bool data = a.size() > 2 && a.back() == '1';
    set_reported_mode(link, apply_data_flag(link.mode, data));
  }
}

}  // namespace quorin::rig
