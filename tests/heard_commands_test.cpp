/*
 * Exercises the heard-list commands end to end: list_heard, heard_count, worked_sets and
 * export_heard_adif. It also tests the ADIF builder commands::heard_adif_document on its own. Each
 * fixture test opens a fresh SQLite logbook in a temporary folder and hands its AppState to an
 * App. Rows go straight into the store through upsert_heard, and commands are then invoked through
 * test::call. Most checks compare a whole answer, a whole error text or a whole document, so any
 * change in order, wording or bytes fails here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/commands/heard.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "logbook/db.hpp"
#include "logbook/heard.hpp"
#include "logbook/qso_store.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;
namespace fs = std::filesystem;

namespace {

// Exact preamble that heard_adif_document writes before any record, even for an empty list; record
// checks compare against kHeader plus the expected records.
const std::string kHeader =
    "Kestrelon SWL export\n"
    "<ADIF_VER:5>3.1.4<PROGRAMID:9>Kestrelon<EOH>\n";

// first_utc and last_utc get the same time, so each row stands for a single hearing. Band defaults
// to 20m and mode to FT8, and the other fields stay absent unless given.
Heard row(const char* t, const char* call, std::optional<std::string> country = std::nullopt,
          std::optional<std::string> grid = std::nullopt, std::optional<std::string> receiver = std::nullopt,
          const char* band = "20m", const char* mode = "FT8") {
  Heard h;
  h.first_utc = t;
  h.last_utc = t;
  h.call = call;
  h.band = band;
  h.mode = mode;
  h.country = std::move(country);
  h.gridsquare = std::move(grid);
  h.receiver = std::move(receiver);
  return h;
}

class HeardCommands : public ::testing::Test {
 protected:
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;

  void SetUp() override {
    // Only files whose names start with quorin.sqlite may sit beside the export afterwards
    // (checked in ExportWritesNewestFirstAndAnswersTheCount).
    st = std::make_shared<AppState>(open_logbook(dir.path() / "quorin.sqlite"));
    app.manage(st);
  }

  void add(const Heard& h) {
    // db.with runs the lambda on the guarded connection; the poisoned-lock test shows that every
    // command goes through that same guard.
    st->db.with([&](Db& db) { upsert_heard(db, h); });
  }
  // A small heard list, oldest first in time.
  void seed() {
    add(row("2026-12-14 10:00:00", "DL1ABC", "Fed. Rep. of Germany", "JO62", "rig"));
    // The receiver text contains "dl", which is why the search " dl " returns K1ABC as well as
    // DL1ABC.
    add(row("2026-12-14 10:01:00", "K1ABC", "United States", "FN42", "kiwi.dl.example:8073"));
    // JA1XYZ is the only 40m row and F5ABC the only FT4 row, so the band and mode cases can pick
    // them out alone.
    add(row("2026-12-14 10:02:00", "JA1XYZ", "Japan", "PM95", "rig", "40m"));
    add(row("2026-12-14 10:03:00", "F5ABC", "France", "JN18", "air", "20m", "FT4"));
    add(row("2026-12-14 10:04:00", "OH0X", "Aland Islands", "KP00", "rig"));
    add(row("2026-12-14 10:05:00", "W1AW", "United States", "FN31", "rig"));
  }

  Answer run(const std::string& cmd, Json args = Json::object()) { return test::call(app, cmd, std::move(args)); }
  // Records a failed answer without stopping the test and then returns an empty list, so the table
  // loop still reports every case.
  std::vector<std::string> calls(Json filter) {
    Answer a = run("list_heard", {{"filter", std::move(filter)}});
    EXPECT_TRUE(a.ok) << a.value;
    std::vector<std::string> out;
    if (a.ok)
      for (const auto& r : a.value) out.push_back(r["call"].get<std::string>());
    return out;
  }
  std::string error_of(const std::string& cmd, Json args = Json::object()) {
    Answer a = run(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd;
    // Error answers are usually a string; any other JSON value is dumped so the comparison still
    // has text to show.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
};

}  // namespace

TEST_F(HeardCommands, ListHeardFilters) {
  seed();
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    Json filter;
    V want;
  };
  // Each seeded row is a minute later than the one before, so newest first is the reverse of seed
  // order.
  const V all = {"W1AW", "OH0X", "F5ABC", "JA1XYZ", "K1ABC", "DL1ABC"};
  // Search is trimmed, case-insensitive and treats % and _ as wildcards. "F%1" hits W1AW only
  // through its locator FN31. Band and mode compare exactly. An empty or null field applies no
  // filter, limit 0 gives nothing and a negative limit gives every row.
  const Case cases[] = {
      {"empty filter: everything, newest first", Json::object(), all},
      {"nulls count as absent", {{"search", nullptr}, {"band", nullptr}, {"mode", nullptr}, {"limit", nullptr}}, all},
      {"array form", Json::array({nullptr, "40m", nullptr, nullptr}), V{"JA1XYZ"}},
      {"blank search applies none", {{"search", "  \t "}}, all},
      {"search over call, country, locator and receiver, any case", {{"search", " dl "}}, V{"K1ABC", "DL1ABC"}},
      {"search on the country", {{"search", "states"}}, V{"W1AW", "K1ABC"}},
      {"search on the locator", {{"search", "pm9"}}, V{"JA1XYZ"}},
      {"search on the receiver", {{"search", "AIR"}}, V{"F5ABC"}},
      {"percent matches any run", {{"search", "F%1"}}, V{"W1AW"}},
      {"underscore matches one character", {{"search", "OH_X"}}, V{"OH0X"}},
      {"band exact", {{"band", "40m"}}, V{"JA1XYZ"}},
      {"band case matters", {{"band", "20M"}}, V{}},
      {"empty band applies none", {{"band", ""}}, all},
      {"mode", {{"mode", "FT4"}}, V{"F5ABC"}},
      {"band and mode", {{"band", "20m"}, {"mode", "FT8"}}, V{"W1AW", "OH0X", "K1ABC", "DL1ABC"}},
      {"limit", {{"limit", 2}}, V{"W1AW", "OH0X"}},
      {"limit 0", {{"limit", 0}}, V{}},
      {"negative limit: every row", {{"limit", -1}}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(calls(c.filter), c.want);
  }
}

TEST_F(HeardCommands, ListHeardAnswersWholeRows) {
  Heard h = row("2026-12-14 10:00:00", "DL1ABC", "Fed. Rep. of Germany", "JO62", "rig");
  h.dial_khz = 14074.0;
  h.snr_last = -7;
  add(h);
  Answer a = run("list_heard", {{"filter", Json::object()}});
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 1u);
  const Json& r = a.value[0];
  EXPECT_EQ(r["call"], "DL1ABC");
  EXPECT_EQ(r["count"], 1);
  // Only snr_last was set, yet snr_best answers -7, so a single hearing supplies the stored best
  // as well.
  EXPECT_EQ(r["snr_best"], -7);
  EXPECT_EQ(r["dial_khz"], 14074.0);
  EXPECT_EQ(r["receiver"], "rig");
  // Rows keep their column order in JSON, with id first.
  EXPECT_EQ(r.begin().key(), "id");
}

TEST_F(HeardCommands, ListHeardRefusesBadFilters) {
  const std::string pre = "invalid args `filter` for command `list_heard`: ";
  EXPECT_NE(error_of("list_heard").find("missing required key filter"), std::string::npos);
  // The array form must have exactly four positions: three fail with the struct length, and five
  // fail with "fewer elements".
  EXPECT_EQ(error_of("list_heard", {{"filter", Json::array({nullptr, nullptr, nullptr})}}),
            pre + "invalid length 3, expected struct HeardFilter with 4 elements");
  EXPECT_EQ(error_of("list_heard", {{"filter", Json::array({nullptr, nullptr, nullptr, nullptr, nullptr})}}),
            pre + "invalid length 5, expected fewer elements in array");
  // A fractional limit, a numeric search, a limit given as text and a bare number instead of a
  // filter must all fail; rfind(pre, 0) == 0 checks that the error starts with the prefix.
  for (Json bad : {Json{{"limit", 1.5}}, Json{{"search", 5}}, Json{{"limit", "10"}}, Json(17)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(error_of("list_heard", {{"filter", bad}}).rfind(pre, 0), 0u);
  }
}

TEST_F(HeardCommands, CountAndWorkedSets) {
  Answer a = run("heard_count");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, 0);
  a = run("worked_sets");
  ASSERT_TRUE(a.ok);
  // Even an empty logbook answers all five keys, in this order.
  EXPECT_EQ(a.value.dump(), R"({"countries":[],"grids":[],"confirmed":[],"conts":[],"cqz":[]})");

  seed();
  // 25 minutes after DL1ABC's first hearing on the same receiver gives a second row, so
  // heard_count counts rows rather than distinct calls.
  add(row("2026-12-14 10:25:00", "DL1ABC", "Fed. Rep. of Germany", "JO62", "rig"));  // a new period
  EXPECT_EQ(run("heard_count").value, 7);

  st->db.with([](Db& db) {
    Qso q;
    q.call = "DL1ABC";
    q.qso_date = "20261214";
    q.time_on = "100000";
    q.mode = "FT8";
    q.country = "Fed. Rep. of Germany";
    // The QSO gives "jo62qm", while the grids set below holds "JO62", so worked grids come out
    // uppercased and cut to four characters.
    q.gridsquare = "jo62qm";
    q.cont = "EU";
    q.cqz = 14;
    q.qsl_rcvd = "v";
    insert_qso(db, q);
    q.call = "K1ABC";
    q.country = "United States";
    q.gridsquare = "FN42";
    q.cont = "NA";
    q.cqz = 5;
    q.qsl_rcvd.reset();
    // This INTERNET QSO stays out of countries and grids, yet its continent NA and zone 5 still
    // show up in conts and cqz.
    q.prop_mode = "INTERNET";
    insert_qso(db, q);
  });
  a = run("worked_sets");
  ASSERT_TRUE(a.ok);
  auto set_of = [&](const char* k) { return a.value[k].get<std::set<std::string>>(); };
  EXPECT_EQ(set_of("countries"), (std::set<std::string>{"Fed. Rep. of Germany"}));
  EXPECT_EQ(set_of("grids"), (std::set<std::string>{"JO62"}));
  EXPECT_EQ(set_of("confirmed"), (std::set<std::string>{"JO62"}));
  EXPECT_EQ(set_of("conts"), (std::set<std::string>{"EU", "NA"}));
  // Zones come back as strings.
  EXPECT_EQ(set_of("cqz"), (std::set<std::string>{"14", "5"}));
}

TEST_F(HeardCommands, PoisonedLogbookAnswersTheLockText) {
  st->db.poison_for_test();
  const std::string path = (dir.path() / "swl.adi").string();
  for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{{"list_heard", {{"filter", Json::object()}}},
                                                                      {"heard_count", Json::object()},
                                                                      {"worked_sets", Json::object()},
                                                                      {"export_heard_adif", {{"path", path}}}}) {
    SCOPED_TRACE(cmd);
    // All four commands answer the lock's text unchanged, and the export leaves no file behind.
    EXPECT_EQ(error_of(cmd, args), "poisoned lock: another task failed inside");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ListenerExport, HeaderIsExactly66Bytes) {
  const std::string doc = commands::heard_adif_document({});
  EXPECT_EQ(doc, kHeader);
  EXPECT_EQ(doc.size(), 66u);
}

// Dial kHz becomes FREQ in MHz with four decimals, 14074.0 giving 14.0740 and 7074.5 giving
// 7.0745. RST_RCVD is always signed, so 0 is written "+0". NOTES reads "heard via " plus the
// receiver, even when the receiver is empty. TIME_ON is the digits of the clock part of the time
// text.
TEST(ListenerExport, RecordFields) {
  Heard full = row("2026-12-14 16:47:25", "DL1ABC", "Fed. Rep. of Germany", "JO62", "kiwi.example:8073");
  full.dial_khz = 14074.0;
  full.snr_best = -12;
  full.message = "CQ DL1ABC JO62";

  Heard bare = row("2026-12-14 06:05:04", "K1ABC");

  Heard zero = row("2026-12-14 06:05:04", "K1ABC");
  zero.snr_best = 0;
  zero.dial_khz = 7074.5;
  zero.receiver = "";

  Heard wide = row("2026-12-14 06:05:04", "OH0X", "\u00c5land Islands", std::nullopt, "Z\u00fcrich");

  Heard short_time = row("2026-12", "K1ABC");  // only from outside: what is missing stays out

  struct Case {
    const char* what;
    Heard h;
    std::string want;
  };
  // ADIF lengths count UTF-8 bytes. "Åland Islands" has 13 characters but 14 bytes, and "heard via
  // Zürich" is 10 + 7 = 17. The time text "2026-12" gives QSO_DATE 202612 and no TIME_ON at all.
  const Case cases[] = {
      {"every field", full,
       "<CALL:6>DL1ABC<QSO_DATE:8>20261214<TIME_ON:6>164725<BAND:3>20m<MODE:3>FT8<FREQ:7>14.0740<SWL:1>Y"
       "<RST_RCVD:3>-12<GRIDSQUARE:4>JO62<COUNTRY:20>Fed. Rep. of Germany<COMMENT:14>CQ DL1ABC JO62"
       "<NOTES:27>heard via kiwi.example:8073<EOR>\n"},
      {"only what is always there", bare,
       "<CALL:5>K1ABC<QSO_DATE:8>20261214<TIME_ON:6>060504<BAND:3>20m<MODE:3>FT8<SWL:1>Y<EOR>\n"},
      {"zero snr signed, empty receiver still noted", zero,
       "<CALL:5>K1ABC<QSO_DATE:8>20261214<TIME_ON:6>060504<BAND:3>20m<MODE:3>FT8<FREQ:6>7.0745<SWL:1>Y"
       "<RST_RCVD:2>+0<NOTES:10>heard via <EOR>\n"},
      {"lengths count bytes", wide,
       "<CALL:4>OH0X<QSO_DATE:8>20261214<TIME_ON:6>060504<BAND:3>20m<MODE:3>FT8<SWL:1>Y"
       "<COUNTRY:14>\u00c5land Islands<NOTES:17>heard via Z\u00fcrich<EOR>\n"},
      {"short time text", short_time, "<CALL:5>K1ABC<QSO_DATE:6>202612<BAND:3>20m<MODE:3>FT8<SWL:1>Y<EOR>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(commands::heard_adif_document({c.h}), kHeader + c.want);
  }
}

TEST_F(HeardCommands, ExportWritesNewestFirstAndAnswersTheCount) {
  const fs::path path = dir.path() / "swl.adi";
  Answer a = run("export_heard_adif", {{"path", path.string()}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, 0);
  EXPECT_EQ(test::read_file(path), kHeader);

  seed();
  // The second export overwrites the file that holds only the header and answers the number of
  // records written.
  a = run("export_heard_adif", {{"path", path.string()}});  // replaces the old file
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, 6);
  const std::string doc = test::read_file(path);
  // The file must equal the builder's output over every stored row (limit -1) in list order, with
  // the newest, W1AW, ahead of the oldest, DL1ABC.
  auto rows = st->db.with([](Db& db) { return list_heard_rows(db, {.limit = -1}); });
  EXPECT_EQ(doc, commands::heard_adif_document(rows));
  EXPECT_LT(doc.find("<CALL:4>W1AW"), doc.find("<CALL:6>DL1ABC"));

  // Nothing but the export itself is left in the folder.
  std::vector<std::string> names;
  // The export leaves no other file in the folder besides the logbook's own files.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  for (const auto& n : names) EXPECT_TRUE(n == "swl.adi" || n.rfind("quorin.sqlite", 0) == 0) << n;
}

TEST_F(HeardCommands, ExportToAnUnwritablePlaceAnswersTheSystemText) {
  seed();
  const fs::path path = dir.path() / "no such folder" / "swl.adi";
  const std::string e = error_of("export_heard_adif", {{"path", path.string()}});
  // The operating system's own error text reaches the caller, and nothing is created at the path.
  EXPECT_NE(e.find("No such file or directory"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(error_of("export_heard_adif").find("missing required key path"), std::string::npos);
}
