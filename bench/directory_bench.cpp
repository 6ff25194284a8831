// A directory probe job over 1,000 KiwiSDR candidates that each hold a socket
// and answer after 200 ms: wall time beside the ideal (candidates × 200 ms ÷
// pool size), and the peak of open descriptors beside the soft limit.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "websdr/directory.hpp"

using namespace quorin;
using namespace quorin::websdr;

namespace {

size_t open_fds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 2;
}

void BM_DirectoryKiwiProbes1000(benchmark::State& state) {
  raise_descriptor_limit();
  std::atomic<size_t> peak{0};
  ProbeHooks h;
  h.allow_loopback = true;
  h.probe_kiwi = [&](const std::string&, uint16_t) -> std::variant<KiwiProbeReply, std::string> {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const size_t now = open_fds();
    size_t p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(s);
    return KiwiProbeReply{4, 0};
  };
  std::vector<KiwiEntry> cands(1000);
  for (size_t i = 0; i < cands.size(); ++i) cands[i].url = "127.0.0.1:" + std::to_string(1000 + i);
  const size_t pool = probe_pool_size();
  for (auto _ : state) benchmark::DoNotOptimize(probe_kiwi_receivers(h, cands));
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  state.counters["pool"] = static_cast<double>(pool);
  state.counters["ideal_ms"] = 1000.0 * 200.0 / static_cast<double>(pool);
  state.counters["peak_fds"] = static_cast<double>(peak.load());
  state.counters["fd_limit"] = static_cast<double>(r.rlim_cur);
}
BENCHMARK(BM_DirectoryKiwiProbes1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
