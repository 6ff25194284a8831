#pragma once
// The pieces of the rig session that stand on their own: the state record,
// frequency setting and S-meter reading per family, the receive resampler,
// the online band passband, the waterfall and the speech chain.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "receiver/records.hpp"
#include "rig/transport.hpp"

namespace quorin::rig {

using core::Json;

// The receive-chain mode that listens to a radio mode ("usb" for anything
// not in the table).
std::string receive_mode_for_radio_mode(std::string_view radio_mode);

// "rig:state": connected, protocol, name, receiver, freq_hz, mode, ptt, error.
Json serialize_rig_state(const CatLink* link, const std::string& error);
void emit_rig_state(const core::EventEmitter& emit, const CatLink* link, const std::string& error);

// kHz to Hz, rounded; negative gives 0, too large the largest value.
uint64_t khz_to_hz(double khz);

// The bytes a tune writes, by family (the CI-V payload after 0x05 for Icom).
Bytes yaesu_old_freq_command(uint64_t hz);
Bytes yaesu_vintage_freq_command(uint64_t hz);
std::string fa_command(uint64_t hz, size_t digits);
// Sends the frequency (throws core::Error on the write errors that end the
// session) and marks it pending on the link.
void tune_radio(CatLink& link, uint64_t hz);

// S-meter conversions to dB (S9 = −73, S0 = −127).
float icom_meter_db(uint32_t v);
std::optional<float> semicolon_meter_db(const std::string& answer, bool kenwood);
float ft817_meter_db(uint8_t byte);
float vintage_meter_db(uint8_t b);
// One request; a successful conversion stores link.smeter.
void read_smeter(CatLink& link);

// The session's receive resampler: any rate to 12000 Hz.
struct RxResampler {
  explicit RxResampler(uint32_t rate);
  bool pass_through = false;
  std::array<float, 63> taps{};
  std::array<float, 63> history{};
  double pos = 0;
  double step = 1;
  float last = 0;
  void run(std::span<const float> in, std::vector<float>& out);
};

// Second-order section in transposed direct form II.
struct Biquad2 {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float z1 = 0, z2 = 0;
  float run(float x) {
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};
Biquad2 highpass_section(float edge_hz);
Biquad2 lowpass_section(float edge_hz);

// Low and high edge of a passband (lo, hi) in Hz.
std::pair<float, float> passband_edges(int32_t lo, int32_t hi);

// The online band's audio shaping for a passband, and its level measure.
struct AirPassband {
  AirPassband(int32_t lo, int32_t hi);
  int32_t lo, hi;
  std::vector<Biquad2> sections;
  void run(std::vector<float>& block);
};
float air_level_db(std::span<const float> block);

// The waterfall line maker.
struct RigWaterfall {
  std::optional<float> floor;
  uint64_t seq = 0;
  // The line's bytes and centre, or nothing without data.
  struct Line {
    std::vector<uint8_t> bins;  // 1024
    double cf_khz = 0;
    double span_khz = 0;
  };
  Line line(std::span<const float> buffer, double freq_khz, const std::string& radio_mode, int32_t lo, int32_t hi,
            uint8_t zoom);
};
double waterfall_span_khz(uint8_t zoom, const std::string& receive_mode);
// "rx:wf" payload (keys in byte order).
Json waterfall_payload(const RigWaterfall::Line& l, uint8_t zoom, uint64_t seq);

// The speech chain at 12000 Hz.
struct VoiceChain {
  explicit VoiceChain(const std::string& radio_mode = "");
  std::array<Biquad2, 6> sections;
  float ms = 0, gate = 0, agc = 1, env = 0;
  float cutoff_hz = 2700;
  float run(float x);
};

}  // namespace quorin::rig
