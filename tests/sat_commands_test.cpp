// The satellite commands as the page calls them.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "app/commands/sats.hpp"
#include "core/log.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "fakes/http_fake.hpp"
#include "logbook/db.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kIss1 = "1 25544U 98067A   24001.50000000  .00016717  00000-0  10270-3 0  9005";
const std::string kIss2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537";
const double kEpoch = 1704110400;

// The ISS under another number and name.
std::string set(const std::string& name, uint32_t norad) {
  char num[16];
  std::snprintf(num, sizeof num, "%05u", norad);
  return name + "\n" + kIss1.substr(0, 2) + num + kIss1.substr(7) + "\n" + kIss2.substr(0, 2) + num + kIss2.substr(7) + "\n";
}

std::string target(const std::string& group) { return "/NORAD/elements/gp.php?GROUP=" + group + "&FORMAT=tle"; }

std::string err(const Answer& a) { return a.ok ? "ok: " + a.value.dump() : a.value.get<std::string>(); }

struct Station {
  test::TempDir tmp;
  test::ScopedEnv xdg{"XDG_DATA_HOME", (tmp.path() / "share").c_str()};
  test::ScopedEnv data{"QUORIN_DATA_DIR", (tmp.path() / "data").c_str()};
  test::HttpFake fake;
  test::ScopedEnv base{"QUORIN_CELESTRAK_BASE", fake.url("").c_str()};
  App app;
  std::shared_ptr<AppState> st;

