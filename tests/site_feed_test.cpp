// Spot sharing and the exit ping against a fake site.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "core/clock.hpp"
#include "fakes/http_fake.hpp"
#include "logbook/db.hpp"
#include "site/dxfeed.hpp"
#include "site/ping.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::site;
using namespace std::chrono_literals;
using logbook::Db;
using test::HttpFake;

namespace {

// Every spot shares band, mode, SNR and grid; only the call, receiver and frequency vary, which is
// all the tests need.
FeedSpot spot(std::string call, std::string receiver = "rig", double khz = 7074.0) {
  FeedSpot s;
  s.call = std::move(call);
  s.band = "40m";
  s.mode = "FT8";
  s.khz = khz;
  s.snr = -12;
  s.grid = "JO62";
  s.receiver = std::move(receiver);
  return s;
}

// Like the diagnostics fixture: a temporary logbook, a fake site reached through QUORIN_SITE_URL
// and a manual clock, plus a queue and feed state that persist from one cycle to the next.
class Feed : public ::testing::Test {
 protected:
  test::TempDir dir;
  core::Guarded<Db> db{logbook::open_logbook(dir.path() / "quorin.sqlite")};
  HttpFake site;
  test::ScopedEnv url{"QUORIN_SITE_URL", site.url("").c_str()};
  core::ManualClock clock;
  core::Clock* old_clock = nullptr;
  SiteContext ctx;
  // Spots offered to the queue wait here until dx_feed_once drains it.
  FeedQueue queue;
  // Carries last_warning between cycles, which is how the once-a-minute warning rule is kept.
  DxFeedState st;

  void SetUp() override {
    old_clock = core::set_clock(&clock);
    clock.set_wall(std::chrono::system_clock::from_time_t(1792732260));
    ctx.db = &db;
    // The directory where the feed looks for receivers.json to add receiver names and positions.
    ctx.data_dir = [this]() -> std::optional<std::filesystem::path> { return dir.path(); };
    site.set("/api/v1/dx", {200, "{}"});
    set("site_share", "1");
    set("site_token", " tok ");
  }
  void TearDown() override { core::set_clock(old_clock); }
  void set(const char* k, const std::string& v) {
    db.with([&](Db& d) { logbook::set_setting(d, k, v); });
  }
  // Deletes the row outright, so "missing" can be told apart from a stored empty or other value.
  void unset(const char* k) {
    db.with([&](Db& d) {
      logbook::Stmt s(d, "DELETE FROM settings WHERE key=?1");
      s.bind(1, k);
      s.run();
    });
  }
  // Offers the spots, then runs one feed pass; the first test shows the returned count equals the
  // spots in the posted body.
  size_t cycle(std::vector<FeedSpot> spots) {
    for (auto& s : spots) queue.offer(std::move(s));
    return dx_feed_once(ctx, st, queue);
  }
  // Entries with the fields a test names; the rest as the directory writes them.
  void directory(const std::string& list) {
    // Entries are padded to the shape the directory writes: snr and bands as empty strings, users,
    // users_max and ext_api as 0.
    Json full = Json::parse(list);
    for (Json& e : full)
      for (const char* k : {"snr", "bands"})
        if (!e.contains(k)) e[k] = "";
    for (Json& e : full)
      for (const char* k : {"users", "users_max", "ext_api"})
        if (!e.contains(k)) e[k] = 0;
    test::write_file(dir.path() / "receivers.json", R"({"at":1792732000,"list":)" + full.dump() + "}");
  }
};

TEST_F(Feed, TheBodyInByteOrderWithReceiverDetails) {
  // Two entries differ only in scheme and letter case of the host and both key to
  // rx.example.org:8073; the later one ("Twente") supplies the details.
  directory(R"([{"url":"http://rx.example.org:8073/","name":"Old","loc":"A","gps":[1,2]},
               {"url":"https://RX.example.org:8073/","name":"Twente","loc":"Enschede","gps":[52.2,6.9]},
               {"url":"http://nopos.example:8073","name":"NoPos","loc":"Somewhere"}])");
  // The spot's receiver "RX.Example.org:8073" still matches, so matching ignores case; the "rig"
  // and unknown receivers get empty names and null positions.
  ASSERT_EQ(cycle({spot("DL1ABC"), spot("K1ABC", "RX.Example.org:8073", 14074.5), spot("G4XYZ", "nopos.example:8073"),
                   spot("F5AAA", "unknown.example:1")}),
            4u);
  auto r = site.requests().back();
  EXPECT_EQ(r.headers["authorization"], "Bearer tok");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // Fields appear sorted by key, spots keep the order they were offered, and an entry without gps
  // gives null lat and lon while keeping its name and location.
  EXPECT_EQ(r.body,
            R"({"spots":[)"
            R"({"band":"40m","call":"DL1ABC","grid":"JO62","khz":7074.0,"mode":"FT8","receiver":"rig","rx_lat":null,"rx_loc":"","rx_lon":null,"rx_name":"","snr":-12},)"
            R"({"band":"40m","call":"K1ABC","grid":"JO62","khz":14074.5,"mode":"FT8","receiver":"RX.Example.org:8073","rx_lat":52.2,"rx_loc":"Enschede","rx_lon":6.9,"rx_name":"Twente","snr":-12},)"
            R"({"band":"40m","call":"G4XYZ","grid":"JO62","khz":7074.0,"mode":"FT8","receiver":"nopos.example:8073","rx_lat":null,"rx_loc":"Somewhere","rx_lon":null,"rx_name":"NoPos","snr":-12},)"
            R"({"band":"40m","call":"F5AAA","grid":"JO62","khz":7074.0,"mode":"FT8","receiver":"unknown.example:1","rx_lat":null,"rx_loc":"","rx_lon":null,"rx_name":"","snr":-12}]})");
  // A sent batch leaves the queue empty.
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(cycle({}), 0u);  // an empty queue asks nothing
  EXPECT_EQ(site.hits(), 1u);
}

