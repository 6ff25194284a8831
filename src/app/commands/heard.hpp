#pragma once
// The heard-list commands: list_heard, heard_count, worked_sets and
// export_heard_adif (the listener's ADIF file).
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "logbook/heard.hpp"
#include "receiver/heard_entry.hpp"
#include "spots/pskreporter.hpp"

namespace quorin::commands {

void install_heard(Dispatcher& d);

// Where heard stations go beyond the heard table: the site's spot-sharing
// queue, and the spot-report thread when there is one.
receiver::HeardSpots heard_spots(std::shared_ptr<spots::PskChannel> psk);

// The whole listener document for the rows, in their order.
std::string heard_adif_document(const std::vector<logbook::Heard>& rows);

}  // namespace quorin::commands
