#pragma once
// Records and callables that pass between the receiver's threads.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/numeric.hpp"

namespace quorin::receiver {

// The one status record of the receiver, shared by handle with every session.
struct RxStatus {
  bool running = false;
  std::string source;
  double freq_khz = 0.0;
  std::string mode = "usb";
  int32_t lo_cut = 200;
  int32_t hi_cut = 3000;
  uint32_t sample_rate = 12000;
  float smeter_db = -127.0f;
  float slot_sec = 0.0f;
  uint32_t decodes_total = 0;
  bool ft8 = false;
  bool audio = false;
  uint8_t wf_zoom = 9;
  double wf_cf_khz = 0.0;
  double max_freq_khz = 30000.0;
  std::string message;
  std::string decoder;
  uint32_t audio_drops = 0;
  std::vector<std::pair<double, double>> ranges_khz;
  uint32_t rx_chans = 0;
  uint32_t chan_no_pwd = 0;
  double freq_offset_khz = 0.0;
  std::string rig_name;
  std::string rig_mode;
  bool rig_connected = false;
  bool rig_receiver = false;
  bool ptt = false;
  bool air = false;
};

using StatusHandle = std::shared_ptr<core::Guarded<RxStatus>>;

// The 28 keys in declaration order (the payload of "rx:status").
Json rx_status_to_value(const RxStatus& s);
std::string rx_status_compact(const RxStatus& s);
// Two blanks per level, for the diagnostics report.
std::string rx_status_indented(const RxStatus& s);

// One decoded message of a timed digital mode.
struct SlotDecode {
  std::string slot_utc;  // HHMMSS
  uint32_t time_ms = 0;
  float snr = 0;
  float dt = 0;
  float freq = 0;
  std::string text;
  std::string band;
  double dial_khz = 0;
  std::string mode;  // "FT8", "FT4", "WSPR", "MSK144"
  // FT8/FT4: 0 for a plain decode, 1 when decoded as a CQ, 2 as a message to
  // the own call (the codec's a-priori type); 0 for the other modes.
  uint8_t ap = 0;
};

using EventEmitter = std::function<void(std::string_view name, const Json& payload)>;
using DecodeSink = std::function<void(SlotDecode)>;

using Generation = std::shared_ptr<std::atomic<uint64_t>>;

// What a session emits through: once a later start or a stop has bumped the
// counter, the session's events are dropped.
class SessionEmitter {
 public:
  SessionEmitter() = default;
  SessionEmitter(Generation counter, EventEmitter inner, uint64_t gen)
      : counter_(std::move(counter)), inner_(std::move(inner)), gen_(gen) {}

  bool current() const { return counter_ && counter_->load() == gen_; }
  void emit_if_current_session(std::string_view name, const Json& payload) const {
    if (current() && inner_) inner_(name, payload);
  }
  void operator()(std::string_view name, const Json& payload) const { emit_if_current_session(name, payload); }
  uint64_t generation() const { return gen_; }

 private:
  Generation counter_;
  EventEmitter inner_;
  uint64_t gen_ = 0;
};

// Wall clock of the core as UTC seconds since 1970 (0 before 1970).
double wall_seconds();
// "HHMMSS" of the whole seconds of a Unix time, and its milliseconds of the day.
std::string utc_hhmmss(double unix_seconds);
uint32_t utc_day_ms(double unix_seconds);

// Runs one function per event after the locks are gone.
struct PendingEvent {
  EventEmitter emitter;
  std::string name;
  Json payload;
};
void emit_all(std::vector<PendingEvent>& events);

}  // namespace quorin::receiver