  Station() {
    fs::create_directories(tmp.path() / "data");
    st = std::make_shared<AppState>(logbook::open_logbook(tmp.path() / "data" / "quorin.sqlite"));
    app.manage(st);
    core::log::setup(tmp.path() / "k.log");
    std::string starlink;
    for (int i = 0; i < 100; ++i) starlink += set("STARLINK-" + std::to_string(i), 44000 + i);
    fake.set(target("amateur"), {200, set("ISS", 25544) + set("AO-7", 7530), "text/plain"});
    fake.set(target("stations"), {200, set("ISS (ZARYA)", 25544), "text/plain"});
    fake.set(target("weather"), {200, set("NOAA 19", 33591), "text/plain"});
    fake.set(target("starlink"), {200, starlink, "text/plain"});
  }
  ~Station() { core::log::shutdown(); }
  void grid(const std::string& g) {
    st->db.with([&](logbook::Db& db) { logbook::set_setting(db, "my_grid", g); });
  }
  Answer call(const std::string& cmd, Json args = Json::object()) { return test::call(app, cmd, std::move(args)); }
  size_t computations() {
    std::string log = test::read_file(tmp.path() / "k.log");
    size_t n = 0;
    for (size_t at = 0; (at = log.find("satellites: next passes for", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

}  // namespace

TEST(SatCommands, RefreshTrackPassesAndSky) {
  Station s;
  Answer r = s.call("sat_refresh");
  ASSERT_TRUE(r.ok) << err(r);
  EXPECT_EQ(r.value, 3);
  // The cache lives under the application data folder, not QUORIN_DATA_DIR.
  EXPECT_TRUE(fs::exists(s.tmp.path() / "share" / "host.brisvan.kestrelon" / "tle" / "amateur.txt"));
  EXPECT_FALSE(fs::exists(s.tmp.path() / "data" / "tle"));

  Answer t = s.call("sat_track", {{"norad", 25544}, {"at", kEpoch}});
  ASSERT_TRUE(t.ok) << err(t);
  std::vector<std::string> keys;
  for (auto& [k, v] : t.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"norad", "points", "now_index", "footprint"}));
  EXPECT_EQ(t.value["points"].size(), 275u);
  EXPECT_EQ(t.value["footprint"].size(), 73u);
  EXPECT_EQ(t.value["points"][0].size(), 2u);
  EXPECT_TRUE(s.call("sat_track", {{"norad", 44007}, {"at", nullptr}}).ok) << "starlink only";
  EXPECT_EQ(err(s.call("sat_track", {{"norad", 1}})), "unknown satellite");
  EXPECT_EQ(err(s.call("sat_track", {{"at", 1.0}})),
            "invalid args `norad` for command `sat_track`: command sat_track missing required key norad");

  // No station position: empty lists without looking at the satellite.
  Json pass_args = {{"norad", 25544}, {"hours", 24}, {"from", kEpoch}};
  Json sky_args = {{"norad", 25544}, {"from", kEpoch}, {"to", kEpoch + 600}};
  for (const char* g : {"", "SZ12", "J"}) {
    s.grid(g);
    EXPECT_EQ(s.call("sat_passes", pass_args).value, Json::array()) << g;
    EXPECT_EQ(s.call("sat_sky", sky_args).value, Json::array()) << g;
  }

  s.grid("JO62qm");
  Answer p = s.call("sat_passes", pass_args);
  ASSERT_TRUE(p.ok) << err(p);
  ASSERT_GE(p.value.size(), 3u);
  keys.clear();
  for (auto& [k, v] : p.value[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"norad", "aos", "los", "max_time", "max_el", "aos_az", "max_az", "los_az"}));
  EXPECT_EQ(p.value[0]["norad"], 25544);
  EXPECT_EQ(s.call("sat_passes", {{"norad", 1}, {"hours", 24}}).value, Json::array());

  // Hours are held to 1…168.
  auto passes = [&](double hours) { return s.call("sat_passes", {{"norad", 25544}, {"hours", hours}, {"from", kEpoch}}).value; };
  auto me = commands::observer_position(*s.st);
  ASSERT_TRUE(me);
  auto one_hour = s.st->sats->passes_for_satellite(25544, me->lat, me->lon, 1, kEpoch);
  EXPECT_EQ(passes(0).size(), one_hour.size());
  EXPECT_EQ(passes(500), passes(168));
  EXPECT_GT(passes(168).size(), p.value.size());

  Answer sky = s.call("sat_sky", sky_args);
  ASSERT_TRUE(sky.ok) << err(sky);
  ASSERT_EQ(sky.value.size(), 121u);
  EXPECT_EQ(sky.value[0].size(), 3u);
  EXPECT_EQ(sky.value[0][0], kEpoch);
}

TEST(SatCommands, SnapshotAndItsNextPassCache) {
  Station s;
  core::ManualClock mc;
  core::Clock* old = core::set_clock(&mc);
  mc.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(kEpoch))));
  ASSERT_TRUE(s.call("sat_refresh").ok);

  // Without a locator: no observer, no look angles, no passes computed.
  Answer a = s.call("sat_now", {{"at", nullptr}, {"starlink", false}});
  ASSERT_TRUE(a.ok) << err(a);
  EXPECT_EQ(a.value["time"], kEpoch);
  EXPECT_TRUE(a.value["observer"].is_null());
  EXPECT_EQ(a.value["tle_age_h"], 0.0);
  ASSERT_EQ(a.value["sats"].size(), 3u);
  std::vector<std::string> keys;
  for (auto& [k, v] : a.value["sats"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"norad", "name", "group", "groups", "lat", "lon", "alt_km", "speed_kms",
                                            "footprint_km", "az", "el", "range_km", "range_rate", "next_pass"}));
  EXPECT_EQ(a.value["sats"][0]["groups"], Json::array({"amateur", "stations"}));
  EXPECT_TRUE(a.value["sats"][0]["az"].is_null());
  EXPECT_TRUE(a.value["sats"][0]["next_pass"].is_null());
  EXPECT_EQ(s.computations(), 0u);

  s.grid("JO62qm");
  Answer b = s.call("sat_now", {{"at", kEpoch - 600}});
  ASSERT_TRUE(b.ok) << err(b);
  EXPECT_EQ(b.value["time"], kEpoch - 600);
  EXPECT_NEAR(b.value["observer"][0].get<double>(), 52.520833, 1e-6);
  EXPECT_NEAR(b.value["observer"][1].get<double>(), 13.375, 1e-9);
  // The passes are searched from 20 minutes before the real time on: the
  // ISS is up then, and that pass is the next one while it lasts.
  EXPECT_GT(b.value["sats"][0]["el"].get<double>(), 0);
  EXPECT_EQ(b.value["sats"][0]["next_pass"]["norad"], 25544);
  EXPECT_LT(b.value["sats"][0]["next_pass"]["aos"].get<double>(), kEpoch - 600);
  EXPECT_EQ(s.computations(), 1u);

  // Within half an hour and for the same place the passes are kept.
  mc.advance(1800s);
  s.call("sat_now");
  EXPECT_EQ(s.computations(), 1u);
  mc.advance(1s);
  s.call("sat_now");
  EXPECT_EQ(s.computations(), 2u);
  s.grid("JO62qn");
  s.call("sat_now");
  EXPECT_EQ(s.computations(), 3u);

  // The starlink list: no next passes, the cache still checked.
  s.grid("JO62qm");
  Answer c = s.call("sat_now", {{"starlink", true}});
  ASSERT_EQ(c.value["sats"].size(), 100u);
  for (const auto& x : c.value["sats"]) EXPECT_TRUE(x["next_pass"].is_null());
  EXPECT_EQ(s.computations(), 4u);

  // A day later than the passes were computed for: none is next.
  Answer d = s.call("sat_now", {{"at", kEpoch + 2 * 86400}});
  for (const auto& x : d.value["sats"]) EXPECT_TRUE(x["next_pass"].is_null());
  core::set_clock(old);
}