TEST_F(Feed, SettingsDecideEachCycleAndDroppedSpotsStayDropped) {
  struct Case {
    const char* site_share;
    const char* dx_share;  // null: missing
    const char* token;
    bool sends;
  } cases[] = {
      {"1", nullptr, "tok", true}, {"1", "0", "tok", false},   {"1", "no", "tok", true},
      {"1", "false", "tok", true}, {"true", nullptr, "tok", false}, {"1", nullptr, "   ", false},
  };
  // Only site_share "1" enables sending ("true" does not); a missing dx_share allows it, "0" stops
  // it, while "no" and "false" still send; a blank token stops it.
  for (const auto& c : cases) {
    set("site_share", c.site_share);
    if (c.dx_share) set("dx_share", c.dx_share);
    else unset("dx_share");
    set("site_token", c.token);
    size_t before = site.hits();
    cycle({spot("DL1ABC")});
    EXPECT_EQ(site.hits() - before, c.sends ? 1u : 0u) << c.site_share << " " << (c.dx_share ? c.dx_share : "-");
    // The queue is emptied whether or not the cycle sent anything: spots are dropped rather than
    // kept for later.
    EXPECT_EQ(queue.size(), 0u);
  }
  // What was queued while sharing was off is gone once it is on again.
  set("site_share", "0");
  cycle({spot("OFF1")});
  set("site_share", "1");
  set("site_token", "tok");
  cycle({spot("ON1")});
  // OFF1 was dropped in the cycle that had sharing off, so turning sharing back on cannot bring it
  // back.
  EXPECT_EQ(site.requests().back().body.find("OFF1"), std::string::npos);
}

