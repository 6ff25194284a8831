#pragma once
// Finding the user's radio: the rigctld server a configuration names, the
// one port it names, or every serial port of the computer (and the extra
// candidates of QUORIN_RIG_SCAN), each tried through connect_rig.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "rig/connect.hpp"
#include "rig/ports.hpp"

namespace quorin::rig {

struct RigProbe {
  std::string protocol;
  std::string port;
  uint32_t baud = 0;
  uint8_t civ = 0;
  std::string name;
  bool receiver = false;
  uint64_t freq_hz = 0;
  std::string mode;
  std::vector<std::string> choices;
  std::string audio_in;
  std::string audio_out;
  std::vector<std::string> others;
};

struct ScanOptions {
  ConnectOptions connect;
  std::function<std::vector<SerialPortEntry>()> list_ports;             // empty: none
  std::function<std::pair<std::string, std::string>()> pick_audio;      // empty: no pick
};

// The models a link's identification cannot tell apart, first the likeliest.
std::vector<std::string> rig_choices(const CatLink& link);

// The ports to try when the configuration names none, in order.
std::vector<std::string> scan_candidates(const std::vector<SerialPortEntry>& ports, const char* extra);

// Blocks for as long as the connections take. Throws core::Error.
RigProbe scan_for_rig(RigConfig config, const ScanOptions& options);

Json serialize_rig_probe(const RigProbe& p);

}  // namespace quorin::rig
