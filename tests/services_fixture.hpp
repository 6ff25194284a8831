#pragma once
// A logbook behind its lock with settings and contacts, and a recorder of
// upload states, for the online-logbook and lookup tests.
#include <mutex>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "logbook/db.hpp"
#include "logbook/qso_store.hpp"
#include "services/logup.hpp"
#include "test_util.hpp"

namespace quorin::test {

struct ServiceLog {
  TempDir dir;
  core::Guarded<logbook::Db> db{logbook::open_logbook(dir.path() / "quorin.sqlite")};
  std::mutex mu;
  std::vector<services::UploadStatus> states;

  void set(const char* k, const std::string& v) {
    db.with([&](logbook::Db& d) { logbook::set_setting(d, k, v); });
  }
  // n contacts with DL1A.. calls on one day, a minute apart.
  std::vector<int64_t> add_qsos(int n, const std::string& mode = "FT8") {
    std::vector<int64_t> ids;
    db.with([&](logbook::Db& d) {
      for (int i = 0; i < n; ++i) {
        logbook::Qso q;
        q.qso_date = "20240301";
        char t[16];
        std::snprintf(t, sizeof t, "%02d%02d00", 10 + i / 60, i % 60);
        q.time_on = t;
        q.call = "DL" + std::to_string(i) + "ABC";
        q.band = "20m";
        q.mode = mode;
        ids.push_back(logbook::insert_qso(d, q));
      }
    });
    return ids;
  }
  size_t pending(const char* service) {
    return db.with([&](logbook::Db& d) { return logbook::qsos_pending_upload(d, service).size(); });
  }
  services::LogupContext ctx() {
    services::LogupContext c;
    c.db = &db;
    c.on_state = [this](const services::UploadStatus& s) {
      std::lock_guard g(mu);
      states.push_back(s);
    };
    return c;
  }
};

}  // namespace quorin::test
