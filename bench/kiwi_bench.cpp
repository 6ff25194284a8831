// KiwiSDR sound frames: 512 samples each through the frame read, the sample
// conversion and the receive chain (with a decoder that finds nothing), as a
// multiple of the 23.4 frames a second a server sends; the conversion beside
// a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "core/clock.hpp"
#include "receiver/chain.hpp"
#include "websdr/kiwi.hpp"

using namespace quorin;

namespace {

constexpr double kServerFramesPerSecond = 12000.0 / 512.0;  // 23.4

std::string snd_frame(uint32_t seq) {
  std::string f = "SND";
  f.push_back(0);
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  f.push_back(0x03);
  f.push_back(static_cast<char>(0xe8));
  for (int i = 0; i < 512; ++i) {
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.8)));
    f.push_back(static_cast<char>(v >> 8));
    f.push_back(static_cast<char>(v & 0xff));
  }
  return f;
}

void BM_KiwiSndFrame(benchmark::State& state) {
  core::ManualClock mc;
  core::Clock* old = core::set_clock(&mc);
  receiver::StartParams p;
  p.freq_khz = 14074;
  p.ft8 = true;
  auto chain = receiver::new_receive_chain([](std::string_view, const Json&) {},
                                           std::make_shared<core::Guarded<receiver::RxStatus>>(), p,
                                           [](receiver::SlotDecode) {}, nullptr,
                                           std::make_shared<receiver::SlotDecoder>(), nullptr);
  const std::string frame = snd_frame(1);
  std::vector<float> samples;
  samples.reserve(2048);
  for (auto _ : state) {
    auto h = websdr::read_snd_header(frame);
    websdr::convert_snd_samples(frame, samples);
    receiver::process_audio_block(chain, samples, true, h.smeter_db);
    mc.advance(std::chrono::milliseconds(43));  // one frame of sound
    receiver::tick_receive_chain(chain);
  }
  receiver::wait_slot_decodes_idle(std::chrono::seconds(30));
  core::set_clock(old);
  state.counters["x_server_rate"] = benchmark::Counter(static_cast<double>(state.iterations()) / kServerFramesPerSecond,
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KiwiSndFrame);

void BM_KiwiSndConvert(benchmark::State& state) {
  const std::string frame = snd_frame(1);
  std::vector<float> samples;
  for (auto _ : state) {
    websdr::convert_snd_samples(frame, samples);
    benchmark::DoNotOptimize(samples.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_KiwiSndConvert);

void BM_KiwiSndMemcpy(benchmark::State& state) {
  const std::string frame = snd_frame(1);
  std::vector<char> out(1024);
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data() + 10, 1024);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_KiwiSndMemcpy);

}  // namespace
