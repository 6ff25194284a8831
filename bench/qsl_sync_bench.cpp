// Confirmations of a 50,000-record LoTW report marked in a log of the same
// 50,000 contacts, beside the import of that file into an empty log: the
// ratio shows whether each confirmation finds its contact through an index.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_util.hpp"
#include "core/guarded.hpp"
#include "logbook/adif.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/complete.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "logbook/qso_store.hpp"
#include "services/qsl.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 50'000;

std::vector<logbook::Qso> make_log() {
  static const char* bands[] = {"80m", "40m", "20m", "15m", "10m"};
  std::vector<logbook::Qso> out;
  for (int i = 0; i < kRecords; ++i) {
    logbook::Qso q;
    q.call = "DL" + std::to_string(i % 10) + std::string(1, static_cast<char>('A' + i % 26)) +
             std::string(1, static_cast<char>('A' + (i / 26) % 26)) + std::string(1, static_cast<char>('A' + (i / 676) % 26));
    q.qso_date = "2025" + std::to_string(1001 + (i / 1440) % 28);
    char t[8];
    std::snprintf(t, sizeof t, "%02d%02d00", (i / 60) % 24, i % 60);
    q.time_on = t;
    q.band = bands[i % 5];
    q.mode = "FT8";
    q.qsl_rcvd = "Y";
    out.push_back(std::move(q));
  }
  return out;
}

struct Fixture {
  bench::ScratchDir scratch{"kestrelon-qsl-bench"};
  std::vector<logbook::Qso> log = make_log();
  std::string report = logbook::write_adif_document(log, "0.4.8");
  logbook::CtyTable cty = logbook::parse_cty_dat(logbook::builtin_cty_text());
  logbook::Db fresh(const char* name) {
    fs::path f = scratch.path / name;
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(f.string() + ext);
    return logbook::open_logbook(f);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_QslSyncLotwReport(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    core::Guarded<logbook::Db> db(f.fresh("sync.sqlite"));
    db.with([&](logbook::Db& d) { logbook::insert_qsos_bulk(d, f.log); });
    state.ResumeTiming();
    auto r = services::apply_qsl_file(db, "lotw", f.report);
    if (r.confirmed != kRecords) state.SkipWithError("not every record matched");
  }
  state.counters["rec/s"] = benchmark::Counter(static_cast<double>(kRecords) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QslSyncLotwReport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_QslSyncImportSameFile(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = f.fresh("import.sqlite");
    state.ResumeTiming();
    auto r = logbook::import_adif_text(db, f.cty, f.report);
    if (r.imported != kRecords) state.SkipWithError("not every record imported");
  }
  state.counters["rec/s"] = benchmark::Counter(static_cast<double>(kRecords) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QslSyncImportSameFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
