// The element-set cache: full refresh against a loopback element-set
// service, the start-up load, and the hourly task on a driven clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "fakes/http_fake.hpp"
#include "sats/satellites.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::sats;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Two fixed element-set lines; set() keeps their first two characters and everything from index 7
// on, and puts its own five-digit catalogue number in between.
const std::string kL1 = "1 25544U 98067A   24001.50000000  .00016717  00000-0  10270-3 0  9005";
const std::string kL2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537";

// One set under a catalogue number of our choosing.
std::string set(const std::string& name, uint32_t norad, const char* eol = "\n") {
  char num[16];
  // %05u pads to five digits, so 1 prints as 00001 and 43017 as 43017, filling exactly the five
  // characters that replace indices 2 to 6 of each line.
  std::snprintf(num, sizeof num, "%05u", norad);
  // Every line ends in eol, so the amateur answer below has CR LF line ends while the other groups
  // use LF alone.
  return name + eol + kL1.substr(0, 2) + num + kL1.substr(7) + eol + kL2.substr(0, 2) + num + kL2.substr(7) + eol;
}

// Sets numbered from 44000 upward, one per name; the tests treat 100 as an accepted starlink
// answer and 99 as one short.
std::string starlink_answer(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += set("STARLINK-" + std::to_string(i), 44000 + i);
  return s;
}

// ISS is in both the amateur and the stations answers under different names, so the four main
// answers give 2 + 2 + 1 = 5 sets but only 4 distinct ones.
const std::string kAmateur = set("ISS", 25544, "\r\n") + set("AO-91", 43017, "\r\n");
const std::string kStations = set("ISS (ZARYA)", 25544) + set("CSS (TIANHE)", 48274);
const std::string kWeather = set("NOAA 19", 33591);

// The request target a group is fetched with; tests key the fake's answers and check recorded
// requests against this string.
std::string target(const std::string& group) { return "/NORAD/elements/gp.php?GROUP=" + group + "&FORMAT=tle"; }

// Sorted names, so comparisons do not depend on the order the directory is read in.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Member order matters: sats is built last, so its lambdas capture a Rig whose tmp, fake, dir and
// folder already exist, and it is destroyed first.
struct Rig {
  test::TempDir tmp;
  test::HttpFake fake;
  fs::path dir = tmp.path() / "tle";
  bool folder = true;
  // The folder lambda creates the tle folder on each call and returns nothing once folder is
  // false; the second lambda gives the fake's base address.
  Satellites sats{SatConfig{[this]() -> std::optional<fs::path> {
                              if (!folder) return std::nullopt;
                              fs::create_directories(dir);
                              return dir;
                            },
                            [this] { return fake.url(""); }}};

  // Logs go to a file in the temporary folder so tests can search its text; the destructor shuts
  // logging down before the next Rig sets it up again.
  Rig() { core::log::setup(tmp.path() / "log" / "k.log"); }
  ~Rig() { core::log::shutdown(); }
  std::string log_text() { return test::read_file(tmp.path() / "log" / "k.log"); }

  // Answers all four groups with status 200; starlink takes a count so a test can serve one set
  // too few.
  void serve_all(int starlink = 100) {
    fake.set(target("amateur"), {200, kAmateur, "text/plain"});
    fake.set(target("stations"), {200, kStations, "text/plain"});
    fake.set(target("weather"), {200, kWeather, "text/plain"});
    fake.set(target("starlink"), {200, starlink_answer(starlink), "text/plain"});
  }
  size_t sets() {
    // Counts under the store's lock and gives 0 when no state has been loaded yet.
    return sats.store().with([](std::optional<SatState>& s) { return s ? s->sets.size() : 0; });
  }
  size_t starlink() {
    return sats.store().with([](std::optional<SatState>& s) { return s ? s->starlink.size() : 0; });
  }
  // Truncates to whole seconds before writing, e.g. 1704110400.75 is written as 1704110400.
  void write_stamp(double t) { test::write_file(dir / "stamp", std::to_string(static_cast<uint64_t>(t))); }
};

