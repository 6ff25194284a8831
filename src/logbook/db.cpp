/*
 * Opens the SQLite logbook file and wraps the C API in small owning types. open_logbook opens the
 * connection, registers three SQL functions (search_match, mode_match, same_mode), runs the schema
 * statements and then the migrations, and limits the file's permissions. Later work builds a Stmt
 * on that Db, binds parameters by number, steps it and reads typed columns, which throw DbError on
 * a type mismatch. Transaction rolls back in its destructor unless commit() succeeded. Every
 * failure goes through throw_db, which uses the connection's message only when it belongs to the
 * failing code.
 */
#include "logbook/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/modes.hpp"

namespace quorin::logbook {

namespace {

// Log target for the upgrade messages written while migrating.
constexpr const char* kTarget = "quorin_lib::db";

constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA foreign_keys=ON",
    "CREATE TABLE IF NOT EXISTS settings ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS qsos ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "qso_date TEXT NOT NULL, "
    "time_on TEXT NOT NULL, "
    "call TEXT NOT NULL, "
    "band TEXT NOT NULL, "
    "freq REAL, "
    "mode TEXT NOT NULL, "
    "submode TEXT, "
    "rst_sent TEXT, "
    "rst_rcvd TEXT, "
    "name TEXT, "
    "qth TEXT, "
    "gridsquare TEXT, "
    "comment TEXT, "
    "country TEXT, "
    "cqz INTEGER, "
    "ituz INTEGER, "
    "cont TEXT, "
    "lat REAL, "
    "lon REAL, "
    "tx_pwr REAL, "
    "my_gridsquare TEXT, "
    "station_callsign TEXT, "
    "qsl_sent TEXT, "
    "qsl_rcvd TEXT, "
    "prop_mode TEXT, "
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), "
    "updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')))",
    "CREATE INDEX IF NOT EXISTS idx_qsos_call ON qsos(call)",
    "CREATE INDEX IF NOT EXISTS idx_qsos_date ON qsos(qso_date, time_on)",
    // The confirmation match asks for UPPER(call) on one day.
    "CREATE INDEX IF NOT EXISTS idx_qsos_ucall_date ON qsos(UPPER(call), qso_date)",
    "CREATE INDEX IF NOT EXISTS idx_qsos_grid ON qsos(gridsquare)",
    "CREATE TABLE IF NOT EXISTS heard ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "first_utc TEXT NOT NULL, "
    "last_utc TEXT NOT NULL, "
    "call TEXT NOT NULL, "
    "band TEXT NOT NULL, "
    "mode TEXT NOT NULL, "
    "dial_khz REAL, "
    "snr_best INTEGER, "
    "snr_last INTEGER, "
    "count INTEGER NOT NULL DEFAULT 1, "
    "message TEXT, "
    "gridsquare TEXT, "
    "country TEXT, "
    "cqz INTEGER, "
    "lat REAL, "
    "lon REAL, "
    "receiver TEXT, "
    "my_call TEXT, "
    "bucket TEXT NOT NULL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_heard_key ON heard(call, band, mode, receiver, bucket)",
    "CREATE INDEX IF NOT EXISTS idx_heard_time ON heard(last_utc)",
};

// Each may fail on a file that already has it; that is expected and dropped.
constexpr const char* kMigrations[] = {
    "ALTER TABLE qsos ADD COLUMN prop_mode TEXT",
    "CREATE TABLE IF NOT EXISTS qso_upload (qso_id INTEGER NOT NULL, service TEXT NOT NULL, at TEXT NOT NULL, "
    "PRIMARY KEY (qso_id, service))",
    "ALTER TABLE heard ADD COLUMN dirty INTEGER NOT NULL DEFAULT 0",
    // Imported ADIF fields that no other column holds.
    "ALTER TABLE qsos ADD COLUMN adif_extra TEXT",
    // The ADIF names whose values stand in other columns (NOTES, OPERATOR).
    "ALTER TABLE qsos ADD COLUMN adif_from TEXT",
};


