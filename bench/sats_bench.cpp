// Orbit model and next-pass search. bench/sats_vs_python.sh runs these
// beside python3-sgp4 on the same element sets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sats/passes.hpp"
#include "sats/satellites.hpp"
#include "sats/sgp4.hpp"

using namespace quorin::sats;

namespace {

// Near-earth and deep-space sets of the published verification file.
const char* kNear[][2] = {
    {"1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
     "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667"},
    {"1 06251U 62025E   06176.82412014  .00008885  00000-0  12808-3 0  3985",
     "2 06251  58.0579  54.0425 0030035 139.1568 221.1854 15.56387291  6774"},
    {"1 28057U 03049A   06177.78615833  .00000060  00000-0  35940-4 0  1836",
     "2 28057  98.4283 247.6961 0000884  88.1964 271.9322 14.35478080140550"},
    {"1 88888U          80275.98708465  .00073094  13844-3  66816-4 0    87",
     "2 88888  72.8435 115.9689 0086731  52.6988 110.5714 16.05824518  1058"},
    {"1 25544U 98067A   24001.50000000  .00016717  00000-0  10270-3 0  9005",
     "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"},
    {"1 43017U 17073E   24001.45811398  .00001575  00000-0  11011-3 0  9991",
     "2 43017  97.6506  24.1838 0010743 219.4969 140.5438 14.84163208334262"},
};
const char* kDeep[][2] = {
    {"1 08195U 75081A   06176.33215444  .00000099  00000-0  11873-3 0   813",
     "2 08195  64.1586 279.0717 6877146 264.7651  20.2257  2.00491383225656"},
    {"1 24208U 96044A   06177.04061740 -.00000094  00000-0  10000-3 0  1600",
     "2 24208   3.8536  80.0121 0026640 311.0977  48.3000  1.00778054 36119"},
    {"1 28129U 03058A   06175.57071136 -.00000104  00000-0  10000-3 0   459",
     "2 28129  54.7298 324.8098 0048506 266.2640  93.1663  2.00562768 18443"},
    {"1 28626U 05008A   06176.46683397 -.00000205  00000-0  10000-3 0  2190",
     "2 28626   0.0019 286.9433 0000335  13.7918  55.6504  1.00270176  4891"},
};

constexpr double kEpoch = 1704110400;  // 2024-01-01 12:00 UTC, the epoch of every generated set
constexpr double kLat = 52.5, kLon = 13.4;

char checksum(const std::string& l) {
  int s = 0;
  for (size_t i = 0; i < 68; ++i) {
    char c = l[i];
    if (c >= '0' && c <= '9') s += c - '0';
    if (c == '-') ++s;
  }
  return static_cast<char>('0' + s % 10);
}

// 1,000 sets from the ones above (ten near-earth to two deep-space, as in
// the amateur and weather groups): node and mean anomaly shifted, epoch set
// to kEpoch, checksums made again.
std::vector<SatElements> generated_sets(int count) {
  std::vector<SatElements> out;
  for (int i = 0; i < count; ++i) {
    const char* const* base = (i % 12 < 10) ? kNear[i % 6] : kDeep[i % 4];
    std::string l1 = base[0], l2 = base[1];
    char num[8];
    std::snprintf(num, sizeof num, "%05d", (70000 + i) % 100000);
    l1.replace(2, 5, num);
    l2.replace(2, 5, num);
    l1.replace(18, 14, "24001.50000000");
    char f[16];
    std::snprintf(f, sizeof f, "%8.4f", std::fmod(std::stod(l2.substr(17, 8)) + 360.0 * i / 1000.0 * 7, 360.0));
    l2.replace(17, 8, f);
    std::snprintf(f, sizeof f, "%8.4f", std::fmod(std::stod(l2.substr(43, 8)) + 137.5 * i, 360.0));
    l2.replace(43, 8, f);
    l1[68] = checksum(l1);
    l2[68] = checksum(l2);
    SatElements e;
    e.name = "SET " + std::to_string(i);
    e.group = "amateur";
    e.groups = {"amateur"};
    e.line1 = l1;
    e.line2 = l2;
    e.norad = static_cast<uint32_t>((70000 + i) % 100000);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SatElements> thousand_sets() {
  auto out = generated_sets(1000);
  // The same sets for the Python side of bench/sats_vs_python.sh.
  if (const char* path = std::getenv("SATS_BENCH_TLE")) {
    std::ofstream f(path);
    for (const auto& e : out) f << e.name << "\n" << e.line1 << "\n" << e.line2 << "\n";
  }
  return out;
}

template <size_t N>
void propagate(benchmark::State& state, const char* (&sets)[N][2]) {
  std::vector<Orbit> orbits;
  for (auto& s : sets) orbits.emplace_back(*parse_tle(s[0], s[1], nullptr), Gravity::Wgs84);
  size_t n = 0;
  for (auto _ : state) {
    for (const auto& o : orbits)
      for (double t = 0; t <= 1440; t += 10) {
        TemeState st;
        benchmark::DoNotOptimize(o.propagate(t, st));
        ++n;
      }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_SatPropagateNearEarth(benchmark::State& state) { propagate(state, kNear); }
void BM_SatPropagateDeepSpace(benchmark::State& state) { propagate(state, kDeep); }

// One next-pass computation as the snapshot makes it: the first pass within
// 24 h of each set, from 20 minutes before the start.
void BM_SatNextPasses1000(benchmark::State& state) {
  auto sets = thousand_sets();
  size_t found = 0;
  for (auto _ : state) {
    clear_orbit_cache();  // parsing and initialising are part of the cost
    found = 0;
    for (const auto& s : sets) found += predict_passes(s, kLat, kLon, kEpoch - 1200, 24, 1).size();
  }
  state.counters["passes"] = static_cast<double>(found);
}

// Snapshots of the largest lists the store keeps: three main groups of
// kMaxGroupSets and starlink at kMaxStarlinkSets. The first one sets off the
// next-pass computation and waits for it at most kNextPassWait.
void BM_SatNowLargestLists(benchmark::State& state) {
  const bool starlink = state.range(0) != 0;
  Satellites sats{SatConfig{}};
  sats.store().with([](std::optional<SatState>& st) {
    st.emplace();
    st->sets = generated_sets(3 * static_cast<int>(kMaxGroupSets));
    st->starlink = generated_sets(static_cast<int>(kMaxStarlinkSets));
    st->stamp = kEpoch;
  });
  const Observer o{kLat, kLon};
  const auto began = std::chrono::steady_clock::now();
  (void)sats.satellites_now(o, kEpoch, false);
  state.counters["first_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  size_t n = 0;
  for (auto _ : state) n = sats.satellites_now(o, kEpoch, starlink).sats.size();
  state.counters["sats"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK(BM_SatNowLargestLists)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SatPropagateNearEarth);
BENCHMARK(BM_SatPropagateDeepSpace);
BENCHMARK(BM_SatNextPasses1000)->Unit(benchmark::kSecond)->Iterations(3);
