#pragma once
// The logbook commands: add_qso, stats, list_qsos, update_qso, delete_qso,
// log_stats, worked_grids, import_adif, export_adif, logup_pending.
#include "app/dispatcher.hpp"
#include "logbook/cty.hpp"

namespace quorin {
struct AppState;
}

namespace quorin::commands {

void install_logbook(Dispatcher& d);

// The country table of the state; an empty one before it is loaded.
const logbook::CtyTable& country_table(const AppState& st);

}  // namespace quorin::commands
