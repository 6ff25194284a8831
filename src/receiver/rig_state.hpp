#pragma once
// The radio state a receiver source reports as "rig:state".
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace quorin::receiver {

struct RigState {
  bool connected = false;
  std::string protocol;
  std::string name;
  bool receiver = false;
  int64_t freq_hz = 0;
  std::string mode;
  bool ptt = false;
  std::string error;
};

// The eight keys in declaration order.
Json rig_state_to_value(const RigState& s);

}  // namespace quorin::receiver
