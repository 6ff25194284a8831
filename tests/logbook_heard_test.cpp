/*
 * Tests the store of heard stations. heard_bucket cuts a UTC time stamp down to its ten-minute
 * period, and upsert_heard merges hearings with the same call, band, mode, receiver and period
 * into one row, updating count, SNR, location and message. Further tests cover list filters and
 * the default limit, the (time, id) sync cursor with its dirty flag, last_known_grid across logged
 * QSOs and hearings, the JSON forms, and that a failed upsert leaves the row as it was. The
 * HeardStore fixture opens a fresh logbook for each test.
 */
#include <gtest/gtest.h>

#include "logbook/heard.hpp"
#include "logbook/qso_store.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;

namespace {

// Builds a Heard with the shared key values, so each test changes only what it checks. Passing
// nullopt for rx gives a hearing with no receiver.
Heard hh(const char* t, const char* call = "JA1XYZ", const char* band = "20m", const char* mode = "FT8",
         std::optional<std::string> rx = "rx1") {
  Heard h;
  h.last_utc = t;
  h.call = call;
  h.band = band;
  h.mode = mode;
  h.receiver = std::move(rx);
  return h;
}

class HeardStore : public ::testing::Test {
 protected:
  test::TempDir dir;
  Db db = open_logbook(dir.path() / "quorin.sqlite");
  // A limit of -1 removes the default cap of 3000 rows.
  std::vector<Heard> all() { return list_heard_rows(db, {.limit = -1}); }
  // Reads the dirty flag straight from the table for the given row id.
  int64_t dirty(int64_t id) {
    Stmt s(db, "SELECT dirty FROM heard WHERE id=?1");
    s.bind(1, id);
    s.step();
    return s.integer(0);
  }
};

}  // namespace

TEST(HeardBucket, TenMinutePeriods) {
  // Minutes are floored to a multiple of ten and seconds dropped: 17:38:22 and 17:39:59 both give
  // 17:30, and 17:40:00 starts the next period.
  EXPECT_EQ(heard_bucket("2024-01-03 17:38:22"), "2024-01-03 17:30");
  EXPECT_EQ(heard_bucket("2024-01-03 17:30:00"), "2024-01-03 17:30");
  EXPECT_EQ(heard_bucket("2024-01-03 17:39:59"), "2024-01-03 17:30");
  EXPECT_EQ(heard_bucket("2024-01-03 17:40:00"), "2024-01-03 17:40");
  // A stamp without minutes, or an empty one, throws core::Error.
  EXPECT_THROW(heard_bucket("2024-01-03 17"), core::Error);
  EXPECT_THROW(heard_bucket(""), core::Error);
}

