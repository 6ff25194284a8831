// Forwarding to phones beside the receive chain's own block work: one 20 ms
// block of 12 kHz audio and one 1024-bin waterfall line, with 0, 1 and 4
// paired phones that asked for audio and the waterfall.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "receiver/chain.hpp"
#include "remote/registry.hpp"

using namespace quorin;

namespace {

// Phones whose queues the benchmark empties, as their sessions would.
struct Phones {
  std::vector<std::shared_ptr<remote::PhoneQueue>> queues;
  explicit Phones(int n) {
    remote::reset_registry_for_test();
    for (int i = 0; i < n; ++i) {
      auto q = std::make_shared<remote::PhoneQueue>();
      remote::PhoneEntry e{q, "bench", core::clock().now(), std::make_shared<std::atomic<bool>>(true),
                           std::make_shared<std::atomic<bool>>(true), "lan", remote::take_session_id()};
      remote::add_phone(std::move(e));
      queues.push_back(q);
    }
  }
  ~Phones() { remote::reset_registry_for_test(); }
  void drain() {
    for (auto& q : queues) benchmark::DoNotOptimize(q->take_all());
  }
};

std::vector<float> block() {
  std::vector<float> b(240);
  for (size_t i = 0; i < b.size(); ++i) b[i] = 0.3f * std::sin(0.785f * static_cast<float>(i));
  return b;
}

void BM_PushRemoteAudio(benchmark::State& s) {
  Phones phones(static_cast<int>(s.range(0)));
  const auto b = block();
  for (auto _ : s) {
    remote::push_remote_audio(12000, b);
    phones.drain();
  }
}
BENCHMARK(BM_PushRemoteAudio)->Arg(0)->Arg(1)->Arg(4);

void BM_PushRemoteWaterfall(benchmark::State& s) {
  Phones phones(static_cast<int>(s.range(0)));
  Json line = Json::object();
  Json bins = Json::array();
  for (int i = 0; i < 1024; ++i) bins.push_back((i * 37) % 255);
  line["bins"] = bins;
  line["seq"] = 1;
  for (auto _ : s) {
    remote::push_remote_event("rx:wf", line);
    phones.drain();
  }
}
BENCHMARK(BM_PushRemoteWaterfall)->Arg(0)->Arg(1)->Arg(4);

// The reference: the chain's work on one such block (FT8 slot buffering,
// the classifier, status), without phones.
void BM_ChainBlockReference(benchmark::State& s) {
  remote::reset_registry_for_test();
  // A still clock one second into a slot: no slot ends during the run.
  core::ManualClock mc;
  mc.set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'699'999'921));
  core::Clock* old = core::set_clock(&mc);
  receiver::StartParams p;
  p.freq_khz = 14074;
  p.ft8 = true;
  auto status = std::make_shared<core::Guarded<receiver::RxStatus>>();
  auto chain = receiver::new_receive_chain([](std::string_view, const Json&) {}, status, p,
                                           [](receiver::SlotDecode) {}, nullptr, nullptr);
  receiver::set_chain_rate(chain, 12000);
  const auto b = block();
  for (auto _ : s) receiver::process_audio_block(chain, b, true, -90.0f);
  core::set_clock(old);
}
BENCHMARK(BM_ChainBlockReference);

}  // namespace
