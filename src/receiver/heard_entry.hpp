#pragma once
// Heard recording: each decode that names a sender becomes a HeardEntry,
// is completed with country and position, stored in the heard table (merged
// within its 10-minute period), offered to the spot-sharing queue and
// reported to the spot-report thread.
//
// Nothing here emits events: callers emit "log:heard" and "wsjtx:decode"
// themselves once every lock is released.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"

namespace quorin::spots {
class PskChannel;
}

namespace quorin::receiver {

// The stores a decode is recorded in, handed in by the application.
struct HeardStores {
  core::Guarded<logbook::Db>& db;
  const logbook::CtyTable& cty;
  spots::PskChannel* psk = nullptr;  // none: nothing is reported
};

struct HeardEntry {
  std::string call;
  std::optional<std::string> to;
  std::optional<std::string> grid;
  bool is_cq = false;
  bool cq_dx = false;
  int32_t snr = 0;
  uint32_t delta_freq = 0;  // audio offset, Hz
  uint32_t time_ms = 0;     // since 00:00 UTC
  std::string mode;
  std::string message;
  std::string band;
  // Country match: all four present or all absent.
  std::optional<std::string> entity, primary_prefix;
  std::optional<uint8_t> cqz;
  std::optional<std::string> cont;
  // Both present or both absent.
  std::optional<double> lat, lon;
  bool operator==(const HeardEntry&) const = default;
};

// The "wsjtx:decode" payload: every key written, absent values (and a
// position that is not finite) as null.
Json to_json(const HeardEntry& e);

// None when the line names no station.
std::optional<HeardEntry> build_heard_entry(const logbook::CtyTable& cty, std::string_view line, int32_t snr,
                                            uint32_t delta_freq, uint32_t time_ms, std::string_view mode,
                                            std::string_view band);

// A WSPR line "CALL GRID POWER dBm" split at white space: the first piece is
// the call, the second the locator. None only for a line without any piece.
std::optional<HeardEntry> build_wspr_heard_entry(const logbook::CtyTable& cty, std::string_view line, int32_t snr,
                                                 uint32_t delta_freq, uint32_t time_ms, std::string_view band);

// Without a locator in the line: the station's last known one from the
// heard table or the log, and its square's centre as position.
void fill_heard_grid(core::Guarded<logbook::Db>& db, HeardEntry& e);

// Stores or merges the heard row, then offers the spot. Answers whether the
// row was stored, i.e. whether the caller should emit "log:heard" (null
// payload). Never throws.
bool record_heard_station(core::Guarded<logbook::Db>& db, const HeardEntry& e, std::string_view receiver,
                          std::optional<double> dial_khz);

struct HeardWrite {
  HeardEntry entry;  // its locator is filled in as fill_heard_grid does
  std::optional<double> dial_khz;
};

// Many decodes at once: locator fill and heard rows in one transaction (one
// disk flush), then the spots. Answers how many rows were stored; a failed
// batch stores none and is logged. Never throws.
size_t record_heard_stations(core::Guarded<logbook::Db>& db, std::span<HeardWrite> writes, std::string_view receiver);

// Not for an empty or "air" receiver, nor without a positive dial frequency.
// Answers whether the queue kept the spot.
bool queue_shared_spot(const HeardEntry& e, std::string_view receiver, std::optional<double> dial_khz);

// "%Y-%m-%d %H:%M:%S" in UTC, whole seconds.
std::string heard_time_text(std::chrono::system_clock::time_point t);

// Conversions of decoder floats: nearest, halves away from zero, saturating,
// 0 for not-a-number (and, unsigned, for negatives).
int32_t round_to_i32(double v);
uint32_t round_to_u32(double v);
uint64_t round_to_u64(double v);

// What the decode sink knows of one decode of a timed digital mode.
struct HeardDecode {
  uint32_t time_ms = 0;
  float snr = 0;
  float freq = 0;  // audio offset, Hz
  std::string text{};
  std::string band{};
  double dial_khz = 0;
  std::string mode{};  // empty counts as "FT8"
};

// What the sink has to emit for a decode that named a station.
struct HeardOutcome {
  HeardEntry entry;     // after the locator fill
  bool heard_changed;   // emit "log:heard" with a null payload (window only)
  Json wsjtx_decode;    // emit "wsjtx:decode" with this payload (window only)
};

// The heard part of one decode: entry (WSPR by its own rule), locator fill,
// heard row, spot queue and the report to the spot-report thread. None when
// the decode names no station; then nothing was stored, queued or sent.
// `receiver` is "air" for the online band, else the status source. Takes
// the logbook lock and the queue lock one at a time; emits nothing.
std::optional<HeardOutcome> record_decode(const HeardStores& st, const HeardDecode& d, std::string_view receiver);

}  // namespace quorin::receiver