TEST_F(HeardStore, SamePeriodMergesNextPeriodStartsANewRow) {
  Heard a = hh("2024-01-03 17:31:05");
  a.snr_last = -10;
  a.country = "Japan";
  a.gridsquare = "PM95";
  a.lat = 35.0;
  a.lon = 139.0;
  a.dial_khz = 14074.0;
  a.message = "CQ JA1XYZ PM95";
  a.my_call = "DL1ABC";
  EXPECT_TRUE(upsert_heard(db, a));

  Heard b = hh("2024-01-03 17:38:59");
  b.snr_last = -15;
  b.country = "Elsewhere";     // never replaces the stored one
  b.lat = 36.0;                // lat without lon replaces lat only
  b.dial_khz = 7074.0;
  upsert_heard(db, b);

  auto rows = all();
  ASSERT_EQ(rows.size(), 1u);
  const Heard& r = rows[0];
  // 17:31:05 and 17:38:59 are both in the 17:30 period, so b merges into a's row. The count
  // becomes 2, first_utc stays a's time and last_utc takes b's.
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.first_utc, "2024-01-03 17:31:05");
  EXPECT_EQ(r.last_utc, "2024-01-03 17:38:59");
  // snr_best keeps the higher of -10 and -15, while snr_last takes the newest value.
  EXPECT_EQ(r.snr_best, -10);
  EXPECT_EQ(r.snr_last, -15);
  EXPECT_EQ(r.country, "Japan");
  EXPECT_EQ(r.gridsquare, "PM95");  // kept when not given
  EXPECT_EQ(r.lat, 36.0);
  EXPECT_EQ(r.lon, 139.0);
  // Unlike lat, dial_khz keeps its first value: 7074 does not replace 14074.
  EXPECT_EQ(r.dial_khz, 14074.0);
  EXPECT_EQ(r.message, std::nullopt);  // the latest message, also when absent
  EXPECT_EQ(r.my_call, "DL1ABC");

  // 17:40:00 opens a new period and a new row. The list is newest first, so it becomes rows[0].
  Heard c = hh("2024-01-03 17:40:00");
  c.gridsquare = "";
  upsert_heard(db, c);
  rows = all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].count, 1);
  EXPECT_EQ(rows[0].first_utc, "2024-01-03 17:40:00");

  // A present empty locator replaces the stored one.
  upsert_heard(db, hh("2024-01-03 17:45:00"));
  Heard e = hh("2024-01-03 17:46:00");
  e.gridsquare = "";
  upsert_heard(db, e);
  // The 17:45 and 17:46 hearings fall in the 17:40 period, so they merge into c's row, which lists
  // first.
  EXPECT_EQ(all()[0].gridsquare, "");

  // rows was read before those upserts, so rows[1] is the merged a/b row. Both heard_to_json
  // forms, the Json value and the string output, must give the same text.
  EXPECT_EQ(heard_to_json(rows[1]).dump(), [&] {
    std::string s;
    heard_to_json(rows[1], s);
    return s;
  }());
  std::string list;
  heard_list_to_json(rows, list);
  Json parsed = Json::parse(list);
  ASSERT_EQ(parsed.size(), 2u);
  // Each row object has 18 keys, and an unknown snr_best becomes JSON null.
  EXPECT_EQ(parsed[1].size(), 18u);
  EXPECT_EQ(parsed[1]["snr_best"], -10);
  EXPECT_EQ(parsed[0]["snr_best"], nullptr);
}

TEST_F(HeardStore, KeyIsCallBandModeReceiverAndPeriod) {
  const char* t = "2024-01-03 17:31:05";
  upsert_heard(db, hh(t));
  upsert_heard(db, hh(t, "JA1XYZ", "40m"));
  upsert_heard(db, hh(t, "JA1XYZ", "20m", "FT4"));
  upsert_heard(db, hh(t, "JA1XYZ", "20m", "FT8", "rx2"));
  upsert_heard(db, hh(t, "JA1XYZ", "20m", "FT8", std::nullopt));
  upsert_heard(db, hh(t, "JA1XYZ", "20m", "FT8", std::nullopt));  // no receiver: never merges
  upsert_heard(db, hh(t));
  // Seven upserts give six rows. The first and last plain hh(t) share a key and merge, and the two
  // hearings without a receiver get a row each.
  EXPECT_EQ(count_heard(db), 6);
  // All rows have the same time. The test expects the first-inserted row, with count 2, to list
  // last.
  EXPECT_EQ(all().back().count, 2);
}

