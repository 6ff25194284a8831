// Transmit resampling of a long picture transmission beside sox, the tone
// controls per block, and the speaker's data callback per audio second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "audio/playback.hpp"
#include "audio/txaudio.hpp"
#include "audio/wav.hpp"

extern char** environ;

using namespace quorin;

namespace {

// About 115 s at 12000 Hz: the length of an "M1" picture.
constexpr size_t kM1 = 1'390'000;

std::vector<float> signal(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * (1500.0 + 800.0 * std::sin(i * 1e-4)) * static_cast<double>(i) / 12000));
  return v;
}

void BM_TxResampleM1(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto in = signal(kM1);
  for (auto _ : state) {
    auto out = audio::resample_tx_audio(in, rate);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["audio_s"] = static_cast<double>(kM1) / 12000;
}
BENCHMARK(BM_TxResampleM1)->Arg(48000)->Arg(44100)->Arg(8000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(2);

// sox on the same signal, as a child process; the CPU time is the child's.
void BM_SoxResampleM1(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrelon-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = (dir / "in.wav").string(), out = (dir / "out.wav").string();
  {
    const auto bytes = audio::write_wav_file(12000, signal(kM1));
    std::ofstream(in, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  double cpu = 0;
  for (auto _ : state) {
    std::vector<std::string> argv = {"sox", in, "-r", std::to_string(state.range(0)), out};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("sox is not installed");
      break;
    }
    int st;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  state.counters["child_cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SoxResampleM1)->Arg(48000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The receiver side of playback: tone controls on, 20 ms blocks at 12000 Hz.
void BM_PlaybackPush(benchmark::State& state) {
  auto st = audio::new_playback_state();
  audio::Params p;
  p.bass_db = 6;
  p.treble_db = -4;
  p.peak_on = true;
  audio::playback_set_params(*st, p);
  const auto x = signal(240);
  for (auto _ : state) audio::playback_push_block(*st, 12000, x);
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.02, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlaybackPush);

// The data callback over one second of a 48000 Hz stereo device in buffers
// of `frames`, fed from a queue at 12000 Hz.
void BM_PlaybackCallbackSecond(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  auto st = audio::new_playback_state();
  audio::PlaybackResampler r;
  r.state = st;
  r.channels = 2;
  r.rate = 48000;
  std::vector<float> buf(frames * 2);
  const auto x = signal(12000);
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard g(st->queue_mu);
      st->queue.clear();
      for (int k = 0; k < 2; ++k)
        for (float s : x) st->queue.push(s);
    }
    state.ResumeTiming();
    for (size_t done = 0; done < 48000; done += frames) audio::playback_data_callback(r, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  // Audio seconds per second of work.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlaybackCallbackSecond)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