// A satellite whose cached pass is over shows its next one at once, not
// when the list is computed again half an hour later.
TEST(SatCommands, TheNextPassFollowsOneThatEnded) {
  Station s;
  core::ManualClock mc;
  // Put back on every way out: a failed assertion must not leave the
  // program's clock pointing at this one.
  struct Restore {
    core::Clock* old;
    ~Restore() { core::set_clock(old); }
  } restore{core::set_clock(&mc)};
  auto set_wall = [&](double t) {
    mc.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(t))));
  };
  set_wall(kEpoch);
  ASSERT_TRUE(s.call("sat_refresh").ok);
  s.grid("JO62qm");
  // The AOS of the ISS's next pass; searches begun at other times refine
  // a crossing to within a fraction of a second of each other.
  auto next_aos = [&] {
    Answer a = s.call("sat_now");
    EXPECT_TRUE(a.ok) << err(a);
    for (const auto& x : a.value["sats"])
      if (x["norad"] == 25544 && x["next_pass"].is_object()) return x["next_pass"]["aos"].get<double>();
    return 0.0;
  };
  const auto me = commands::observer_position(*s.st);
  const auto listed = s.st->sats->passes_for_satellite(25544, me->lat, me->lon, 24, kEpoch);
  ASSERT_GE(listed.size(), 3u);
  // The search opens 20 minutes early: a pass that is already over is
  // followed by the next at once.
  set_wall(listed[0].los + 60);
  EXPECT_NEAR(next_aos(), listed[1].aos, 1.0);
  // In the middle of a pass, and just after it, with the list still fresh.
  mc.advance(1801s);
  set_wall(listed[1].aos + 30);
  EXPECT_NEAR(next_aos(), listed[1].aos, 1.0);
  set_wall(listed[1].los + 1);
  ASSERT_LT(listed[1].los - listed[1].aos, sats::kNextPassValid);
  EXPECT_NEAR(next_aos(), listed[2].aos, 1.0);
  EXPECT_EQ(s.computations(), 2u);
}

// A snapshot that finds the next passes being computed takes them as they
// stand instead of starting a second computation.
TEST(SatCommands, OneNextPassComputationAtATime) {
  Station s;
  std::string many;
  for (int i = 0; i < 60; ++i) many += set("COPY-" + std::to_string(i), 50000 + i);
  s.fake.set(target("amateur"), {200, many, "text/plain"});
  ASSERT_TRUE(s.call("sat_refresh").ok);
  // So far north the ISS never rises: every set is searched for the whole day.
  sats::Observer north{85.0, 0.0};
  std::thread first([&] { s.st->sats->satellites_now(north, std::nullopt, false); });
  for (int i = 0; i < 5000 && !s.st->sats->next_passes_running(); ++i) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(s.st->sats->next_passes_running());
  auto now = s.st->sats->satellites_now(north, std::nullopt, false);
  bool still_running = s.st->sats->next_passes_running();
  first.join();
  EXPECT_TRUE(still_running);
  EXPECT_EQ(now.sats.size(), 62u);
  EXPECT_EQ(s.computations(), 1u);
}