TEST_F(HeardStore, UnknownBestSnrStaysUnknown) {
  upsert_heard(db, hh("2024-01-03 17:31:00"));
  upsert_heard(db, hh("2024-01-03 17:32:00"));
  auto r = all()[0];
  EXPECT_EQ(r.snr_best, std::nullopt);
  EXPECT_EQ(r.snr_last, std::nullopt);

  Heard a = hh("2024-01-03 17:33:00");
  a.snr_last = -12;
  upsert_heard(db, a);
  // The first known SNR becomes the best, even though earlier hearings had none.
  EXPECT_EQ(all()[0].snr_best, -12);

  upsert_heard(db, hh("2024-01-03 17:34:00"));  // a hearing without SNR keeps the best
  r = all()[0];
  EXPECT_EQ(r.snr_best, -12);
  EXPECT_EQ(r.snr_last, std::nullopt);

  Heard weaker = hh("2024-01-03 17:35:00");
  weaker.snr_last = -20;
  upsert_heard(db, weaker);
  Heard stronger = hh("2024-01-03 17:36:00");
  stronger.snr_last = 3;
  upsert_heard(db, stronger);
  r = all()[0];
  // 3 beats -12 and -20. Six hearings in the 17:30 period give count 6.
  EXPECT_EQ(r.snr_best, 3);
  EXPECT_EQ(r.count, 6);
}

TEST_F(HeardStore, ListFilters) {
  upsert_heard(db, hh("2024-01-03 17:31:00", "JA1XYZ", "20m", "FT8", "Kiwi Токио"));
  Heard ru = hh("2024-01-03 17:32:00", "UA3ABC", "40m", "FT8");
  ru.country = "Европейская Россия";
  upsert_heard(db, ru);
  Heard k = hh("2024-01-03 17:33:00", "K1ABC", "20m", "CW");
  k.gridsquare = "FN42";
  upsert_heard(db, k);

  auto calls = [&](const HeardFilter& f) {
    std::vector<std::string> out;
    for (const auto& h : list_heard_rows(db, f)) out.push_back(h.call);
    return out;
  };
  using V = std::vector<std::string>;
  // With no filter, rows list newest first.
  EXPECT_EQ(calls({}), (V{"K1ABC", "UA3ABC", "JA1XYZ"}));
  // A search of only spaces counts as no search.
  EXPECT_EQ(calls({.search = "   "}), calls({}));
  EXPECT_EQ(calls({.search = "ua3"}), V{"UA3ABC"});
  // Search ignores case, for Cyrillic as well, and matches the country, the receiver and a locator
  // prefix.
  EXPECT_EQ(calls({.search = "РОССИЯ"}), V{"UA3ABC"});
  EXPECT_EQ(calls({.search = "токио"}), V{"JA1XYZ"});
  EXPECT_EQ(calls({.search = "fn4"}), V{"K1ABC"});
  EXPECT_EQ(calls({.band = ""}), calls({}));
  EXPECT_EQ(calls({.band = "20m", .mode = "FT8"}), V{"JA1XYZ"});
  // Band and mode filters must match exactly, case included, unlike the search.
  EXPECT_EQ(calls({.mode = "ft8"}), V{});
  // The limit keeps the newest rows.
  EXPECT_EQ(calls({.limit = 1}), V{"K1ABC"});
}

TEST_F(HeardStore, DefaultListStopsAt3000) {
  // One transaction around the 3002 upserts. The calls all differ, so each upsert makes its own
  // row.
  Transaction tx(db);
  for (int i = 0; i < 3002; ++i) upsert_heard(db, hh("2024-01-03 17:31:00", ("C" + std::to_string(i)).c_str()));
  tx.commit();
  EXPECT_EQ(list_heard_rows(db, {}).size(), 3000u);
  EXPECT_EQ(list_heard_rows(db, {.limit = -1}).size(), 3002u);
}

