#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "logbook/qso_store.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;
using namespace std::chrono_literals;
using test::error_of;

namespace {

Qso mk(std::string call, std::string date = "20240101", std::string time = "120000", std::string band = "20m",
       std::string mode = "SSB") {
  Qso q;
  q.call = std::move(call);
  q.qso_date = std::move(date);
  q.time_on = std::move(time);
  q.band = std::move(band);
  q.mode = std::move(mode);
  return q;
}

std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month(static_cast<unsigned>(mo)) / day(static_cast<unsigned>(d))} + hours(h) +
         minutes(mi) + seconds(s);
}

struct ClockGuard {
  core::ManualClock mc;
  core::Clock* prev;
  ClockGuard() : prev(core::set_clock(&mc)) {}
  ~ClockGuard() { core::set_clock(prev); }
};

class QsoStore : public ::testing::Test {
 protected:
  test::TempDir dir;
  Db db = open_logbook(dir.path() / "quorin.sqlite");

  std::string col(int64_t id, const char* column) {
    Stmt s(db, std::string("SELECT ") + column + " FROM qsos WHERE id=?1");
    s.bind(1, id);
    if (!s.step()) return "(no row)";
    return s.is_null(0) ? "NULL" : s.text(0);
  }
  std::vector<std::string> calls(const QsoFilter& f) {
    std::vector<std::string> out;
    for (const auto& q : list_qso_rows(db, f)) out.push_back(q.call);
    return out;
  }
  int64_t count() {
    Stmt s(db, "SELECT COUNT(*) FROM qsos");
    s.step();
    return s.integer(0);
  }
};

}  // namespace

TEST_F(QsoStore, InsertUpperCasesTheCallAndIgnoresTheId) {
  ClockGuard clk;
  clk.mc.set_wall(at(2026, 12, 14, 17, 45, 0));
  Qso q = mk("dl1abc/p");
  q.id = 999;
  q.name = "Jörg";
  q.freq = 14.2;
  q.cqz = 14;
  const int64_t id = insert_qso(db, q);
  EXPECT_EQ(id, 1);
  auto rows = list_qso_rows(db, {});
  ASSERT_EQ(rows.size(), 1u);
  q.id = id;
  q.call = "DL1ABC/P";
  EXPECT_EQ(rows[0], q);
  EXPECT_EQ(col(id, "created_at"), "2026-12-14T17:45:00Z");
  EXPECT_EQ(col(id, "updated_at"), "2026-12-14T17:45:00Z");
  // Full Unicode upper-casing, no trimming.
  EXPECT_EQ(col(insert_qso(db, mk(" ßtraße")), "call"), " SSTRASSE");
}

TEST_F(QsoStore, BulkInsertIsAllOrNothing) {
  EXPECT_EQ(insert_qsos_bulk(db, {}), 0);
  std::vector<Qso> list{mk("A1A"), mk("B1B"), mk("C1C")};
  EXPECT_EQ(insert_qsos_bulk(db, list), 3);
  EXPECT_EQ(count(), 3);

  exec(db, "CREATE TRIGGER boom BEFORE INSERT ON qsos WHEN NEW.call='BAD' BEGIN SELECT RAISE(ABORT,'boom'); END");
  std::vector<Qso> bad{mk("D1D"), mk("E1E"), mk("bad"), mk("F1F")};
  EXPECT_EQ(error_of([&] { insert_qsos_bulk(db, bad); }), "boom");
  EXPECT_EQ(count(), 3);
  // The connection is back in autocommit: the next write stands on its own.
  insert_qso(db, mk("G1G"));
  EXPECT_EQ(count(), 4);
}

