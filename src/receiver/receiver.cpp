#include "receiver/receiver.hpp"

#include <condition_variable>
#include <mutex>

#include "core/log.hpp"
#include "receiver/sdr_session.hpp"

namespace quorin::receiver {

namespace {

constexpr const char* kLog = QLOG_TARGET("receiver");

std::mutex g_live_mu;
std::condition_variable g_live_cv;
int g_live = 0;

// Counts a receiver thread from before it is started until its body returns.
struct LiveThread {
  LiveThread() {
    std::lock_guard g(g_live_mu);
    ++g_live;
  }
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;
  ~LiveThread() {
    std::lock_guard g(g_live_mu);
    --g_live;
    g_live_cv.notify_all();
  }
};

template <class F>
std::thread spawn(F&& body) {
  auto live = std::make_shared<LiveThread>();
  return std::thread([live, body = std::forward<F>(body)]() mutable {
    body();
    (void)live;
  });
}

template <class F>
bool with_status(const StatusHandle& st, F&& fn) {
  try {
    st->with(std::forward<F>(fn));
    return true;
  } catch (const core::PoisonedLock&) {
    return false;
  }
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

SourceFn not_built(std::string what) {
  return [what = std::move(what)](SessionContext&) -> std::optional<std::string> {
    return what + " is not built yet";
  };
}

struct SessionRecord {
  SessionContext ctx;
  std::shared_ptr<StartGate> gate;
  std::chrono::milliseconds pause{0};
  bool has_rig = false;
  bool has_url = false;
  Sources sources;
  std::shared_ptr<std::atomic<bool>> done;
};

const SourceFn& pick_source(const SessionRecord& r) {
  if (r.ctx.params.rig) return r.ctx.params.rig->protocol == "sdr" ? r.sources.sdr : r.sources.rig;
  return r.has_url ? r.sources.owrx : r.sources.kiwi;
}

void run_receiver_session(SessionRecord rec) {
  auto& ctx = rec.ctx;
  rec.gate->wait();
  if (rec.pause.count() > 0) quorin::core::clock().sleep_for(rec.pause);
  std::optional<std::string> err;
  const SourceFn& source = pick_source(rec);
  try {
    err = source ? source(ctx) : std::optional<std::string>("no receiver source");
  } catch (const std::exception& e) {
    err = e.what();
  }
  // The channel closes with the source, before the end is reported.
  { CmdChannel::Receiver gone = std::move(ctx.cmds); }
  if (err) {
    core::log::warn(kLog, "kiwi sound: {}", *err);
    ctx.emitter("rx:error", Json(*err));
    if (ctx.emitter.current()) with_status(ctx.status, [&](RxStatus& s) { s.message = *err; });
  }
  ctx.stop->store(true);
  if (ctx.emitter.current()) {
    std::optional<Json> payload;
    with_status(ctx.status, [&](RxStatus& s) {
      s.running = false;
      if (s.message == "connecting" || s.message == "receiving") s.message = "stopped";
      payload = rx_status_to_value(s);
    });
    if (payload) ctx.emitter("rx:status", *payload);
  }
  rec.done->store(true);
}

void join_receiver_threads(std::vector<SessionThread> threads) {
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

int64_t unix_ms_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(quorin::core::clock().wall().time_since_epoch()).count();
  return ms > 0 ? static_cast<int64_t>(ms) : 0;
}

}  // namespace

void StartGate::open() {
  std::lock_guard g(mu_);
  open_ = true;
  cv_.notify_all();
}

void StartGate::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return open_; });
}

ReceiveChain SessionContext::make_chain() const {
  return new_receive_chain(EventEmitter(emitter), status, params, sink, playback, slot_decoder, block_decoders, calls);
}

Sources default_sources() {
  Sources s;
  s.sdr = make_sdr_source();
  s.rig = not_built("rig session");
  s.owrx = not_built("OpenWebRX");
  s.kiwi = not_built("KiwiSDR");
  s.kiwi_waterfall = [](SessionContext&, std::chrono::milliseconds) {
    core::log::debug(kLog, "kiwi waterfall is not built yet");
  };
  return s;
}

ReceiverState new_receiver_state() { return ReceiverState{}; }

std::vector<PendingEvent> stop_receiver(ReceiverState& rx) {
  std::vector<PendingEvent> events;
  rx.stop->store(true);
  rx.generation->fetch_add(1);
  // Only the stop that ends a session marks the time its connection went
  // away; a repeated stop must not push the reconnect pause further out.
  if (!rx.kiwi_host.empty() && !rx.threads.empty()) rx.last_kiwi_stop = std::make_pair(rx.kiwi_host, quorin::core::clock().now());
  rx.cmd_tx.reset();
  rx.wf_tx.reset();
  if (!rx.threads.empty()) {
    auto old = std::move(rx.threads);
    rx.threads.clear();
    try {
      spawn([old = std::move(old)]() mutable { join_receiver_threads(std::move(old)); }).detach();
    } catch (const std::system_error& e) {
      // No joiner: the old threads run out detached instead.
      core::log::warn(kLog, "receiver joiner thread refused: {}", e.what());
      for (auto& t : old)
        if (t.thread.joinable()) t.thread.detach();
    }
  }
  with_status(rx.status, [&](RxStatus& s) {
    s.running = false;
    s.rig_connected = false;
    s.message = "stopped";
    if (rx.emitter) {
      events.push_back({std::move(*rx.emitter), "rx:status", rx_status_to_value(s)});
      rx.emitter.reset();
    }
  });
  return events;
}

