#include "services/logup.hpp"

#include "app/log.hpp"

namespace quorin::services {

void spawn_logup_after_add(App&) {
  // No upload service is wired in yet; leave a trace for the log reader.
  log::debug(QLOG_TARGET("logup"), "upload after add: no online logbook service yet");
}

}  // namespace quorin::services
