// The muxer and the microphone list beside the same ffmpeg runs made
// directly from a shell: what our process handling adds around ffmpeg.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/ffmpeg.hpp"
#include "bench_util.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

struct Media {
  bench::ScratchDir dir{"kestrelon-mux-bench"};
  bool ok = false;
  Media() {
    const std::string d = dir.path.string();
    ok = std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=10 -t 4 "
                      "-c:v libx264 -pix_fmt yuv420p '" + d + "/v.mp4' && sox -n -r 48000 -b 16 '" + d +
                      "/a.wav' synth 3 sine 440 && sox -n -r 12000 -b 16 '" + d + "/b.wav' synth 4 sine 1000")
                         .c_str()) == 0;
  }
  std::string p(const char* name) const { return (dir.path / name).string(); }
};

const Media& media() {
  static Media m;
  return m;
}

// A private sound server with a sine source, for the whole run.
struct Pulse {
  bench::ScratchDir dir{"kestrelon-pulse-bench"};
  bool ok = false;
  Pulse() {
    const std::string d = dir.path.string();
    std::ofstream(dir.path / "pa.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << d
                                      << "/native\nload-module module-sine-source source_name=sine frequency=1000\n";
    ::setenv("PULSE_SERVER", ("unix:" + d + "/native").c_str(), 1);
    ok = std::system(("HOME='" + d + "' XDG_RUNTIME_DIR='" + d + "' pulseaudio -n -F '" + d +
                      "/pa.pa' --daemonize=yes --exit-idle-time=-1 --use-pid-file=no && sleep 0.5 && pactl info "
                      ">/dev/null")
                         .c_str()) == 0;
  }
  ~Pulse() { [[maybe_unused]] int r = std::system("pactl exit >/dev/null 2>&1"); }
};

const Pulse& pulse() {
  static Pulse p;
  return p;
}

void BM_MuxAv(benchmark::State& state) {
  const auto& m = media();
  if (!m.ok) return state.SkipWithError("no ffmpeg or sox");
  const std::string ffmpeg = audio::ensure_ffmpeg();
  for (auto _ : state) audio::mux_av(ffmpeg, m.p("v.mp4"), {m.p("a.wav"), m.p("b.wav")}, m.p("out.mp4"));
}
BENCHMARK(BM_MuxAv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_MuxDirect(benchmark::State& state) {
  const auto& m = media();
  if (!m.ok) return state.SkipWithError("no ffmpeg or sox");
  std::string cmd = "ffmpeg";
  for (const auto& a : audio::mux_args(m.p("v.mp4"), {m.p("a.wav"), m.p("b.wav")}, m.p("out.mp4")))
    cmd += " '" + a + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
}
BENCHMARK(BM_MuxDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_MicDevices(benchmark::State& state) {
  if (!pulse().ok) return state.SkipWithError("no sound server");
  const std::string ffmpeg = audio::ensure_ffmpeg();
  for (auto _ : state) benchmark::DoNotOptimize(audio::mic_devices(ffmpeg));
}
BENCHMARK(BM_MicDevices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_SourcesDirect(benchmark::State& state) {
  if (!pulse().ok) return state.SkipWithError("no sound server");
  for (auto _ : state)
    if (std::system("ffmpeg -hide_banner -sources pulse >/dev/null 2>&1") != 0)
      return state.SkipWithError("ffmpeg failed");
}
BENCHMARK(BM_SourcesDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