TEST_F(QsoStore, UpdateAndDelete) {
  ClockGuard clk;
  clk.mc.set_wall(at(2026, 1, 1, 10, 0, 0));
  const int64_t id = insert_qso(db, mk("K1ABC"));
  clk.mc.advance(90s);
  Qso q = mk("k1abc", "20240102", "130000", "40m", "CW");
  q.id = id;
  q.prop_mode = "INTERNET";
  q.comment = "moved";
  update_qso_row(db, q);
  auto rows = list_qso_rows(db, {});
  ASSERT_EQ(rows.size(), 1u);
  q.call = "K1ABC";
  EXPECT_EQ(rows[0], q);
  EXPECT_EQ(col(id, "created_at"), "2026-01-01T10:00:00Z");
  EXPECT_EQ(col(id, "updated_at"), "2026-01-01T10:01:30Z");

  Qso no_id = mk("X");
  EXPECT_EQ(error_of([&] { update_qso_row(db, no_id); }), "qso has no id");
  Qso ghost = mk("GHOST");
  ghost.id = id + 100;
  EXPECT_EQ(error_of([&] { update_qso_row(db, ghost); }), "no such QSO");
  EXPECT_EQ(error_of([&] { delete_qso_row(db, id + 100); }), "no such QSO");
  EXPECT_EQ(list_qso_rows(db, {})[0], q);

  mark_qso_uploaded(db, id, "lotw");
  delete_qso_row(db, id);
  EXPECT_EQ(count(), 0);
  Stmt marks(db, "SELECT COUNT(*) FROM qso_upload WHERE qso_id=?1");
  marks.bind(1, id);
  marks.step();
  EXPECT_EQ(marks.integer(0), 1);  // upload marks stay
  EXPECT_EQ(insert_qso(db, mk("NEW")), id + 1);  // ids are never reused
}

TEST_F(QsoStore, UnreadableRowFailsTheWholeList) {
  insert_qso(db, mk("GOOD"));
  exec(db, "INSERT INTO qsos (qso_date, time_on, call, band, mode, prop_mode) VALUES ('20240102','1200','X','20m','SSB',x'07')");
  // A stray prop_mode type reads as absent.
  auto rows = list_qso_rows(db, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].prop_mode, std::nullopt);
  exec(db, "INSERT INTO qsos (qso_date, time_on, call, band, mode) VALUES ('20240103','1200',x'3432','20m','SSB')");
  EXPECT_EQ(error_of([&] { list_qso_rows(db, {}); }), "Invalid column type Blob at index: 3, name: call");
  EXPECT_EQ(error_of([&] { all_qsos_in_order(db); }), "Invalid column type Blob at index: 3, name: call");
  core::Guarded<Db> g(std::move(db));
  EXPECT_EQ(search_qsos(g, "42", 10), std::nullopt);  // a failed search answers none
  ASSERT_TRUE(search_qsos(g, "GOOD", 10));
}

TEST_F(QsoStore, ListFiltersOrderAndLimits) {
  std::vector<Qso> list;
  list.push_back(mk("OLD", "20230101", "000000"));
  list.push_back(mk("SAME1", "20240101", "120000", "40m", "CW"));
  list.push_back(mk("SAME2", "20240101", "120000", "20m", "FT8"));
  list.push_back(mk("LATER", "20240101", "120001"));
  list.push_back(mk("NEWEST", "20240301", "000000"));
  insert_qsos_bulk(db, list);

  using V = std::vector<std::string>;
  EXPECT_EQ(calls({}), (V{"NEWEST", "LATER", "SAME2", "SAME1", "OLD"}));
  EXPECT_EQ(calls({.search = "  \t "}), calls({}));
  EXPECT_EQ(calls({.band = ""}), calls({}));
  EXPECT_EQ(calls({.band = "40m"}), V{"SAME1"});
  EXPECT_EQ(calls({.band = "40M"}), V{});
  EXPECT_EQ(calls({.mode = "FT8"}), V{"SAME2"});
  EXPECT_EQ(calls({.mode = "ft8"}), V{});
  EXPECT_EQ(calls({.limit = 2, .offset = 1}), (V{"LATER", "SAME2"}));
  EXPECT_EQ(calls({.limit = -1, .offset = -5}).size(), 5u);
  EXPECT_EQ(calls({.limit = 0}), V{});
}

