// FT8/FT4 codec benchmarks: slot decodes with 0, 1 and 25 signals, packing,
// tone encoding, waveform synthesis and the FFT. With FTX_BENCH_WAV_DIR set,
// the simulated slots are also written there as WAV files so that
// bench/ftx_vs_jt9.sh can time jt9 on the same audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/fft.hpp"
#include "codecs/ft8.hpp"
#include "codecs/ftx_wav.hpp"

namespace {

using quorin::codecs::decode_ftx_slot;

// The table a receiver would lend its decodes and its transmitter.
quorin::codecs::ftx::CallTable calls;

// White noise of unit variance plus n signals at snr dB (2500 Hz), scaled for WAV.
std::vector<float> make_slot(int n, bool ft4, double snr, unsigned seed) {
  const int rate = 12000;
  std::vector<float> x(static_cast<std::size_t>((ft4 ? 7.5 : 15.0) * rate));
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  for (auto& v : x) v = g(rng);
  for (int i = 0; i < n; ++i) {
    const std::string text = "K" + std::to_string(i % 10) + "A" + static_cast<char>('A' + i % 26) + static_cast<char>('A' + i / 26) +
                             " W" + std::to_string((i + 3) % 10) + "XYZ -" + std::to_string(10 + i % 10);
    auto tones = quorin::codecs::encode_ftx_tones(text, ft4, calls);
    if (!tones) continue;
    const double f0 = 250.0 + (2600.0 / std::max(n, 1)) * i;
    auto w = quorin::codecs::synth_ftx_wave(*tones, f0, ft4, rate);
    const double amp = std::sqrt(2.0 * 2500.0 / 6000.0 * std::pow(10.0, (snr + (i % 7)) / 10.0));
    const std::size_t start = static_cast<std::size_t>((0.5 + 0.05 * (i % 5)) * rate);
    for (std::size_t k = 0; k < w.size() && start + k < x.size(); ++k) x[start + k] += static_cast<float>(amp * w[k]);
  }
  for (auto& v : x) v *= 0.05f;
  if (const char* dir = std::getenv("FTX_BENCH_WAV_DIR")) {
    auto name = std::filesystem::path(dir) / ((ft4 ? "ft4_" : "ft8_") + std::to_string(n) + "sig.wav");
    quorin::codecs::write_wav(name, x, rate);
  }
  return x;
}

void BM_Ft8DecodeSlot(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  auto x = make_slot(n, false, -12.0, 1);
  std::size_t decodes = 0;
  for (auto _ : st) {
    auto d = decode_ftx_slot(x, static_cast<int>(x.size()), 12000, false, calls);
    decodes = d.size();
    benchmark::DoNotOptimize(d);
  }
  st.counters["signals"] = n;
  st.counters["decodes"] = static_cast<double>(decodes);
}
BENCHMARK(BM_Ft8DecodeSlot)->Arg(0)->Arg(1)->Arg(25)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Ft4DecodeSlot(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  auto x = make_slot(n, true, -10.0, 2);
  std::size_t decodes = 0;
  for (auto _ : st) {
    auto d = decode_ftx_slot(x, static_cast<int>(x.size()), 12000, true, calls);
    decodes = d.size();
    benchmark::DoNotOptimize(d);
  }
  st.counters["signals"] = n;
  st.counters["decodes"] = static_cast<double>(decodes);
}
BENCHMARK(BM_Ft4DecodeSlot)->Arg(0)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FtxPackAndTones(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(quorin::codecs::encode_ftx_tones("K1ABC W9XYZ R-09", false, calls));
}
BENCHMARK(BM_FtxPackAndTones);

void BM_FtxSynth(benchmark::State& st) {
  auto tones = *quorin::codecs::encode_ftx_tones("CQ K1ABC FN42", false, calls);
  for (auto _ : st) benchmark::DoNotOptimize(quorin::codecs::synth_ftx_wave(tones, 1500.0, false, 12000));
}
BENCHMARK(BM_FtxSynth)->Unit(benchmark::kMicrosecond);

void BM_Fft(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  std::vector<std::complex<float>> buf(n, {0.5f, -0.25f});
  for (auto _ : st) {
    quorin::codecs::fft_radix2_in_place(buf.data(), n);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_Fft)->Arg(256)->Arg(4096)->Arg(8192);

}  // namespace
