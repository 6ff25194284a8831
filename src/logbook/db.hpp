#pragma once
// The logbook database connection: one per process, used under the `db`
// lock of the application state. Every operation on it is given the open
// connection by a caller who holds that lock for the whole operation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorin::logbook {

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* h) : h_(h) {}
  ~Db();
  Db(Db&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return h_; }
  bool is_open() const { return h_ != nullptr; }
  void close();

 private:
  sqlite3* h_ = nullptr;
};

// The database's own failure; what() is its display text. Deriving from
// core::Error keeps a failed statement from poisoning the `db` lock.
struct DbError : core::Error {
  DbError(int code, const std::string& msg) : core::Error(msg), code(code) {}
  int code;  // SQLite (extended) result code
};

// Throws the connection's current error.
[[noreturn]] void throw_db(sqlite3* h, int rc);

// Runs statements without parameters (schema, transaction control).
void exec(Db& db, const char* sql);

// One prepared statement. Parameters are bound by number; texts are bound
// without a copy, so the bound text must outlive the next step().
class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  void bind(int i, std::string_view v);
  void bind(int i, const char* v) { bind(i, std::string_view(v)); }
  void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
  void bind(int i, std::string&&) = delete;  // would dangle before step()
  void bind(int i, int64_t v);
  void bind(int i, double v);
  void bind_null(int i);
  void bind(int i, const std::optional<std::string>& v) { v ? bind(i, std::string_view(*v)) : bind_null(i); }
  void bind(int i, std::optional<std::string>&&) = delete;
  void bind(int i, const std::optional<int64_t>& v) { v ? bind(i, *v) : bind_null(i); }
  void bind(int i, const std::optional<double>& v) { v ? bind(i, *v) : bind_null(i); }

  // True when a row is ready; false when the statement is done.
  bool step();
  // Steps a statement that yields no rows.
  void run();
  // Ready for the next set of parameters.
  void reset();

  int column_count() const;
  // Index of a result column by name, or -1.
  int find_column(std::string_view name) const;
  // Index of a result column by name; fails when there is none.
  int column(std::string_view name) const;

  bool is_null(int c) const;
  // Typed reads of the current row. A stored value of another type fails with
  // a column-type error (a NULL only where the field is optional).
  std::string text(int c) const;
  std::optional<std::string> opt_text(int c) const;
  int64_t integer(int c) const;
  std::optional<int64_t> opt_integer(int c) const;
  // Reals also accept integers.
  std::optional<double> opt_real(int c) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  [[noreturn]] void type_error(int c) const;
  Db& db_;
  sqlite3_stmt* s_ = nullptr;
};

// BEGIN DEFERRED ... COMMIT. Leaving the scope without commit() rolls back
// (when the connection is still inside the transaction), so a failure half
// way stores nothing.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

// Changed rows of the latest write statement.
int64_t changes(Db& db);
int64_t last_insert_id(Db& db);

// Time stamps as the tables keep them: "2026-12-14T17:45:00Z" (UTC, whole
// seconds), so text order is time order.
std::string utc_stamp(std::chrono::system_clock::time_point t);
// The stamp of the program's clock now.
std::string now_stamp();

// Opens (creating when missing) the logbook file, sets WAL, foreign keys and
// the 5 s busy time-out, creates what is missing and upgrades older files.
// Throws DbError with the database's own message; a file that is not a
// database is refused and left as it was.
Db open_logbook(const std::filesystem::path& file);

// The settings table: case-sensitive text keys, text values.
std::optional<std::string> get_setting(Db& db, std::string_view key);
void set_setting(Db& db, std::string_view key, std::string_view value);
std::vector<std::pair<std::string, std::string>> all_settings(Db& db);
// A switch is on only when its value is exactly "1"; a missing key or a
// failed read counts as off.
bool setting_on(Db& db, std::string_view key);

}  // namespace quorin::logbook

namespace quorin::logbook {

// Searches fold case by full Unicode rules: every connection opened by
// open_logbook has the SQL function search_match(pattern, text, ...), true
// when any of the texts, case-folded, is LIKE the pattern (% and _ are
// wildcards). Answers the pattern "%" + folded trimmed text + "%", or none
// when the search is absent or blank.
std::optional<std::string> search_pattern(const std::optional<std::string>& search);

}  // namespace quorin::logbook
