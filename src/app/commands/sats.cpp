// The satellite tab's commands: arguments in, the satellite subsystem's
// records out as JSON, every computation on the worker pool.
#include "app/commands/sats.hpp"

#include <algorithm>
#include <cmath>

#include "app/app.hpp"
#include "app/background.hpp"
#include "core/env.hpp"
#include "app/state.hpp"
#include "logbook/db.hpp"
#include "logbook/locator.hpp"
#include "sats/fetch.hpp"

namespace fs = std::filesystem;

namespace quorin {

sats::SatConfig app_sat_config() {
  sats::SatConfig c;
  c.tle_dir = []() -> std::optional<fs::path> {
    try {
      fs::path dir = core::env::app_data_dir() / "tle";
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return std::nullopt;
      return dir;
    } catch (const core::Error&) {
      return std::nullopt;
    }
  };
  c.service_base = [] {
    auto v = core::env::var("QUORIN_CELESTRAK_BASE");
    return v && !v->empty() ? *v : std::string(sats::kDefaultServiceBase);
  };
  return c;
}

void load_sat_cache(App& app) {
  auto st = app.state();
  if (!st || !st->sats) return;
  st->sats->load_cache();
  st->sats->start_refresh_task();
}

namespace commands {
namespace {

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json num(const std::optional<double>& v) { return v ? num(*v) : Json(nullptr); }

Json pairs(const std::vector<sats::LatLonPair>& pts) {
  Json a = Json::array();
  for (const auto& p : pts) a.push_back(Json::array({num(p[0]), num(p[1])}));
  return a;
}

Json sky_json(const sats::SkyPoint& p) { return Json::array({num(p.t), num(p.az), num(p.el)}); }

Json position_json(const sats::SatPosition& p) {
  Json o = Json::object();
  o["norad"] = p.norad;
  o["name"] = p.name;
  o["group"] = p.group;
  o["groups"] = p.groups;
  o["lat"] = num(p.lat);
  o["lon"] = num(p.lon);
  o["alt_km"] = num(p.alt_km);
  o["speed_kms"] = num(p.speed_kms);
  o["footprint_km"] = num(p.footprint_km);
  o["az"] = num(p.az);
  o["el"] = num(p.el);
  o["range_km"] = num(p.range_km);
  o["range_rate"] = num(p.range_rate);
  o["next_pass"] = p.next_pass ? commands::to_json(*p.next_pass) : Json(nullptr);
  return o;
}

// The satellites of the running program; none before start-up made them.
std::shared_ptr<sats::Satellites> satellites(App& app) {
  auto st = app.state();
  return st ? st->sats : nullptr;
}

}  // namespace

Json to_json(const sats::SatPass& p) {
  Json o = Json::object();
  o["norad"] = p.norad;
  o["aos"] = num(p.aos);
  o["los"] = num(p.los);
  o["max_time"] = num(p.max_time);
  o["max_el"] = num(p.max_el);
  o["aos_az"] = num(p.aos_az);
  o["max_az"] = num(p.max_az);
  o["los_az"] = num(p.los_az);
  return o;
}

Json to_json(const sats::SatTrack& t) {
  Json o = Json::object();
  o["norad"] = t.norad;
  o["points"] = pairs(t.points);
  o["now_index"] = t.now_index;
  o["footprint"] = pairs(t.footprint);
  return o;
}

Json to_json(const sats::SatNow& n) {
  Json o = Json::object();
  o["time"] = num(n.time);
  o["observer"] = n.observer ? Json::array({num(n.observer->lat), num(n.observer->lon)}) : Json(nullptr);
  o["tle_age_h"] = num(n.tle_age_h);
  Json list = Json::array();
  for (const auto& p : n.sats) list.push_back(position_json(p));
  o["sats"] = std::move(list);
  return o;
}

std::optional<sats::Observer> observer_position(AppState& st) {
  std::string grid;
  try {
    grid = st.db.with([](logbook::Db& db) {
      try {
        return logbook::get_setting(db, "my_grid").value_or("");
      } catch (const core::Error&) {
        return std::string();
      }
    });
  } catch (const core::PoisonedLock&) {
  }
  auto p = logbook::locator_to_latlon(grid);
  if (!p) return std::nullopt;
  return sats::Observer{p->lat, p->lon};
}

void install_sats(Dispatcher& d) {
  d.add("sat_now", Runs::TaskPool, Needs::Nothing, [](Invocation& inv) -> Json {
    auto at = inv.args.opt<double>("at");
    bool starlink = inv.args.opt<bool>("starlink").value_or(false);
    auto st = inv.app.state();
    sats::SatNow now;
    if (!st) {
      now.time = at ? *at : sats::wall_now();
      return to_json(now);
    }
    return to_json(st->sats->satellites_now(observer_position(*st), at, starlink));
  });

  d.add("sat_passes", Runs::TaskPool, Needs::Nothing, [](Invocation& inv) -> Json {
    auto norad = inv.args.req<uint32_t>("norad");
    auto hours = inv.args.req<double>("hours");
    auto from = inv.args.opt<double>("from");
    auto st = inv.app.state();
    Json out = Json::array();
    if (!st) return out;
    auto me = observer_position(*st);
    if (!me) return out;
    hours = std::clamp(hours, 1.0, 168.0);
    for (const auto& p : st->sats->passes_for_satellite(norad, me->lat, me->lon, hours, from)) out.push_back(to_json(p));
    return out;
  });

  d.add("sat_track", Runs::TaskPool, Needs::Nothing, [](Invocation& inv) -> Json {
    auto norad = inv.args.req<uint32_t>("norad");
    auto at = inv.args.opt<double>("at");
    auto s = satellites(inv.app);
    auto track = s ? s->ground_track(norad, at) : std::nullopt;
    if (!track) throw core::Error("unknown satellite");
    return to_json(*track);
  });

  d.add("sat_sky", Runs::TaskPool, Needs::Nothing, [](Invocation& inv) -> Json {
    auto norad = inv.args.req<uint32_t>("norad");
    auto from = inv.args.req<double>("from");
    auto to = inv.args.req<double>("to");
    auto st = inv.app.state();
    Json out = Json::array();
    if (!st) return out;
    auto me = observer_position(*st);
    if (!me) return out;
    for (const auto& p : st->sats->sky_track(norad, me->lat, me->lon, from, to)) out.push_back(sky_json(p));
    return out;
  });

  d.add("sat_refresh", Runs::Task, Needs::Nothing, [](Invocation& inv) -> Json {
    auto s = satellites(inv.app);
    if (!s) throw core::Error(invalid_args("state", "sat_refresh", "the application state is not ready yet"));
    return s->refresh_groups();
  });
}

}  // namespace commands
}  // namespace quorin
