#pragma once
// From a configuration to a working link: open the port or endpoint, find
// the family and the speed, identify the model, switch on the radio's own
// reports, poll once.
#include <stop_token>

#include "rig/engine.hpp"

namespace quorin::rig {

// What a connection run ends with when it is asked to stop.
inline constexpr const char* kRigSearchStopped = "rig search stopped: the program is exiting";

struct ConnectOptions {
  CatTimings timings;
  SerialOps* serial = nullptr;  // opening serial ports and their modem lines (tests watch them)
  std::stop_token stop;         // asked: the run ends between its tries with kRigSearchStopped
};

// Throws core::Error: the open errors, "nothing answered on {port} at {rate} Bd",
// "no rig found", or the first poll's error.
CatLink connect_rig(const RigConfig& config, const ConnectOptions& options = {});

// The speeds tried for a configuration, in order (one 0 for a "tcp:" port
// without a speed).
std::vector<uint32_t> baud_rates_for(const RigConfig& config);

}  // namespace quorin::rig
