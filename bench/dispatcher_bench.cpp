// Cost of the command path: a cheap main-queue command and a task command,
// each answered through App::call the way the page bridge calls it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/app.hpp"

using namespace quorin;

namespace {

void run_calls(benchmark::State& state, const char* cmd) {
  App app;
  app.dispatcher().set_handler("remote_info", [](Invocation&) -> Json { return nullptr; });
  app.dispatcher().set_handler("kiwi_info", [](Invocation& inv) -> Json { return inv.args.req<std::string>("url"); });
  const int batch = 256;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int left = batch;
    for (int i = 0; i < batch; ++i) {
      Call c;
      c.cmd = cmd;
      c.args = {{"url", "x"}};
      app.call(std::move(c), [&](Answer) {
        std::lock_guard g(m);
        if (--left == 0) cv.notify_one();
      });
    }
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return left == 0; });
  }
  state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()) * batch, benchmark::Counter::kIsRate);
}

void BM_MainCommand(benchmark::State& s) { run_calls(s, "remote_info"); }
void BM_TaskCommand(benchmark::State& s) { run_calls(s, "kiwi_info"); }

}  // namespace

BENCHMARK(BM_MainCommand)->UseRealTime();
BENCHMARK(BM_TaskCommand)->UseRealTime();
