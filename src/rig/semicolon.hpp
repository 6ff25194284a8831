#pragma once
// Kenwood, Elecraft and newer Yaesu: text commands ended by ";", answers cut
// at ";", matched to their command; every other answer (auto-information)
// keeps the link current.
#include <optional>
#include <string>
#include <vector>

#include "rig/transport.hpp"

namespace quorin::rig {

std::vector<std::string> read_semicolon_answers(CatLink& link, ms wait);
// Writes "{command};"; the answer that starts with `command`, or nothing.
std::optional<std::string> semicolon_exchange(CatLink& link, const std::string& command, ms timeout);
void parse_semicolon_answer(CatLink& link, const std::string& answer);

// The ASCII digits of an answer as a number; 0 when none or too many.
uint64_t answer_digits_value(std::string_view answer, size_t* digit_count = nullptr);

}  // namespace quorin::rig
