#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "logbook/db.hpp"
#include "logbook/heard.hpp"
#include "logbook/qso_store.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::logbook;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> column_names(Db& db, const char* table) {
  Stmt s(db, std::string("SELECT name FROM pragma_table_info('") + table + "')");
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text(0));
  return out;
}

std::vector<std::string> schema_objects(Db& db) {
  // Leaves out SQLite's own objects, whose names start with sqlite_, so only the logbook's tables
  // and indexes are compared. ORDER BY 1 sorts the "type:name" strings, so indexes come before
  // tables, as in kObjects.
  Stmt s(db, "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text(0));
  return out;
}

std::string scalar_text(Db& db, const char* sql) {
  Stmt s(db, sql);
  s.step();
  // Reads only the first column of the first row. SQL NULL comes back as the text "NULL", so it
  // can be told apart from an empty string.
  return s.is_null(0) ? "NULL" : s.text(0);
}

// The full schema in the sorted order schema_objects gives: six indexes, then four tables.
const std::vector<std::string> kObjects = {
    "index:idx_heard_key", "index:idx_heard_time", "index:idx_qsos_call", "index:idx_qsos_date",
    "index:idx_qsos_grid", "index:idx_qsos_ucall_date", "table:heard", "table:qso_upload", "table:qsos",
    "table:settings",
};

// Fixture paths start at KESTRELON_SOURCE_DIR, so the tests find them whatever the working
// directory is.
fs::path fixture(const char* name) { return fs::path(KESTRELON_SOURCE_DIR) / "tests" / "fixtures" / name; }

// A second, independent connection, as another process would have.
struct Other {
  sqlite3* h = nullptr;
  // The return code is not checked. The handle sets no busy time-out, so its statements fail at
  // once on a lock instead of waiting.
  explicit Other(const fs::path& p) { sqlite3_open(p.c_str(), &h); }
  ~Other() { sqlite3_close(h); }
  // sqlite3_exec runs every statement in a ';'-separated string and returns SQLite's result code.
  int exec(const char* sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr); }
};

}  // namespace

TEST(LogbookOpen, NewFileHasTheWholeSchema) {
  test::TempDir dir;
  Db db = open_logbook(dir.path() / "quorin.sqlite");
  EXPECT_EQ(schema_objects(db), kObjects);
  // The journal mode is read back from the connection, so this confirms open_logbook switched it
  // to WAL.
  EXPECT_EQ(scalar_text(db, "PRAGMA journal_mode"), "wal");
  Stmt fk(db, "PRAGMA foreign_keys");
  fk.step();
  EXPECT_EQ(fk.integer(0), 1);

  auto qcols = column_names(db, "qsos");
  ASSERT_EQ(qcols.size(), 30u);
  EXPECT_EQ(qcols[25], "prop_mode");  // in its place, before the time stamps
  EXPECT_EQ(qcols[27], "updated_at");
  EXPECT_EQ(qcols[28], "adif_extra");  // always added by the upgrade
  EXPECT_EQ(qcols.back(), "adif_from");
  auto hcols = column_names(db, "heard");
  ASSERT_EQ(hcols.size(), 20u);
  EXPECT_EQ(hcols.back(), "dirty");
  // The -wal file is checked while db is still open, since it belongs to a live WAL connection.
  EXPECT_TRUE(fs::exists(dir.path() / "quorin.sqlite-wal"));
}

TEST(LogbookOpen, ReopeningIsHarmless) {
  test::TempDir dir;
  const auto p = dir.path() / "quorin.sqlite";
  {
    Db db = open_logbook(p);
    // The block scope closes this first connection before the file is reopened, so the setting
    // must have been saved to the file.
    set_setting(db, "k", "v");
  }
  Db a = open_logbook(p);
  Db b = open_logbook(p);  // a second open beside the first as well
  EXPECT_EQ(schema_objects(b), kObjects);
  EXPECT_EQ(column_names(b, "qsos").size(), 30u);
  EXPECT_EQ(column_names(b, "heard").size(), 20u);
  EXPECT_EQ(get_setting(b, "k"), "v");
}

