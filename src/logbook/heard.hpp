#pragma once
// Stations heard by the decoders: one row per call, band, mode, receiver and
// 10-minute period. The caller holds the `db` lock for every call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "logbook/db.hpp"
#include "logbook/qso.hpp"

namespace quorin::logbook {

inline constexpr int64_t kHeardListLimit = 3000;

struct Heard {
  std::optional<int64_t> id{};
  std::string first_utc{};  // "%Y-%m-%d %H:%M:%S", UTC
  std::string last_utc{};
  std::string call{}, band{}, mode{};
  std::optional<double> dial_khz{};
  std::optional<int64_t> snr_best{}, snr_last{};
  int64_t count = 0;
  std::optional<std::string> message{}, gridsquare{}, country{};
  std::optional<int64_t> cqz{};
  std::optional<double> lat{}, lon{};
  std::optional<std::string> receiver{}, my_call{};
  bool operator==(const Heard&) const = default;
};

// The 10-minute period of a time "YYYY-MM-DD HH:MM:SS": "YYYY-MM-DD HH:M0".
// Fails for a text too short to hold the tens of minutes.
std::string heard_bucket(std::string_view last_utc);

// Reads a row by column name; extra columns are ignored.
Heard row_to_heard(const Stmt& s);

// One statement: a new row, or the row of the same key and period updated.
// Uses last_utc, call, band, mode, dial_khz, snr_last, message, gridsquare,
// country, cqz, lat, lon, receiver and my_call of `h`.
bool upsert_heard(Db& db, const Heard& h);
// Newest first; search folds case for every script over call, country,
// locator and receiver.
std::vector<Heard> list_heard_rows(Db& db, const HeardFilter& f);
int64_t count_heard(Db& db);
// Rows still to send, oldest first: dirty ones, and those after the mark
// (last_utc, then id within one second).
std::vector<Heard> heard_rows_to_sync(Db& db, std::string_view mark_at, int64_t mark_id, int64_t limit);
// Clears dirty on each (id, count) whose count is unchanged since it was read.
void clear_heard_dirty(Db& db, std::span<const std::pair<int64_t, int64_t>> sent);
// The locator of the newest heard row or logged contact of the call.
std::optional<std::string> last_known_grid(Db& db, std::string_view call);

void heard_to_json(const Heard& h, std::string& out);
Json heard_to_json(const Heard& h);
void heard_list_to_json(std::span<const Heard> hs, std::string& out);

}  // namespace quorin::logbook
