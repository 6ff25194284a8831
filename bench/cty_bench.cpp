// Country lookups: every call of Debian's MASTER.SCP through lookup_call, and
// the parse of Debian's cty.dat. Rates are calls (or bytes) per second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logbook/cty.hpp"

using namespace quorin::logbook;

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string& cty_text() {
  static const std::string t = slurp("/usr/share/hamradio-files/cty.dat");
  return t;
}

const CtyTable& table() {
  static const CtyTable t = parse_cty_dat(cty_text());
  return t;
}

// One call a line; "#" lines are comments.
const std::vector<std::string>& calls() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    std::istringstream in(slurp("/usr/share/hamradio-files/MASTER.SCP"));
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
  }();
  return v;
}

void BM_ParseCtyDat(benchmark::State& state) {
  const std::string& text = cty_text();
  if (text.empty()) {
    state.SkipWithError("cty.dat not found");
    return;
  }
  for (auto _ : state) {
    CtyTable t = parse_cty_dat(text);
    benchmark::DoNotOptimize(t.entities.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCtyDat)->Unit(benchmark::kMillisecond);

void BM_LookupMasterScp(benchmark::State& state) {
  const auto& t = table();
  const auto& cs = calls();
  if (cs.empty()) {
    state.SkipWithError("MASTER.SCP not found");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& c : cs) {
      auto m = lookup_call(t, c);
      found += m.has_value();
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cs.size()));
  state.counters["calls"] = static_cast<double>(cs.size());
  state.counters["matched"] = static_cast<double>(found);
}
BENCHMARK(BM_LookupMasterScp)->Unit(benchmark::kMillisecond);

// Portable forms take the slow road through the part rules.
void BM_LookupPortable(benchmark::State& state) {
  const auto& t = table();
  std::vector<std::string> cs;
  for (const auto& c : calls()) {
    if (cs.size() >= 20000) break;
    cs.push_back("EA8/" + c + "/P");
  }
  for (auto _ : state)
    for (const auto& c : cs) benchmark::DoNotOptimize(lookup_call(t, c));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cs.size()));
}
BENCHMARK(BM_LookupPortable)->Unit(benchmark::kMillisecond);

}  // namespace
