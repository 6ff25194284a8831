/*
 * Runs the position commands through the app's dispatcher, as a client would: call_info,
 * grid_path, grid_from_latlon, own_grid_guess and geo_ip. Each test gets a fresh SQLite logbook
 * and the country table parsed from cty.dat, and the state is handed to the app. own_grid_guess's
 * lookup is replaced by a fake that counts its calls. geo_ip talks to local HTTP fakes named
 * through an environment variable. The IP position is kept across calls, so its cache is reset
 * both before and after every test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/app.hpp"
#include "app/commands/positions.hpp"
#include "core/error.hpp"
#include "app/state.hpp"
#include "fakes/http_fake.hpp"
#include "logbook/cty.hpp"
#include "logbook/locator.hpp"
#include "logbook/qso_store.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;

namespace {

class Positions : public ::testing::Test {
 protected:
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;
  // The counter is atomic because the lookup may run on a pool thread while the test thread reads
  // it.
  std::atomic<int> lookups{0};
  std::string looked_up;

  void SetUp() override {
    st = std::make_shared<AppState>(open_logbook(dir.path() / "quorin.sqlite"));
    st->cty = std::make_shared<const CtyTable>(parse_cty_dat(test::read_file("/usr/share/hamradio-files/cty.dat")));
    app.manage(st);
    commands::reset_ip_position_cache();
  }
  void TearDown() override {
    app.shutdown();
    commands::set_own_grid_lookup(nullptr);
    commands::reset_ip_position_cache();
  }

  // Main commands answer inline, tasks later on the pool.
  Answer run(const std::string& cmd, Json args = Json::object()) {
    // The promise sits in a shared_ptr so that an answer arriving after the 30 s timeout still has
    // a live promise to set.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    Call c;
    c.cmd = cmd;
    c.args = std::move(args);
    EXPECT_TRUE(app.dispatcher().invoke(std::move(c), [p](Answer a) { p->set_value(std::move(a)); }));
    // A command that never answers turns into a failed Answer instead of hanging the test.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Answer::failure("test: no answer");
    return f.get();
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Answer a = run(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value;
    return a.value;
  }
  std::string err(const std::string& cmd, Json args = Json::object()) {
    Answer a = run(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd;
    // Error answers are usually strings. Any other value is dumped as JSON so the message is still
    // comparable.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  void add(const std::string& call, const std::string& date, const std::string& band, const std::string& mode,
           std::optional<std::string> my_grid = {}) {
    // Every contact is logged at 120000, so contacts are ordered by their date alone.
    Qso q;
    q.call = call;
    q.qso_date = date;
    q.time_on = "120000";
    q.band = band;
    q.mode = mode;
    q.my_gridsquare = my_grid;
    st->db.with([&](Db& db) { insert_qso(db, q); });
  }
  void setting(const char* k, const char* v) {
    st->db.with([&](Db& db) { set_setting(db, k, v); });
  }
  void fake_lookup(std::function<std::optional<std::string>()> answer) {
    // Replaces the own-grid lookup. It records how often it ran and with which call, then returns
    // whatever answer() gives.
    commands::set_own_grid_lookup([this, answer](AppState&, const std::string& call) {
      ++lookups;
      looked_up = call;
      return answer();
    });
  }
};

}  // namespace

TEST_F(Positions, CallInfoCountryAndPath) {
  // The call is trimmed and uppercased. With no own grid, distance and bearing are null while the
  // country still resolves. The key order is part of the answer.
  Json a = ok("call_info", {{"call", " dl1abc "}});
  EXPECT_EQ(a["call"], "DL1ABC");
  EXPECT_EQ(a["cty"]["entity"], "Fed. Rep. of Germany");
  EXPECT_EQ(a["cty"]["matched_prefix"], "DL");
  EXPECT_TRUE(a["distance_km"].is_null());
  EXPECT_TRUE(a["bearing"].is_null());
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"call", "cty", "distance_km", "bearing", "previous", "worked_bands",
                                            "worked_modes"}));

  Json b = ok("call_info", {{"call", "DL1ABC"}, {"myGrid", "jo62"}});
  // The expected path runs from JO62's centre, 52.5 N 13.0 E, to 51.0 N 10.0 E for the matched
  // country.
  EXPECT_DOUBLE_EQ(b["distance_km"].get<double>(), distance_km(52.5, 13.0, 51.0, 10.0));
  EXPECT_DOUBLE_EQ(b["bearing"].get<double>(), bearing_deg(52.5, 13.0, 51.0, 10.0));

  // An invalid own grid, an explicit null, or a call with no country each give a null path rather
  // than an error.
  for (Json args : {Json{{"call", "DL1ABC"}, {"myGrid", "XX99"}}, Json{{"call", "DL1ABC"}, {"myGrid", nullptr}},
                    Json{{"call", "QQ1ABC"}, {"myGrid", "JO62"}}}) {
    Json c = ok("call_info", args);
    EXPECT_TRUE(c["distance_km"].is_null()) << args;
    EXPECT_TRUE(c["bearing"].is_null()) << args;
  }
  EXPECT_TRUE(ok("call_info", {{"call", "QQ1ABC"}})["cty"].is_null());
}

TEST_F(Positions, CallInfoEarlierContacts) {
  add("DL1ABC", "20240101", "20m", "FT8");
  add("DL1ABC", "20240102", "40m", "FT8");
  add("DL1ABC", "20240103", "20m", "SSB");
  // A contact logged as just the prefix DL is not counted for DL1ABC. Only the three exact matches
  // come back.
  add("DL", "20240103", "20m", "SSB");
  Json a = ok("call_info", {{"call", "dl1abc"}});
  ASSERT_EQ(a["previous"].size(), 3u);
  EXPECT_EQ(a["previous"][0]["qso_date"], "20240103");  // newest first
  EXPECT_EQ(a["worked_bands"], Json::array({"20m", "40m"}));
  EXPECT_EQ(a["worked_modes"], Json::array({"FT8", "SSB"}));

  // One or two characters: no log query, but still the country.
  Json s = ok("call_info", {{"call", "DL"}});
  EXPECT_EQ(s["previous"], Json::array());
  EXPECT_EQ(s["worked_bands"], Json::array());
  EXPECT_EQ(s["worked_modes"], Json::array());
  EXPECT_EQ(s["cty"]["entity"], "Fed. Rep. of Germany");

  // Only the newest 50 contacts count.
  for (int i = 0; i < 5; ++i) add("K1ABC", "2023010" + std::to_string(i + 1), "80m", "CW");
  for (int i = 0; i < 50; ++i) add("K1ABC", "20240" + std::to_string(100 + i), "20m", "FT8");
  Json k = ok("call_info", {{"call", "K1ABC"}});
  EXPECT_EQ(k["previous"].size(), 50u);
  EXPECT_EQ(k["worked_bands"], Json::array({"20m"}));
  EXPECT_EQ(k["worked_modes"], Json::array({"FT8"}));
}

TEST_F(Positions, CallInfoErrors) {
  // A missing call fails the argument check, and so does a myGrid of the wrong type. Once the
  // database lock is poisoned, the shared poisoned message comes back.
  EXPECT_EQ(err("call_info", Json::object()).rfind("invalid args `call` for command `call_info`: ", 0), 0u);
  EXPECT_EQ(err("call_info", {{"call", "DL1ABC"}, {"myGrid", 5}}).rfind("invalid args `myGrid`", 0), 0u);
  st->db.poison_for_test();
  EXPECT_EQ(err("call_info", {{"call", "DL1ABC"}}), core::kPoisoned);
}

TEST_F(Positions, GridPathAndGridFromLatLon) {
  // A four-character grid resolves to its square's centre. Identical six-character grids, in any
  // case, give 0 km and a bearing of 0.
  EXPECT_EQ(ok("grid_path", {{"grid", "jo62"}}), Json::parse(R"({"lat":52.5,"lon":13.0,"distance_km":null,"bearing":null})"));
  EXPECT_EQ(ok("grid_path", {{"grid", "JO62"}, {"myGrid", "bad"}})["distance_km"], nullptr);
  Json same = ok("grid_path", {{"grid", "JO62QM"}, {"myGrid", "jo62qm"}});
  EXPECT_EQ(same["distance_km"], 0.0);
  EXPECT_EQ(same["bearing"], 0.0);
  Json far = ok("grid_path", {{"grid", "FN30"}, {"myGrid", "JO62"}});
  EXPECT_DOUBLE_EQ(far["distance_km"].get<double>(), distance_km(52.5, 13.0, 40.5, -73.0));
  for (const char* g : {"XX00", "", "JO6"}) EXPECT_EQ(err("grid_path", {{"grid", g}, {"myGrid", "JO62"}}), "invalid grid");

  // The point 0 N 0 E comes out as JJ00aa, and a square's centre gives its own six-character name.
  // The last pair is written in lowercase.
  EXPECT_EQ(ok("grid_from_latlon", {{"lat", 0}, {"lon", 0}}), "JJ00aa");
  EXPECT_EQ(ok("grid_from_latlon", {{"lat", 52.520833333333336}, {"lon", 13.375}}), "JO62qm");
  EXPECT_EQ(err("grid_from_latlon", {{"lat", 1}}).rfind("invalid args `lon` for command `grid_from_latlon`", 0), 0u);
  EXPECT_EQ(err("grid_from_latlon", {{"lat", "1"}, {"lon", 1}}).rfind("invalid args `lat`", 0), 0u);
}

TEST_F(Positions, OwnGridGuessFromTheLog) {
  fake_lookup([] { return std::optional<std::string>("AA00"); });
  EXPECT_TRUE(ok("own_grid_guess").is_null());  // empty log, no call, no lookup
  // Two contacts share JO62QM once trimmed and uppercased, against one JN58, so JO62QM wins. The
  // lookup is never called even though a call and a user are set.
  add("DL1ABC", "20240101", "20m", "FT8", " jo62qm ");
  add("DL1ABD", "20240101", "20m", "FT8", " jo62qm ");
  add("DL1ABE", "20240101", "20m", "FT8", "JN58");
  setting("my_call", "dl1me");
  setting("qrz_user", "me");
  EXPECT_EQ(ok("own_grid_guess"), Json::array({"JO62QM", "log"}));
  EXPECT_EQ(lookups, 0);
}

TEST_F(Positions, OwnGridGuessFromTheLookup) {
  struct Case {
    const char* call;
    const char* qrz;
    const char* hamqth;
    std::optional<std::string> answer;
    bool throws;
    Json want;
    int lookups;
  };
  // A lookup happens only when the call is not blank and at least one user name is non-empty. Its
  // answer is uppercased and kept only if it is a valid grid. No answer, an invalid answer or a
  // thrown error gives null.
  const Case cases[] = {
      {" dl1me ", "", "me", "jo62qm", false, Json::array({"JO62QM", "lookup"}), 1},
      {"DL1ME", "me", nullptr, "JO62", false, Json::array({"JO62", "lookup"}), 1},
      {"DL1ME", "me", nullptr, std::nullopt, false, nullptr, 1},
      {"DL1ME", "me", nullptr, "ZZ99", false, nullptr, 1},
      {"DL1ME", "me", nullptr, "", true, nullptr, 1},
      {"DL1ME", "", "", "JO62", false, nullptr, 0},
      {"DL1ME", nullptr, nullptr, "JO62", false, nullptr, 0},
      {"  ", "me", "me", "JO62", false, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "call '" << c.call << "' qrz " << (c.qrz ? c.qrz : "-") << " hamqth "
                                    << (c.hamqth ? c.hamqth : "-"));
    // Settings are wiped before each case so that users from an earlier case cannot enable the
    // lookup.
    st->db.with([](Db& db) { exec(db, "DELETE FROM settings"); });
    setting("my_call", c.call);
    if (c.qrz) setting("qrz_user", c.qrz);
    if (c.hamqth) setting("hamqth_user", c.hamqth);
    lookups = 0;
    fake_lookup([&c]() -> std::optional<std::string> {
      if (c.throws) throw core::Error("QRZ: lookup failed");
      return c.answer;
    });
    EXPECT_EQ(ok("own_grid_guess"), c.want);
    EXPECT_EQ(lookups, c.lookups);
    if (c.lookups) {
      // The call passed to the lookup is trimmed and uppercased.
      EXPECT_EQ(looked_up, "DL1ME");
    }
  }
}

TEST_F(Positions, OwnGridGuessPoisonedLock) {
  st->db.poison_for_test();
  EXPECT_EQ(err("own_grid_guess"), "db lock");
}

namespace {

class PositionsGeoIp : public Positions {
 protected:
  test::HttpFake first, second;
  std::unique_ptr<test::ScopedEnv> urls, no_proxy, no_proxy_up;

  void SetUp() override {
    Positions::SetUp();
    std::string list = first.url("/") + "  " + second.url("/json/?fields=status,lat,lon");
    urls = std::make_unique<test::ScopedEnv>("QUORIN_GEOIP_URLS", list.c_str());
    no_proxy = std::make_unique<test::ScopedEnv>("no_proxy", "127.0.0.1");
    no_proxy_up = std::make_unique<test::ScopedEnv>("NO_PROXY", "127.0.0.1");
  }
  void answer(test::HttpFake& f, const std::string& target, std::string body, int status = 200) {
    f.set(target, {status, std::move(body), "application/json"});
  }
};

}  // namespace

TEST_F(PositionsGeoIp, UrlsFromTheEnvironment) {
  auto u = commands::geoip_urls();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[1], second.url("/json/?fields=status,lat,lon"));
  test::ScopedEnv blank("QUORIN_GEOIP_URLS", "   ");
  auto d = commands::geoip_urls();
  ASSERT_EQ(d.size(), 2u);
  for (const auto& s : d) EXPECT_EQ(s.rfind("https://", 0), 0u) << s;  // the built-in services are HTTPS only
}

TEST_F(PositionsGeoIp, MovesOnUntilAPlausiblePositionAndCachesIt) {
  // A position of 0, 0 is treated as unknown, so the second service is asked as well.
  answer(first, "/", R"({"lat": 0, "lon": 0})");  // "unknown" from a service
  answer(second, "/json/?fields=status,lat,lon", R"({"status":"success","lat": 50, "lon": 8})");
  EXPECT_EQ(ok("geo_ip"), Json::array({50.0, 8.0}));
  ASSERT_EQ(first.hits(), 1u);
  ASSERT_EQ(second.hits(), 1u);
  EXPECT_EQ(first.requests()[0].headers["user-agent"], "Kestrelon/0.2");
  EXPECT_EQ(second.requests()[0].target, "/json/?fields=status,lat,lon");

  // Kept for the rest of the run: no further request.
  answer(second, "/json/?fields=status,lat,lon", R"({"lat": 10, "lon": 10})");
  // The stored position is returned again even though the second service's answer has changed, and
  // no new request is made.
  EXPECT_EQ(ok("geo_ip"), Json::array({50.0, 8.0}));
  EXPECT_EQ(first.hits() + second.hits(), 2u);
}

TEST_F(PositionsGeoIp, RejectedAnswers) {
  const char* bodies[] = {
      R"({"lat": 91, "lon": 8})",   R"({"lat": 50, "lon": -180.5})", R"({"lat": "50", "lon": 8})",
      R"({"lat": 50})",             R"([50, 8])",                    "not json",
      R"({"lat": null, "lon": 8})", "",
  };
  // A status of 0 makes the second service close without answering. Every body the first service
  // returns is then rejected.
  answer(second, "/json/?fields=status,lat,lon", "", 0);  // closes without a word
  for (const char* b : bodies) {
    SCOPED_TRACE(b);
    answer(first, "/", b);
    EXPECT_TRUE(ok("geo_ip").is_null());
  }
  // Nothing was stored: the next call asks again, and the first service's
  // answer counts whatever its status code.
  answer(first, "/", R"({"lat": -33.9, "lon": 18.4})", 500);
  EXPECT_EQ(ok("geo_ip"), Json::array({-33.9, 18.4}));
  EXPECT_EQ(first.hits(), std::size(bodies) + 1);
}

TEST_F(PositionsGeoIp, UnreachableServices) {
  uint16_t dead_port;
  {
    // The fake is destroyed at the end of the block, leaving its port closed, so connecting to it
    // is refused.
    test::HttpFake gone;
    dead_port = gone.port();
  }
  std::string list = "http://127.0.0.1:" + std::to_string(dead_port) + "/ " + second.url("/x");
  test::ScopedEnv env("QUORIN_GEOIP_URLS", list.c_str());
  EXPECT_TRUE(ok("geo_ip").is_null());  // connection refused, then a 404 with no body
  // The next call asks again because the earlier null was not stored.
  answer(second, "/x", R"({"lat": 1.5, "lon": 2.5})");
  EXPECT_EQ(ok("geo_ip"), Json::array({1.5, 2.5}));
}