// Installs a driven clock for the life of the object.
struct DrivenClock {
  core::ManualClock mc;
  core::Clock* old;
  // set_clock returns the clock it replaces, which the destructor puts back, so the driven clock
  // does not outlive the test.
  explicit DrivenClock(double wall_s) : old(core::set_clock(&mc)) {
    mc.set_wall(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(wall_s))));
  }
  ~DrivenClock() { core::set_clock(old); }
  // Waits (real time) until the task sleeps on this clock.
  bool wait_for_sleeper() {
    // Polls about 2 s of real time in 1 ms steps for a thread blocked on the manual clock.
    for (int i = 0; i < 2000; ++i) {
      if (mc.waiters() > 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

const double kNow = 1704110400;

}  // namespace

TEST(SatRefresh, FullRefreshWritesTheCacheAndReplacesTheStore) {
  Rig r;
  // The fraction shows the stamp file rounding down while the store keeps the exact time.
  DrivenClock clk(kNow + 0.75);
  r.serve_all();
  // Primes a state with an observer key and computed passes so the test can see what the refresh
  // keeps and what it drops.
  r.sats.store().with([](std::optional<SatState>& s) {
    s.emplace();
    s->next.key = Observer{52.5, 13.4};
    s->next.passes = {SatPass{}};
    s->next.computed_at = core::clock().now();
  });
  // Four distinct sets: ISS from amateur and stations merge into one, and starlink is counted
  // apart.
  EXPECT_EQ(r.sats.refresh_groups(), 4u);

  EXPECT_EQ(listing(r.dir), (std::vector<std::string>{"amateur.txt", "stamp", "starlink.txt", "stations.txt", "weather.txt"}));
  EXPECT_EQ(test::read_file(r.dir / "amateur.txt"), kAmateur);  // byte for byte, CR LF kept
  EXPECT_EQ(test::read_file(r.dir / "stations.txt"), kStations);
  EXPECT_EQ(test::read_file(r.dir / "starlink.txt"), starlink_answer(100));
  // The 0.75 s fraction is dropped; the file holds whole seconds.
  EXPECT_EQ(test::read_file(r.dir / "stamp"), "1704110400");

  r.sats.store().with([](std::optional<SatState>& s) {
    ASSERT_TRUE(s);
    ASSERT_EQ(s->sets.size(), 4u);
    // The merged ISS keeps the name from the amateur answer, fetched first, and lists its groups
    // in fetch order.
    EXPECT_EQ(s->sets[0].name, "ISS");
    EXPECT_EQ(s->sets[0].groups, (std::vector<std::string>{"amateur", "stations"}));
    // Index 3 because the order is ISS and AO-91 from amateur, CSS from stations, then NOAA 19
    // from weather.
    EXPECT_EQ(s->sets[3].name, "NOAA 19");
    EXPECT_EQ(s->starlink.size(), 100u);
    EXPECT_NEAR(*s->stamp, kNow + 0.75, 1e-6);
    // The station key stays; the passes are for the old sets.
    EXPECT_EQ(s->next.key, (Observer{52.5, 13.4}));
    EXPECT_TRUE(s->next.passes.empty());
    EXPECT_FALSE(s->next.computed_at);
  });

  auto reqs = r.fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Groups are fetched in this order, with starlink last.
  const char* order[] = {"amateur", "stations", "weather", "starlink"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].target, target(order[i]));
    EXPECT_EQ(reqs[i].headers["user-agent"], "Kestrelon/0.2 (ham radio desktop; satellites)");
  }
}

TEST(SatRefresh, FailuresLeaveFilesAndStoreAlone) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
    std::string want;  // the start of the error text
  };
  // Each case breaks one thing after every answer has been served valid.
  const Case cases[] = {
      {"a status of 500", [](Rig& r) { r.fake.set(target("stations"), {500, "busy", "text/plain"}); },
       "stations: HTTP status 500 for http://127.0.0.1:"},
      {"a closed connection", [](Rig& r) { r.fake.set(target("amateur"), {0, "", ""}); }, "amateur: "},
      {"a group without sets", [](Rig& r) { r.fake.set(target("weather"), {200, "No GP data found", "text/plain"}); },
       "weather: no orbits in the answer"},
      {"no cache folder", [](Rig& r) { r.folder = false; }, "no data folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    fs::create_directories(r.dir);
    // An old group file, an old stamp and a seven-set store, which a failed refresh must leave
    // exactly as they were.
    test::write_file(r.dir / "amateur.txt", "old");
    test::write_file(r.dir / "stamp", "1");
    r.sats.store().with([](std::optional<SatState>& s) {
      s.emplace();
      s->sets.resize(7);
    });
    r.serve_all();
    // Runs after serve_all, so it overrides one group's answer.
    c.arrange(r);
    try {
      r.sats.refresh_groups();
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      // Only the start is compared, since the rest carries the fake's port or the system's error
      // text.
      EXPECT_EQ(std::string(e.what()).substr(0, c.want.size()), c.want) << e.what();
    }
    // No group file was written and no stamp replaced, whichever step failed.
    EXPECT_EQ(listing(r.dir), (std::vector<std::string>{"amateur.txt", "stamp"}));
    EXPECT_EQ(test::read_file(r.dir / "amateur.txt"), "old");
    EXPECT_EQ(r.sets(), 7u);
  }
}