// Byte length of a UTF-8 sequence from its lead byte, e.g. 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
// 4; continuation and invalid bytes count as 1, so a scan always moves forward.
size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// LIKE over folded texts: % any run, _ one character, the rest exact.
bool like_match(std::string_view p, std::string_view t) {
  constexpr size_t npos = std::string_view::npos;
  size_t pi = 0, ti = 0, star = npos, mark = 0;
  // Advances over one whole character for _ and for backtracking, clamped to the text's end so a
  // cut-off sequence cannot run past it; literal pattern characters compare byte by byte.
  auto step = [&](size_t at) { return std::min(t.size() - at, utf8_len(static_cast<unsigned char>(t[at]))); };
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == '_') {
      ++pi;
      ti += step(ti);
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != npos) {
      // Backtrack: restart the pattern just after the latest %, which now swallows one more
      // character. For "a%c" over "abbc", the % grows over "b", then "bb", until "c" matches and
      // the call returns true.
      pi = star + 1;
      mark += step(mark);
      ti = mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

// search_match(pattern, text...): 1 when any text, case-folded, is LIKE the
// folded pattern. One call per row; ASCII texts fold without ICU, and a
// pattern without inner wildcards is a plain substring search.
void search_match_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // A missing or NULL pattern matches nothing.
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto* pp = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view pat(pp ? pp : "", static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  std::string_view core;
  // "%abc%" with no inner % or _ becomes a plain find of "abc"; "%" alone is too short and goes
  // through like_match. The pattern itself is not folded here, so it must already be folded, as
  // search_pattern makes it.
  bool plain = pat.size() >= 2 && pat.front() == '%' && pat.back() == '%';
  if (plain) {
    core = pat.substr(1, pat.size() - 2);
    plain = core.find_first_of("%_") == std::string_view::npos;
  }
  // One buffer reused for every text argument.
  std::string folded;
  for (int i = 1; i < argc; ++i) {
    // NULL texts are skipped; when all are NULL the result is 0.
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const auto* p = sqlite3_value_text(argv[i]);
    if (!p) continue;
    const auto n = static_cast<size_t>(sqlite3_value_bytes(argv[i]));
    const std::string_view raw(reinterpret_cast<const char*>(p), n);
    // ASCII texts lower byte by byte; any other text goes through the full Unicode case fold.
    if (core::ascii::is_ascii(raw)) {
      folded.assign(raw);
      for (char& c : folded) c = core::ascii::lower(c);
    } else {
      folded = core::text::fold_case(raw);
    }
    // The first matching text ends the call with 1.
    if (plain ? folded.find(core) != std::string::npos : like_match(pat, folded)) {
      sqlite3_result_int(ctx, 1);
      return;
    }
  }
  sqlite3_result_int(ctx, 0);
}

// A NULL value reads as an empty text; arg_opt keeps NULL apart as no value, so an absent submode
// differs from an empty one.
std::string_view arg_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}
std::optional<std::string_view> arg_opt(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  return arg_text(v);
}

// mode_match(choice, mode, submode): the log list's mode choice.
void mode_match_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // A NULL choice or mode is 0 without asking mode_matches.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_int(ctx, 0);
  sqlite3_result_int(ctx, mode_matches(arg_text(argv[0]), arg_text(argv[1]), arg_opt(argv[2])));
}

// same_mode(mode, submode, mode, submode): one mode written either way.
void same_mode_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Only the two modes must be present; either submode may be NULL.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL)
    return sqlite3_result_int(ctx, 0);
  sqlite3_result_int(ctx, same_mode(arg_text(argv[0]), arg_opt(argv[1]), arg_text(argv[2]), arg_opt(argv[3])));
}

// Names a stored type for type_error's message.
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// --- connection ---------------------------------------------------------------

Db::~Db() { close(); }

// Closes its own handle before taking the other's; moving onto itself does nothing.
Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

// h_ is cleared, so a second close() or the destructor after it does nothing.
void Db::close() {
  if (h_) sqlite3_close_v2(h_);
  h_ = nullptr;
}

