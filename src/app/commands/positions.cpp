// Positions, distances, bearings and locators for the page: what the country
// file and the log know of a call, paths to locators, a guess of the own
// locator and the computer's position from its network address.
#include "app/commands/positions.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>

#include "app/commands/logbook.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "app/state.hpp"
#include "core/unicode.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "logbook/locator.hpp"
#include "logbook/qso_store.hpp"
#include "net/http.hpp"

namespace quorin::commands {
namespace {

using logbook::Db;
using logbook::LatLon;

constexpr const char* kTarget = QLOG_TARGET("positions");

// Both over HTTPS: the answer places the user on a map.
constexpr const char* kDefaultGeoIpUrls[] = {
    "https://api.techniknews.net/ipgeo/",
    "https://ipwho.is/?fields=latitude,longitude",
};

constexpr long kGeoIpTimeoutMs = 4000;
constexpr size_t kMaxBody = 64 * 1024;  // an answer of two numbers is tiny

std::mutex g_lookup_mu;
OwnGridLookup g_lookup;

std::mutex g_ip_mu;
std::optional<LatLon> g_ip_position;

Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

struct Path {
  std::optional<double> distance, bearing;
};

// From the own locator's centre to (lat, lon); nothing without a valid own
// locator.
Path path_from(const std::optional<std::string>& my_grid, double lat, double lon) {
  Path p;
  if (!my_grid) return p;
  auto me = logbook::locator_to_latlon(*my_grid);
  if (!me) return p;
  p.distance = logbook::distance_km(me->lat, me->lon, lat, lon);
  p.bearing = logbook::bearing_deg(me->lat, me->lon, lat, lon);
  return p;
}

std::vector<std::string> sorted_distinct(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

Json call_info(Invocation& inv) {
  std::string call = core::text::to_upper(core::text::trim(inv.args.req<std::string>("call")));
  auto my_grid = inv.args.opt<std::string>("myGrid");
  AppState& st = inv.st();

  auto cty = logbook::lookup_call(country_table(st), call);
  Path p;
  if (cty) p = path_from(my_grid, cty->lat, cty->lon);

  auto previous = st.db.with([&](Db& db) {
    // One or two characters are a call still being typed.
    if (call.size() < 3) return std::vector<logbook::PreviousQso>{};
    return logbook::previous_qsos(db, call);
  });

  std::vector<std::string> bands, modes;
  Json prev = Json::array();
  for (const auto& q : previous) {
    bands.push_back(q.band);
    modes.push_back(q.mode);
    prev.push_back(logbook::previous_qso_to_json(q));
  }

  Json out = Json::object();
  out["call"] = call;
  out["cty"] = logbook::to_json(cty);
  out["distance_km"] = number_or_null(p.distance);
  out["bearing"] = number_or_null(p.bearing);
  out["previous"] = std::move(prev);
  out["worked_bands"] = sorted_distinct(std::move(bands));
  out["worked_modes"] = sorted_distinct(std::move(modes));
  return out;
}

Json grid_path(Invocation& inv) {
  auto grid = inv.args.req<std::string>("grid");
  auto my_grid = inv.args.opt<std::string>("myGrid");
  auto target = logbook::locator_to_latlon(grid);
  if (!target) throw core::Error("invalid grid");
  Path p = path_from(my_grid, target->lat, target->lon);
  Json out = Json::object();
  out["lat"] = target->lat;
  out["lon"] = target->lon;
  out["distance_km"] = number_or_null(p.distance);
  out["bearing"] = number_or_null(p.bearing);
  return out;
}

Json grid_from_latlon(Invocation& inv) {
  auto lat = inv.args.req<double>("lat");
  auto lon = inv.args.req<double>("lon");
  return logbook::latlon_to_locator(lat, lon);
}

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

Json own_grid_guess(Invocation& inv) {
  AppState& st = inv.st();
  struct Known {
    std::optional<std::string> grid;
    std::string call;
    bool lookup_configured = false;
  };
  Known k;
  try {
    k = st.db.with([](Db& db) {
      Known r;
      r.grid = logbook::most_used_my_grid(db);
      r.call = core::text::to_upper(core::text::trim(logbook::get_setting(db, "my_call").value_or("")));
      r.lookup_configured = present(logbook::get_setting(db, "qrz_user"));
      if (!r.lookup_configured) r.lookup_configured = present(logbook::get_setting(db, "hamqth_user"));
      return r;
    });
  } catch (const core::PoisonedLock&) {
    throw core::Error("db lock");
  }
  // The lock is released here: a slow lookup service never blocks the log.
  if (k.grid) return Json::array({*k.grid, "log"});
  if (k.call.empty() || !k.lookup_configured) return nullptr;

  OwnGridLookup lookup;
  {
    std::lock_guard g(g_lookup_mu);
    lookup = g_lookup;
  }
  if (!lookup) {
    core::log::debug(kTarget, "own locator guess: no online lookup available");
    return nullptr;
  }
  std::optional<std::string> grid;
  try {
    grid = lookup(st, k.call);
  } catch (const core::Error&) {
    return nullptr;  // a failed lookup is no answer, not an error
  }
  if (!grid || !logbook::locator_to_latlon(*grid)) return nullptr;
  return Json::array({core::text::to_upper(core::text::trim(*grid)), "lookup"});
}

// One service: a position, or none for any failure along the way.
std::optional<LatLon> ask_service(const std::string& url) {
  net::HttpRequest r;
  r.url = url;
  r.user_agent = net::kFixedUserAgent;
  r.timeout = std::chrono::milliseconds(kGeoIpTimeoutMs);
  r.connect_timeout = r.timeout;
  r.max_answer = kMaxBody;
  r.compressed = true;
  std::string body;
  try {
    body = net::http(r).body;
  } catch (const core::Error&) {
    return std::nullopt;
  }
  Json j;
  try {
    j = core::json::parse(body);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  // Services name the two members "lat"/"lon" or "latitude"/"longitude".
  auto lat = j.find("lat");
  auto lon = j.find("lon");
  if (lat == j.end() || lon == j.end()) {
    lat = j.find("latitude");
    lon = j.find("longitude");
  }
  if (lat == j.end() || lon == j.end() || !lat->is_number() || !lon->is_number()) return std::nullopt;
  LatLon p{lat->get<double>(), lon->get<double>()};
  // 0,0 is what a service answers when it does not know.
  if (!(std::fabs(p.lat) <= 90.0) || !(std::fabs(p.lon) <= 180.0) || (p.lat == 0.0 && p.lon == 0.0))
    return std::nullopt;
  return p;
}

Json geo_ip(Invocation&) {
  {
    std::lock_guard g(g_ip_mu);
    if (g_ip_position) return Json::array({g_ip_position->lat, g_ip_position->lon});
  }
  for (const std::string& url : geoip_urls()) {
    auto p = ask_service(url);
    if (!p) continue;
    core::log::info(kTarget, "position from IP: {:.2f}, {:.2f} ({})", p->lat, p->lon, url);
    {
      std::lock_guard g(g_ip_mu);
      g_ip_position = *p;
    }
    return Json::array({p->lat, p->lon});
  }
  core::log::warn(kTarget, "position from IP: no answer from either service");
  return nullptr;
}

}  // namespace

void set_own_grid_lookup(OwnGridLookup fn) {
  std::lock_guard g(g_lookup_mu);
  g_lookup = std::move(fn);
}

std::vector<std::string> geoip_urls() {
  std::vector<std::string> out;
  if (auto v = core::env::var("QUORIN_GEOIP_URLS")) {
    std::istringstream in(*v);
    for (std::string u; in >> u;) out.push_back(u);
  }
  if (out.empty()) out.assign(std::begin(kDefaultGeoIpUrls), std::end(kDefaultGeoIpUrls));
  return out;
}

void reset_ip_position_cache() {
  std::lock_guard g(g_ip_mu);
  g_ip_position.reset();
}

void install_positions(Dispatcher& d) {
  d.add("call_info", Runs::Main, Needs::State, call_info);
  d.add("grid_path", Runs::Main, Needs::Nothing, grid_path);
  d.add("grid_from_latlon", Runs::Main, Needs::Nothing, grid_from_latlon);
  d.add("own_grid_guess", Runs::Task, Needs::State, own_grid_guess);
  d.add("geo_ip", Runs::Task, Needs::Nothing, geo_ip);
}

}  // namespace quorin::commands
