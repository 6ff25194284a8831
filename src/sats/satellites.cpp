#include "sats/satellites.hpp"

#include <pthread.h>

#include <cmath>
#include <unordered_map>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "sats/fetch.hpp"

namespace fs = std::filesystem;

namespace quorin::sats {
namespace {

constexpr const char* kTarget = QLOG_TARGET("sats");

// A cache file, read only when it is a regular file: a FIFO or a device put
// in its place would hold start-up forever. Anything else there is named in
// the log and left alone.
std::optional<std::string> read_whole(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  try {
    return core::files::read_regular_file(p.string(), kMaxAnswerBytes);
  } catch (const core::Error& e) {
    core::log::warn(kTarget, "satellites: cache file left aside: {}", e.what());
    return std::nullopt;
  }
}

void write_whole(const fs::path& p, const std::string& data) { core::files::write_file_atomic(p.string(), data.data(), data.size()); }

template <class F>
void with_store_or_skip(core::Guarded<std::optional<SatState>>& store, F&& fn) {
  try {
    store.with(std::forward<F>(fn));
  } catch (const core::PoisonedLock&) {
  }
}

}  // namespace

std::vector<SatElements> parse_group(std::string_view text, const std::string& group) {
  auto sets = parse_tle_text(text, group);
  const size_t cap = group == kStarlink ? kMaxStarlinkSets : kMaxGroupSets;
  if (sets.size() > cap) {
    core::log::warn(kTarget, "satellites: {}: {} orbits, more than a group holds; the first {} are kept", group,
                    sets.size(), cap);
    sets.resize(cap);
  }
  return sets;
}

double wall_now() {
  double s = std::chrono::duration<double>(core::clock().wall().time_since_epoch()).count();
  return s < 0 ? 0.0 : s;
}

Satellites::Satellites(SatConfig cfg) : cfg_(std::move(cfg)) {}

Satellites::~Satellites() {
  {
    std::lock_guard g(task_mu_);
    stopping_ = true;
  }
  abort_ = true;
  task_cv_.notify_all();
  if (task_.joinable()) task_.join();
  if (next_thread_.joinable()) next_thread_.join();
}

std::optional<fs::path> Satellites::tle_dir() const {
  if (!cfg_.tle_dir) return std::nullopt;
  return cfg_.tle_dir();
}

std::string Satellites::fetch_group(const std::string& group, long timeout_s) {
  std::string base = cfg_.service_base ? cfg_.service_base() : std::string(kDefaultServiceBase);
  return http_get(group_url(base, group), timeout_s, &abort_);
}

std::vector<SatElements> Satellites::load_starlink_cache() const {
  auto dir = tle_dir();
  if (!dir) return {};
  auto text = read_whole(*dir / "starlink.txt");
  if (!text) return {};
  return parse_group(*text, kStarlink);
}

void Satellites::load_cache() {
  auto dir = tle_dir();
  if (!dir) return;
  auto stamp_text = read_whole(*dir / "stamp");
  if (!stamp_text) return;
  auto stamp = parse_stamp(*stamp_text);
  if (!stamp) return;
  std::vector<SatElements> list;
  for (const char* g : kMainGroups) {
    auto text = read_whole(*dir / (std::string(g) + ".txt"));
    if (!text) continue;
    auto sets = parse_group(*text, g);
    list.insert(list.end(), std::make_move_iterator(sets.begin()), std::make_move_iterator(sets.end()));
  }
  if (list.empty()) return;
  SatState st;
  st.sets = merge_sat_groups(std::move(list));
  st.starlink = load_starlink_cache();
  st.stamp = static_cast<double>(*stamp);
  double age = std::max(0.0, wall_now() - *st.stamp);
  core::log::info(kTarget, "satellites: {} orbits from disk ({} starlink), {:.1f} h old", st.sets.size(), st.starlink.size(),
            age / 3600.0);
  with_store_or_skip(store_, [&](std::optional<SatState>& s) { s = std::move(st); });
}

std::string Satellites::fetch_starlink() {
  std::string text = fetch_group(kStarlink, 60);
  if (parse_tle_text(text, kStarlink).size() < kMinStarlink) throw core::Error("too few orbits in the answer");
  return text;
}

uint64_t Satellites::refresh_groups() {
  // Everything is fetched and checked before anything is written.
  std::vector<std::pair<std::string, std::string>> answers;
  for (const char* g : kMainGroups) {
    std::string text;
    try {
      text = fetch_group(g, 30);
    } catch (const core::Error& e) {
      throw core::Error(std::string(g) + ": " + e.what());
    }
    if (parse_tle_text(text, g).empty()) throw core::Error(std::string(g) + ": no orbits in the answer");
    answers.emplace_back(g, std::move(text));
  }
  auto dir = tle_dir();
  if (!dir) throw core::Error("no data folder");

  // Each file goes to a temporary name beside it and is renamed into place,
  // so a crash or a second refresh never leaves a torn group file.
  std::vector<SatElements> combined;
  for (const auto& [g, text] : answers) {
    write_whole(*dir / (g + ".txt"), text);
    auto sets = parse_group(text, g);
    combined.insert(combined.end(), std::make_move_iterator(sets.begin()), std::make_move_iterator(sets.end()));
  }
  const double stamp = wall_now();
  try {
    write_whole(*dir / "stamp", std::to_string(static_cast<uint64_t>(std::floor(stamp))));
  } catch (const core::Error&) {
  }
  auto merged = merge_sat_groups(std::move(combined));
  const uint64_t count = merged.size();

  std::vector<SatElements> starlink;
  try {
    std::string text = fetch_starlink();
    try {
      write_whole(*dir / "starlink.txt", text);
    } catch (const core::Error&) {
    }
    starlink = parse_group(text, kStarlink);
  } catch (const core::Error& e) {
    core::log::warn(kTarget, "satellites: starlink: {}", e.what());
    starlink = load_starlink_cache();
  }

  try {
    store_.with([&](std::optional<SatState>& s) {
      SatState next;
      if (s) next.next.key = s->next.key;
      next.sets = std::move(merged);
      next.starlink = std::move(starlink);
      next.stamp = stamp;
      s = std::move(next);
    });
  } catch (const core::PoisonedLock&) {
    throw core::Error("catalogue lock");
  }
  return count;
}

void Satellites::refresh_cycle(bool& retry) {
  retry = false;
  std::optional<double> age;
  bool starlink_empty = false;
  with_store_or_skip(store_, [&](std::optional<SatState>& s) {
    if (!s || !s->stamp) return;
    double now = wall_now();
    if (now >= *s->stamp) age = now - *s->stamp;
    starlink_empty = s->starlink.empty();
  });
  if (age && *age <= kFreshSeconds) {
    if (!starlink_empty) return;
    try {
      std::string text = fetch_starlink();
      if (auto dir = tle_dir()) {
        try {
          write_whole(*dir / "starlink.txt", text);
        } catch (const core::Error&) {
        }
      }
      auto list = parse_group(text, kStarlink);
      core::log::info(kTarget, "satellites: {} starlink orbits fetched", list.size());
      with_store_or_skip(store_, [&](std::optional<SatState>& s) {
        if (s) s->starlink = std::move(list);
      });
    } catch (const core::Error& e) {
      core::log::warn(kTarget, "satellites: starlink: {}", e.what());
    }
    return;
  }
  try {
    uint64_t n = refresh_groups();
    core::log::info(kTarget, "satellites: {} orbits fetched", n);
  } catch (const core::Error& e) {
    core::log::warn(kTarget, "satellites: fetch failed: {}", e.what());
    retry = true;
  }
}

void Satellites::task_loop() {
  while (true) {
    {
      std::lock_guard g(task_mu_);
      if (stopping_) return;
    }
    bool retry = false;
    try {
      refresh_cycle(retry);
    } catch (const std::exception& e) {
      // The task lives as long as the program; a fault costs one cycle.
      core::log::error(kTarget, "satellites: refresh failed: {}", e.what());
      retry = true;
    }
    std::unique_lock lk(task_mu_);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(retry ? kRetryAfter : kCheckEvery);
    if (core::clock().wait_for(lk, task_cv_, wait, [&] { return stopping_; })) return;
  }
}

void Satellites::start_refresh_task() {
  if (task_.joinable()) return;
  task_ = std::thread([this] { task_loop(); });
  pthread_setname_np(task_.native_handle(), "sat-refresh");
}

std::optional<SatElements> Satellites::find_satellite(uint32_t norad) {
  std::optional<SatElements> found;
  with_store_or_skip(store_, [&](std::optional<SatState>& s) {
    if (!s) return;
    for (const auto* list : {&s->sets, &s->starlink})
      for (const auto& e : *list)
        if (e.norad == norad) {
          found = e;
          return;
        }
  });
  return found;
}

std::vector<SatPass> Satellites::passes_for_satellite(uint32_t norad, double lat, double lon, double hours,
                                                      std::optional<double> from) {
  auto sat = find_satellite(norad);
  if (!sat) return {};
  double t = from ? *from : wall_now();
  // The window opens 20 minutes early, so a pass in progress or just over
  // is listed.
  return predict_passes(*sat, lat, lon, t - 1200.0, hours, 30);
}

std::vector<SkyPoint> Satellites::sky_track(uint32_t norad, double lat, double lon, double from, double to) {
  auto sat = find_satellite(norad);
  if (!sat) return {};
  return sky_path(*sat, lat, lon, from, to);
}

std::optional<SatTrack> Satellites::ground_track(uint32_t norad, std::optional<double> at) {
  auto sat = find_satellite(norad);
  if (!sat) return std::nullopt;
  return ground_track_of(*sat, at ? *at : wall_now());
}

namespace {

// The pass after one that is over by `now`, when there is one in a day from
// `now`; none to add otherwise.
std::optional<SatPass> pass_after(const SatElements& sat, const Observer& o, const SatPass& over, double now) {
  if (over.los > now) return std::nullopt;
  auto p = predict_passes(sat, o.lat, o.lon, std::max(over.los, now), 24.0, 1);
  if (p.empty()) return std::nullopt;
  return p.front();
}

}  // namespace

void Satellites::compute_next_passes(Observer observer, std::optional<std::vector<uint32_t>> ended) {
  std::vector<SatElements> sets;
  uint64_t generation = 0;
  with_store_or_skip(store_, [&](std::optional<SatState>& s) {
    if (!s) return;
    generation = s->next.generation;
    if (!ended) {
      sets = s->sets;
      return;
    }
    for (const auto& e : s->sets)
      if (std::find(ended->begin(), ended->end(), e.norad) != ended->end()) sets.push_back(e);
  });
  const double now = wall_now();
  if (!ended) {
    const double start = now - 1200.0;
    auto began = std::chrono::steady_clock::now();
    std::vector<SatPass> found;
    for (const auto& sat : sets) {
      if (abort_) return;
      auto p = predict_passes(sat, observer.lat, observer.lon, start, 24.0, 1);
      if (p.empty()) continue;
      found.push_back(p.front());
      // The window opens 20 minutes early: a pass already over by now is
      // followed by the next one, so a live snapshot always has one.
      if (auto after = pass_after(sat, observer, p.front(), now)) found.push_back(*after);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    core::log::info(kTarget, "satellites: next passes for {} orbits in {:.2f} s", sets.size(), took);
    with_store_or_skip(store_, [&](std::optional<SatState>& s) {
      if (!s) return;
      s->next.passes = std::move(found);
      s->next.key = observer;
      s->next.computed_at = core::clock().now();
      ++s->next.generation;
    });
    return;
  }
  // Satellites whose cached passes are all over get their next one in a day
  // from now; one without leaves the list until the next computation.
  std::vector<SatPass> fresh;
  for (const auto& sat : sets) {
    if (abort_) return;
    auto p = predict_passes(sat, observer.lat, observer.lon, now, 24.0, 1);
    if (!p.empty()) fresh.push_back(p.front());
  }
  with_store_or_skip(store_, [&](std::optional<SatState>& s) {
    if (!s || s->next.generation != generation || !s->next.key || !(*s->next.key == observer)) return;
    auto& passes = s->next.passes;
    std::erase_if(passes, [&](const SatPass& p) {
      return std::find(ended->begin(), ended->end(), p.norad) != ended->end();
    });
    passes.insert(passes.end(), fresh.begin(), fresh.end());
  });
}

void Satellites::start_next_passes(Observer observer, std::optional<std::vector<uint32_t>> ended) {
  // The one before has finished: computing_ was clear.
  if (next_thread_.joinable()) next_thread_.join();
  uint64_t runs;
  {
    std::lock_guard g(next_mu_);
    runs = next_runs_;
  }
  try {
    next_thread_ = std::thread([this, observer, ended = std::move(ended)]() mutable {
      try {
        compute_next_passes(observer, std::move(ended));
      } catch (const std::exception& e) {
        core::log::error(kTarget, "satellites: next passes failed: {}", e.what());
      }
      {
        std::lock_guard g(next_mu_);
        ++next_runs_;
      }
      computing_ = false;
      next_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    computing_ = false;
    core::log::warn(kTarget, "satellites: next passes not computed: {}", e.what());
    return;
  }
  pthread_setname_np(next_thread_.native_handle(), "sat-passes");
  // Most lists are done well within the wait; a long one is not waited for.
  std::unique_lock g(next_mu_);
  next_cv_.wait_for(g, kNextPassWait, [&] { return next_runs_ != runs; });
}

SatNow Satellites::satellites_now(std::optional<Observer> observer, std::optional<double> at, bool starlink) {
  const double t = at ? *at : wall_now();

  if (observer) {
    bool due = false;
    std::vector<uint32_t> ended;
    with_store_or_skip(store_, [&](std::optional<SatState>& s) {
      if (!s) return;
      const auto& c = s->next;
      due = !c.key || !(*c.key == *observer) || !c.computed_at ||
            std::chrono::duration<double>(core::clock().now() - *c.computed_at).count() > kNextPassValid;
      if (due) return;
      // A satellite's passes stand together, in time order: the last one tells.
      const double w = wall_now();
      for (size_t i = 0; i < c.passes.size(); ++i)
        if ((i + 1 == c.passes.size() || c.passes[i + 1].norad != c.passes[i].norad) && c.passes[i].los <= w)
          ended.push_back(c.passes[i].norad);
    });
    // One computation at a time; a snapshot meanwhile uses the passes as
    // they stand.
    if ((due || !ended.empty()) && !computing_.exchange(true))
      start_next_passes(*observer, due ? std::nullopt : std::optional<std::vector<uint32_t>>(std::move(ended)));
  }

  SatNow now;
  now.time = t;
  now.observer = observer;
  std::vector<SatElements> list;
  std::vector<SatPass> passes;
  with_store_or_skip(store_, [&](std::optional<SatState>& s) {
    if (!s) return;
    list = starlink ? s->starlink : s->sets;
    double w = wall_now();
    if (s->stamp && w >= *s->stamp) now.tle_age_h = (w - *s->stamp) / 3600.0;
    if (!starlink) passes = s->next.passes;
  });
  // Where each satellite's cached passes begin, found by number.
  std::unordered_map<uint32_t, size_t> pass_of;
  pass_of.reserve(passes.size());
  for (size_t i = 0; i < passes.size(); ++i) pass_of.emplace(passes[i].norad, i);

  now.sats.reserve(list.size());
  for (auto& sat : list) {
    auto prep = prepare_orbit(sat);
    EcefState s;
    if (!earth_fixed(*prep, t, s)) continue;
    SatPosition pos;
    Geodetic g = ecef_to_geodetic(s.x, s.y, s.z);
    pos.norad = sat.norad;
    pos.name = std::move(sat.name);
    pos.group = std::move(sat.group);
    pos.groups = std::move(sat.groups);
    pos.lat = g.lat;
    pos.lon = g.lon;
    pos.alt_km = g.h;
    pos.speed_kms = std::sqrt(s.vx * s.vx + s.vy * s.vy + s.vz * s.vz);
    pos.footprint_km = footprint_radius_km(g.h);
    if (observer) {
      LookAngles a = look_angles(observer->lat, observer->lon, s);
      pos.az = a.az;
      pos.el = a.el;
      pos.range_km = a.range_km;
      pos.range_rate = a.range_rate;
    }
    if (auto it = pass_of.find(pos.norad); it != pass_of.end())
      for (size_t i = it->second; i < passes.size() && passes[i].norad == pos.norad; ++i)
        if (passes[i].los > t) {
          pos.next_pass = passes[i];
          break;
        }
    now.sats.push_back(std::move(pos));
  }
  return now;
}

}  // namespace quorin::sats
