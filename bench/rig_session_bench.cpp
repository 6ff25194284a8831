// The rig session's per-sample work against real time on one core: the
// receive path at 48 kHz, the speech chain, transmit generation at 48 kHz,
// and the file sink's write cost early and late in a long recording.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "audio/txsink.hpp"
#include "receiver/radio_cmd.hpp"
#include "rig/session.hpp"
#include "rig/session_parts.hpp"

using namespace quorin;

namespace {

// The table a receiver would lend the transmit side.
quorin::codecs::ftx::CallTable calls;

std::vector<float> tone(double hz, size_t n, uint32_t rate) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * i / rate));
  return v;
}

// One second of 48 kHz audio: resampling to 12 kHz and four waterfall lines.
void BM_RigReceivePath48k(benchmark::State& st) {
  const auto in = tone(1500, 48000, 48000);
  rig::RxResampler r(48000);
  rig::RigWaterfall wf;
  std::vector<float> out, buf;
  for (auto _ : st) {
    out.clear();
    for (size_t i = 0; i < in.size(); i += 960) r.run(std::span(in).subspan(i, 960), out);
    buf.insert(buf.end(), out.begin(), out.end());
    if (buf.size() > 8192) buf.erase(buf.begin(), buf.end() - 4096);
    for (int k = 0; k < 4; ++k) benchmark::DoNotOptimize(wf.line(buf, 14074, "USB", 200, 2700, 12));
  }
  st.counters["rtf"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RigReceivePath48k)->Unit(benchmark::kMillisecond);

// One second of speech at 12 kHz through the chain.
void BM_RigVoiceChain(benchmark::State& st) {
  auto in = tone(700, 12000, 12000);
  rig::VoiceChain v("USB");
  for (auto _ : st)
    for (float& x : in) benchmark::DoNotOptimize(x = v.run(x * 0.5f));
  st.counters["rtf"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RigVoiceChain)->Unit(benchmark::kMillisecond);

// An FT8 message (12.64 s of air time) made at 48 kHz.
void BM_RigFt8At48k(benchmark::State& st) {
  receiver::Tx tx;
  tx.kind = "ft8";
  tx.text = "CQ K1ABC FN42";
  for (auto _ : st) benchmark::DoNotOptimize(rig::generate_tx_audio(tx, 48000, calls));
  st.counters["air_s_per_s"] = benchmark::Counter(12.64, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RigFt8At48k)->Unit(benchmark::kMillisecond);

// One second's write of the file sink after 1 and after 60 minutes.
void BM_RigFileSinkSecond(benchmark::State& st) {
  const auto path = std::filesystem::temp_directory_path() / ("rig_bench_" + std::to_string(::getpid()) + ".wav");
  audio::WavAppender w(path.string(), 12000);
  const std::vector<float> second(12000, 0.25f);
  for (int64_t i = 0; i < st.range(0) * 60; ++i) w.add(second);
  w.flush();
  for (auto _ : st) {
    w.add(second);
    w.flush();
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_RigFileSinkSecond)->Arg(1)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
