#include "logbook/heard.hpp"

#include "logbook/json_out.hpp"

namespace quorin::logbook {

namespace {

constexpr const char* kUpsert =
    "INSERT INTO heard (first_utc, last_utc, call, band, mode, dial_khz, snr_best, snr_last, count, message, "
    "gridsquare, country, cqz, lat, lon, receiver, my_call, bucket, dirty) "
    "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?6, 1, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 1) "
    "ON CONFLICT(call, band, mode, receiver, bucket) DO UPDATE SET "
    "dirty=1, last_utc=excluded.last_utc, snr_last=excluded.snr_last, "
    // An unknown SNR neither beats a known one nor becomes a made-up value.
    "snr_best=CASE WHEN excluded.snr_last IS NULL THEN heard.snr_best "
    "WHEN heard.snr_best IS NULL THEN excluded.snr_last "
    "ELSE MAX(heard.snr_best, excluded.snr_last) END, "
    "count=heard.count+1, message=excluded.message, "
    "gridsquare=COALESCE(excluded.gridsquare, heard.gridsquare), "
    "lat=COALESCE(excluded.lat, heard.lat), lon=COALESCE(excluded.lon, heard.lon)";

std::vector<Heard> read_all(Stmt& s) {
  std::vector<Heard> out;
  while (s.step()) out.push_back(row_to_heard(s));
  return out;
}

// "YYYYMMDD" and "HHMM[SS]" as "YYYY-MM-DD HH:MM:SS", the heard table's form.
std::string qso_moment(const std::string& date, const std::string& time) {
  auto piece = [](const std::string& s, size_t at, size_t n, const char* dflt) {
    return s.size() >= at + n ? s.substr(at, n) : std::string(dflt);
  };
  return piece(date, 0, 4, "0000") + "-" + piece(date, 4, 2, "00") + "-" + piece(date, 6, 2, "00") + " " +
         piece(time, 0, 2, "00") + ":" + piece(time, 2, 2, "00") + ":" + piece(time, 4, 2, "00");
}

}  // namespace

std::string heard_bucket(std::string_view last_utc) {
  if (last_utc.size() < 15)
    throw core::Error("heard time `" + std::string(last_utc) + "` is not of the form YYYY-MM-DD HH:MM:SS");
  return std::string(last_utc.substr(0, 15)) + "0";
}

Heard row_to_heard(const Stmt& s) {
  Heard h;
  h.id = s.opt_integer(s.column("id"));
  h.first_utc = s.text(s.column("first_utc"));
  h.last_utc = s.text(s.column("last_utc"));
  h.call = s.text(s.column("call"));
  h.band = s.text(s.column("band"));
  h.mode = s.text(s.column("mode"));
  h.dial_khz = s.opt_real(s.column("dial_khz"));
  h.snr_best = s.opt_integer(s.column("snr_best"));
  h.snr_last = s.opt_integer(s.column("snr_last"));
  h.count = s.integer(s.column("count"));
  h.message = s.opt_text(s.column("message"));
  h.gridsquare = s.opt_text(s.column("gridsquare"));
  h.country = s.opt_text(s.column("country"));
  h.cqz = s.opt_integer(s.column("cqz"));
  h.lat = s.opt_real(s.column("lat"));
  h.lon = s.opt_real(s.column("lon"));
  h.receiver = s.opt_text(s.column("receiver"));
  h.my_call = s.opt_text(s.column("my_call"));
  return h;
}

bool upsert_heard(Db& db, const Heard& h) {
  const std::string bucket = heard_bucket(h.last_utc);
  Stmt s(db, kUpsert);
  s.bind(1, h.last_utc);
  s.bind(2, h.call);
  s.bind(3, h.band);
  s.bind(4, h.mode);
  s.bind(5, h.dial_khz);
  s.bind(6, h.snr_last);
  s.bind(7, h.message);
  s.bind(8, h.gridsquare);
  s.bind(9, h.country);
  s.bind(10, h.cqz);
  s.bind(11, h.lat);
  s.bind(12, h.lon);
  s.bind(13, h.receiver);
  s.bind(14, h.my_call);
  s.bind(15, bucket);
  s.run();
  return true;
}

std::vector<Heard> list_heard_rows(Db& db, const HeardFilter& f) {
  std::string sql = "SELECT * FROM heard WHERE 1=1";
  const auto pattern = search_pattern(f.search);
  const bool band = f.band && !f.band->empty();
  const bool mode = f.mode && !f.mode->empty();
  if (pattern)
    sql += " AND search_match(?1, call, country, gridsquare, receiver)";
  if (band) sql += " AND band = ?2";
  if (mode) sql += " AND mode = ?3";
  sql += " ORDER BY last_utc DESC, id DESC LIMIT ?4";
  Stmt s(db, sql);
  if (pattern) s.bind(1, *pattern);
  if (band) s.bind(2, *f.band);
  if (mode) s.bind(3, *f.mode);
  s.bind(4, f.limit.value_or(kHeardListLimit));
  return read_all(s);
}

int64_t count_heard(Db& db) {
  Stmt s(db, "SELECT COUNT(*) FROM heard");
  s.step();
  return s.integer(0);
}

std::vector<Heard> heard_rows_to_sync(Db& db, std::string_view mark_at, int64_t mark_id, int64_t limit) {
  Stmt s(db,
         "SELECT * FROM heard WHERE dirty=1 OR last_utc > ?1 OR (last_utc = ?1 AND id > ?2) "
         "ORDER BY last_utc ASC, id ASC LIMIT ?3");
  s.bind(1, mark_at);
  s.bind(2, mark_id);
  s.bind(3, limit);
  return read_all(s);
}

void clear_heard_dirty(Db& db, std::span<const std::pair<int64_t, int64_t>> sent) {
  if (sent.empty()) return;
  Stmt s(db, "UPDATE heard SET dirty=0 WHERE id=?1 AND count=?2");
  for (const auto& [id, count] : sent) {
    s.bind(1, id);
    s.bind(2, count);
    s.run();
    s.reset();
  }
}

std::optional<std::string> last_known_grid(Db& db, std::string_view call) {
  std::optional<std::pair<std::string, std::string>> heard, logged;  // (moment, locator)
  {
    Stmt s(db,
           "SELECT last_utc, gridsquare FROM heard WHERE call=?1 AND gridsquare IS NOT NULL AND gridsquare<>'' "
           "ORDER BY last_utc DESC, id DESC LIMIT 1");
    s.bind(1, call);
    if (s.step()) heard.emplace(s.text(0), s.text(1));
  }
  {
    Stmt s(db,
           "SELECT qso_date, time_on, gridsquare FROM qsos WHERE call=?1 AND gridsquare IS NOT NULL AND "
           "gridsquare<>'' ORDER BY qso_date DESC, time_on DESC, id DESC LIMIT 1");
    s.bind(1, call);
    if (s.step()) logged.emplace(qso_moment(s.text(0), s.text(1)), s.text(2));
  }
  if (heard && logged) return logged->first > heard->first ? logged->second : heard->second;
  if (heard) return heard->second;
  if (logged) return logged->second;
  return std::nullopt;
}

namespace {

template <class F>
void each_field(const Heard& h, F&& f) {
  f("id", h.id);
  f("first_utc", h.first_utc);
  f("last_utc", h.last_utc);
  f("call", h.call);
  f("band", h.band);
  f("mode", h.mode);
  f("dial_khz", h.dial_khz);
  f("snr_best", h.snr_best);
  f("snr_last", h.snr_last);
  f("count", h.count);
  f("message", h.message);
  f("gridsquare", h.gridsquare);
  f("country", h.country);
  f("cqz", h.cqz);
  f("lat", h.lat);
  f("lon", h.lon);
  f("receiver", h.receiver);
  f("my_call", h.my_call);
}

}  // namespace

void heard_to_json(const Heard& h, std::string& out) {
  out += '{';
  bool first = true;
  each_field(h, [&](std::string_view k, const auto& v) {
    jsonout::key(out, k, first);
    jsonout::val(out, v);
    first = false;
  });
  out += '}';
}

Json heard_to_json(const Heard& h) {
  Json o = Json::object();
  each_field(h, [&](std::string_view k, const auto& v) { o[std::string(k)] = jsonout::jval(v); });
  return o;
}

void heard_list_to_json(std::span<const Heard> hs, std::string& out) {
  out += '[';
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i) out += ',';
    heard_to_json(hs[i], out);
  }
  out += ']';
}

}  // namespace quorin::logbook
