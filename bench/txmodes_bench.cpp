// Transmit waveforms: the time to make each generator's audio against the
// time it lasts on air (the counter "air_s"); an M1 picture is 115.5 s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/txmodes.hpp"

namespace {

// The table a receiver would lend the transmit side.
quorin::codecs::ftx::CallTable calls;

namespace audio = quorin::audio;

void report(benchmark::State& st, std::size_t samples) {
  st.counters["air_s"] = static_cast<double>(samples) / 12000.0;
}

void BM_TxSstvM1(benchmark::State& st) {
  std::vector<std::uint8_t> picture(320 * 256 * 3);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7 % 251);
  std::size_t n = 0;
  for (auto _ : st) {
    auto x = audio::sstv_wave("M1", picture, 12000);
    n = x.size();
    benchmark::DoNotOptimize(x);
  }
  report(st, n);
}
BENCHMARK(BM_TxSstvM1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

const std::string kText = "CQ CQ CQ DE K1ABC K1ABC K1ABC PSE K 599 5NN TU 73";

void BM_TxRtty(benchmark::State& st) {
  std::size_t n = 0;
  for (auto _ : st) {
    auto x = audio::rtty_wave(kText, 2125, 12000);
    n = x.size();
    benchmark::DoNotOptimize(x);
  }
  report(st, n);
}
BENCHMARK(BM_TxRtty)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_TxPsk31(benchmark::State& st) {
  std::size_t n = 0;
  for (auto _ : st) {
    auto x = audio::psk31_wave(kText, 1000, 12000);
    n = x.size();
    benchmark::DoNotOptimize(x);
  }
  report(st, n);
}
BENCHMARK(BM_TxPsk31)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_TxMsk144(benchmark::State& st) {
  std::size_t n = 0;
  for (auto _ : st) {
    auto x = audio::msk144_wave("K1ABC W9XYZ EN37", 14, 12000, calls);
    n = x.size();
    benchmark::DoNotOptimize(x);
  }
  report(st, n);
}
BENCHMARK(BM_TxMsk144)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FtxWaveCommand(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(audio::ftx_wave("CQ K1ABC FN42", false, 1000, calls));
}
BENCHMARK(BM_FtxWaveCommand)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
