// The page bridge over a real loopback socket: command round trips and the
// rate at which events reach one page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "../tests/fakes/ws_client.hpp"
#include "app/app.hpp"
#include "platform/server.hpp"

using namespace quorin;
using namespace quorin::platform;

namespace {

struct Bench {
  explicit Bench(ServerOptions o = {}) : server(app, std::move(o)) {
    // The bridge's own cost, not that of a real command's work.
    app.dispatcher().set_handler("app_info", [](Invocation&) -> Json { return Json{{"app_version", "0.4.8"}}; });
    server.start();
    ok = ws.connect(server.port(), "/bridge?k=" + server.secret()) == 101;
  }
  ~Bench() { server.stop(); }

  // Sends a call and reads until its answer.
  bool call(int id, const std::string& cmd, const Json& args) {
    ws.send_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    while (auto f = ws.next()) {
      Json j = Json::parse(f->data);
      if (j.contains("id") && j["id"] == id) return true;
    }
    return false;
  }

  App app;
  PageServer server;
  test::WsClient ws;
  bool ok = false;
};

// Arg 0: a command of the app (through its main queue); 1: a plugin command
// this layer answers itself, which shows the bridge's share alone.
void BM_BridgeRoundTrip(benchmark::State& state) {
  Bench b;
  const std::string cmd = state.range(0) ? "plugin:app|version" : "app_info";
  if (!b.ok) return state.SkipWithError("no bridge connection");
  std::vector<double> us;
  int id = 1;
  const Json args = Json::object();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!b.call(id++, cmd, args)) return state.SkipWithError("no answer");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_BridgeRoundTrip)->ArgName("plugin")->Arg(0)->Arg(1)->UseRealTime();

// One core thread emits a burst; the page reads every event of it.
void BM_BridgeEventThroughput(benchmark::State& state) {
  ServerOptions o;
  o.queue_frames = size_t{1} << 20;  // measure delivery, not dropping
  o.queue_bytes = size_t{1} << 30;
  Bench b(o);
  if (!b.ok) return state.SkipWithError("no bridge connection");
  Json listen = {{"event", "rx:smeter"}, {"target", {{"kind", "Any"}}}, {"handler", 1}};
  if (!b.call(1, "plugin:event|listen", listen)) return state.SkipWithError("listen failed");
  const int burst = 10000;
  const Json payload = std::string(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::thread producer([&] {
      for (int i = 0; i < burst; ++i) b.app.events().emit("rx:smeter", payload);
    });
    int got = 0;
    while (got < burst && b.ws.next()) ++got;
    producer.join();
    if (got < burst) return state.SkipWithError("events went missing");
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.SetBytesProcessed(state.iterations() * burst * state.range(0));
  state.counters["dropped"] = static_cast<double>(b.server.dropped_events());
}
BENCHMARK(BM_BridgeEventThroughput)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
