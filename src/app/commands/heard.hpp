#pragma once
// The heard-list commands: list_heard, heard_count, worked_sets and
// export_heard_adif (the listener's ADIF file).
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "logbook/heard.hpp"

namespace quorin::commands {

void install_heard(Dispatcher& d);

// The whole listener document for the rows, in their order.
std::string heard_adif_document(const std::vector<logbook::Heard>& rows);

}  // namespace quorin::commands
