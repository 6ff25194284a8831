#pragma once
// The geocode command: a place by free text within one country, from the
// offline place index.
#include "app/dispatcher.hpp"

namespace quorin::commands {

void install_geocode(Dispatcher& d);  // geocode

}  // namespace quorin::commands
