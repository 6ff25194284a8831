// The import and export commands end to end on 100,000 contacts: into an
// empty log, into a log that already holds 100,000 others, and the export.
// Beside each import, in the same run, plain SQLite stores the same rows in
// one transaction into the same schema: the floor an import can reach.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.hpp"
#include "bench_util.hpp"
#include "core/files.hpp"
#include "app/state.hpp"
#include "logbook/adif.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/complete.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"

using namespace quorin;
using namespace quorin::logbook;
namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 100'000;

std::vector<Qso> make_log(int n, const std::string& prefix) {
  static const char* bands[] = {"80m", "40m", "20m", "15m", "10m"};
  static const double freqs[] = {3.573, 7.074, 14.074, 21.074, 28.074};
  std::vector<Qso> out;
  for (int i = 0; i < n; ++i) {
    Qso q;
    q.call = prefix + std::to_string(i % 10) + std::string(1, static_cast<char>('A' + i % 26)) +
             std::string(1, static_cast<char>('A' + (i / 26) % 26)) + std::string(1, static_cast<char>('A' + (i / 676) % 26));
    q.qso_date = "2025" + std::to_string(1001 + (i / 1440) % 28);
    char t[8];
    std::snprintf(t, sizeof t, "%02d%02d00", (i / 60) % 24, i % 60);
    q.time_on = t;
    q.band = bands[i % 5];
    q.freq = freqs[i % 5];
    q.mode = "FT8";
    q.rst_sent = "-10";
    q.rst_rcvd = "-12";
    q.gridsquare = "JO62";
    out.push_back(std::move(q));
  }
  return out;
}