TEST(SatRefresh, AGroupFileThatCannotBeWritten) {
  Rig r;
  r.serve_all();
  fs::create_directories(r.dir / "stations.txt");  // a folder where the file goes
  try {
    r.sats.refresh_groups();
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    // Only the system's error marker is checked; the rest of the text comes from the platform.
    EXPECT_NE(std::string(e.what()).find("os error"), std::string::npos) << e.what();
  }
  // The file before it is written; no stamp, no store, no temporary file.
  EXPECT_EQ(listing(r.dir), (std::vector<std::string>{"amateur.txt", "stations.txt"}));
  // Written in full before the failure, so group files are written one at a time in fetch order.
  EXPECT_EQ(test::read_file(r.dir / "amateur.txt"), kAmateur);
  // Nothing was ever installed, so the store is still empty.
  EXPECT_FALSE(r.sats.store().with([](std::optional<SatState>& s) { return s.has_value(); }));
}

TEST(SatRefresh, StarlinkNeedsAHundredSets) {
  Rig r;
  // 99 starlink sets, one under the accepted count, while 120 wait in the cache.
  r.serve_all(99);
  fs::create_directories(r.dir);
  test::write_file(r.dir / "starlink.txt", starlink_answer(120));
  // Still 4: a refused starlink answer does not fail the refresh of the main groups.
  EXPECT_EQ(r.sats.refresh_groups(), 4u);
  // The short answer is refused and the cached list used.
  EXPECT_EQ(r.starlink(), 120u);
  EXPECT_EQ(test::read_file(r.dir / "starlink.txt"), starlink_answer(120));
  EXPECT_NE(r.log_text().find("[quorin_lib::sats][WARN] satellites: starlink: too few orbits in the answer"),
            std::string::npos);
  try {
    // Fetching starlink alone reports the refusal as an error rather than a logged warning.
    r.sats.fetch_starlink();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "too few orbits in the answer");
  }
  r.fake.set(target("starlink"), {200, starlink_answer(100), "text/plain"});
  // Exactly 100 is enough, and it replaces the 120 cached sets in the store.
  EXPECT_EQ(r.sats.refresh_groups(), 4u);
  EXPECT_EQ(r.starlink(), 100u);
  // Without a cached file a refused answer leaves the list empty.
  r.fake.set(target("starlink"), {503, "", "text/plain"});
  fs::remove(r.dir / "starlink.txt");
  // A 503 with no file to fall back on still counts the four main sets.
  EXPECT_EQ(r.sats.refresh_groups(), 4u);
  EXPECT_EQ(r.starlink(), 0u);
}

TEST(SatRefresh, APoisonedStoreRefusesTheNewSets) {
  Rig r;
  r.serve_all();
  // Once poisoned, taking the store's lock fails, and the refresh reports that instead of
  // installing its sets.
  r.sats.store().poison_for_test();
  try {
    r.sats.refresh_groups();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "catalogue lock");
  }
}

