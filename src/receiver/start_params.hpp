#pragma once
// What rx_start is given: which source to open and how the receiver is tuned
// and decodes from the first block on. Only JSON types are checked here; the
// parts that use a value deal with its sense.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorin::receiver {

// The radio's connection settings; every member optional in the reader.
struct RigConfig {
  std::string protocol;
  std::string port;
  uint32_t baud = 0;
  uint8_t civ = 0;
  std::string host;
  std::string url;
  std::string token;
  std::string grid;
  std::string audio_in;
  std::string ptt;
  std::string audio_out;
  float tx_level = 0;
  std::string sdr_host;
  std::string sdr_gain;
  int32_t sdr_ppm = 0;
  bool sdr_bias = false;
};

struct StartParams {
  std::string host;
  uint16_t port = 0;
  std::string url;
  std::string password;
  double freq_khz = 0;
  std::string mode = "usb";
  int32_t lo_cut = 200;
  int32_t hi_cut = 3000;
  bool ft8 = false;
  bool ft4 = false;
  bool audio = false;
  bool waterfall = false;
  uint8_t wf_zoom = 9;
  std::string decoder;
  std::optional<RigConfig> rig;
  // The station's own call from the settings (not part of the command's
  // arguments): FT8/FT4 messages to it may decode with its bits known.
  std::string my_call;
};

// Both throw core::json::ReadError with the reader's text.
RigConfig deserialize_rig_config(const Json& v);
StartParams parse_start_params(const Json& v);

inline RigConfig clone_rig_config(const RigConfig& c) { return c; }
inline StartParams clone_start_params(const StartParams& p) { return p; }

// `url` trimmed of white space is not empty.
bool has_url(const StartParams& p);

}  // namespace quorin::receiver

namespace quorin::core::json {
template <>
struct Reader<receiver::StartParams> {
  static receiver::StartParams read(const Json& v) { return receiver::parse_start_params(v); }
};
template <>
struct Reader<receiver::RigConfig> {
  static receiver::RigConfig read(const Json& v) { return receiver::deserialize_rig_config(v); }
};
}  // namespace quorin::core::json
