#pragma once
// rig_ports, rig_probe, tx_counters, voice_start, voice_stop.
#include <vector>

#include "app/dispatcher.hpp"
#include "rig/ports.hpp"

namespace quorin::commands {

void install_rig(Dispatcher& d);

// [{"path":…,"label":…},…] in list order.
Json serial_ports_json(const std::vector<rig::SerialPortEntry>& ports);

}  // namespace quorin::commands
