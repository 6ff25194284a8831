// The local SDR's signal path at 960000 pairs per second, stage by stage:
// the first stage (byte conversion, mixer and 641-tap decimator), the
// channel filter with its demodulator at 12000 Hz, the waterfall (four
// lines per second) and the whole path. Each reports "rtf": seconds of work
// per second of signal, on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "receiver/sdr_signal.hpp"

using namespace quorin;
using namespace quorin::receiver;

namespace {

constexpr int64_t kWanted = 7'074'000;
constexpr int64_t kCentre = kWanted + 100'000;
constexpr double kRate = 960000.0;

// One second of 8-bit I/Q: a tone 1 kHz above the tuned frequency and a
// little noise.
const std::vector<uint8_t>& one_second() {
  static const std::vector<uint8_t> iq = [] {
    std::vector<uint8_t> v(2 * static_cast<size_t>(kRate));
    uint32_t seed = 1;
    for (size_t n = 0; n < v.size() / 2; ++n) {
      const double ph = 2 * std::numbers::pi * (kWanted + 1000 - kCentre) * static_cast<double>(n) / kRate;
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
      v[2 * n] = static_cast<uint8_t>(std::lround(127.5 + 127.5 * (0.3 * std::cos(ph) + noise)));
      v[2 * n + 1] = static_cast<uint8_t>(std::lround(127.5 + 127.5 * (0.3 * std::sin(ph) - noise)));
    }
    return v;
  }();
  return iq;
}

void report(benchmark::State& state, double signal_seconds_per_iteration) {
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * signal_seconds_per_iteration,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const char* kDemods[] = {"usb", "am", "nbfm"};

// Byte conversion, mixer and decimator over one second of stream, written
// out as the path runs them (the path has no seam between its stages).
void BM_SdrFirstStage(benchmark::State& state) {
  const auto& iq = one_second();
  SdrDecimator dec;
  double angle = 0.0;
  const double step = -2 * std::numbers::pi * static_cast<double>(kWanted - kCentre) / kRate;
  size_t outputs = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < iq.size(); k += 2) {
      const Cf x = iq_to_complex(iq[k], iq[k + 1]);
      const float s = static_cast<float>(std::sin(angle)), c = static_cast<float>(std::cos(angle));
      angle += step;
      if (angle > std::numbers::pi)
        angle -= 2 * std::numbers::pi;
      else if (angle < -std::numbers::pi)
        angle += 2 * std::numbers::pi;
      Cf out;
      if (dec.push({x.real() * c - s * x.imag(), s * x.real() + c * x.imag()}, out)) ++outputs;
    }
  }
  benchmark::DoNotOptimize(outputs);
  report(state, 1.0);
}
BENCHMARK(BM_SdrFirstStage)->Unit(benchmark::kMillisecond);

void BM_SdrChannelFilter(benchmark::State& state) {
  SdrChannelFilter f(kDemods[state.range(0)], 200, 3000);
  std::vector<Cf> in(12000);
  for (size_t n = 0; n < in.size(); ++n) {
    const double ph = 2 * std::numbers::pi * 1000 * static_cast<double>(n) / 12000;
    in[n] = {0.3f * static_cast<float>(std::cos(ph)), 0.3f * static_cast<float>(std::sin(ph))};
  }
  float sum = 0;
  for (auto _ : state)
    for (const Cf& d : in) sum += f.process(d);
  benchmark::DoNotOptimize(sum);
  state.SetLabel(kDemods[state.range(0)]);
  report(state, 1.0);
}
BENCHMARK(BM_SdrChannelFilter)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Four lines, from the wide (zoom 9) or the narrow (zoom 12) buffer.
void BM_SdrWaterfall(benchmark::State& state) {
  const unsigned zoom = static_cast<unsigned>(state.range(0));
  SdrSignalPath path(kWanted - kCentre, "usb", 200, 3000);
  path.process(one_second(), {});
  SdrWaterfall wf;
  size_t lines = 0;
  for (auto _ : state)
    for (int i = 0; i < 4; ++i) lines += wf.tick(path, zoom, kWanted / 1000.0, kCentre, kWanted).has_value();
  benchmark::DoNotOptimize(lines);
  report(state, 1.0);
}
BENCHMARK(BM_SdrWaterfall)->Arg(9)->Arg(12)->Unit(benchmark::kMillisecond);

// The whole path as the session runs it: 32768-byte pieces, audio blocks
// handed on, four waterfall lines per second.
void BM_SdrPath(benchmark::State& state) {
  const auto& iq = one_second();
  SdrSignalPath path(kWanted - kCentre, kDemods[state.range(0)], 200, 3000);
  SdrWaterfall wf;
  size_t blocks = 0;
  const SdrSignalPath::BlockFn sink = [&](std::span<const float>, float) { ++blocks; };
  for (auto _ : state) {
    size_t pieces = 0;
    for (size_t at = 0; at < iq.size(); at += 32768, ++pieces) {
      path.process(std::span(iq.data() + at, std::min<size_t>(32768, iq.size() - at)), sink);
      if (pieces % 15 == 14) benchmark::DoNotOptimize(wf.tick(path, 9, kWanted / 1000.0, kCentre, kWanted));
    }
  }
  benchmark::DoNotOptimize(blocks);
  state.SetLabel(kDemods[state.range(0)]);
  report(state, 1.0);
}
BENCHMARK(BM_SdrPath)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
