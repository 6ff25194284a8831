#include "logbook/db.hpp"

#include <sqlite3.h>

namespace quorin::logbook {

Db::~Db() { close(); }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

void Db::close() {
  if (h_) sqlite3_close_v2(h_);
  h_ = nullptr;
}

}  // namespace quorin::logbook

#include <sys/stat.h>

#include "app/error.hpp"

namespace quorin::logbook {

Db open_logbook(const std::filesystem::path& file) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(h);
  if (rc != SQLITE_OK) throw Error(h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
  ::chmod(file.c_str(), 0600);
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  if (sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(h);
    sqlite3_free(err);
    throw Error(msg);
  }
  return db;
}

}  // namespace quorin::logbook
