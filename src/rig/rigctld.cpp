/*
 * Sends one rigctld command line and gathers answer lines from link.rx_buffer. Gathering stops
 * when enough lines have arrived, a status line ends it, the time-out passes or the link goes
 * away. A failed write returns an empty reply that is not complete. Bytes after a status line stay
 * in the buffer for the next exchange.
 */
#include "rig/rigctld.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace quorin::rig {

RigctldReply rigctld_reply(CatLink& link, const std::string& command, size_t want, ms timeout) {
  RigctldReply r;
  try {
    cat_write(link, command + "\n");
  } catch (const core::Error&) {
    return r;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (want > 0 && r.lines.size() >= want) break;
    if (Clock::now() >= deadline || link.gone) break;
    // Each read waits at most read_piece, so the count of wanted lines and the deadline are
    // checked again between pieces.
    read_into_buffer(link, 256, std::min(time_left(deadline), link.timings.read_piece));
    auto& buf = link.rx_buffer;
    for (auto nl = std::find(buf.begin(), buf.end(), '\n'); nl != buf.end(); nl = std::find(buf.begin(), buf.end(), '\n')) {
      std::string line = core::text::trim(core::text::sanitize_utf8(std::string(buf.begin(), nl)));
      buf.erase(buf.begin(), nl + 1);
      if (line.starts_with("RPRT")) {
        // A nonzero status still counts as complete when answer lines came before it.
        r.complete = line == "RPRT 0" || !r.lines.empty();
        r.status = std::move(line);
        return r;
      }
      r.lines.push_back(std::move(line));
    }
  }
  r.complete = want == 0 || r.lines.size() >= want;
  return r;
}

}  // namespace quorin::rig
