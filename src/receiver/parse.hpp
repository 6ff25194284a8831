#pragma once
// Decoded lines of the timed digital modes: who sends, to whom, the sender's
// locator and report word. Stateless; a line it cannot place gives nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::receiver {

struct ParsedMessage {
  std::string call;                  // sender, angle brackets of a hashed call removed
  std::optional<std::string> to;     // addressee of a directed message
  std::optional<std::string> grid;   // four-character locator
  std::optional<std::string> report; // report or acknowledgement word, as written
  bool is_cq = false;
  bool cq_dx = false;
  std::optional<int> power_dbm;      // only for a WSPR line (call, locator, power)
  bool operator==(const ParsedMessage&) const = default;
};

// At least 3 characters once "<" and ">" are stripped, ASCII letters, digits
// and "/" only, with at least one letter and one digit.
bool is_callsign_token(std::string_view word);

// Upper-case field letters A-R, two digits, and not "RR73".
bool is_locator_token(std::string_view word);

// The words of a line: split at every run of Unicode white space, views
// into the line.
std::vector<std::string_view> split_message_words(std::string_view line);

std::optional<ParsedMessage> parse_decoded_message(std::string_view line);

}  // namespace quorin::receiver
