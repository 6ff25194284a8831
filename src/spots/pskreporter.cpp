#include "spots/pskreporter.hpp"

namespace quorin::spots {

std::shared_ptr<PskChannel> spawn_pskreporter_thread(const PskReporterSettings& first) {
  auto ch = std::make_shared<PskChannel>();
  ch->send(first);
  return ch;
}

}  // namespace quorin::spots