TEST(SatRefresh, StartUpLoad) {
  struct Case {
    const char* what;
    std::optional<std::string> stamp;
    bool groups;
    size_t want_sets;
    const char* log;  // the line's end, or null for no line
  };
  const double now = kNow;
  // Eight hours before now, in whole seconds.
  const std::string eight_h = std::to_string(static_cast<uint64_t>(now - 8 * 3600));
  // The stamp must parse and the main group files must exist; surrounding spaces, a plus sign and
  // a trailing newline are accepted, and a stamp ahead of the clock reads as 0.0 h old.
  const Case cases[] = {
      {"no stamp", std::nullopt, true, 0, nullptr},
      {"a stamp that is no number", "17041l0400", true, 0, nullptr},
      {"a stamp but no main group", eight_h, false, 0, nullptr},
      {"eight hours old", " +" + eight_h + "\n", true, 4, "satellites: 4 orbits from disk (100 starlink), 8.0 h old\n"},
      {"from the future", std::to_string(static_cast<uint64_t>(now + 3600)), true, 4,
       "satellites: 4 orbits from disk (100 starlink), 0.0 h old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    DrivenClock clk(now);
    fs::create_directories(r.dir);
    if (c.stamp) test::write_file(r.dir / "stamp", *c.stamp);
    if (c.groups) {
      test::write_file(r.dir / "amateur.txt", kAmateur);
      test::write_file(r.dir / "stations.txt", kStations);
      test::write_file(r.dir / "weather.txt", kWeather);
    }
    // Starlink is cached in every case, so a load with 0 sets was refused on the stamp or the main
    // groups, not on starlink.
    test::write_file(r.dir / "starlink.txt", starlink_answer(100));
    r.sats.load_cache();
    EXPECT_EQ(r.sets(), c.want_sets);
    if (c.log) {
      EXPECT_NE(r.log_text().find(std::string("[quorin_lib::sats][INFO] ") + c.log), std::string::npos) << r.log_text();
      r.sats.store().with([](std::optional<SatState>& s) {
        // A load from disk brings no observer key, and merges ISS across groups as a refresh does.
        EXPECT_FALSE(s->next.key);
        EXPECT_EQ(s->sets[0].groups, (std::vector<std::string>{"amateur", "stations"}));
      });
    } else {
      // A refused cache leaves no log line at all.
      EXPECT_EQ(r.log_text(), "");
    }
    // Loading only reads the disk and never asks the service.
    EXPECT_TRUE(r.fake.requests().empty());
  }
}

// A FIFO put in place of a cache file held start-up forever.
TEST(SatRefresh, StartUpLoadLeavesAsideWhatIsNoRegularFile) {
  Rig r;
  fs::create_directories(r.dir);
  r.write_stamp(kNow);
  test::write_file(r.dir / "amateur.txt", kAmateur);
  // A FIFO under the stations name, whose open for reading would block until a writer appears.
  ASSERT_EQ(::mkfifo((r.dir / "stations.txt").c_str(), 0600), 0);
  // A folder under the starlink name, another entry that is no regular file.
  fs::create_directory(r.dir / "starlink.txt");
  // Runs the load on its own thread so a hang shows as a timeout rather than a stuck test.
  auto load = std::async(std::launch::async, [&] { r.sats.load_cache(); });
  // On a hang, opening the FIFO for writing without blocking lets the reader's open return, so the
  // future can finish.
  if (load.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the load waits on the FIFO";
    ::close(::open((r.dir / "stations.txt").c_str(), O_WRONLY | O_NONBLOCK));  // lets it end
  }
  load.wait();
  // Only amateur's two sets load; both skipped entries add nothing.
  EXPECT_EQ(r.sets(), 2u);
  EXPECT_EQ(r.starlink(), 0u);
  const std::string log = r.log_text();
  EXPECT_NE(log.find("stations.txt is not a regular file"), std::string::npos) << log;
  EXPECT_NE(log.find("starlink.txt is not a regular file"), std::string::npos) << log;
}

// A 31 MiB answer of about 90,000 sets made every snapshot take minutes.
TEST(SatRefresh, AnAnswerLargerThanAGroupIsCut) {
  Rig r;
  r.serve_all();
  std::string huge;
  // 5000 sets numbered from 60000, more than kMaxGroupSets.
  for (uint32_t i = 0; i < 5000; ++i) huge += set("DEBRIS " + std::to_string(i), 60000 + i);
  r.fake.set(target("amateur"), {200, huge, "text/plain"});
  // The first kMaxGroupSets debris sets plus ISS, CSS and NOAA 19; ISS no longer merges, as
  // amateur now holds only debris.
  EXPECT_EQ(r.sats.refresh_groups(), kMaxGroupSets + 3);
  EXPECT_NE(r.log_text().find("satellites: amateur: 5000 orbits, more than a group holds; the first 2000 are kept"),
            std::string::npos);
  // The cache keeps the answer as it came; its load cuts it the same way.
  Satellites again{SatConfig{[&]() -> std::optional<fs::path> { return r.dir; }, [] { return std::string(); }}};
  again.load_cache();
  EXPECT_EQ(again.store().with([](std::optional<SatState>& s) { return s->sets.size(); }), kMaxGroupSets + 3);
}

TEST(SatRefresh, TaskRefreshesOnlyStaleSets) {
  struct Case {
    const char* what;
    double age_s;  // negative: a stamp from the future
    bool starlink_cached;
    std::vector<std::string> want_groups;  // fetched in the first cycle
  };
  // Eight hours is the limit: an age of exactly 28800 s is fresh, one second more is stale, and a
  // negative age is stale too.
  const Case cases[] = {
      {"exactly eight hours is fresh", 8 * 3600, true, {}},
      {"fresh without starlink fetches starlink only", 3600, false, {"starlink"}},
      {"eight hours and a second is stale", 8 * 3600 + 1, true, {"amateur", "stations", "weather", "starlink"}},
      {"a stamp from the future is stale", -3600, true, {"amateur", "stations", "weather", "starlink"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    DrivenClock clk(kNow);
    r.serve_all();
    fs::create_directories(r.dir);
    r.write_stamp(kNow - c.age_s);
    // One set named OLD, so a store still holding one set shows the main groups were not fetched
    // again.
    test::write_file(r.dir / "amateur.txt", set("OLD", 1));
    if (c.starlink_cached) test::write_file(r.dir / "starlink.txt", starlink_answer(100));
    r.sats.load_cache();
    r.sats.start_refresh_task();
    // The task sleeps once its first cycle ends, so all of that cycle's requests are in by now.
    ASSERT_TRUE(clk.wait_for_sleeper());
    std::vector<std::string> got;
    // Cuts the group out of the target, e.g. ...GROUP=starlink&FORMAT=tle gives starlink.
    for (const auto& q : r.fake.requests()) got.push_back(q.target.substr(q.target.find('=') + 1, q.target.find('&') - q.target.find('=') - 1));
    EXPECT_EQ(got, c.want_groups);
    // A starlink-only fetch keeps the main sets.
    if (c.want_groups.size() == 1) {
      EXPECT_EQ(r.sets(), 1u);
      EXPECT_EQ(r.starlink(), 100u);
    }
  }
}

TEST(SatRefresh, TaskRetriesAfterFiveMinutesAndChecksHourly) {
  Rig r;
  DrivenClock clk(kNow);
  // Nothing served: the first full refresh fails.
  r.sats.start_refresh_task();
  ASSERT_TRUE(clk.wait_for_sleeper());
  // One request only: the first group's failure ends the cycle.
  EXPECT_EQ(r.fake.hits(), 1u);
  // Moves the clock on and waits until the task sleeps again, having made
  // `hits` requests in all.
  auto advance = [&](std::chrono::seconds d, size_t hits) {
    // Waits up to about 5 s for the expected count, then 30 ms more so an extra request would
    // still show up in the check.
    clk.mc.advance(d);
    for (int i = 0; i < 5000 && r.fake.hits() < hits; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(clk.wait_for_sleeper());
    EXPECT_EQ(r.fake.hits(), hits);
  };
  // 299 s is one second short of the five-minute retry, so no new request.
  advance(299s, 1);
  r.serve_all(99);  // main groups now, but never enough starlink
  // At 300 s the retry fetches all four groups; starlink's 99 sets are refused.
  advance(1s, 5);
  EXPECT_EQ(r.sets(), 4u);
  // Fresh from now on; the empty starlink list is asked for every hour.
  advance(3599s, 5);
  advance(1s, 6);
  EXPECT_EQ(r.fake.requests().back().target, target("starlink"));
  std::string log = r.log_text();
  EXPECT_NE(log.find("[quorin_lib::sats][WARN] satellites: fetch failed: amateur: HTTP status 404 for "), std::string::npos) << log;
  EXPECT_NE(log.find("[quorin_lib::sats][INFO] satellites: 4 orbits fetched\n"), std::string::npos) << log;
}
