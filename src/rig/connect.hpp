#pragma once
// From a configuration to a working link: open the port or endpoint, find
// the family and the speed, identify the model, switch on the radio's own
// reports, poll once.
#include "rig/engine.hpp"

namespace quorin::rig {

struct ConnectOptions {
  CatTimings timings;
  SerialOps* serial = nullptr;  // opening serial ports and their modem lines (tests watch them)
};

// Throws core::Error: the open errors, "nothing answered on {port} at {rate} Bd",
// "no rig found", or the first poll's error.
CatLink connect_rig(const RigConfig& config, const ConnectOptions& options = {});

// The speeds tried for a configuration, in order (one 0 for a "tcp:" port
// without a speed).
std::vector<uint32_t> baud_rates_for(const RigConfig& config);

}  // namespace quorin::rig
