/*
 * Tests the path from a decoded line to a heard entry. The entry is stored or merged as a heard
 * row, sent as a PSK Reporter spot and queued as a site feed spot. A fixture holds the logbook, a
 * two-entity country table and a tap that captures PSK messages. It fixes a manual clock at
 * 16:41:03 on one day, so each stored time is known. The process-wide feed queue is emptied before
 * and after each test, and record_decode ties the build, grid fill, store and share steps
 * together. The JSON form, the rounding helpers and FeedQueue's per-key rules are tested here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/heard.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "logbook/heard.hpp"
#include "logbook/locator.hpp"
#include "psk_tap.hpp"
#include "receiver/heard_entry.hpp"
#include "site/dxfeed.hpp"
#include "spots/pskreporter.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::receiver;
using quorin::site::FeedSpot;

namespace {

// Two entities are enough for prefix lookup: DA/DL give Germany and K/W the United States, while
// 9Y4 matches nothing. The table gives the US longitude as 91.67, and entries expect -91.67, so
// parsing flips the longitude's sign.
const char* kCty =
    "Fed. Rep. of Germany: 14: 28: EU: 51.00: -10.00: -1.0: DL: DA,DL;\n"
    "United States: 05: 08: NA: 37.53: 91.67: 5.0: K: K,W;\n";

std::chrono::system_clock::time_point utc(int h, int m, int s) {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 14} + hours(h) + minutes(m) + seconds(s);
}

class HeardRecord : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The stores a decode is recorded in, as the application hands them over.
  struct Stores {
    core::Guarded<logbook::Db> db;
    std::shared_ptr<const logbook::CtyTable> cty;
    test::PskTap psk;
    // Spots are built on the tap's sender, so every PSK spot can be read back through psk.sent().
    HeardSpots spots = commands::heard_spots(psk.tx);
    explicit Stores(logbook::Db conn) : db(std::move(conn)) {}
    // Returns references into this Stores, so cty must already be set and the view must not
    // outlive st.
    HeardStores view() { return {db, *cty, spots}; }
  };
  std::unique_ptr<Stores> st;
  core::ManualClock clk;
  core::Clock* prev = nullptr;

  void SetUp() override {
    st = std::make_unique<Stores>(logbook::open_logbook(dir.path() / "quorin.sqlite"));
    st->cty = std::make_shared<const logbook::CtyTable>(logbook::parse_cty_dat(kCty));
    clk.set_wall(utc(16, 41, 3));
    // set_clock answers the clock it replaced, and TearDown puts that clock back so other tests
    // keep their own.
    prev = core::set_clock(&clk);
    // The feed queue is global, so spots left by an earlier test would distort the size checks.
    site::feed_queue().take_all();
  }
  void TearDown() override {
    core::set_clock(prev);
    site::feed_queue().take_all();
  }

  std::vector<logbook::Heard> rows() {
    return st->db.with([](logbook::Db& db) { return logbook::list_heard_rows(db, {.limit = -1}); });
  }
  std::vector<spots::PskSpot> psk_spots() {
    std::vector<spots::PskSpot> out;
    for (const auto& m : st->psk.sent())
      if (auto* p = std::get_if<spots::PskSpot>(&m)) out.push_back(*p);
    return out;
  }
  // Every fixture entry gets SNR -10, offset 1200 Hz, time 61000 ms, FT8 and 20m. A line that
  // builds nothing fails the test and yields an empty entry.
  HeardEntry entry(const char* line) {
    auto e = build_heard_entry(*st->cty, line, -10, 1200, 61000, "FT8", "20m");
    EXPECT_TRUE(e) << line;
    return e.value_or(HeardEntry{});
  }
};

}  // namespace

// With a locator in the line, the position comes from the square; without one it falls back to the
// country's lat/lon.
TEST_F(HeardRecord, BuildsEntryWithCountryAndPosition) {
  const auto jo62 = *logbook::locator_to_latlon("JO62");

  HeardEntry e = entry("CQ DX DL1ABC JO62");
  EXPECT_EQ(e.call, "DL1ABC");
  EXPECT_FALSE(e.to);
  EXPECT_EQ(e.grid, "JO62");
  EXPECT_TRUE(e.is_cq);
  EXPECT_TRUE(e.cq_dx);
  EXPECT_EQ(e.entity, "Fed. Rep. of Germany");
  EXPECT_EQ(e.primary_prefix, "DL");
  EXPECT_EQ(e.cqz, 14);
  EXPECT_EQ(e.cont, "EU");
  EXPECT_EQ(e.lat, jo62.lat);  // the square wins over the country
  EXPECT_EQ(e.lon, jo62.lon);
  EXPECT_EQ(e.snr, -10);
  EXPECT_EQ(e.delta_freq, 1200u);
  EXPECT_EQ(e.time_ms, 61000u);
  EXPECT_EQ(e.mode, "FT8");
  EXPECT_EQ(e.band, "20m");
  EXPECT_EQ(e.message, "CQ DX DL1ABC JO62");

  // In a directed line the second token is the sender and the first is the addressee.
  e = entry("DL1ABC W1AW -05");
  EXPECT_EQ(e.call, "W1AW");
  EXPECT_EQ(e.to, "DL1ABC");
  EXPECT_FALSE(e.grid);
  EXPECT_EQ(e.entity, "United States");
  EXPECT_EQ(e.lat, 37.53);
  EXPECT_EQ(e.lon, -91.67);

  e = entry("DL1ABC 9Y4XYZ RR73");  // no country matches
  EXPECT_FALSE(e.entity || e.primary_prefix || e.cqz || e.cont || e.lat || e.lon);

  // Free text and an empty line give no entry.
  EXPECT_FALSE(build_heard_entry(*st->cty, "TNX FER QSO 73", 0, 0, 0, "FT8", "20m"));
  EXPECT_FALSE(build_heard_entry(*st->cty, "", 0, 0, 0, "FT8", "20m"));
}

// For WSPR the first token is the call and the second the locator, and mode is always WSPR with no
// addressee or CQ flags.
TEST_F(HeardRecord, WsprEntryByItsOwnRule) {
  auto e = build_wspr_heard_entry(*st->cty, "K1ABC FN42 37 dBm", -21, 1456, 120000, "30m");
  ASSERT_TRUE(e);
  const auto fn42 = *logbook::locator_to_latlon("FN42");
  EXPECT_EQ(e->call, "K1ABC");
  EXPECT_EQ(e->grid, "FN42");
  EXPECT_EQ(e->lat, fn42.lat);
  EXPECT_EQ(e->lon, fn42.lon);
  EXPECT_EQ(e->entity, "United States");
  EXPECT_FALSE(e->to);
  EXPECT_FALSE(e->is_cq || e->cq_dx);
  EXPECT_EQ(e->mode, "WSPR");
  EXPECT_EQ(e->message, "K1ABC FN42 37 dBm");

  e = build_wspr_heard_entry(*st->cty, "K1ABC", 0, 0, 0, "30m");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->grid);
  EXPECT_EQ(e->lat, 37.53);  // the country's position

  e = build_wspr_heard_entry(*st->cty, "9Y4XYZ XX", 0, 0, 0, "30m");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->grid, "XX");  // kept as sent, though it is no locator
  EXPECT_FALSE(e->lat || e->entity);

  EXPECT_FALSE(build_wspr_heard_entry(*st->cty, "  ", 0, 0, 0, "30m"));
}

// fill_heard_grid takes a locator stored for the same call earlier and moves the position to that
// square.
TEST_F(HeardRecord, MissingLocatorComesFromEarlierHearing) {
  record_heard_station(st->db, entry("CQ W1AW FN31"), "rig", 14074.0, st->spots);
  const auto fn31 = *logbook::locator_to_latlon("FN31");

  HeardEntry e = entry("DL1ABC W1AW -05");
  ASSERT_EQ(e.lat, 37.53);
  fill_heard_grid(st->db, e);
  EXPECT_EQ(e.grid, "FN31");
  EXPECT_EQ(e.lat, fn31.lat);
  EXPECT_EQ(e.lon, fn31.lon);

  // A call never heard before keeps no grid and stays at its country's position.
  HeardEntry unknown = entry("DL1ABC W9XYZ -05");
  fill_heard_grid(st->db, unknown);
  EXPECT_FALSE(unknown.grid);
  EXPECT_EQ(unknown.lat, 37.53);

  HeardEntry own = entry("DL1ABC W1AW EM10");  // a locator in the line is never replaced
  fill_heard_grid(st->db, own);
  EXPECT_EQ(own.grid, "EM10");

  HeardEntry blocked = entry("DL1ABC W1AW -05");
  st->db.poison_for_test();
  fill_heard_grid(st->db, blocked);
  // A poisoned logbook is passed over quietly and the entry keeps no grid.
  EXPECT_FALSE(blocked.grid);
}

// 16:41:03 and 16:49:58 merge into one row with count 2. The first time stays, the last time and
// message move on and the best SNR rises from -10 to -3. The locator is kept from the first line.
TEST_F(HeardRecord, RowsMergeWithinTenMinutesAndSplitAtTheEdge) {
  st->db.with([](logbook::Db& db) { logbook::set_setting(db, "my_call", "DL9MY"); });
  HeardEntry a = entry("CQ DL1ABC JO62");
  EXPECT_TRUE(record_heard_station(st->db, a, "kiwi.example:8073", 14074.0, st->spots));

  clk.set_wall(utc(16, 49, 58));
  HeardEntry b = entry("K1ABC DL1ABC -03");
  b.snr = -3;
  EXPECT_TRUE(record_heard_station(st->db, b, "kiwi.example:8073", 14074.0, st->spots));

  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].count, 2);
  EXPECT_EQ(r[0].first_utc, "2026-12-14 16:41:03");
  EXPECT_EQ(r[0].last_utc, "2026-12-14 16:49:58");
  EXPECT_EQ(r[0].snr_best, -3);
  EXPECT_EQ(r[0].message, "K1ABC DL1ABC -03");
  EXPECT_EQ(r[0].gridsquare, "JO62");  // kept: the later line had none
  EXPECT_EQ(r[0].receiver, "kiwi.example:8073");
  EXPECT_EQ(r[0].my_call, "DL9MY");
  EXPECT_EQ(r[0].dial_khz, 14074.0);
  EXPECT_EQ(r[0].country, "Fed. Rep. of Germany");
  EXPECT_EQ(r[0].cqz, 14);

  // Only 2 s after the last hearing, yet a new row follows, so the split falls on the clock's
  // ten-minute edge rather than on the gap between hearings. That leaves rows of 2, 1 and 1, four
  // in all.
  clk.set_wall(utc(16, 50, 0));
  record_heard_station(st->db, a, "kiwi.example:8073", 14074.0, st->spots);
  // Another receiver is another row even inside the period.
  record_heard_station(st->db, a, "rig", 14074.0, st->spots);
  r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].count + r[1].count + r[2].count, 4);
  // Row order is not checked, so the two 16:50:00 rows are found by their time.
  for (const auto& row : r) {
    if (row.last_utc == "2026-12-14 16:50:00") {
      EXPECT_EQ(row.count, 1);
    }
  }
}

TEST_F(HeardRecord, WithoutMyCallTheRowHasNone) {
  // With no my_call setting and no dial, both fields stay absent in the stored row.
  record_heard_station(st->db, entry("CQ DL1ABC JO62"), "rig", std::nullopt, st->spots);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].my_call);
  EXPECT_FALSE(r[0].dial_khz);
}

TEST_F(HeardRecord, QueuesOnlyForARealReceiverWithKnownDial) {
  HeardEntry e = entry("CQ DL1ABC JO62");
  struct Case {
    const char* receiver;
    std::optional<double> dial;
    bool queued;
  };
  // Feed spots need a dial above zero that is a real number, and the receiver must be neither
  // empty nor exactly "air". "AIR" is queued, so that comparison is case-sensitive.
  const Case cases[] = {
      {"air", 14074.0, false}, {"", 14074.0, false},          {"WSJT-X", std::nullopt, false},
      {"WSJT-X", 0.0, false},  {"WSJT-X", -1.0, false},       {"rig", std::nan(""), false},
      {"AIR", 14074.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver);
    site::feed_queue().take_all();
    EXPECT_TRUE(record_heard_station(st->db, e, c.receiver, c.dial, st->spots));
    EXPECT_EQ(site::feed_queue().size(), c.queued ? 1u : 0u);
  }
  // The receiver texts air, "", WSJT-X, rig and AIR give five rows; the three WSJT-X hearings
  // merge into one.
  EXPECT_EQ(rows().size(), 5u);  // stored every time, one row per receiver text

  site::feed_queue().take_all();
  e.delta_freq = 1234;
  record_heard_station(st->db, e, "rig", 14074.0, st->spots);
  auto q = site::feed_queue().take_all();
  ASSERT_EQ(q.size(), 1u);
  // The feed frequency is dial kHz plus the audio offset in kHz: 14074.0 + 1234/1000 = 14075.234.
  FeedSpot want{.call = "DL1ABC", .band = "20m", .mode = "FT8", .khz = 14074.0 + 1.234, .snr = -10,
                .grid = "JO62", .receiver = "rig"};
  EXPECT_EQ(q[0], want);
}

TEST_F(HeardRecord, BrokenLogbookStillQueuesTheSpot) {
  st->db.poison_for_test();
  // The store step fails and answers false, but the feed spot is queued anyway.
  EXPECT_FALSE(record_heard_station(st->db, entry("CQ DL1ABC JO62"), "rig", 14074.0, st->spots));
  EXPECT_EQ(site::feed_queue().size(), 1u);
}

TEST_F(HeardRecord, RecordDecodeStoresQueuesReportsAndAnswersPayload) {
  // An empty mode is taken as FT8. The floats are rounded: SNR -130.0 gives -130 and offset 1500.4
  // gives 1500.
  HeardDecode d{.time_ms = 58203000, .snr = -130.0f, .freq = 1500.4f, .text = "CQ DL1ABC JO62",
                .band = "20m", .dial_khz = 14074.0, .mode = ""};
  auto out = record_decode(st->view(), d, "rig");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->heard_changed);
  EXPECT_EQ(out->entry.mode, "FT8");  // an empty mode counts as FT8
  EXPECT_EQ(out->entry.snr, -130);
  EXPECT_EQ(out->entry.delta_freq, 1500u);

  auto psk = psk_spots();
  ASSERT_EQ(psk.size(), 1u);
  EXPECT_EQ(psk[0].call, "DL1ABC");
  EXPECT_EQ(psk[0].mode, "FT8");
  EXPECT_EQ(psk[0].grid, "JO62");
  // The PSK spot carries -127 where the entry has -130, so its SNR is held at -127 at the low end.
  // Its time is the clock's wall time in seconds, not the decode's time_ms.
  EXPECT_EQ(psk[0].freq_hz, 14075500u);  // 14074000 + 1500.4, rounded as a whole
  EXPECT_EQ(psk[0].snr, -127);
  EXPECT_EQ(psk[0].time, std::chrono::duration_cast<std::chrono::seconds>(utc(16, 41, 3).time_since_epoch()).count());

  const auto jo62 = *logbook::locator_to_latlon("JO62");
  Json want = {{"call", "DL1ABC"},   {"to", nullptr},
               {"grid", "JO62"},     {"is_cq", true},
               {"cq_dx", false},     {"snr", -130},
               {"delta_freq", 1500}, {"time_ms", 58203000},
               {"mode", "FT8"},      {"message", "CQ DL1ABC JO62"},
               {"band", "20m"},      {"entity", "Fed. Rep. of Germany"},
               {"primary_prefix", "DL"}, {"cqz", 14},
               {"cont", "EU"},       {"lat", jo62.lat},
               {"lon", jo62.lon}};
  // Comparing dumps checks the key order of the payload as well as its values.
  EXPECT_EQ(out->wsjtx_decode.dump(), want.dump());

  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].mode, "FT8");
  EXPECT_EQ(site::feed_queue().size(), 1u);
}

TEST_F(HeardRecord, RecordDecodeOfFreeTextDoesNothing) {
  HeardDecode d{.text = "TNX FER QSO 73", .band = "20m", .dial_khz = 14074.0, .mode = "FT8"};
  EXPECT_FALSE(record_decode(st->view(), d, "rig"));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(psk_spots().empty());
  EXPECT_EQ(site::feed_queue().size(), 0u);
}

TEST_F(HeardRecord, RecordDecodeOnlineBandAndWspr) {
  HeardDecode d{.snr = 2.5f, .freq = 1456.5f, .text = "K1ABC FN42 37 dBm", .band = "30m", .dial_khz = 10138.7,
                .mode = "WSPR"};
  // 2.5 rounds to 3 and 1456.5 to 1457. The "air" receiver stores a row and sends a PSK spot but
  // never queues a feed spot.
  auto out = record_decode(st->view(), d, "air");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->entry.call, "K1ABC");
  EXPECT_EQ(out->entry.grid, "FN42");
  EXPECT_EQ(out->entry.snr, 3);            // halves away from zero
  EXPECT_EQ(out->entry.delta_freq, 1457u);
  EXPECT_EQ(site::feed_queue().size(), 0u);  // the online band is never shared
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].receiver, "air");
  ASSERT_EQ(psk_spots().size(), 1u);
  EXPECT_EQ(psk_spots()[0].mode, "WSPR");
}

TEST_F(HeardRecord, RecordDecodeWithoutLocatorUsesEarlierOne) {
  record_heard_station(st->db, entry("CQ W1AW FN31"), "rig", 14074.0, st->spots);
  HeardDecode d{.text = "DL1ABC W1AW -05", .band = "20m", .dial_khz = 14074.0, .mode = "FT8"};
  auto out = record_decode(st->view(), d, "rig");
  ASSERT_TRUE(out);
  // A locator filled from an earlier hearing reaches both the decode payload and the PSK spot.
  EXPECT_EQ(out->wsjtx_decode["grid"], "FN31");
  EXPECT_EQ(psk_spots().back().grid, "FN31");
}

TEST(HeardRecordJson, AbsentAndNonFiniteValuesAreNull) {
  HeardEntry e;
  e.call = "DL1ABC";
  e.lat = std::numeric_limits<double>::quiet_NaN();
  e.lon = std::numeric_limits<double>::infinity();
  const Json j = to_json(e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"call", "to", "grid", "is_cq", "cq_dx", "snr", "delta_freq", "time_ms",
                                            "mode", "message", "band", "entity", "primary_prefix", "cqz", "cont",
                                            "lat", "lon"}));
  // Absent optionals and a non-finite lat or lon all come out as null, while every key is still
  // present in a fixed order.
  for (const char* k : {"to", "grid", "entity", "primary_prefix", "cqz", "cont", "lat", "lon"})
    EXPECT_TRUE(j[k].is_null()) << k;
}

TEST(HeardRecordJson, RoundingConversionsSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Halves round away from zero and NaN gives 0. Out-of-range values saturate at the type's
  // limits, and negatives give 0 for unsigned types.
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.4), -2);
  EXPECT_EQ(round_to_i32(nan), 0);
  EXPECT_EQ(round_to_i32(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(round_to_i32(-1e12), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(round_to_u32(-5.0), 0u);
  EXPECT_EQ(round_to_u32(nan), 0u);
  EXPECT_EQ(round_to_u32(1e12), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(round_to_u64(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(round_to_u64(-0.4), 0u);
  // Milliseconds are cut off, not rounded: 07:05:09.999 stays 07:05:09.
  EXPECT_EQ(heard_time_text(utc(7, 5, 9) + std::chrono::milliseconds(999)), "2026-12-14 07:05:09");
}

namespace {

FeedSpot spot(std::string call, int32_t snr, std::string band = "20m", std::string mode = "FT8") {
  FeedSpot s;
  s.call = std::move(call);
  s.band = std::move(band);
  s.mode = std::move(mode);
  s.snr = snr;
  // A spot's frequency follows its SNR, so spot("DL1ABC", -3) has 14072.0 and a replaced spot can
  // be told apart from a kept one.
  s.khz = 14075.0 + snr;  // tells replaced from kept
  return s;
}

}  // namespace

// The key is call, band and mode, compared byte for byte. A spot replaces another with the same
// key only when its SNR is strictly higher, and it takes the old spot's place in the queue. This
// run leaves four keys.
TEST(SpotQueue, SameKeyReplacedOnlyByStrictlyStrongerSpot) {
  site::FeedQueue q;
  EXPECT_TRUE(q.offer(spot("DL1ABC", -10)));
  EXPECT_FALSE(q.offer(spot("DL1ABC", -10)));  // equal keeps the first
  EXPECT_FALSE(q.offer(spot("DL1ABC", -12)));
  EXPECT_TRUE(q.offer(spot("dl1abc", -20)));   // keys compare byte for byte
  EXPECT_TRUE(q.offer(spot("DL1ABC", -10, "40m")));
  EXPECT_TRUE(q.offer(spot("DL1ABC", -10, "20m", "FT4")));
  EXPECT_TRUE(q.offer(spot("DL1ABC", -3)));
  auto all = q.take_all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], spot("DL1ABC", -3));  // replaced in place
  EXPECT_EQ(all[1].call, "dl1abc");
  EXPECT_EQ(q.size(), 0u);
}

TEST(SpotQueue, FullQueueDropsNewKeysButStillReplaces) {
  site::FeedQueue q;
  // Fills the queue to kFeedQueueCap with distinct keys, each at -20.
  for (size_t i = 0; i < site::kFeedQueueCap; ++i) ASSERT_TRUE(q.offer(spot("K" + std::to_string(i) + "AA", -20)));
  EXPECT_FALSE(q.offer(spot("DL1ABC", 10)));
  EXPECT_FALSE(q.offer(spot("K0AA", 10, "40m")));
  EXPECT_FALSE(q.offer(spot("K0AA", 10, "20m", "FT4")));
  // K7AA was offered eighth, so its replacement at SNR 5 appears at index 7, while new keys are
  // refused even with a stronger SNR.
  EXPECT_TRUE(q.offer(spot("K7AA", 5)));
  auto all = q.take_all();
  ASSERT_EQ(all.size(), site::kFeedQueueCap);
  EXPECT_EQ(all[7].snr, 5);
  EXPECT_TRUE(q.offer(spot("DL1ABC", 10)));  // room again once taken
}

TEST(SpotQueue, ConcurrentOffersKeepOneStrongestSpotPerKey) {
  site::FeedQueue q;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&q, t] {
      // Each call K<n>AA gets offers at i = n, n+50, n+100 and n+150 from each of the four
      // threads. For K0AA, i = 0 and t = 3 give 39 % 40 - 30 = 9, the best value possible, so 9
      // must survive whatever the interleaving.
      for (int i = 0; i < 200; ++i) q.offer(spot("K" + std::to_string(i % 50) + "AA", (i * 7 + t * 13) % 40 - 30));
    });
  for (auto& th : threads) th.join();
  auto all = q.take_all();
  ASSERT_EQ(all.size(), 50u);
  std::set<std::string> keys;
  for (const auto& s : all) {
    EXPECT_TRUE(keys.insert(s.call).second) << s.call;
    const int i0 = std::stoi(s.call.substr(1));
    int best = -100;
    for (int t = 0; t < 4; ++t)
      for (int i = i0; i < 200; i += 50) best = std::max(best, (i * 7 + t * 13) % 40 - 30);
    EXPECT_EQ(s.snr, best) << s.call;
  }
}

TEST(SpotQueue, JsonFormHasEveryKeyInOrder) {
  FeedSpot s = spot("DL1ABC", -7);
  s.grid = "JO62";
  s.receiver = "rig";
  // The kHz value prints with ".0" (14075 - 7 = 14068.0). The rx fields are always present: empty
  // strings when unset, and null for the unset coordinates.
  EXPECT_EQ(site::to_json(s).dump(),
            R"({"call":"DL1ABC","band":"20m","mode":"FT8","khz":14068.0,"snr":-7,"grid":"JO62","receiver":"rig",)"
            R"("rx_name":"","rx_loc":"","rx_lat":null,"rx_lon":null})");
}
