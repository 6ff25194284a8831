// Site services on a 100,000-contact log: a cloud copy (export and gzip)
// beside the gzip program on the same ADIF, a restore into the log that
// holds it beside import_adif of that file, and one site-sync collection.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/guarded.hpp"
#include "logbook/adif.hpp"
#include "logbook/complete.hpp"
#include "logbook/heard.hpp"
#include "logbook/qso_store.hpp"
#include "site/cloud.hpp"
#include "site/sitesync.hpp"

using namespace quorin;
using logbook::Db;

namespace {

constexpr int kQsos = 100'000;

std::vector<logbook::Qso> contacts(int n) {
  static const char* bands[] = {"80m", "40m", "20m", "15m", "10m"};
  static const double mhz[] = {3.573, 7.074, 14.074, 21.074, 28.074};
  std::vector<logbook::Qso> out;
  out.reserve(static_cast<size_t>(n));
  uint64_t s = 12345;
  for (int i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const unsigned b = (s >> 40) % 5;
    logbook::Qso q;
    q.call = "K" + std::to_string(i % 10) + static_cast<char>('A' + (s >> 20) % 26) + std::to_string(i);
    q.qso_date = std::to_string(20200101 + (i / 3000) % 5 * 10000 + (i / 100) % 12 * 100 + i % 28);
    char t[8];
    std::snprintf(t, sizeof t, "%02d%02d%02d", (i / 60) % 24, i % 60, (i * 7) % 60);
    q.time_on = t;
    q.band = bands[b];
    q.freq = mhz[b];
    q.mode = i % 3 ? "FT8" : "SSB";
    q.rst_sent = "-10";
    q.rst_rcvd = "-07";
    q.gridsquare = "JO62";
    q.country = "Germany";
    q.lat = 52.5;
    q.lon = 13.4;
    out.push_back(std::move(q));
  }
  return out;
}

struct BigLog {
  bench::ScratchDir dir{"kestrelon-site-bench"};
  core::Guarded<Db> db{logbook::open_logbook(dir.path / "quorin.sqlite")};
  site::SiteContext ctx;
  std::string adif;
  std::filesystem::path adif_file = dir.path / "log.adi";
  BigLog() {
    ctx.db = &db;
    db.with([&](Db& d) {
      logbook::insert_qsos_bulk(d, contacts(kQsos));
      adif = logbook::write_adif_document(logbook::all_qsos_in_order(d), core::env::kVersion);
    });
    std::FILE* f = std::fopen(adif_file.c_str(), "wb");
    std::fwrite(adif.data(), 1, adif.size(), f);
    std::fclose(f);
  }
};

BigLog& big() {
  static BigLog b;
  return b;
}

void BM_CloudCopyExportAndGzip(benchmark::State& state) {
  auto& b = big();
  size_t packed = 0;
  for (auto _ : state) {
    std::string doc = b.db.with([](Db& d) {
      return logbook::write_adif_document(logbook::all_qsos_in_order(d), core::env::kVersion);
    });
    packed = site::gzip_cloud_copy(doc).size();
  }
  state.counters["adif_MB"] = static_cast<double>(b.adif.size()) / 1e6;
  state.counters["gzip_MB"] = static_cast<double>(packed) / 1e6;
}
BENCHMARK(BM_CloudCopyExportAndGzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CloudGzipOnly(benchmark::State& state) {
  auto& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(site::gzip_cloud_copy(b.adif).size());
}
BENCHMARK(BM_CloudGzipOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Gzip9ProgramSameAdif(benchmark::State& state) {
  auto& b = big();
  const std::string cmd = "gzip -9 -c '" + b.adif_file.string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
}
BENCHMARK(BM_Gzip9ProgramSameAdif)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CloudRestoreAllDuplicates(benchmark::State& state) {
  auto& b = big();
  const std::string packed = site::gzip_cloud_copy(b.adif);
  uint64_t dups = 0;
  for (auto _ : state) {
    std::string text = site::check_cloud_copy(packed);
    dups = site::merge_cloud_copy(b.ctx, text, "c1").duplicates;
  }
  state.counters["duplicates"] = static_cast<double>(dups);
}
BENCHMARK(BM_CloudRestoreAllDuplicates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ImportAdifSameFileAllDuplicates(benchmark::State& state) {
  auto& b = big();
  static const logbook::CtyTable kNone;
  uint64_t dups = 0;
  for (auto _ : state) {
    std::string text = core::files::read_regular_file(b.adif_file.string());
    dups = b.db.with([&](Db& d) { return logbook::import_adif_text(d, kNone, text).duplicates; });
  }
  state.counters["duplicates"] = static_cast<double>(dups);
}
BENCHMARK(BM_ImportAdifSameFileAllDuplicates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SiteSyncCollect6000Heard1000Qsos(benchmark::State& state) {
  bench::ScratchDir dir("kestrelon-sync-bench");
  core::Guarded<Db> db{logbook::open_logbook(dir.path / "quorin.sqlite")};
  db.with([&](Db& d) {
    logbook::set_setting(d, "site_share", "1");
    logbook::set_setting(d, "site_token", "tok");
    logbook::insert_qsos_bulk(d, contacts(1000));
    logbook::exec(d, "UPDATE qsos SET updated_at='2026-01-01T00:00:00Z'");
    logbook::Transaction tx(d);
    for (int i = 0; i < 6000; ++i) {
      logbook::Heard h;
      char t[32];
      std::snprintf(t, sizeof t, "2026-01-01 %02d:%02d:00", (i / 60) % 24, i % 60);
      h.last_utc = t;
      h.call = "JA" + std::to_string(i % 700);
      h.band = "20m";
      h.mode = "FT8";
      h.receiver = i % 5 ? "rx.example.org:8073" : "air";
      h.snr_last = i % 30 - 20;
      h.dial_khz = 14074.0;
      logbook::upsert_heard(d, h);
    }
    tx.commit();
  });
  site::SiteContext ctx;
  ctx.db = &db;
  size_t obs = 0, qsos = 0;
  for (auto _ : state) {
    auto b = site::collect_site_sync(ctx);
    obs = b ? b->observations : 0;
    qsos = b ? b->qsos : 0;
  }
  state.counters["observations"] = static_cast<double>(obs);
  state.counters["qsos"] = static_cast<double>(qsos);
}
BENCHMARK(BM_SiteSyncCollect6000Heard1000Qsos)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