// Besides rejecting the file, open_logbook must not rewrite it, change its mode or leave any file
// beside it.
TEST(LogbookOpen, RefusesAFileThatIsNotADatabaseAndLeavesItAlone) {
  test::TempDir dir;
  const auto p = dir.path() / "quorin.sqlite";
  std::string junk = "this is a shopping list, not a logbook\n";
  junk.append(5000, 'x');
  test::write_file(p, junk);
  ::chmod(p.c_str(), 0644);
  try {
    open_logbook(p);
    FAIL() << "opened a text file";
  } catch (const DbError& e) {
    // The message is SQLite's own text for a file that is not a database, carried through DbError.
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  EXPECT_EQ(test::read_file(p), junk);
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the original file may remain: no -wal, -shm or journal file from the failed attempt.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"quorin.sqlite"});
}

TEST(LogbookOpen, MissingFolderIsTheDatabaseError) {
  test::TempDir dir;
  try {
    open_logbook(dir.path() / "no" / "such" / "quorin.sqlite");
    FAIL();
  } catch (const DbError& e) {
    // open_logbook does not create the missing parent folders. The failure arrives as SQLite's
    // cannot-open error text.
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
}

TEST(LogbookOpen, UpgradesAnOlderFileAndKeepsItsRows) {
  test::TempDir dir;
  const auto p = dir.path() / "quorin.sqlite";
  int rc = -1;
  // The older-format file is built by the sqlite3 shell reading the fixture SQL, and rc receives
  // its exit status.
  test::run_capture({"sqlite3", p.string(), ".read " + fixture("logbook_old.sql").string()}, &rc);
  ASSERT_EQ(rc, 0);

  {
    Db db = open_logbook(p);
    EXPECT_EQ(schema_objects(db), kObjects);
    auto qcols = column_names(db, "qsos");
    ASSERT_EQ(qcols.size(), 30u);
    // In an upgraded file, prop_mode is appended after updated_at at position 27, while a new file
    // has it at 25. The store must therefore read columns by name.
    EXPECT_EQ(qcols[27], "prop_mode");  // appended after updated_at
    EXPECT_EQ(qcols[28], "adif_extra");
    EXPECT_EQ(qcols.back(), "adif_from");
    EXPECT_EQ(column_names(db, "heard").back(), "dirty");
    EXPECT_EQ(scalar_text(db, "PRAGMA journal_mode"), "wal");

    auto qs = all_qsos_in_order(db);
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_EQ(qs[0].call, "UA3ABC");
    EXPECT_EQ(qs[0].name, "Иван");
    EXPECT_EQ(qs[0].freq, 14.074);
    EXPECT_EQ(qs[0].prop_mode, std::nullopt);
    EXPECT_EQ(qs[1].time_on, "0815");
    EXPECT_EQ(qs[1].freq, 7.0);
    // group_concat giving "0" means the fixture has exactly one heard row, and its upgraded dirty
    // column is 0.
    EXPECT_EQ(scalar_text(db, "SELECT group_concat(dirty) FROM heard"), "0");
    EXPECT_EQ(get_setting(db, "my_call"), "dl1abc");

    // The upgraded file works like a new one, reading columns by name.
    Qso q{.qso_date = "20240105", .time_on = "101010", .call = "ok1aa", .band = "2m", .mode = "FM"};
    q.prop_mode = "INTERNET";
    const int64_t id = insert_qso(db, q);
    auto back = list_qso_rows(db, QsoFilter{.search = "ok1"});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, id);
    EXPECT_EQ(back[0].prop_mode, "INTERNET");
    mark_qso_uploaded(db, id, "lotw");
    // A lowercase Cyrillic search still finds exactly one row in the upgraded data.
    EXPECT_EQ(list_qso_rows(db, QsoFilter{.search = "москва"}).size(), 1u);
    Heard h{.last_utc = "2024-01-03 17:39:30", .call = "JA1XYZ", .band = "20m", .mode = "FT8"};
    h.receiver = "rx1";
    upsert_heard(db, h);
    auto rows = list_heard_rows(db, {});
    ASSERT_EQ(rows.size(), 1u);
    // The table still holds one row after the upsert, so the hearing merged into the fixture row.
    // A count of 3 means that row started at 2.
    EXPECT_EQ(rows[0].count, 3);
  }
  Db again = open_logbook(p);
  EXPECT_EQ(column_names(again, "qsos").size(), 30u);
  // Three QSOs (two from the fixture, one inserted) survive closing and reopening. The second open
  // must not add the upgrade columns again.
  EXPECT_EQ(all_qsos_in_order(again).size(), 3u);
}

