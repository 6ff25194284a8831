#include <gtest/gtest.h>

#include "logbook/bands.hpp"
#include "logbook/qso_store.hpp"
#include "logbook/stats.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;

namespace {

struct Fields {
  const char* band = "20m";
  const char* mode = "SSB";
  const char* date = "20240101";
  std::optional<std::string> country{}, grid{}, cont{}, qsl{}, prop{};
  std::optional<int64_t> cqz{}, ituz{};
};

Qso mk(const Fields& s) {
  Qso q;
  q.call = "K1ABC";
  q.qso_date = s.date;
  q.time_on = "120000";
  q.band = s.band;
  q.mode = s.mode;
  q.country = s.country;
  q.gridsquare = s.grid;
  q.cont = s.cont;
  q.qsl_rcvd = s.qsl;
  q.prop_mode = s.prop;
  q.cqz = s.cqz;
  q.ituz = s.ituz;
  return q;
}

std::vector<std::string> names(const std::vector<StatsRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

class Stats : public ::testing::Test {
 protected:
  test::TempDir dir;
  Db db = open_logbook(dir.path() / "quorin.sqlite");
  void add(const Fields& s, int times = 1) {
    for (int i = 0; i < times; ++i) insert_qso(db, mk(s));
  }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(Stats, EmptyLog) {
  EXPECT_EQ(log_totals(db), LogTotals{});
  EXPECT_EQ(full_log_stats(db), LogStats{});
  EXPECT_EQ(worked_sets(db), WorkedSets{});
  EXPECT_EQ(to_json(full_log_stats(db)).dump(),
            R"({"total":0,"entities":0,"grids":0,"cqz":0,"ituz":0,"continents":0,"confirmed":0,)"
            R"("confirmed_entities":0,"confirmed_grids":0,"first_qso":null,"last_qso":null,"bands":[],"modes":[],)"
            R"("conts":[],"years":[],"countries":[]})");
  EXPECT_EQ(to_json(log_totals(db)).dump(), R"({"total":0,"entities":0,"grids":0})");
  EXPECT_EQ(to_json(worked_sets(db)).dump(), R"({"countries":[],"grids":[],"confirmed":[],"conts":[],"cqz":[]})");
}

TEST_F(Stats, InternetContactsCountOnlyForDatesContinentsAndZones) {
  add({.date = "20230505", .country = "Japan", .grid = "PM95", .cont = "AS", .qsl = "Y", .prop = "INTERNET",
       .cqz = 25, .ituz = 45});
  add({.date = "20240606", .country = "Japan", .grid = "PM96", .cont = "OC", .qsl = "Y", .prop = "INTERNET",
       .cqz = 26});
  LogStats s = full_log_stats(db);
  LogStats expect;
  expect.first_qso = "20230505";
  expect.last_qso = "20240606";
  EXPECT_EQ(s, expect);
  EXPECT_EQ(log_totals(db), LogTotals{});
  EXPECT_EQ(worked_sets(db), (WorkedSets{{}, {}, {}, {"AS", "OC"}, {"25", "26"}}));
  EXPECT_TRUE(worked_grid_list(db).empty());

  add({.country = "Japan", .prop = "internet"});  // not the exact text: counts
  EXPECT_EQ(log_totals(db), (LogTotals{1, 1, 0}));
}

TEST_F(Stats, CountsConfirmationsGridsAndCountries) {
  add({.band = "20m", .country = "Germany", .grid = "jo62", .cont = "EU", .qsl = "v", .cqz = 14, .ituz = 28});
  add({.band = "20m", .country = "Germany", .grid = "JO62QM", .cont = "EU", .qsl = "N", .cqz = 14, .ituz = 28});
  add({.band = "40m", .country = "", .grid = "JO6", .cont = "", .qsl = "y"});
  add({.band = "40m", .country = "Japan", .grid = "PM95", .cont = "AS", .cqz = 25});
  add({.band = "40m", .mode = "ssb", .date = "20230101"});

  LogStats s = full_log_stats(db);
  EXPECT_EQ(s.total, 5);
  EXPECT_EQ(s.entities, 3);  // Germany, Japan and the empty text
  EXPECT_EQ(s.grids, 2);     // JO62 once, in upper case; JO6 is too short
  EXPECT_EQ(s.cqz, 2);
  EXPECT_EQ(s.ituz, 1);
  EXPECT_EQ(s.continents, 2);
  EXPECT_EQ(s.confirmed, 2);  // "v" and "y"; "N" and NULL are not
  EXPECT_EQ(s.confirmed_entities, 2);
  EXPECT_EQ(s.confirmed_grids, 1);
  EXPECT_EQ(s.first_qso, "20230101");
  EXPECT_EQ(s.last_qso, "20240101");
  EXPECT_EQ(log_totals(db), (LogTotals{5, 3, 2}));

  EXPECT_EQ(s.countries, (std::vector<StatsRow>{{"Germany", 2, 1, 1, 1}, {"Japan", 1, 1, 1, 0}}));
  EXPECT_EQ(s.bands, (std::vector<StatsRow>{{"40m", 3, 2, 1, 1}, {"20m", 2, 1, 1, 1}}));
  EXPECT_EQ(names(s.modes), (V{"SSB", "ssb"}));  // groups on the stored text
  EXPECT_EQ(s.modes[0].qsos, 4);
  EXPECT_EQ(names(s.conts), (V{"EU", "AS"}));
  EXPECT_EQ(names(s.years), (V{"2024", "2023"}));

  WorkedSets w = worked_sets(db);
  std::sort(w.countries.begin(), w.countries.end());
  EXPECT_EQ(w.countries, (V{"", "Germany", "Japan"}));
  std::sort(w.grids.begin(), w.grids.end());
  EXPECT_EQ(w.grids, (V{"JO62", "PM95"}));
  EXPECT_EQ(w.confirmed, V{"JO62"});
  EXPECT_EQ(to_json(s.countries[0]).dump(), R"({"name":"Germany","qsos":2,"entities":1,"grids":1,"confirmed":1})");
}

TEST_F(Stats, BandsFollowTheBandTable) {
  for (const char* b : {"2m", "13cm", "20m", "70cm", "1.25m", "160m", "11m", "23cm", "2190m", "6m", "40m"})
    add({.band = b});
  add({.band = "20m"}, 3);  // counts do not reorder bands
  // Longest wavelength first; names outside the table last.
  EXPECT_EQ(names(full_log_stats(db).bands),
            (V{"2190m", "160m", "40m", "20m", "6m", "2m", "1.25m", "70cm", "23cm", "13cm", "11m"}));
}

TEST_F(Stats, BreakdownLimits) {
  std::vector<Qso> list;
  for (int i = 0; i < 405; ++i) {
    Qso q = mk({.country = "C" + std::to_string(1000 + i)});
    q.qso_date = i < 120 ? std::to_string(1900 + i) + "0101" : "20240101";
    list.push_back(q);
    if (i >= 400) list.push_back(q);  // the last five have the most contacts
  }
  insert_qsos_bulk(db, list);
  LogStats s = full_log_stats(db);
  ASSERT_EQ(s.countries.size(), 400u);
  EXPECT_EQ(names(s.countries).front(), "C1400");
  EXPECT_EQ(s.countries[5].name, "C1000");  // then equal counts by name
  EXPECT_EQ(s.countries.back().name, "C1394");
  ASSERT_EQ(s.years.size(), 100u);
  EXPECT_EQ(s.years.front().name, "2024");
  EXPECT_EQ(s.years.back().name, "1921");
}

TEST_F(Stats, UnreadableKeyFailsTheWholeAnswer) {
  add({.cont = "EU"});
  exec(db, "UPDATE qsos SET cont=x'4555'");  // a blob where text belongs
  EXPECT_THROW(full_log_stats(db), DbError);
  EXPECT_NO_THROW(log_totals(db));
}

// The one-pass figures against the statements they stand for, on a log with
// the awkward values: empty texts, short and lower-case locators, letter
// case in modes, internet contacts, every QSL letter.
TEST_F(Stats, OnePassAgreesWithTheStatements) {
  const char* bands[] = {"20m", "40m", "2m", "70cm", "11m", "", "20M"};
  const char* modes[] = {"FT8", "ft8", "SSB", "CW", ""};
  const char* grids[] = {"JO62", "jo62qm", "JO6", "FN42ab", "ЖЖ12", "fn42", ""};
  const char* qsls[] = {"Y", "y", "V", "v", "N", "", "YES"};
  const char* conts[] = {"EU", "NA", "", "AS"};
  uint32_t seed = 7;
  auto pick = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::vector<Qso> list;
  for (int i = 0; i < 3000; ++i) {
    Fields s;
    s.band = bands[pick(7)];
    s.mode = modes[pick(5)];
    std::string date = std::to_string(2015 + pick(10)) + "0101";
    s.date = date.c_str();
    if (pick(8)) s.country = pick(20) ? "Country " + std::to_string(pick(60)) : "";
    if (pick(5)) s.grid = grids[pick(7)];
    if (pick(3)) s.cont = conts[pick(4)];
    if (pick(2)) s.qsl = qsls[pick(7)];
    if (!pick(10)) s.prop = pick(2) ? "INTERNET" : "internet";
    if (pick(4)) s.cqz = pick(40);
    if (pick(4)) s.ituz = pick(90);
    list.push_back(mk(s));
  }
  insert_qsos_bulk(db, list);

#define NI " AND COALESCE(prop_mode,'') <> 'INTERNET'"
#define CONF " AND UPPER(COALESCE(qsl_rcvd,'')) IN ('Y','V')"
#define GRIDS "UPPER(SUBSTR(gridsquare,1,4)) FROM qsos WHERE gridsquare IS NOT NULL AND LENGTH(gridsquare)>=4"
  LogStats want;
  want.total = count_scalar(db, "SELECT COUNT(*) FROM qsos WHERE 1" NI);
  want.entities = count_scalar(db, "SELECT COUNT(DISTINCT country) FROM qsos WHERE country IS NOT NULL" NI);
  want.grids = count_scalar(db, "SELECT COUNT(DISTINCT UPPER(SUBSTR(gridsquare,1,4))) FROM qsos WHERE gridsquare IS NOT NULL AND LENGTH(gridsquare)>=4" NI);
  want.cqz = count_scalar(db, "SELECT COUNT(DISTINCT cqz) FROM qsos WHERE cqz IS NOT NULL" NI);
  want.ituz = count_scalar(db, "SELECT COUNT(DISTINCT ituz) FROM qsos WHERE ituz IS NOT NULL" NI);
  want.continents = count_scalar(db, "SELECT COUNT(DISTINCT cont) FROM qsos WHERE cont IS NOT NULL AND cont<>''" NI);
  want.confirmed = count_scalar(db, "SELECT COUNT(*) FROM qsos WHERE 1" CONF NI);
  want.confirmed_entities =
      count_scalar(db, "SELECT COUNT(DISTINCT country) FROM qsos WHERE country IS NOT NULL" CONF NI);
  want.confirmed_grids = count_scalar(db, "SELECT COUNT(DISTINCT UPPER(SUBSTR(gridsquare,1,4))) FROM qsos WHERE gridsquare IS NOT NULL AND LENGTH(gridsquare)>=4" CONF NI);
  want.first_qso = first_qso_date(db);
  want.last_qso = last_qso_date(db);
  auto by_count_then_name = [](std::vector<StatsRow> v) {
    std::stable_sort(v.begin(), v.end(), [](const StatsRow& a, const StatsRow& b) {
      return a.qsos != b.qsos ? a.qsos > b.qsos : a.name < b.name;
    });
    return v;
  };
  want.bands = stats_breakdown(db, "band", "k", -1);
  std::stable_sort(want.bands.begin(), want.bands.end(), [](const StatsRow& a, const StatsRow& b) {
    auto r = [](const std::string& n) { return band_rank(n).value_or(99); };
    return r(a.name) != r(b.name) ? r(a.name) < r(b.name) : a.name < b.name;
  });
  want.modes = by_count_then_name(stats_breakdown(db, "mode", "COUNT(*) DESC", 50));
  want.conts = by_count_then_name(stats_breakdown(db, "cont", "COUNT(*) DESC", 10));
  want.years = stats_breakdown(db, "SUBSTR(qso_date,1,4)", "k DESC", 100);
  want.countries = stats_breakdown(db, "country", "COUNT(*) DESC, k", 400);

  LogStats got = full_log_stats(db);
  EXPECT_EQ(got, want);
  EXPECT_EQ(names(got.bands), (V{"40m", "20m", "2m", "70cm", "11m", "20M"}));
  EXPECT_EQ(log_totals(db), (LogTotals{want.total, want.entities, want.grids}));

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto list_of = [&](const char* sql) {
    Stmt s(db, sql);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return sorted(out);
  };
  WorkedSets w = worked_sets(db);
  EXPECT_EQ(sorted(w.countries), list_of("SELECT DISTINCT country FROM qsos WHERE country IS NOT NULL" NI));
  EXPECT_EQ(sorted(w.grids), list_of("SELECT DISTINCT " GRIDS NI));
  EXPECT_EQ(sorted(w.grids), sorted(worked_grid_list(db)));
  EXPECT_EQ(sorted(w.confirmed), list_of("SELECT DISTINCT " GRIDS CONF NI));
  EXPECT_EQ(sorted(w.conts), list_of("SELECT DISTINCT cont FROM qsos WHERE cont IS NOT NULL AND cont<>''"));
  EXPECT_EQ(sorted(w.cqz), list_of("SELECT DISTINCT CAST(cqz AS TEXT) FROM qsos WHERE cqz IS NOT NULL"));
  EXPECT_EQ(worked_countries_confirmed_grids(db).grids, w.grids);
  EXPECT_EQ(worked_conts_cqz(db).cqz, w.cqz);
#undef NI
#undef CONF
#undef GRIDS
}
