#pragma once
// Hamlib's rigctld: one command per line, answer lines, "RPRT n" status lines.
#include <optional>
#include <string>
#include <vector>

#include "rig/transport.hpp"

namespace quorin::rig {

struct RigctldReply {
  std::vector<std::string> lines;
  std::optional<std::string> status;  // the "RPRT ..." line that ended it
  // The exchange gave an answer: "RPRT 0", lines before a status line, or by
  // the time-out enough lines (any number when none were wanted).
  bool complete = false;
};

// `want_lines` 0: collect until the time-out or a status line.
RigctldReply rigctld_reply(CatLink& link, const std::string& command, size_t want_lines, ms timeout);
inline std::optional<std::vector<std::string>> rigctld_exchange(CatLink& link, const std::string& command,
                                                                size_t want_lines, ms timeout) {
  auto r = rigctld_reply(link, command, want_lines, timeout);
  if (!r.complete) return std::nullopt;
  return std::move(r.lines);
}

}  // namespace quorin::rig