TEST(LogbookOpen, WaitsForAnotherWriterThenGoesOn) {
  test::TempDir dir;
  const auto p = dir.path() / "quorin.sqlite";
  Db db = open_logbook(p);
  Other other(p);
  // BEGIN IMMEDIATE takes the write lock at once. No COMMIT is sent, so Other keeps the lock.
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES('other','1')"), SQLITE_OK);
  // set_setting runs on its own thread because it blocks inside SQLite's busy wait until the lock
  // is freed.
  auto writer = std::async(std::launch::async, [&] { set_setting(db, "mine", "1"); });
  // Still waiting while the other holds the write lock.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  // get() rethrows anything the thread threw, so a busy error would fail the test here.
  writer.get();  // no busy error
  EXPECT_EQ(get_setting(db, "mine"), "1");
  EXPECT_EQ(get_setting(db, "other"), "1");
}

TEST(LogbookOpen, GivesUpWithTheBusyErrorAfterItsTimeOut) {
  test::TempDir dir;
  const auto p = dir.path() / "quorin.sqlite";
  Db db = open_logbook(p);
  Other other(p);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES('other','1')"), SQLITE_OK);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    set_setting(db, "mine", "1");
    FAIL() << "wrote through another writer's lock";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
    // Masking with 0xff removes the extended result code bits and leaves the primary code.
    EXPECT_EQ(e.code & 0xff, SQLITE_BUSY);
  }
  // It waited rather than failing at once (the time-out is 5 s).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  // Rolling back drops Other's row and frees the lock. The check below then shows the failed write
  // stored nothing.
  other.exec("ROLLBACK");
  EXPECT_EQ(get_setting(db, "mine"), std::nullopt);
}

TEST(LogbookSettings, KeysValuesAndSwitches) {
  test::TempDir dir;
  Db db = open_logbook(dir.path() / "quorin.sqlite");
  EXPECT_TRUE(all_settings(db).empty());
  EXPECT_EQ(get_setting(db, "missing"), std::nullopt);

  set_setting(db, "empty", "");
  EXPECT_EQ(get_setting(db, "empty"), "");  // the empty text, not none
  // A default string_view, of size zero, is also stored as the empty text.
  set_setting(db, "view", std::string_view{});
  EXPECT_EQ(get_setting(db, "view"), "");

  set_setting(db, "k", "first");
  set_setting(db, "k", "second");
  // Keys are case-sensitive, so "K" and "k" are separate rows.
  set_setting(db, "K", "upper");
  EXPECT_EQ(get_setting(db, "k"), "second");
  EXPECT_EQ(get_setting(db, "K"), "upper");
  auto all = all_settings(db);
  // all_settings gives no order the test relies on, so the pairs are sorted. Uppercase "K" sorts
  // before the lowercase keys.
  std::sort(all.begin(), all.end());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(all, (std::vector<P>{{"K", "upper"}, {"empty", ""}, {"k", "second"}, {"view", ""}}));

  // Values that would be injected if spliced into the statement are plain text.
  set_setting(db, "q'); DROP TABLE settings; --", "it's");
  EXPECT_EQ(get_setting(db, "q'); DROP TABLE settings; --"), "it's");

  // setting_on is true only for exactly "1". It does no trimming, accepts no other word for true,
  // and leading zeros do not count.
  for (const char* v : {"true", "yes", "01", " 1", "1 ", "0", ""}) {
    set_setting(db, "sw", v);
    EXPECT_FALSE(setting_on(db, "sw")) << '"' << v << '"';
  }
  set_setting(db, "sw", "1");
  EXPECT_TRUE(setting_on(db, "sw"));
  // A key that was never set counts as off.
  EXPECT_FALSE(setting_on(db, "never_set"));
}
