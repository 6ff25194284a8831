// WSPR and MSK144 benchmarks: a two-minute WSPR slot decode with no signal
// and with one, and the MSK144 receiver on 15 s of noise with pings, fed in
// 1024-sample blocks as a receiver source does (its real-time factor is the
// time per iteration over 15 s).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "codecs/msk144.hpp"
#include "codecs/wspr.hpp"

namespace {

namespace wspr = quorin::codecs::wspr;
// The table the packer saves hashed calls to.
quorin::codecs::ftx::CallTable calls;

void BM_WsprDecodeSlot(benchmark::State& st) {
  std::vector<wspr::SimSignal> sigs;
  if (st.range(0) > 0) sigs.push_back({wspr::channel_symbols(*wspr::pack("K1ABC", "FN42", 33)), 1500.0, -22.0});
  const auto x = wspr::simulate_slot(sigs, 1, 116.0);
  std::size_t decodes = 0;
  for (auto _ : st) {
    auto d = quorin::codecs::decode_wspr_slot(x, 12000, 1500.0);
    decodes = d.size();
    benchmark::DoNotOptimize(d);
  }
  st.counters["signals"] = static_cast<double>(sigs.size());
  st.counters["decodes"] = static_cast<double>(decodes);
}
BENCHMARK(BM_WsprDecodeSlot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// 15 s of white noise with a 0.2 s ping of our own encoder every 3 s, at
// SNRs from 0 to 12 dB in 2500 Hz.
std::vector<float> msk144_audio() {
  std::vector<float> x(15 * 12000);
  std::mt19937 rng(7);
  const float sigma = 0.05f;
  std::normal_distribution<float> g(0.0f, sigma);
  for (auto& v : x) v = g(rng);
  for (int p = 0; p < 5; ++p) {
    const double snr = 3.0 * p;
    const auto a = static_cast<float>(std::sqrt(2.0 * sigma * sigma * 2500.0 / 6000.0 * std::pow(10.0, snr / 10.0)));
    const auto w = *quorin::codecs::encode_msk144_wave("K1ABC W9XYZ EN37", 1500.0f, 3, a, calls);
    const std::size_t at = static_cast<std::size_t>((1.0 + 3.0 * p) * 12000);
    for (std::size_t i = 0; i < w.size(); ++i) x[at + i] += w[i];
  }
  return x;
}

void BM_Msk144Receive15s(benchmark::State& st) {
  const auto x = msk144_audio();
  std::size_t decodes = 0;
  for (auto _ : st) {
    auto d = quorin::codecs::new_msk144_decoder(12000, 1500.0f, 100.0f);
    decodes = 0;
    for (std::size_t pos = 0; pos < x.size(); pos += 1024)
      decodes += quorin::codecs::decode_msk144_block(d, std::span<const float>(x).subspan(pos, std::min<std::size_t>(1024, x.size() - pos))).size();
  }
  st.counters["decodes"] = static_cast<double>(decodes);
  st.counters["rt_factor"] = benchmark::Counter(15.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Msk144Receive15s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Msk144Encode(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(quorin::codecs::encode_msk144_wave("K1ABC W9XYZ EN37", 1500.0f, 208, 1.0f, calls));
}
BENCHMARK(BM_Msk144Encode)->Unit(benchmark::kMillisecond);

}  // namespace
