/*
 * Builds heard entries from decoded lines and records them. A parsed message, or for WSPR the
 * first two words, gives the call and locator; the country table adds entity, zone, continent and
 * a fallback position. record_decode is the path for one decode: build the entry, fill a missing
 * locator from the logbook, upsert the heard row with the stored own call, queue a shared spot and
 * send a spot report. record_heard_stations does the same for a batch inside one transaction. Each
 * logbook step takes the Guarded lock on its own and catches errors, so a failure does not stop
 * the spot.
 */
#include "receiver/heard_entry.hpp"
#include "receiver/records.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "logbook/db.hpp"
#include "logbook/heard.hpp"
#include "logbook/locator.hpp"
#include "receiver/parse.hpp"
#include "site/dxfeed.hpp"
#include "spots/pskreporter.hpp"

namespace quorin::receiver {
namespace {

template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json position_json(const std::optional<double>& v) {
  // A non-finite latitude or longitude becomes null, because JSON has no NaN or infinity.
  return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}

void set_country(HeardEntry& e, const std::optional<logbook::CtyMatch>& m) {
  // Without a match, all four country fields stay absent, keeping HeardEntry's all-or-nothing
  // rule.
  if (!m) return;
  e.entity = m->entity;
  e.primary_prefix = m->primary_prefix;
  e.cqz = m->cqz;
  e.cont = m->cont;
}

// The locator's centre, else the country's position, else none.
void set_position(HeardEntry& e, std::optional<logbook::LatLon> square, const std::optional<logbook::CtyMatch>& m) {
  // The locator's position wins; a locator that locator_to_latlon rejects arrives here as none,
  // and the country's position is used instead.
  if (square) {
    e.lat = square->lat;
    e.lon = square->lon;
  } else if (m) {
    e.lat = m->lat;
    e.lon = m->lon;
  }
}

}  // namespace

// Halves away from zero, then the receiver's one saturating conversion.
int32_t round_to_i32(double v) { return core::saturate_cast<int32_t>(std::round(v)); }
// For example, 1234.5 gives 1235 and -2.5 gives 0 after saturation.
uint32_t round_to_u32(double v) { return core::saturate_cast<uint32_t>(std::round(v)); }
uint64_t round_to_u64(double v) { return core::saturate_cast<uint64_t>(std::round(v)); }

Json to_json(const HeardEntry& e) {
  Json o = Json::object();
  o["call"] = e.call;
  o["to"] = opt_json(e.to);
  o["grid"] = opt_json(e.grid);
  o["is_cq"] = e.is_cq;
  o["cq_dx"] = e.cq_dx;
  o["snr"] = e.snr;
  o["delta_freq"] = e.delta_freq;
  o["time_ms"] = e.time_ms;
  o["mode"] = e.mode;
  o["message"] = e.message;
  o["band"] = e.band;
  o["entity"] = opt_json(e.entity);
  o["primary_prefix"] = opt_json(e.primary_prefix);
  o["cqz"] = e.cqz ? Json(static_cast<unsigned>(*e.cqz)) : Json(nullptr);
  o["cont"] = opt_json(e.cont);
  o["lat"] = position_json(e.lat);
  o["lon"] = position_json(e.lon);
  return o;
}

std::optional<HeardEntry> build_heard_entry(const logbook::CtyTable& cty, std::string_view line, int32_t snr,
                                            uint32_t delta_freq, uint32_t time_ms, std::string_view mode,
                                            std::string_view band) {
  auto p = parse_decoded_message(line);
  // A line naming no station, such as "TNX 73", yields no entry.
  if (!p) return std::nullopt;
  // The country is looked up by the sender's call, not by the addressee.
  const auto match = logbook::lookup_call(cty, p->call);
  HeardEntry e;
  e.call = std::move(p->call);
  e.to = std::move(p->to);
  e.grid = std::move(p->grid);
  e.is_cq = p->is_cq;
  e.cq_dx = p->cq_dx;
  e.snr = snr;
  e.delta_freq = delta_freq;
  e.time_ms = time_ms;
  e.mode = std::string(mode);
  e.message = std::string(line);
  e.band = std::string(band);
  set_country(e, match);
  set_position(e, e.grid ? logbook::locator_to_latlon(*e.grid) : std::nullopt, match);
  return e;
}

std::optional<HeardEntry> build_wspr_heard_entry(const logbook::CtyTable& cty, std::string_view line, int32_t snr,
                                                 uint32_t delta_freq, uint32_t time_ms, std::string_view band) {
  // The line is split at Unicode white space: "K1ABC FN42 37 dBm" gives the call K1ABC and the
  // grid FN42.
  const auto words = split_message_words(line);
  // A row with an empty call would name nobody.
  if (words.empty()) return std::nullopt;
  const auto match = logbook::lookup_call(cty, words[0]);
  HeardEntry e;
  e.call = std::string(words[0]);
  if (words.size() > 1) e.grid = std::string(words[1]);
  e.snr = snr;
  e.delta_freq = delta_freq;
  e.time_ms = time_ms;
  e.mode = "WSPR";
  e.message = std::string(line);
  e.band = std::string(band);
  set_country(e, match);
  set_position(e, e.grid ? logbook::locator_to_latlon(*e.grid) : std::nullopt, match);
  return e;
}

namespace {

std::optional<std::string> stored_my_call(logbook::Db& conn) {
  try {
    // An error reading the setting counts as no own call.
    return logbook::get_setting(conn, "my_call");
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

logbook::Heard heard_row(const HeardEntry& e, std::string_view receiver, std::optional<double> dial_khz,
                         const std::string& now, const std::optional<std::string>& my_call) {
  // A fresh row is seen first and last at `now`, with count 1 and equal best and last SNR; merging
  // with an existing row is left to upsert_heard.
  logbook::Heard row;
  row.first_utc = now;
  row.last_utc = now;
  row.call = e.call;
  row.band = e.band;
  row.mode = e.mode;
  row.dial_khz = dial_khz;
  row.snr_best = e.snr;
  row.snr_last = e.snr;
  row.count = 1;
  row.message = e.message;
  row.gridsquare = e.grid;
  row.country = e.entity;
  if (e.cqz) row.cqz = *e.cqz;
  row.lat = e.lat;
  row.lon = e.lon;
  row.receiver = std::string(receiver);
  row.my_call = my_call;
  return row;
}

// The locator fill of fill_heard_grid on a connection already held.
void fill_grid_from(logbook::Db& conn, HeardEntry& e) {
  // An entry whose line carried a locator keeps it.
  if (e.grid) return;
  std::optional<std::string> known;
  try {
    known = logbook::last_known_grid(conn, e.call);
  } catch (const core::Error&) {
    return;
  }
  if (!known) return;
  // The position changes only when the looked-up locator converts; the grid is set either way.
  if (auto sq = logbook::locator_to_latlon(*known)) {
    e.lat = sq->lat;
    e.lon = sq->lon;
  }
  e.grid = std::move(known);
}

}  // namespace

void fill_heard_grid(core::Guarded<logbook::Db>& db, HeardEntry& e) {
  if (e.grid) return;
  try {
    // A lock error leaves the entry unchanged.
    db.with([&](logbook::Db& conn) { fill_grid_from(conn, e); });
  } catch (const std::exception&) {
    // An unusable lock: no answer.
  }
}

std::string heard_time_text(std::chrono::system_clock::time_point t) {
  // Floored to whole seconds, so 12:00:05.9 becomes "12:00:05". gmtime_r gives UTC without shared
  // static state.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // strftime answers 0 when the text does not fit, which would give an empty string; a four-digit
  // year needs 19 characters.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

bool record_heard_station(core::Guarded<logbook::Db>& db, const HeardEntry& e, std::string_view receiver,
                          std::optional<double> dial_khz) {
  const std::string now = heard_time_text(quorin::core::clock().wall());

  std::optional<std::string> my_call;
  try {
    // The own call is read under its own lock before the upsert; a failure leaves it absent.
    my_call = db.with([](logbook::Db& conn) { return stored_my_call(conn); });
  } catch (const std::exception&) {
  }

  const logbook::Heard row = heard_row(e, receiver, dial_khz, now, my_call);
  bool stored = false;
  try {
    // False when upsert_heard declines the row or the lock throws.
    stored = db.with([&](logbook::Db& conn) { return logbook::upsert_heard(conn, row); });
  } catch (const std::exception&) {
    // Dropped silently: the heard list is a convenience, the spot still goes out.
  }

  // The spot is queued whether or not the row was stored.
  queue_shared_spot(e, receiver, dial_khz);
  return stored;
}

size_t record_heard_stations(core::Guarded<logbook::Db>& db, std::span<HeardWrite> writes, std::string_view receiver) {
  if (writes.empty()) return 0;
  // One timestamp serves the whole batch.
  const std::string now = heard_time_text(quorin::core::clock().wall());
  size_t stored = 0;
  try {
    db.with([&](logbook::Db& conn) {
      // One commit for the whole batch: a commit is a disk flush, and a
      // burst of decodes must not wait for one flush each.
      logbook::Transaction tx(conn);
      const auto my_call = stored_my_call(conn);
      for (HeardWrite& w : writes) {
        // The locator fill runs on the connection already held, inside the same transaction, so it
        // takes no extra lock per entry.
        fill_grid_from(conn, w.entry);
        try {
          if (logbook::upsert_heard(conn, heard_row(w.entry, receiver, w.dial_khz, now, my_call))) ++stored;
        } catch (const core::Error&) {
          // This row is lost; the others of the batch still go in.
        }
      }
      // Reached after every row was attempted; a row that failed with core::Error does not stop
      // the commit.
      tx.commit();
    });
  } catch (const std::exception& e) {
    // Any exception from the lock or the transaction counts the whole batch as unstored, even rows
    // that upsert_heard had accepted.
    stored = 0;
    core::log::warn(QLOG_TARGET("heard"), "{} heard stations not stored: {}", writes.size(), e.what());
  }
  // Spots go out for every write, even when the batch failed.
  for (const HeardWrite& w : writes) queue_shared_spot(w.entry, receiver, w.dial_khz);
  return stored;
}

bool queue_shared_spot(const HeardEntry& e, std::string_view receiver, std::optional<double> dial_khz) {
  // The online band is heard by everyone already; an unknown dial gives no frequency.
  if (receiver.empty() || receiver == "air" || !dial_khz || !(*dial_khz > 0)) return false;
  site::FeedSpot s;
  s.call = e.call;
  s.band = e.band;
  s.mode = e.mode;
  // Dial plus audio offset: 14074.0 kHz plus 1234 Hz gives 14075.234 kHz.
  s.khz = *dial_khz + e.delta_freq / 1000.0;
  s.snr = e.snr;
  s.grid = e.grid.value_or("");
  s.receiver = std::string(receiver);
  return site::feed_queue().offer(std::move(s));
}

std::optional<HeardOutcome> record_decode(const HeardStores& st, const HeardDecode& d, std::string_view receiver) {
  const std::string mode = d.mode.empty() ? "FT8" : d.mode;
  const int32_t snr = round_to_i32(d.snr);
  const uint32_t offset = round_to_u32(d.freq);
  const logbook::CtyTable& cty = st.cty;
  // WSPR lines go through the word rule; every other mode goes through the message parser.
  auto entry = mode == "WSPR" ? build_wspr_heard_entry(cty, d.text, snr, offset, d.time_ms, d.band)
                              : build_heard_entry(cty, d.text, snr, offset, d.time_ms, mode, d.band);
  if (!entry) return std::nullopt;

  // The locator fill and the row store each take the logbook lock separately.
  fill_heard_grid(st.db, *entry);
  const bool stored = record_heard_station(st.db, *entry, receiver, d.dial_khz);

  if (st.psk) {
    spots::PskSpot r;
    r.call = entry->call;
    r.mode = mode;
    r.grid = entry->grid;
    // In Hz: 7074.0 kHz times 1000 plus a 1500 Hz offset gives 7075500.
    r.freq_hz = round_to_u64(d.dial_khz * 1000.0 + static_cast<double>(d.freq));
    r.time = std::chrono::duration_cast<std::chrono::seconds>(quorin::core::clock().wall().time_since_epoch()).count();
    // Clamped to the int8_t range, so an SNR of -150 is sent as -127.
    r.snr = static_cast<int8_t>(std::clamp<int32_t>(entry->snr, -127, 127));
    st.psk->send(std::move(r));  // the thread decides about uploading; a gone thread is ignored
  }

  // Built after the fill, so the payload carries the filled-in locator and position.
  Json payload = to_json(*entry);
  return HeardOutcome{std::move(*entry), stored, std::move(payload)};
}

}  // namespace quorin::receiver
