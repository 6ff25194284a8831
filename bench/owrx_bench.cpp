// OpenWebRX frames: 60 s of 48-kHz ADPCM audio (with a SYNC block every 1000
// bytes) decoded and decimated to 12 kHz, and 1024-column waterfall lines
// made from 1024-bin lines, each as a multiple of real time; the ADPCM
// decoder beside ffmpeg decoding the same APM file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bench_util.hpp"
#include "websdr/owrx.hpp"

using namespace quorin;

namespace {

constexpr double kSeconds = 60.0;
constexpr double kLinesPerSecond = 1000.0 / 80.0;  // the session's most

// ADPCM of a tone with noise, as a server sends it.
std::string adpcm_stream(size_t samples) {
  websdr::ImaAdpcmState st;
  std::string out;
  uint32_t seed = 1;
  auto encode = [&](int sample) {
    int diff = sample - st.predictor;
    unsigned n = diff < 0 ? 8u : 0u;
    diff = std::abs(diff);
    int step = st.step;
    for (unsigned bit = 4; bit; bit >>= 1, step >>= 1)
      if (diff >= step) {
        n |= bit;
        diff -= step;
      }
    websdr::ima_adpcm_nibble(st, n);
    return n;
  };
  for (size_t i = 0, bytes = 0; i < samples; i += 2, ++bytes) {
    if (bytes % 1000 == 0) {
      out += "SYNC";
      for (int v : {st.step_index, st.predictor}) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
      }
    }
    unsigned nib[2];
    for (int k = 0; k < 2; ++k) {
      seed = seed * 1103515245u + 12345u;
      const double t = static_cast<double>(i + static_cast<size_t>(k)) / 48000.0;
      nib[k] = encode(static_cast<int>(8000 * std::sin(2 * M_PI * 1000 * t)) + static_cast<int>((seed >> 16) % 2000) - 1000);
    }
    out.push_back(static_cast<char>(nib[0] | (nib[1] << 4)));
  }
  return out;
}

void BM_OwrxAudio60s(benchmark::State& state) {
  const std::string stream = adpcm_stream(static_cast<size_t>(kSeconds * 48000));
  std::vector<float> out;
  out.reserve(4096);
  size_t made = 0;
  for (auto _ : state) {
    websdr::OwrxAudioDecoder dec;
    auto dm = websdr::new_owrx_decimator();
    // Frames of 2048 bytes, as the session gets them.
    for (size_t at = 0; at < stream.size(); at += 2048) {
      const auto s = websdr::owrx_adpcm_audio(dec, std::string_view(stream).substr(at, 2048));
      out.clear();
      websdr::owrx_decimate(dm, s, out);
      made += out.size();
    }
  }
  benchmark::DoNotOptimize(made);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OwrxAudio60s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_OwrxWaterfallLine(benchmark::State& state) {
  std::vector<float> line(1024);
  for (size_t i = 0; i < line.size(); ++i) line[i] = -90.0f + 10.0f * std::sin(static_cast<float>(i) * 0.05f);
  websdr::OwrxFloor floor;
  std::vector<float> audio(8192);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.2f);
  const bool overlay = state.range(0) != 0;
  for (auto _ : state) {
    std::optional<websdr::OwrxOverlay> o;
    if (overlay) o = websdr::OwrxOverlay{*websdr::owrx_audio_spectrum(audio), 14074, 200, 3000};
    auto b = websdr::owrx_waterfall_bins(line, 14175000, 400000, 14100, 117.1875, floor, o ? &*o : nullptr);
    benchmark::DoNotOptimize(b);
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) / kLinesPerSecond,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OwrxWaterfallLine)->Arg(0)->Arg(1)->ArgName("overlay");

// The same t.apm (60 s, 48 kHz) through our decoder and through ffmpeg.
struct ApmFile {
  bench::ScratchDir dir{"owrx-apm"};
  std::string bytes;  // after the header, nibbles in our order
  bool ok = false;
  ApmFile() {
    const auto apm = (dir.path / "t.apm").string();
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=1000:sample_rate=48000:duration=60' "
                            "-c:a adpcm_ima_apm -f apm '" + apm + "'";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream f(apm, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (all.size() <= 100) return;
    bytes = all.substr(100);
    for (auto& c : bytes) c = static_cast<char>(((static_cast<uint8_t>(c) & 0x0f) << 4) | (static_cast<uint8_t>(c) >> 4));
    ok = true;
  }
  std::string path() const { return (dir.path / "t.apm").string(); }
};
ApmFile& apm() {
  static ApmFile f;
  return f;
}

void BM_OwrxAdpcmApm(benchmark::State& state) {
  if (!apm().ok) {
    state.SkipWithError("ffmpeg could not make t.apm");
    return;
  }
  for (auto _ : state) {
    websdr::ImaAdpcmState st;
    auto s = websdr::owrx_adpcm_fft(st, apm().bytes);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OwrxAdpcmApm)->Unit(benchmark::kMillisecond);

void BM_FfmpegApm(benchmark::State& state) {
  if (!apm().ok) {
    state.SkipWithError("ffmpeg could not make t.apm");
    return;
  }
  const std::string cmd = "ffmpeg -loglevel error -i '" + apm().path() + "' -f s16le - >/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
}
// A separate process: its time is wall time, start-up included.
BENCHMARK(BM_FfmpegApm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
