#include "site/sitesync.hpp"

#include <ctime>
#include <limits>
#include <map>
#include <tuple>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/heard.hpp"
#include "site/client.hpp"
#include "site/receivers.hpp"
#include "site/wait.hpp"

namespace quorin::site {

using logbook::ChangeMark;
using logbook::Db;

namespace {

const std::string& target() {
  static const std::string t = core::log::target_for("sitesync");
  return t;
}

std::string setting_or_empty(Db& db, std::string_view key) {
  try {
    return logbook::get_setting(db, key).value_or("");
  } catch (const core::Error&) {
    return "";
  }
}

// A mark without its id (written before ids were kept) covers its whole second.
ChangeMark read_mark(Db& db, const char* at_key, const char* id_key) {
  ChangeMark m{setting_or_empty(db, at_key), std::numeric_limits<int64_t>::max()};
  std::string id = setting_or_empty(db, id_key);
  if (!id.empty()) {
    try {
      size_t used = 0;
      long long v = std::stoll(id, &used);
      if (used == id.size()) m.id = v;
    } catch (const std::exception&) {
    }
  }
  return m;
}

bool before(const ChangeMark& a, const ChangeMark& b) { return std::tie(a.at, a.id) < std::tie(b.at, b.id); }

std::string utc_seconds(core::Clock::wall_tp t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_nonempty(const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

struct Observation {
  std::string call, band, mode, receiver;
  const ReceiverPlace* place = nullptr;
  std::string first_utc, last_utc;
  int64_t count = 0;
  std::optional<int64_t> snr_best;
  std::optional<std::string> grid, country;
  std::optional<double> lat, lon, dial_khz;
};

Json to_json(const Observation& o) {
  Json j = Json::object();
  j["call"] = o.call;
  j["band"] = o.band;
  j["mode"] = o.mode;
  j["receiver"] = o.receiver;
  j["receiver_name"] = o.place ? Json(o.place->name) : Json(nullptr);
  j["receiver_loc"] = o.place ? Json(o.place->loc) : Json(nullptr);
  j["receiver_lat"] = o.place && o.place->gps ? Json(o.place->gps->first) : Json(nullptr);
  j["receiver_lon"] = o.place && o.place->gps ? Json(o.place->gps->second) : Json(nullptr);
  j["first_utc"] = o.first_utc;
  j["last_utc"] = o.last_utc;
  j["count"] = o.count;
  j["snr_best"] = opt(o.snr_best);
  j["grid"] = opt(o.grid);
  j["country"] = opt(o.country);
  j["lat"] = opt(o.lat);
  j["lon"] = opt(o.lon);
  j["dial_khz"] = opt(o.dial_khz);
  return j;
}

std::optional<Json> site_qso(const logbook::Qso& q) {
  if (q.qso_date.size() < 8 || q.time_on.size() < 4) return std::nullopt;
  const std::string& d = q.qso_date;
  const std::string& t = q.time_on;
  std::string utc = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + t.substr(0, 2) + ":" +
                    t.substr(2, 2) + ":" + (t.size() >= 6 ? t.substr(4, 2) : std::string("00"));
  Json j = Json::object();
  j["call"] = q.call;
  j["qso_utc"] = utc;
  j["band"] = q.band;
  j["mode"] = q.mode;
  // Frequencies below 1000 are MHz; larger ones were typed in kHz already.
  j["freq_khz"] = q.freq ? Json(*q.freq < 1000 ? *q.freq * 1000 : *q.freq) : Json(nullptr);
  j["rst_sent"] = opt(q.rst_sent);
  j["rst_rcvd"] = opt(q.rst_rcvd);
  j["grid"] = opt_nonempty(q.gridsquare);
  j["country"] = opt_nonempty(q.country);
  j["lat"] = opt(q.lat);
  j["lon"] = opt(q.lon);
  return j;
}

}  // namespace

std::optional<SiteSyncBatch> collect_site_sync(const SiteContext& ctx) {
  SiteSyncBatch b;
  std::vector<logbook::Heard> heard;
  std::vector<logbook::ChangedQso> qsos;
  std::string upper;
  ChangeMark heard_mark, qso_mark;
  bool go = ctx.db->with([&](Db& db) {
    if (!logbook::setting_on(db, "site_share")) return false;
    b.base = core::env::site_base_url();
    b.token = core::text::trim(setting_or_empty(db, "site_token"));
    if (b.base.empty() || b.token.empty()) return false;
    heard_mark = read_mark(db, "site_heard_mark", "site_heard_mark_id");
    qso_mark = read_mark(db, "site_qso_mark", "site_qso_mark_id");
    upper = utc_seconds(core::clock().wall());
    heard = logbook::heard_rows_to_sync(db, heard_mark.at, heard_mark.id, kSyncHeardLimit);
    qsos = logbook::qsos_changed_since(db, qso_mark, kSyncQsoLimit);
    return true;
  });
  if (!go || (heard.empty() && qsos.empty())) return std::nullopt;

  std::optional<ReceiverIndex> index;
  if (ctx.data_dir) {
    if (auto dir = ctx.data_dir()) index = read_receiver_index(*dir);
  }

  // Every row read moves the mark (not past the collection time), skipped
  // ones too: otherwise a head of skipped rows would be read for ever.
  b.heard_mark = heard_mark;
  std::vector<Observation> obs;
  std::map<std::tuple<std::string, std::string, std::string, std::string, std::string>, size_t> at;
  for (const auto& h : heard) {
    if (h.id) b.clear.emplace_back(*h.id, h.count);
    ChangeMark m{h.last_utc, h.id.value_or(0)};
    if (h.last_utc <= upper && before(b.heard_mark, m)) b.heard_mark = m;
    if (h.receiver && *h.receiver == "air") continue;
    std::string receiver = h.receiver.value_or("unknown");
    std::string hour = h.first_utc.substr(0, 13);
    auto key = std::tuple{h.call, h.band, h.mode, receiver, hour};
    auto [it, fresh] = at.try_emplace(key, obs.size());
    if (fresh) {
      Observation o;
      o.call = h.call;
      o.band = h.band;
      o.mode = h.mode;
      o.receiver = receiver;
      if (index) {
        if (auto p = index->find(receiver); p != index->end()) o.place = &p->second;
      }
      o.first_utc = h.first_utc;
      o.last_utc = h.last_utc;
      o.dial_khz = h.dial_khz;
      obs.push_back(std::move(o));
    }
    Observation& o = obs[it->second];
    o.count += h.count;
    if (h.first_utc < o.first_utc) o.first_utc = h.first_utc;
    if (h.last_utc > o.last_utc) o.last_utc = h.last_utc;
    if (h.snr_best && (!o.snr_best || *h.snr_best > *o.snr_best)) o.snr_best = h.snr_best;
    if (!o.grid && h.gridsquare && !h.gridsquare->empty()) o.grid = h.gridsquare;
    if (!o.country && h.country && !h.country->empty()) o.country = h.country;
    if (!o.lat && h.lat) {
      o.lat = h.lat;
      o.lon = h.lon;
    }
  }

  b.qso_mark = qso_mark;
  Json qarr = Json::array();
  for (const auto& c : qsos) {
    if (before(b.qso_mark, c.mark())) b.qso_mark = c.mark();
    if (c.qso.prop_mode && *c.qso.prop_mode == "INTERNET") continue;
    if (auto j = site_qso(c.qso)) qarr.push_back(std::move(*j));
  }

  Json oarr = Json::array();
  for (const auto& o : obs) oarr.push_back(to_json(o));
  b.observations = oarr.size();
  b.qsos = qarr.size();
  Json payload = Json::object();
  payload["observations"] = std::move(oarr);
  payload["qsos"] = std::move(qarr);
  try {
    b.payload = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    throw core::Error(e.what());
  }
  return b;
}

void send_site_sync(const SiteContext& ctx, const SiteSyncBatch& b) {
  SiteRequest r;
  r.method = "POST";
  r.path = "/api/v1/ingest";
  r.timeout = kSyncTimeout;
  r.headers.emplace_back("authorization", bearer(b.token));
  r.headers.emplace_back("content-type", "application/json");
  r.body = b.payload;
  r.stop = ctx.stop;
  SiteAnswer a;
  try {
    a = site_request(b.base, r);
  } catch (const core::Error& e) {
    throw core::Error(b.base + ": " + e.what());
  }
  if (!a.ok()) {
    std::string body = core::text::valid_utf8(a.body) ? a.body : core::text::sanitize_utf8(a.body);
    size_t i = 0;
    for (int n = 0; i < body.size() && n < 200; ++n) {
      unsigned char c = static_cast<unsigned char>(body[i]);
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    std::string reason(reason_phrase(a.status));
    if (reason.empty()) reason = a.reason;
    throw core::Error("site answered " + std::to_string(a.status) + (reason.empty() ? "" : " " + reason) + ": " +
                      body.substr(0, std::min(i, body.size())));
  }
  ctx.db->with([&](Db& db) {
    logbook::clear_heard_dirty(db, b.clear);
    logbook::set_setting(db, "site_heard_mark", b.heard_mark.at);
    logbook::set_setting(db, "site_heard_mark_id", std::to_string(b.heard_mark.id));
    logbook::set_setting(db, "site_qso_mark", b.qso_mark.at);
    logbook::set_setting(db, "site_qso_mark_id", std::to_string(b.qso_mark.id));
    logbook::set_setting(db, "site_last_sync", utc_seconds(core::clock().wall()));
  });
  core::log::info(target(), "site sync: sent {} observation hours, {} QSOs", b.observations, b.qsos);
}

bool site_sync_once(const SiteContext& ctx) {
  auto b = collect_site_sync(ctx);
  if (!b) return false;
  send_site_sync(ctx, *b);
  return true;
}

SyncTimes sync_times() {
  using std::chrono::seconds;
  if (core::env::var("QUORIN_SYNC_FAST").value_or("") == "1") return {seconds(3), seconds(5)};
  return {seconds(60), seconds(300)};
}

void run_site_sync(const SiteContext& task_ctx, std::stop_token stop) {
  SiteContext ctx = task_ctx;
  ctx.stop = stop;
  const SyncTimes t = sync_times();
  if (!wait_or_stop(stop, t.first_wait)) return;
  while (!stop.stop_requested()) {
    try {
      site_sync_once(ctx);
    } catch (const std::exception& e) {
      core::log::warn(target(), "site sync: {}", e.what());
    }
    if (!wait_or_stop(stop, t.pause)) return;
  }
}

}  // namespace quorin::site
