#pragma once
// The spot-report thread's settings as the settings table holds them.
#include "logbook/db.hpp"
#include "spots/pskreporter.hpp"

namespace quorin::spots {

// Reads my_call and my_grid (upper-cased), my_antenna (as stored) and
// psk_upload (on only when exactly "1"). Never fails: a key that is missing
// or cannot be read takes its default.
PskReporterSettings psk_settings_from_db(logbook::Db& db);

}  // namespace quorin::spots
