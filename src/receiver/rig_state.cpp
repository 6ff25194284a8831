/*
 * Turns a RigState into a JSON object, one key per field and named like the field, for "rig:state"
 * events.
 */
#include "receiver/rig_state.hpp"

namespace quorin::receiver {

Json rig_state_to_value(const RigState& s) {
  Json j = Json::object();
  j["connected"] = s.connected;
  j["protocol"] = s.protocol;
  j["name"] = s.name;
  j["receiver"] = s.receiver;
  j["freq_hz"] = s.freq_hz;
  j["mode"] = s.mode;
  j["ptt"] = s.ptt;
  j["error"] = s.error;
  return j;
}

}  // namespace quorin::receiver