TEST_F(Feed, AFailingSiteWarnsOnceAMinuteAndNothingIsResent) {
  site.set("/api/v1/dx", {500, ""});
  // The failing post sets last_warning to the current time.
  cycle({spot("A1")});
  ASSERT_TRUE(st.last_warning);
  auto first = *st.last_warning;
  // 30 seconds is under the one-minute spacing, so the warning time stays unchanged.
  clock.advance(30s);
  cycle({spot("B2")});
  EXPECT_EQ(*st.last_warning, first);
  // 61 seconds after the first warning, a new one is recorded.
  clock.advance(31s);
  cycle({spot("C3")});
  EXPECT_GT(*st.last_warning, first);
  auto reqs = site.requests();
  // Each cycle still posts even though the site keeps failing: three cycles, three requests.
  ASSERT_EQ(reqs.size(), 3u);
  // A failed batch is not resent: the third body carries only C3.
  EXPECT_EQ(reqs[2].body.find("A1"), std::string::npos);
  EXPECT_EQ(reqs[2].body.find("B2"), std::string::npos);
}

TEST(ExitPing, BodyEscapesTheId) {
  // The id is escaped as a JSON string, so a quote or backslash inside it stays inside the
  // install_id value.
  EXPECT_EQ(exit_ping_body("abc"), R"({"bye":true,"install_id":"abc"})");
  EXPECT_EQ(exit_ping_body("a\"b\\c"), R"({"bye":true,"install_id":"a\"b\\c"})");
}

// No manual clock here because the exit ping's wait is measured in real time; release lets
// TearDown stop a stalled fake handler.
class Ping : public ::testing::Test {
 protected:
  test::TempDir dir;
  core::Guarded<Db> db{logbook::open_logbook(dir.path() / "quorin.sqlite")};
  std::atomic<bool> release{false};
  HttpFake site;
  test::ScopedEnv url{"QUORIN_SITE_URL", site.url("").c_str()};
  SiteContext ctx;
  void SetUp() override { ctx.db = &db; }
  // Setting release ends the handler's loop within about 10 ms instead of letting it run its full
  // 5 seconds.
  void TearDown() override { release = true; }
  void set(const char* k, const std::string& v) {
    db.with([&](Db& d) { logbook::set_setting(d, k, v); });
  }
};

TEST_F(Ping, SentOnlyWithAnIdWhileSharingAndWithoutToken) {
  // No install_id is stored yet, and below one is stored as empty: neither sends anything.
  exit_ping(ctx);
  set("site_share", "1");
  set("install_id", "");
  exit_ping(ctx);
  EXPECT_EQ(site.hits(), 0u);

  // Sharing turned off (or never on): not even the goodbye.
  set("install_id", "abc");
  // Each of these values disables the goodbye, including "true"; only "1" turns it on.
  for (const char* off : {"0", "", "true"}) {
    set("site_share", off);
    exit_ping(ctx);
  }
  EXPECT_EQ(site.hits(), 0u);

  set("site_share", "1");
  // exit_ping is called without error_of, so a 503 answer must not escape as an exception.
  site.set("/api/v1/app/ping", {503, ""});
  exit_ping(ctx);
  ASSERT_EQ(site.hits(), 1u);
  auto r = site.requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/app/ping");
  EXPECT_EQ(r.body, R"({"bye":true,"install_id":"abc"})");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // No authorization header goes with the goodbye.
  EXPECT_EQ(r.headers.count("authorization"), 0u);
}

TEST_F(Ping, TheExitGoesOnWhenTheSiteNeverAnswers) {
  set("install_id", "abc");
  set("site_share", "1");
  site.set_handler([this](const HttpFake::Request&) {
    // The handler stalls up to 5 seconds (500 × 10 ms) unless release is set.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return HttpFake::Reply{200, "{}"};
  });
  auto t0 = std::chrono::steady_clock::now();
  exit_ping(ctx);
  auto waited = std::chrono::steady_clock::now() - t0;
  // The exit waits at least 1.5 seconds for an answer but gives up well before the handler's 5
  // seconds.
  EXPECT_LT(waited, 4s);
  EXPECT_GE(waited, 1500ms);
}

}  // namespace
