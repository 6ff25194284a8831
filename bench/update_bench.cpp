// Verifying a 100 MiB update beside `minisign -V` on the same file, and the
// diagnostics report's text with a 2,000,000-byte log.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "core/clock.hpp"
#include "site/diag.hpp"
#include "site/update.hpp"

using namespace quorin;

namespace {

struct Signed {
  bench::ScratchDir dir{"kestrelon-update-bench"};
  std::string data, sig, pub;
  bool ok = false;
  Signed() {
    data.resize(size_t{100} << 20);
    uint64_t s = 99;
    for (char& c : data) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(s >> 56);
    }
    auto file = dir.path / "pkg";
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::string d = "'" + dir.path.string() + "'";
    ok = std::system(("minisign -G -W -p " + d + "/t.pub -s " + d + "/t.key >/dev/null 2>&1 && minisign -S -W -s " +
                      d + "/t.key -m " + d + "/pkg -t version:0.4.9 >/dev/null 2>&1")
                         .c_str()) == 0;
    if (!ok) return;
    std::ifstream in(file.string() + ".minisig");
    sig.assign(std::istreambuf_iterator<char>(in), {});
    std::ifstream p(dir.path / "t.pub");
    pub.assign(std::istreambuf_iterator<char>(p), {});
  }
};

Signed& signed_file() {
  static Signed s;
  return s;
}

void BM_VerifyUpdate100MiB(benchmark::State& state) {
  auto& s = signed_file();
  if (!s.ok) return state.SkipWithError("minisign is not installed");
  auto key = site::parse_public_key(s.pub);
  for (auto _ : state) site::verify_minisign(s.data, s.sig, key, "0.4.9");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
}
BENCHMARK(BM_VerifyUpdate100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MinisignProgramSameFile(benchmark::State& state) {
  auto& s = signed_file();
  if (!s.ok) return state.SkipWithError("minisign is not installed");
  std::string d = "'" + s.dir.path.string() + "'";
  const std::string cmd = "minisign -V -q -p " + d + "/t.pub -m " + d + "/pkg >/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("minisign -V failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
}
BENCHMARK(BM_MinisignProgramSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DiagReportText2MBLog(benchmark::State& state) {
  bench::ScratchDir dir("kestrelon-diag-bench");
  std::string log;
  while (log.size() < 2'000'000)
    log += "[2026-10-23][05:11:00][quorin_lib::rig][INFO] wss://site/remote?token=abc123 Bearer xyz opened\n";
  log.resize(2'000'000);
  std::ofstream(dir.path / "kestrelon.log", std::ios::binary).write(log.data(), static_cast<std::streamsize>(log.size()));
  site::SettingPairs settings;
  for (int i = 0; i < 200; ++i) settings.emplace_back("key_" + std::to_string(i), "value " + std::to_string(i));
  std::vector<std::string> removed;
  for (int i = 0; i < 10; ++i) removed.push_back("secret-value-" + std::to_string(i));
  size_t size = 0;
  for (auto _ : state) {
    site::DiagPieces p;
    p.settings = settings;
    p.log = site::redact_credentials(site::diag_log_tail(dir.path));
    std::string text = site::redact_values(site::diag_report_text(p, core::clock().wall()), removed);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["report_kB"] = static_cast<double>(size) / 1e3;
}
BENCHMARK(BM_DiagReportText2MBLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
