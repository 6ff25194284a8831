#pragma once
// The logbook database connection: one per process, used under the `db`
// lock of the application state.
#include <filesystem>
#include <string>

struct sqlite3;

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

// Opens (creating when missing) and prepares the logbook file. Throws Error
// with the database's own message.
Db open_logbook(const std::filesystem::path& file);

}  // namespace quorin::logbook