// Extended codes keep the primary code in the low byte, e.g. SQLITE_IOERR_READ (266) & 0xff is
// SQLITE_IOERR (10).
void throw_db(sqlite3* h, int rc) {
  // The connection's message belongs to its latest failure; when that is not
  // this one, the code's generic text is the honest answer.
  if (h && (sqlite3_extended_errcode(h) & 0xff) == (rc & 0xff)) throw DbError(rc, sqlite3_errmsg(h));
  throw DbError(rc, sqlite3_errstr(rc));
}

// No callback and no error-text out-parameter: the message comes from the connection through
// throw_db.
void exec(Db& db, const char* sql) {
  int rc = sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_db(db.handle(), rc);
}

// Rows changed by the latest INSERT, UPDATE or DELETE on this connection.
int64_t changes(Db& db) { return sqlite3_changes64(db.handle()); }
int64_t last_insert_id(Db& db) { return sqlite3_last_insert_rowid(db.handle()); }

// --- statements ---------------------------------------------------------------

Stmt::Stmt(Db& db, std::string_view sql) : db_(db) {
  // The length is passed, so sql need not end in a NUL; no tail pointer is asked for, so text
  // after the first statement is ignored.
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s_);
    // Cleared so the destructor does not finalize it again.
    s_ = nullptr;
    throw_db(db.handle(), rc);
  }
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

void Stmt::bind(int i, std::string_view v) {
  // A null pointer would bind NULL; an empty text must stay a text.
  int rc = sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_db(db_.handle(), rc);
}

void Stmt::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) throw_db(db_.handle(), rc);
}

void Stmt::bind(int i, double v) {
  int rc = sqlite3_bind_double(s_, i, v);
  if (rc != SQLITE_OK) throw_db(db_.handle(), rc);
}

void Stmt::bind_null(int i) {
  int rc = sqlite3_bind_null(s_, i);
  if (rc != SQLITE_OK) throw_db(db_.handle(), rc);
}

// Any code other than a row or done throws; throw_db never returns.
bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_db(db_.handle(), rc);
}

// Rows a statement does return are stepped past and dropped.
void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  // sqlite3_reset keeps bindings; clearing them afterwards makes any parameter not bound again
  // NULL instead of its earlier value.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int Stmt::column_count() const { return sqlite3_column_count(s_); }

// Exact, case-sensitive names; with duplicate names the first column wins.
int Stmt::find_column(std::string_view name) const {
  const int n = sqlite3_column_count(s_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(s_, i);
    if (c && name == c) return i;
  }
  return -1;
}

int Stmt::column(std::string_view name) const {
  int i = find_column(name);
  if (i < 0) throw DbError(SQLITE_RANGE, "Invalid column name: " + std::string(name));
  return i;
}

// Gives e.g. "Invalid column type Null at index: 2, name: call".
void Stmt::type_error(int c) const {
  const char* name = sqlite3_column_name(s_, c);
  throw DbError(SQLITE_MISMATCH, std::string("Invalid column type ") + type_name(sqlite3_column_type(s_, c)) +
                                     " at index: " + std::to_string(c) + ", name: " + (name ? name : ""));
}

bool Stmt::is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }

// Only a stored TEXT is accepted; integers and reals are not converted.
std::string Stmt::text(int c) const {
  if (sqlite3_column_type(s_, c) != SQLITE_TEXT) type_error(c);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c)));
}

std::optional<std::string> Stmt::opt_text(int c) const {
  if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
  return text(c);
}

int64_t Stmt::integer(int c) const {
  if (sqlite3_column_type(s_, c) != SQLITE_INTEGER) type_error(c);
  return sqlite3_column_int64(s_, c);
}

std::optional<int64_t> Stmt::opt_integer(int c) const {
  if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
  return integer(c);
}

// Integers widen to double; text and blobs throw.
std::optional<double> Stmt::opt_real(int c) const {
  switch (sqlite3_column_type(s_, c)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(s_, c));
    case SQLITE_FLOAT: return sqlite3_column_double(s_, c);
    default: type_error(c);
  }
}

// --- transactions -------------------------------------------------------------

