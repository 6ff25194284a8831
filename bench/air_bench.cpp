// The online band link and the rig scan against loopback fakes:
// - transmit frames as the site sees them while received audio flows the
//   other way: p99 of the spacing against the 20 ms pace;
// - a scan over two silent candidates against twice one candidate's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "audio/txsink.hpp"
#include "fakes/air_fake.hpp"
#include "fakes/line_peer.hpp"
#include "rig/air.hpp"
#include "rig/connect.hpp"
#include "rig/scan.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;

namespace {

void BM_AirTxFrameSpacing(benchmark::State& st) {
  test::AirFake fake;
  test::ScopedEnv site("QUORIN_SITE_URL", fake.base().c_str());
  test::ScopedEnv trust("SSL_CERT_FILE", fake.cert().string().c_str());
  auto link = rig::open_air_link(fake.base(), "T0k", "JO22", 14074, "usb", [](std::string_view, const Json&) {});
  auto [tx, rx] = audio::RigAudioChannel::make();
  link->attach_audio(std::move(tx));
  std::atomic<bool> done{false};
  std::thread drain([&, r = std::move(rx)]() mutable {
    audio::RigAudioMsg m;
    while (!done) r.recv_for(50ms, m);
  });
  double p99 = 0, worst = 0;
  size_t frames = 0;
  for (auto _ : st) {
    auto sink = audio::start_rig_audio_outputs("air", 1.0f, rig::air_sink_links());
    std::vector<float> tone(3 * 12000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / 12000.0));
    const size_t before = fake.received().size();
    audio::tx_sink_push(*sink.queue, tone);
    // Received audio at the same time: a frame every 20 ms.
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 150; ++k) {
      std::this_thread::sleep_until(t0 + k * 20ms);
      fake.send_binary(std::string(480, '\x01'));
    }
    std::this_thread::sleep_for(300ms);
    auto got = fake.received();
    std::vector<double> gaps;
    for (size_t i = before + 1; i < got.size(); ++i)
      if (!got[i].text && !got[i - 1].text)
        gaps.push_back(std::chrono::duration<double, std::milli>(got[i].at - got[i - 1].at).count());
    std::sort(gaps.begin(), gaps.end());
    frames = gaps.size() + 1;
    if (!gaps.empty()) {
      p99 = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
      worst = gaps.back();
    }
  }
  st.counters["frames"] = static_cast<double>(frames);
  st.counters["p99_ms"] = p99;
  st.counters["p99_over_pace"] = p99 / 20.0;
  st.counters["worst_ms"] = worst;
  done = true;
  drain.join();
  link->stop_link();
}
BENCHMARK(BM_AirTxFrameSpacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanTwoSilentCandidates(benchmark::State& st) {
  test::LinePeer a, b;
  rig::ScanOptions o;
  double one = 0, two = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      rig::RigConfig c;
      c.protocol = "auto";
      c.port = "tcp:" + a.address();
      (void)rig::connect_rig(c, o.connect);
    } catch (const std::exception&) {
    }
    one = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string scan = "tcp:" + a.address() + ",tcp:" + b.address();
    test::ScopedEnv env("QUORIN_RIG_SCAN", scan.c_str());
    t0 = std::chrono::steady_clock::now();
    try {
      rig::RigConfig c;
      c.protocol = "auto";
      (void)rig::scan_for_rig(c, o);
    } catch (const std::exception&) {
    }
    two = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  st.counters["one_s"] = one;
  st.counters["two_s"] = two;
  st.counters["two_over_twice_one"] = two / (2 * one);
}
BENCHMARK(BM_ScanTwoSilentCandidates)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