TEST_F(QsoStore, DefaultListStopsAt5000) {
  std::vector<Qso> list;
  for (int i = 0; i < 5003; ++i) list.push_back(mk("C" + std::to_string(i), "20240101", std::to_string(100000 + i)));
  insert_qsos_bulk(db, list);
  auto rows = list_qso_rows(db, {});
  ASSERT_EQ(rows.size(), 5000u);
  EXPECT_EQ(rows.front().call, "C5002");
  EXPECT_EQ(list_qso_rows(db, {.limit = -1}).size(), 5003u);
}

TEST_F(QsoStore, SearchFoldsCaseInEveryScriptAndField) {
  auto add = [&](const char* call, auto&& set) {
    Qso q = mk(call);
    set(q);
    insert_qso(db, q);
  };
  add("UA3ABC", [](Qso& q) { q.name = "Иван"; q.qth = "Москва"; });
  add("DL1XYZ", [](Qso& q) { q.qth = "Straße 5"; q.country = "Fed. Rep. of Germany"; });
  add("SV1AAA", [](Qso& q) { q.name = "ΣΩΚΡΆΤΗΣ"; q.gridsquare = "KM18"; });
  add("K1ABC", [](Qso& q) { q.comment = "NICE SIGNAL"; });
  add("W1AW", [](Qso& q) { q.comment = "100% copy"; });

  using V = std::vector<std::string>;
  struct Case {
    const char* search;
    V found;
  };
  const std::vector<Case> cases = {
      {"ua3", {"UA3ABC"}},           {"МОСКВА", {"UA3ABC"}},     {"иван", {"UA3ABC"}},
      {" ИвАн ", {"UA3ABC"}},        {"STRASSE", {"DL1XYZ"}},    {"germany", {"DL1XYZ"}},
      {"σωκράτης", {"SV1AAA"}},      {"km1", {"SV1AAA"}},        {"nice sig", {"K1ABC"}},
      {"abc", {"K1ABC", "UA3ABC"}},  {"'; DROP TABLE qsos; --", {}},
      {"u_3", {"UA3ABC"}},  // _ and % act as wildcards, _ for one character of any script
      {"м_сква", {"UA3ABC"}},        {"мо%ва", {"UA3ABC"}},      {"м__сква", {}},
      {"stra_e", {}},                {"stra__e", {"DL1XYZ"}},  // ß folds to two letters
      {"100%", {"W1AW"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(calls({.search = c.search}), c.found);
  }
  core::Guarded<Db> g(std::move(db));
  auto found = search_qsos(g, "москва", 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].call, "UA3ABC");
  g.poison_for_test();
  EXPECT_EQ(search_qsos(g, "москва", 10), std::nullopt);
}

TEST_F(QsoStore, PreviousContactsNewestFirstAtMost50) {
  std::vector<Qso> list;
  for (int i = 0; i < 60; ++i) {
    Qso q = mk("K1ABC", "2024" + std::to_string(1001 + i).substr(0, 4), "120000");
    if (i == 59) q.name = "Joe";
    if (i == 58) {
      q.mode = "MFSK";
      q.submode = "FT4";
    }
    list.push_back(q);
  }
  list.push_back(mk("OTHER"));
  insert_qsos_bulk(db, list);
  auto prev = previous_qsos(db, "k1abc");
  ASSERT_EQ(prev.size(), 50u);
  EXPECT_EQ(prev[0], (PreviousQso{"20241060", "120000", "20m", "SSB", "Joe", {}, {}, {}}));
  EXPECT_EQ(previous_qso_to_json(prev[0]).dump(),
            R"({"qso_date":"20241060","time_on":"120000","band":"20m","mode":"SSB","name":"Joe","qth":null,"gridsquare":null,"submode":null})");
  // The submode travels beside the mode, for the page to show FT4 rather than MFSK.
  EXPECT_EQ(prev[1].mode, "MFSK");
  EXPECT_EQ(prev[1].submode, "FT4");
  EXPECT_TRUE(previous_qsos(db, " k1abc").empty());  // not trimmed
}

TEST_F(QsoStore, DuplicateIsSameMinuteCallDateBandMode) {
  insert_qso(db, mk("K1ABC", "20240101", "123045", "20m", "SSB"));
  struct Case {
    Qso q;
    bool dup;
  };
  const std::vector<Case> cases = {
      {mk("K1ABC", "20240101", "1230", "20m", "SSB"), true},
      {mk("k1abc", "20240101", "123059", "20m", "SSB"), true},
      {mk("K1ABC", "20240101", "1231", "20m", "SSB"), false},
      {mk("K1ABC", "20240102", "1230", "20m", "SSB"), false},
      {mk("K1ABC", "20240101", "1230", "40m", "SSB"), false},
      {mk("K1ABC", "20240101", "1230", "20m", "ssb"), false},
      {mk("K1ABD", "20240101", "1230", "20m", "SSB"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q.call + " " + c.q.qso_date + " " + c.q.time_on + " " + c.q.band + " " + c.q.mode);
    EXPECT_EQ(count_duplicate_qsos(db, c.q), c.dup);
  }
}

TEST_F(QsoStore, MostUsedOwnLocator) {
  EXPECT_EQ(most_used_my_grid(db), std::nullopt);
  auto with_grid = [](const char* g) {
    Qso q = mk("X");
    q.my_gridsquare = g;
    return q;
  };
  insert_qsos_bulk(db, std::vector<Qso>{with_grid(" jo62qm "), with_grid(" jo62qm "), with_grid("JO62QM"),
                                        with_grid("   "), with_grid("   "), with_grid("   ")});
  EXPECT_EQ(most_used_my_grid(db), "JO62QM");  // blanks are never a value
  insert_qsos_bulk(db, std::vector<Qso>{with_grid("home"), with_grid("home"), with_grid("home")});
  EXPECT_EQ(most_used_my_grid(db), std::nullopt);  // the top value is not a locator
}

TEST_F(QsoStore, QslMarkingByModeFamilyTimeAndId) {
  ClockGuard clk;
  clk.mc.set_wall(at(2025, 5, 5, 5, 5, 5));
  auto add = [&](const char* call, const char* time, const char* mode, std::optional<std::string> comment = {}) {
    Qso q = mk(call, "20240101", time, "20m", mode);
    q.comment = std::move(comment);
    return insert_qso(db, q);
  };
  const int64_t data = add("K1ABC", "120000", "DATA");
  const int64_t ft8 = add("K2ABC", "120000", "FT8", "tnx LOTW");
  const int64_t late = add("K3ABC", "235000", "SSB");
  const int64_t first = add("K4ABC", "100000", "CW", "");
  const int64_t second = add("K4ABC", "101000", "CW");
  clk.mc.advance(1h);

  EXPECT_TRUE(mark_qsl_received(db, "k1abc", "20240101", "1225", "20M", "ft8", "LoTW"));  // FT8 confirms DATA
  EXPECT_EQ(col(data, "qsl_rcvd"), "Y");
  EXPECT_EQ(col(data, "qsl_sent"), "");
  EXPECT_EQ(col(data, "comment"), "LoTW");
  EXPECT_EQ(col(data, "updated_at"), "2025-05-05T05:05:05Z");  // not a change of the contact

  EXPECT_FALSE(mark_qsl_received(db, "K2ABC", "20240101", "1200", "20m", "DATA", "LoTW"));  // not the other way
  EXPECT_TRUE(mark_qsl_received(db, "K2ABC", "20240101", "1230", "20m", "FT4", "LoTW"));
  EXPECT_EQ(col(ft8, "comment"), "tnx LOTW");  // note already in it, any ASCII case
  EXPECT_FALSE(mark_qsl_received(db, "K2ABC", "20240101", "1231", "20m", "FT8", "LoTW"));  // 31 minutes

  EXPECT_FALSE(mark_qsl_received(db, "K3ABC", "20240101", "0010", "20m", "SSB", "LoTW"));  // no wrap at midnight
  EXPECT_EQ(col(late, "qsl_rcvd"), "NULL");

  EXPECT_TRUE(mark_qsl_received(db, "K4ABC", "20240101", "1005", "20m", "cw", "eQSL"));
  EXPECT_EQ(col(first, "qsl_rcvd"), "Y");
  EXPECT_EQ(col(first, "comment"), "eQSL");
  EXPECT_EQ(col(second, "qsl_rcvd"), "NULL");  // only the lowest id
}

TEST_F(QsoStore, UploadQueuePerService) {
  const int64_t a = insert_qso(db, mk("A1A", "20240102"));
  const int64_t b = insert_qso(db, mk("B1B", "20240101"));
  Qso net = mk("NET");
  net.prop_mode = "INTERNET";
  insert_qso(db, net);
  Qso lower = mk("LOW", "20240103");
  lower.prop_mode = "internet";  // only the exact text marks an internet contact
  const int64_t c = insert_qso(db, lower);

  auto ids = [&](const char* service) {
    std::vector<int64_t> out;
    for (const auto& q : qsos_pending_upload(db, service)) out.push_back(*q.id);
    return out;
  };
  EXPECT_EQ(ids("lotw"), (std::vector<int64_t>{b, a, c}));
  mark_qso_uploaded(db, a, "lotw");
  mark_qso_uploaded(db, a, "lotw");  // again: replaces the time
  EXPECT_EQ(ids("lotw"), (std::vector<int64_t>{b, c}));
  EXPECT_EQ(ids("clublog"), (std::vector<int64_t>{b, a, c}));
}

TEST_F(QsoStore, ChangedSinceNeverSkipsAChangeInTheSameSecond) {
  ClockGuard clk;
  clk.mc.set_wall(at(2026, 3, 1, 9, 0, 0));
  const int64_t a = insert_qso(db, mk("A1A"));
  const int64_t b = insert_qso(db, mk("B1B"));
  const int64_t c = insert_qso(db, mk("C1C"));
  auto ids = [](const std::vector<ChangedQso>& v) {
    std::vector<int64_t> out;
    for (const auto& r : v) out.push_back(*r.qso.id);
    return out;
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(ids(qsos_changed_since(db, {}, 100)), V{});  // the second is not over yet

  clk.mc.advance(400ms);
  Qso late = mk("D1D");
  const int64_t d = insert_qso(db, late);  // still 09:00:00
  clk.mc.advance(700ms);

  // A limit that cuts through one second continues where it stopped.
  auto first = qsos_changed_since(db, {}, 2);
  ASSERT_EQ(ids(first), (V{a, b}));
  EXPECT_EQ(first[1].updated_at, "2026-03-01T09:00:00Z");
  auto rest = qsos_changed_since(db, first[1].mark(), 100);
  EXPECT_EQ(ids(rest), (V{c, d}));
  const ChangeMark mark = rest.back().mark();

  // A change now, in the second of the mark's run.
  Qso upd = mk("A1A", "20240101", "120000", "40m");
  upd.id = a;
  update_qso_row(db, upd);
  EXPECT_EQ(ids(qsos_changed_since(db, mark, 100)), V{});
  clk.mc.advance(1s);
  auto again = qsos_changed_since(db, mark, 100);
  ASSERT_EQ(ids(again), V{a});
  EXPECT_EQ(again[0].qso.band, "40m");
  EXPECT_EQ(again[0].updated_at, "2026-03-01T09:00:01Z");
  EXPECT_EQ(ids(qsos_changed_since(db, again[0].mark(), 100)), V{});
  // A mark given as time only repeats that second rather than skip it.
  EXPECT_EQ(ids(qsos_changed_since(db, {"2026-03-01T09:00:00Z"}, 100)), (V{b, c, d, a}));
}