TEST_F(HeardStore, SyncRowsAndClearingDirty) {
  upsert_heard(db, hh("2024-01-03 17:31:00", "A1A"));
  upsert_heard(db, hh("2024-01-03 17:20:00", "B1B"));
  upsert_heard(db, hh("2024-01-03 17:45:00", "C1C"));
  // An empty mark with id 0 returns every row to sync, oldest first.
  auto rows = heard_rows_to_sync(db, "", 0, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].call, "B1B");  // oldest first
  EXPECT_EQ(heard_rows_to_sync(db, "", 0, 2).size(), 2u);

  // A1A is heard again after it was read: its old count keeps it dirty.
  upsert_heard(db, hh("2024-01-03 17:32:00", "A1A"));
  std::vector<std::pair<int64_t, int64_t>> sent;
  for (const auto& r : rows) sent.emplace_back(*r.id, r.count);
  // Each pair is (id, count as read). A row is cleared only if its count is still the one sent, so
  // A1A, now at count 2, stays dirty.
  clear_heard_dirty(db, sent);
  // An empty list changes nothing.
  clear_heard_dirty(db, {});
  // Rows come back if they are still dirty or lie after the (time, id) mark. C1C was cleared but
  // its 17:45 is after 17:40. A1A is before the mark but still dirty.
  auto left = heard_rows_to_sync(db, "2024-01-03 17:40:00", 0, 10);
  std::vector<std::string> calls;
  for (const auto& r : left) calls.push_back(r.call);
  EXPECT_EQ(calls, (std::vector<std::string>{"A1A", "C1C"}));  // still dirty; later than the mark
  EXPECT_EQ(dirty(*rows[0].id), 0);
  // Past 17:50 only the dirty A1A is left.
  EXPECT_TRUE(heard_rows_to_sync(db, "2024-01-03 17:50:00", 0, 10).size() == 1u);
  // Within the mark's second the id decides.
  const int64_t c1c = *left[1].id;
  // When the time equals the mark, only a larger id is after it. With C1C's own id it is left out,
  // and with one less it is included.
  EXPECT_EQ(heard_rows_to_sync(db, "2024-01-03 17:45:00", c1c, 10).size(), 1u);
  EXPECT_EQ(heard_rows_to_sync(db, "2024-01-03 17:45:00", c1c - 1, 10).size(), 2u);
}

TEST_F(HeardStore, LastKnownGrid) {
  EXPECT_EQ(last_known_grid(db, "K1ABC"), std::nullopt);
  Qso q;
  q.call = "K1ABC";
  q.qso_date = "20240103";
  q.time_on = "1700";
  q.band = "20m";
  q.mode = "SSB";
  q.gridsquare = "FN42";
  insert_qso(db, q);
  Heard h = hh("2024-01-03 17:31:00", "K1ABC");
  h.gridsquare = "FN43";
  upsert_heard(db, h);
  EXPECT_EQ(last_known_grid(db, "K1ABC"), "FN43");  // heard after it was logged
  EXPECT_EQ(last_known_grid(db, "k1abc"), std::nullopt);  // exactly that call
  // 175959 falls after the 17:31 hearing, while the first QSO's 1700 fell before it.
  q.time_on = "175959";
  q.gridsquare = "fn44";
  insert_qso(db, q);
  EXPECT_EQ(last_known_grid(db, "K1ABC"), "fn44");  // logged after, as stored
  Heard blank = hh("2024-01-04 00:00:00", "K1ABC");
  blank.gridsquare = "";
  upsert_heard(db, blank);
  EXPECT_EQ(last_known_grid(db, "K1ABC"), "fn44");  // empty locators do not count
}

TEST_F(HeardStore, FailedUpsertChangesNothing) {
  upsert_heard(db, hh("2024-01-03 17:31:00"));
  // The trigger aborts every UPDATE on heard, so the merging upsert fails partway through.
  exec(db, "CREATE TRIGGER boom BEFORE UPDATE ON heard BEGIN SELECT RAISE(ABORT,'boom'); END");
  Heard h = hh("2024-01-03 17:32:00");
  h.snr_last = 5;
  EXPECT_THROW(upsert_heard(db, h), DbError);
  // A time stamp heard_bucket cannot read throws core::Error.
  EXPECT_THROW(upsert_heard(db, hh("short")), core::Error);
  auto rows = all();
  ASSERT_EQ(rows.size(), 1u);
  // The row's count and SNR are unchanged, so nothing from the failed merge remained.
  EXPECT_EQ(rows[0].count, 1);
  EXPECT_EQ(rows[0].snr_last, std::nullopt);
}