struct Fixture {
  bench::ScratchDir scratch{"kestrelon-import-bench"};
  const fs::path& dir = scratch.path;
  std::shared_ptr<const CtyTable> cty = std::make_shared<CtyTable>(parse_cty_dat(builtin_cty_text()));
  std::string adif_path, other_path;
  Fixture() {
    adif_path = (dir / "import.adi").string();
    other_path = (dir / "other.adi").string();
    auto a = write_adif_document(make_log(kRecords, "DL"), "0.4.8");
    core::files::write_file_atomic(adif_path, a.data(), a.size());
    auto b = write_adif_document(make_log(kRecords, "OK"), "0.4.8");
    core::files::write_file_atomic(other_path, b.data(), b.size());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Answer call(App& app, const std::string& cmd, Json args) { return bench::run_command(app, cmd, std::move(args)); }

std::shared_ptr<AppState> fresh_state(const fs::path& file) {
  fs::remove(file);
  fs::remove(fs::path(file.string() + "-wal"));
  fs::remove(fs::path(file.string() + "-shm"));
  auto st = std::make_shared<AppState>(open_logbook(file));
  st->cty = fixture().cty;
  return st;
}

// CPU seconds of the process (the import runs on the task pool; nothing
// else runs here meanwhile): the machine may be busy with other work.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The rows as the import stores them, completed.
std::vector<Qso> completed(const std::string& path) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<Qso> out;
  for (auto& q : adif_to_qsos(text)) {
    complete_qso(*fixture().cty, *q);
    out.push_back(std::move(*q));
  }
  return out;
}

// Plain SQLite: one prepared insert of the same columns, one transaction.
void plain_insert(Db& db, const std::vector<Qso>& rows) {
  sqlite3* h = db.handle();
  sqlite3_stmt* s = nullptr;
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(h,
                     "INSERT INTO qsos (qso_date, time_on, call, band, freq, mode, submode, rst_sent, rst_rcvd, name, "
                     "qth, gridsquare, comment, country, cqz, ituz, cont, lat, lon, tx_pwr, my_gridsquare, "
                     "station_callsign, qsl_sent, qsl_rcvd, prop_mode, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                     "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, "
                     "?25, ?26, ?26)",
                     -1, &s, nullptr);
  auto text = [&](int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_STATIC); };
  auto opt_text = [&](int i, const std::optional<std::string>& v) { v ? text(i, *v) : (void)sqlite3_bind_null(s, i); };
  auto opt_real = [&](int i, const std::optional<double>& v) { v ? (void)sqlite3_bind_double(s, i, *v) : (void)sqlite3_bind_null(s, i); };
  auto opt_int = [&](int i, const std::optional<int64_t>& v) { v ? (void)sqlite3_bind_int64(s, i, *v) : (void)sqlite3_bind_null(s, i); };
  const std::string now = "2026-01-01T00:00:00Z";
  for (const Qso& q : rows) {
    text(1, q.qso_date);
    text(2, q.time_on);
    text(3, q.call);
    text(4, q.band);
    opt_real(5, q.freq);
    text(6, q.mode);
    opt_text(7, q.submode);
    opt_text(8, q.rst_sent);
    opt_text(9, q.rst_rcvd);
    opt_text(10, q.name);
    opt_text(11, q.qth);
    opt_text(12, q.gridsquare);
    opt_text(13, q.comment);
    opt_text(14, q.country);
    opt_int(15, q.cqz);
    opt_int(16, q.ituz);
    opt_text(17, q.cont);
    opt_real(18, q.lat);
    opt_real(19, q.lon);
    opt_real(20, q.tx_pwr);
    opt_text(21, q.my_gridsquare);
    opt_text(22, q.station_callsign);
    opt_text(23, q.qsl_sent);
    opt_text(24, q.qsl_rcvd);
    opt_text(25, q.prop_mode);
    text(26, now);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
}

// Each iteration: our import of the file, then plain SQLite with its rows,
// each into a fresh log (holding the other 100,000 when `prefilled`). The
// time reported is ours; sqlite_ms and ratio set the two side by side, from
// the fastest run of each (other work on the machine only ever adds time).
void import_into(benchmark::State& state, bool prefilled) {
  auto& f = fixture();
  static const std::vector<Qso> rows = completed(f.adif_path), other = completed(f.other_path);
  double ours = 1e9, plain = 1e9, ours_cpu = 1e9, plain_cpu = 1e9;
  for (auto _ : state) {
    {
      App app;
      auto st = fresh_state(f.dir / "bench.sqlite");
      app.manage(st);
      if (prefilled) call(app, "import_adif", {{"path", f.other_path}});
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_now();
      auto a = call(app, "import_adif", {{"path", f.adif_path}});
      ours_cpu = std::min(ours_cpu, cpu_now() - c0);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ours = std::min(ours, t);
      state.SetIterationTime(t);
      if (!a.ok) state.SkipWithError(a.value.get<std::string>().c_str());
    }
    {
      Db db = open_logbook(f.dir / "plain.sqlite");
      exec(db, "DELETE FROM qsos");
      if (prefilled) plain_insert(db, other);
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_now();
      plain_insert(db, rows);
      plain_cpu = std::min(plain_cpu, cpu_now() - c0);
      plain = std::min(plain, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["records_per_s"] = benchmark::Counter(kRecords / ours);
  state.counters["sqlite_records_per_s"] = benchmark::Counter(kRecords / plain);
  state.counters["best_ms"] = benchmark::Counter(ours * 1e3);
  state.counters["sqlite_ms"] = benchmark::Counter(plain * 1e3);
  state.counters["ratio"] = benchmark::Counter(ours / plain);
  state.counters["cpu_ratio"] = benchmark::Counter(ours_cpu / plain_cpu);
}

void BM_ImportIntoEmptyLog(benchmark::State& s) { import_into(s, false); }
void BM_ImportIntoFullLog(benchmark::State& s) { import_into(s, true); }

void BM_ExportLog(benchmark::State& state) {
  auto& f = fixture();
  App app;
  auto st = fresh_state(f.dir / "export.sqlite");
  app.manage(st);
  call(app, "import_adif", {{"path", f.adif_path}});
  for (auto _ : state) {
    auto a = call(app, "export_adif", {{"path", (f.dir / "out.adi").string()}});
    if (!a.ok) state.SkipWithError(a.value.get<std::string>().c_str());
  }
  state.counters["records_per_s"] = benchmark::Counter(double(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ImportIntoEmptyLog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_ImportIntoFullLog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_ExportLog)->Unit(benchmark::kMillisecond)->Iterations(3);