Transaction::Transaction(Db& db) : db_(db) { exec(db, "BEGIN DEFERRED"); }

// Rolls back only when commit() did not succeed and the connection is still inside a transaction;
// a failed COMMIT leaves done_ false, so the rollback runs. Its result is ignored, as a destructor
// must not throw.
Transaction::~Transaction() {
  if (!done_ && !sqlite3_get_autocommit(db_.handle()))
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  exec(db_, "COMMIT");
  // Set only after COMMIT succeeded.
  done_ = true;
}

// --- time ---------------------------------------------------------------------

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC whatever the local zone; 32 bytes hold the 20-character stamp and its NUL.
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Follows core::clock() rather than reading the system clock directly.
std::string now_stamp() { return utc_stamp(quorin::core::clock().wall()); }

// --- text ---------------------------------------------------------------------

std::optional<std::string> search_pattern(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  std::string t = core::text::trim(*search);
  if (t.empty()) return std::nullopt;
  // E.g. "  Ab " gives "%ab%"; % and _ typed by the user stay wildcards.
  return "%" + core::text::fold_case(t) + "%";
}

// --- opening ------------------------------------------------------------------

Db open_logbook(const std::filesystem::path& file) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                 SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Wrapped at once, so the handle is closed by Db's destructor even when opening failed or a
  // later step throws.
  Db db(h);
  if (rc != SQLITE_OK) throw_db(h, rc);
  // Extended codes make DbError::code carry them; a locked database is retried for up to 5000 ms
  // before failing.
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, 5000);
  using Fn = void (*)(sqlite3_context*, int, sqlite3_value**);
  // -1 lets search_match take any number of arguments; the other two take exactly 3 and 4.
  const std::pair<const char*, std::pair<int, Fn>> functions[] = {
      {"search_match", {-1, search_match_fn}}, {"mode_match", {3, mode_match_fn}}, {"same_mode", {4, same_mode_fn}}};
  for (const auto& [name, f] : functions) {
    rc = sqlite3_create_function_v2(h, name, f.first, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    f.second, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db(h, rc);
  }

  // Runs in order: WAL and foreign keys before the tables and indexes.
  for (const char* sql : kSchema) exec(db, sql);
  // Statistics and searches read the whole log; a page cache that holds a
  // large log (64 MiB at most, taken only as pages are read) keeps repeated
  // scans out of the kernel.
  exec(db, "PRAGMA cache_size=-65536");

  // Errors are dropped: on a new file, e.g., adding prop_mode fails because the schema already has
  // that column. Only ALTERs that succeed are logged.
  for (const char* sql : kMigrations) {
    bool ok = sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok && std::string_view(sql).starts_with("ALTER")) core::log::info(kTarget, "upgraded logbook: {}", sql);
  }

  // The logbook holds service codes and marks: keep it private to the user.
  ::chmod(file.c_str(), 0600);
  return db;
}

// --- settings -----------------------------------------------------------------

std::optional<std::string> get_setting(Db& db, std::string_view key) {
  // The key is bound without a copy and lives until this function returns.
  Stmt s(db, "SELECT value FROM settings WHERE key=?1");
  s.bind(1, key);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void set_setting(Db& db, std::string_view key, std::string_view value) {
  // Inserts a new key or replaces the value of an existing one.
  Stmt s(db, "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  s.bind(1, key);
  s.bind(2, value);
  s.run();
}

// No ORDER BY, so the order is whatever SQLite returns.
std::vector<std::pair<std::string, std::string>> all_settings(Db& db) {
  Stmt s(db, "SELECT key,value FROM settings");
  std::vector<std::pair<std::string, std::string>> out;
  while (s.step()) out.emplace_back(s.text(0), s.text(1));
  return out;
}

// Values such as "true" or "yes" count as off, as does a DbError from e.g. a missing table.
bool setting_on(Db& db, std::string_view key) {
  try {
    auto v = get_setting(db, key);
    return v && *v == "1";
  } catch (const DbError&) {
    return false;
  }
}

}  // namespace quorin::logbook