StartOutcome start_receiver(ReceiverState& rx, EventEmitter emitter, DecodeSink sink, const StartParams& params,
                            PlaybackHandle playback) {
  StartOutcome out;
  out.events = stop_receiver(rx);
  rx.stop = std::make_shared<std::atomic<bool>>(false);
  const bool url = has_url(params);
  const bool rig = params.rig.has_value();

  std::chrono::milliseconds pause{0};
  if (rx.last_kiwi_stop && !url && iequals_ascii(rx.last_kiwi_stop->first, params.host)) {
    const auto since = quorin::core::clock().now() - rx.last_kiwi_stop->second;
    const auto left = std::chrono::milliseconds(2000) - std::chrono::duration_cast<std::chrono::milliseconds>(since);
    if (left.count() > 0) pause = left;
  }
  rx.kiwi_host = (!rig && !url) ? params.host : std::string();
  rx.kiwi_port = (!rig && !url) ? params.port : 0;
  const uint64_t gen = rx.generation->load();
  rx.emitter = emitter;
  SessionEmitter session_emitter(rx.generation, emitter, gen);

  with_status(rx.status, [&](RxStatus& s) {
    s = RxStatus{};
    s.running = true;
    s.source = rig ? std::string("rig") : params.host + ":" + std::to_string(params.port);
    s.freq_khz = params.freq_khz;
    s.wf_cf_khz = params.freq_khz;
    s.mode = params.mode;
    s.lo_cut = params.lo_cut;
    s.hi_cut = params.hi_cut;
    s.decoder = params.decoder;
    s.ft8 = params.ft8;
    s.audio = params.audio;
    s.wf_zoom = params.wf_zoom;
    s.message = "connecting";
    s.air = rig && params.rig->protocol == "air";
  });

  auto [cmd_tx, cmd_rx] = CmdChannel::make();
  rx.cmd_tx = std::move(cmd_tx);
  const int64_t start_ms = unix_ms_now();

  SessionRecord rec;
  rec.ctx.emitter = session_emitter;
  rec.ctx.stop = rx.stop;
  rec.ctx.status = rx.status;
  rec.ctx.params = clone_start_params(params);
  rec.ctx.cmds = std::move(cmd_rx);
  rec.ctx.sink = sink;
  rec.ctx.playback = playback;
  rec.ctx.start_ms = start_ms;
  rec.ctx.slot_decoder = rx.slot_decoder;
  rec.ctx.block_decoders = rx.block_decoders;
  rec.ctx.calls = rx.calls;
  rec.pause = pause;
  rec.has_rig = rig;
  rec.has_url = url;
  rec.sources = rx.sources;
  rec.done = std::make_shared<std::atomic<bool>>(false);
  rec.gate = out.gate = std::make_shared<StartGate>();
  auto done = rec.done;
  try {
    rx.threads.push_back({spawn([rec = std::move(rec)]() mutable { run_receiver_session(std::move(rec)); }), done});
  } catch (const std::system_error& e) {
    const std::string text = std::string("could not start the receiver: ") + e.what();
    core::log::warn(kLog, "{}", text);
    rx.cmd_tx.reset();
    with_status(rx.status, [&](RxStatus& s) {
      s.running = false;
      s.message = text;
    });
    out.error = text;
    return out;
  }

  if (params.waterfall && !rig && !url) {
    auto [wf_tx, wf_rx] = CmdChannel::make();
    rx.wf_tx = std::move(wf_tx);
    SessionContext wctx;
    wctx.emitter = session_emitter;
    wctx.stop = rx.stop;
    wctx.status = rx.status;
    wctx.params = clone_start_params(params);
    wctx.cmds = std::move(wf_rx);
    wctx.start_ms = start_ms;
    auto wf_done = std::make_shared<std::atomic<bool>>(false);
    auto body = rx.sources.kiwi_waterfall;
    try {
      rx.threads.push_back({spawn([wctx = std::move(wctx), body, pause, wf_done, gate = out.gate]() mutable {
                              gate->wait();
                              if (body) body(wctx, pause);
                              { CmdChannel::Receiver gone = std::move(wctx.cmds); }
                              wf_done->store(true);
                            }),
                            wf_done});
    } catch (const std::system_error& e) {
      core::log::warn(kLog, "kiwi waterfall thread refused: {}", e.what());
      rx.wf_tx.reset();
    }
  }
  return out;
}

std::optional<std::string> send_radio_cmd(ReceiverState& rx, RadioCmd cmd) {
  const bool wf = std::holds_alternative<Waterfall>(cmd);
  auto* ch = (wf && rx.wf_tx) ? &*rx.wf_tx : (rx.cmd_tx ? &*rx.cmd_tx : nullptr);
  if (!ch) return std::string(wf ? "waterfall is not running" : "receiver is not running");
  if (!ch->send(std::move(cmd))) return std::string("sending on a closed channel");
  return std::nullopt;
}

bool kiwi_session_at(const ReceiverState& rx, std::string_view host, uint16_t port) {
  return !rx.stop->load() && !rx.kiwi_host.empty() && rx.kiwi_port == port && iequals_ascii(rx.kiwi_host, host);
}

RxStatus receiver_status_snapshot(const ReceiverState& rx) {
  RxStatus s = rx.status->with([](const RxStatus& v) { return v; });
  s.running = false;
  for (const auto& t : rx.threads)
    if (!t.done->load()) s.running = true;
  return s;
}

int live_receiver_threads() {
  std::lock_guard g(g_live_mu);
  return g_live;
}

bool wait_receiver_threads_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(g_live_mu);
  return g_live_cv.wait_for(lk, timeout, [] { return g_live == 0; });
}

}  // namespace quorin::receiver
