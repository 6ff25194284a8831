// Logbook store on a 100,000-contact log. The log is built once per process;
// rates are rows per second, beside plain SQLite inserts of the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logbook/db.hpp"
#include "logbook/heard.hpp"
#include "logbook/qso_store.hpp"
#include "logbook/stats.hpp"

using namespace quorin::logbook;
namespace fs = std::filesystem;

namespace {

constexpr int kLogSize = 100'000;

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
  char letter() { return static_cast<char>('A' + below(26)); }
};

std::vector<Qso> make_log(int n) {
  static const char* bands[] = {"160m", "80m", "40m", "30m", "20m", "17m", "15m", "12m", "10m", "6m", "2m", "70cm"};
  static const double freqs[] = {1.84, 3.573, 7.074, 10.136, 14.074, 18.1, 21.074, 24.915, 28.074, 50.313, 144.174,
                                 432.1};
  static const char* modes[] = {"FT8", "FT8", "FT8", "FT4", "SSB", "CW", "RTTY", "FM"};
  static const char* names[] = {"Joe", "Hans", "Иван", "Мария", "Jürgen", "Σωκράτης", "Ana", "Bob"};
  static const char* conts[] = {"EU", "NA", "AS", "SA", "AF", "OC"};
  Rng r;
  std::vector<Qso> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Qso q;
    const uint32_t b = r.below(12);
    q.qso_date = std::to_string(20000101 + r.below(26) * 10000 + r.below(12) * 100 + r.below(28));
    char t[8];
    std::snprintf(t, sizeof t, "%02u%02u%02u", r.below(24), r.below(60), r.below(60));
    q.time_on = t;
    q.call = std::string{r.letter(), r.letter()} + std::to_string(r.below(10)) + r.letter() + r.letter() + r.letter();
    q.band = bands[b];
    q.freq = freqs[b];
    q.mode = modes[r.below(8)];
    q.rst_sent = "-10";
    q.rst_rcvd = "-12";
    q.name = names[r.below(8)];
    q.qth = r.below(4) == 0 ? "Москва" : "Springfield";
    q.gridsquare = std::string{static_cast<char>('A' + r.below(18)), static_cast<char>('A' + r.below(18))} +
                   std::to_string(r.below(100) + 100).substr(1) +
                   (r.below(2) ? std::string{static_cast<char>('a' + r.below(24)), static_cast<char>('a' + r.below(24))}
                               : std::string());
    q.country = "Country " + std::to_string(r.below(340));
    q.cqz = r.below(40) + 1;
    q.ituz = r.below(90) + 1;
    q.cont = conts[r.below(6)];
    q.lat = r.below(180) - 90.0;
    q.lon = r.below(360) - 180.0;
    q.tx_pwr = 100.0;
    q.my_gridsquare = "JO62QM";
    q.station_callsign = "DL1ABC";
    q.qsl_sent = "N";
    if (r.below(10) < 3) q.qsl_rcvd = "Y";
    if (r.below(50) == 0) q.prop_mode = "INTERNET";
    out.push_back(std::move(q));
  }
  return out;
}

const std::vector<Qso>& rows() {
  static const std::vector<Qso> r = make_log(kLogSize);
  return r;
}

struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("kestrelon-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path fresh(const std::string& name) {
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(dir / (name + ext));
    return dir / name;
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The shared 100k log, built on first use.
Db& big_log() {
  static Db db = [] {
    Db d = open_logbook(scratch().fresh("big.sqlite"));
    insert_qsos_bulk(d, rows());
    return d;
  }();
  return db;
}

void rate(benchmark::State& state, double rows_per_iteration) {
  state.counters["rows"] =
      benchmark::Counter(rows_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BulkInsert(benchmark::State& state) {
  const auto& list = rows();
  for (auto _ : state) {
    state.PauseTiming();
    Db db = open_logbook(scratch().fresh("bulk.sqlite"));
    state.ResumeTiming();
    benchmark::DoNotOptimize(insert_qsos_bulk(db, list));
  }
  rate(state, kLogSize);
}
BENCHMARK(BM_BulkInsert)->Unit(benchmark::kMillisecond);

// The baseline: the same rows through the bare library, one transaction.
void BM_PlainSqliteInsert(benchmark::State& state) {
  const auto& list = rows();
  auto text = [](sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
    else sqlite3_bind_null(s, i);
  };
  auto real = [](sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v) sqlite3_bind_double(s, i, *v);
    else sqlite3_bind_null(s, i);
  };
  auto integer = [](sqlite3_stmt* s, int i, const std::optional<int64_t>& v) {
    if (v) sqlite3_bind_int64(s, i, *v);
    else sqlite3_bind_null(s, i);
  };
  for (auto _ : state) {
    state.PauseTiming();
    Db db = open_logbook(scratch().fresh("plain.sqlite"));
    state.ResumeTiming();
    sqlite3* h = db.handle();
    sqlite3_stmt* s = nullptr;
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(h,
                       "INSERT INTO qsos (qso_date, time_on, call, band, freq, mode, submode, rst_sent, rst_rcvd, "
                       "name, qth, gridsquare, comment, country, cqz, ituz, cont, lat, lon, tx_pwr, my_gridsquare, "
                       "station_callsign, qsl_sent, qsl_rcvd, prop_mode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                       "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)",
                       -1, &s, nullptr);
    for (const Qso& q : list) {
      sqlite3_bind_text(s, 1, q.qso_date.data(), static_cast<int>(q.qso_date.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 2, q.time_on.data(), static_cast<int>(q.time_on.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 3, q.call.data(), static_cast<int>(q.call.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 4, q.band.data(), static_cast<int>(q.band.size()), SQLITE_STATIC);
      real(s, 5, q.freq);
      sqlite3_bind_text(s, 6, q.mode.data(), static_cast<int>(q.mode.size()), SQLITE_STATIC);
      text(s, 7, q.submode);
      text(s, 8, q.rst_sent);
      text(s, 9, q.rst_rcvd);
      text(s, 10, q.name);
      text(s, 11, q.qth);
      text(s, 12, q.gridsquare);
      text(s, 13, q.comment);
      text(s, 14, q.country);
      integer(s, 15, q.cqz);
      integer(s, 16, q.ituz);
      text(s, 17, q.cont);
      real(s, 18, q.lat);
      real(s, 19, q.lon);
      real(s, 20, q.tx_pwr);
      text(s, 21, q.my_gridsquare);
      text(s, 22, q.station_callsign);
      text(s, 23, q.qsl_sent);
      text(s, 24, q.qsl_rcvd);
      text(s, 25, q.prop_mode);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  rate(state, kLogSize);
}
BENCHMARK(BM_PlainSqliteInsert)->Unit(benchmark::kMillisecond);

void BM_ListQsos(benchmark::State& state) {
  Db& db = big_log();
  size_t n = 0;
  for (auto _ : state) {
    auto r = list_qso_rows(db, {});
    n = r.size();
    benchmark::DoNotOptimize(r);
  }
  rate(state, static_cast<double>(n));
}
BENCHMARK(BM_ListQsos)->Unit(benchmark::kMillisecond);

// The answer as the command sends it: rows and their JSON text.
void BM_ListQsosAsJson(benchmark::State& state) {
  Db& db = big_log();
  size_t n = 0;
  for (auto _ : state) {
    auto r = list_qso_rows(db, {});
    std::string out;
    qsos_to_json(r, out);
    n = r.size();
    benchmark::DoNotOptimize(out);
  }
  rate(state, static_cast<double>(n));
}
BENCHMARK(BM_ListQsosAsJson)->Unit(benchmark::kMillisecond);

// A search scans every row; the rate counts rows scanned.
void BM_ListQsosSearch(benchmark::State& state, const char* text) {
  Db& db = big_log();
  size_t found = 0;
  for (auto _ : state) {
    auto r = list_qso_rows(db, {.search = text});
    found = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["found"] = static_cast<double>(found);
  rate(state, kLogSize);
}
BENCHMARK_CAPTURE(BM_ListQsosSearch, ascii, "ab")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListQsosSearch, cyrillic, "иван")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListQsosSearch, nothing, "zzzzqqq")->Unit(benchmark::kMillisecond);

void BM_FullStats(benchmark::State& state) {
  Db& db = big_log();
  for (auto _ : state) benchmark::DoNotOptimize(full_log_stats(db));
  rate(state, kLogSize);
}
BENCHMARK(BM_FullStats)->Unit(benchmark::kMillisecond);

void BM_LogTotals(benchmark::State& state) {
  Db& db = big_log();
  for (auto _ : state) benchmark::DoNotOptimize(log_totals(db));
  rate(state, kLogSize);
}
BENCHMARK(BM_LogTotals)->Unit(benchmark::kMillisecond);

void BM_WorkedSets(benchmark::State& state) {
  Db& db = big_log();
  for (auto _ : state) benchmark::DoNotOptimize(worked_sets(db));
  rate(state, kLogSize);
}
BENCHMARK(BM_WorkedSets)->Unit(benchmark::kMillisecond);

// One statement per decode, each its own commit, as the decoders call it:
// a few stations heard over and over, and new ones.
void BM_UpsertHeard(benchmark::State& state) {
  Db db = open_logbook(scratch().fresh("heard.sqlite"));
  Rng r;
  Heard h;
  h.band = "20m";
  h.mode = "FT8";
  h.receiver = "rx1";
  h.message = "CQ DX";
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t minute = i / 200;
    char t[32];
    std::snprintf(t, sizeof t, "2024-01-%02d %02d:%02d:%02d", static_cast<int>(1 + minute / 1440 % 28),
                  static_cast<int>(minute / 60 % 24), static_cast<int>(minute % 60), static_cast<int>(i % 60));
    h.last_utc = t;
    h.call = "K" + std::to_string(r.below(500)) + "AB";
    h.snr_last = static_cast<int64_t>(r.below(40)) - 30;
    upsert_heard(db, h);
    ++i;
  }
  rate(state, 1);
}
BENCHMARK(BM_UpsertHeard);

}  // namespace
