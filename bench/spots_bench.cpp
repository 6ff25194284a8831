// Station networks: WSJT-X datagrams read per second and 60-spot report
// messages built per second, each beside a memcpy of the same bytes; and the
// share of a 10,000-Decode loopback burst that the listener handles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "site/dxfeed.hpp"
#include "spots/pskreporter.hpp"
#include "spots/wsjtx.hpp"
#include "wsjtx_builder.hpp"

using namespace quorin;

namespace {

std::vector<uint8_t> decode_datagram() { return test::WsjtxBuilder::decode("WSJT-X", "CQ DL1ABC JO62", -12, 1500); }

std::vector<spots::PskSpot> sixty_spots() {
  std::vector<spots::PskSpot> v;
  for (int i = 0; i < 60; ++i)
    v.push_back({"DL" + std::to_string(i) + "ABC", "FT8", std::string("JO62"), 14074000u + static_cast<uint64_t>(i) * 50,
                 1700000000, -12});
  return v;
}

void BM_WsjtxParseDecode(benchmark::State& st) {
  const auto b = decode_datagram();
  for (auto _ : st) benchmark::DoNotOptimize(spots::parse_wsjtx_datagram(b));
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_WsjtxParseDecode);

void BM_WsjtxMemcpy(benchmark::State& st) {
  const auto b = decode_datagram();
  std::vector<uint8_t> out(b.size());
  for (auto _ : st) {
    std::memcpy(out.data(), b.data(), b.size());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_WsjtxMemcpy);

void BM_PskBuild60(benchmark::State& st) {
  const auto spots = sixty_spots();
  const spots::PskReporterSettings s{"K1ABC", "FN42", "dipole", true};
  size_t bytes = 0;
  for (auto _ : st) {
    auto b = spots::build_ipfix_report(s, spots, 0, 1, true);
    bytes = b.size();
    benchmark::DoNotOptimize(b);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes));
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PskBuild60);

void BM_PskMemcpy(benchmark::State& st) {
  const auto b = spots::build_ipfix_report({"K1ABC", "FN42", "dipole", true}, sixty_spots(), 0, 1, true);
  std::vector<uint8_t> out(b.size());
  for (auto _ : st) {
    std::memcpy(out.data(), b.data(), b.size());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_PskMemcpy);

// 10,000 Decode datagrams sent to the listener as fast as the sender can;
// what does not fit the socket's receive queue is lost.
void BM_WsjtxBurst(benchmark::State& st) {
  bench::ScratchDir dir("kestrelon-wsjtx-burst");
  core::Guarded<logbook::Db> db{logbook::open_logbook(dir.path / "quorin.sqlite")};
  const auto cty = std::make_shared<const logbook::CtyTable>(logbook::parse_cty_dat(logbook::builtin_cty_text()));
  constexpr int kBurst = 10000;
  // A free port.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  const uint16_t port = ntohs(a.sin_port);

  std::atomic<int> handled{0}, heartbeats{0};
  spots::WsjtxContext ctx;
  ctx.db = &db;
  ctx.cty = cty;
  ctx.emit = [&](std::string_view n, const Json&) {
    if (n == "wsjtx:decode") ++handled;
    if (n == "wsjtx:heartbeat") ++heartbeats;
  };
  std::jthread listener([ctx, port](std::stop_token stop) { spots::run_wsjtx_listener(ctx, "", port, stop); });
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto send = [&](const std::vector<uint8_t>& b) {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  while (heartbeats == 0) {
    send(test::WsjtxBuilder::heartbeat("WSJT-X"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(test::WsjtxBuilder::decode("WSJT-X", "CQ DL" + std::to_string(i) + "AB JO62", -12, 1500));
  for (auto _ : st) {
    handled = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& b : burst) send(b);
    // Until nothing more arrives for half a second.
    int last = -1;
    while (handled != last) {
      last = handled;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.5;
    st.SetIterationTime(secs);
    st.counters["handled_share"] = static_cast<double>(handled) / kBurst;
    st.counters["decodes_per_s"] = handled / secs;
  }
  ::close(fd);
  listener.request_stop();
  listener.join();
  site::feed_queue().take_all();
}
BENCHMARK(BM_WsjtxBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
