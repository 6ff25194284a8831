/*
 * Drives the receiver commands rx_start, rx_stop, rx_status and rx_command through an App whose
 * receiver sources are replaced by test sources, then checks the answers, the events a recording
 * window gets and the status record. Each fixture test builds a fresh AppState with a new receiver
 * state, hands it to the app and routes events into a Recorder. TearDown stops the receiver and
 * waits for session threads and slot decodes to go idle before shutting the app down, so no thread
 * outlives a test. Sources are swapped under the receiver-state lock through sources(), and a
 * start uses whatever is installed at that moment. Tests that drive time install a ManualClock and
 * put the previous clock back at the end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "event_recorder.hpp"
#include "receiver/receiver.hpp"
#include "receiver/test_source.hpp"
#include "rig/session.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::receiver;
using namespace std::chrono_literals;

namespace {

// Flattens an Answer into one string so one EXPECT_EQ covers both outcomes: a success becomes "ok:
// " plus the dumped value (a plain ok reads "ok: null"), and a failure must carry a JSON string,
// which is returned as is.
std::string err(const Answer& a) { return a.ok ? "ok: " + a.value.dump() : a.value.get<std::string>(); }

// A window that takes its time over a "stopped" status when asked.
struct Recorder : test::EventRecorder {
  // Set by a test to delay "stopped" statuses, which widens the window in which an old session's
  // last status could land after the next session's events.
  std::atomic<bool> slow_stopped{false};
  void event(std::string_view name, const Json& payload) override {
    // Sleeps 30 ms before recording, and only for an rx:status whose message is "stopped" while
    // the flag is on.
    if (slow_stopped && name == "rx:status" && payload["message"] == "stopped") std::this_thread::sleep_for(30ms);
    test::EventRecorder::event(name, payload);
  }
};

using test::eventually;

// Builds rx_start arguments: host, port 8073 and 7074 kHz by default; keys in `extra` add to or
// overwrite those, so kiwi("h", {{"url", u}}) keeps port and frequency and adds the url.
Json kiwi(const std::string& host = "kiwi.example", Json extra = Json::object()) {
  Json p = {{"host", host}, {"port", 8073}, {"freq_khz", 7074}};
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return {{"params", p}};
}

// A source that runs until it is stopped.
SourceFn holding(std::shared_ptr<TestSourceLog> log = nullptr) {
  // hold keeps the source running until its session is stopped, so a start stays "connecting"
  // instead of ending on its own.
  TestSourceOptions o;
  o.hold = true;
  return make_test_source(o, std::move(log));
}

class ReceiverSession : public ::testing::Test {
 protected:
  void SetUp() override {
    st = std::make_shared<AppState>(logbook::Db());
    // A fresh receiver state carries the default sources, which the tests replace where they need
    // a working one.
    st->rx.with([](ReceiverState& r) { r = new_receiver_state(); });
    app.manage(st);
    app.events().set_sink(ev);
  }
  void TearDown() override {
    (void)call("rx_stop");
    // A failing wait here means a session or decode thread outlived the test.
    EXPECT_TRUE(wait_receiver_threads_idle(10s));
    EXPECT_TRUE(wait_slot_decodes_idle(10s));
    app.events().set_sink(nullptr);
    app.shutdown();
  }
  Answer call(const std::string& cmd, Json args = Json::object()) { return test::call(app, cmd, std::move(args)); }
  template <class F>
  void sources(F&& f) {
    st->rx.with([&](ReceiverState& r) { f(r.sources); });
  }
  Json status() { return call("rx_status").value; }

  App app;
  std::shared_ptr<AppState> st;
  // Shared, because the app's event sink holds it as well as the test.
  std::shared_ptr<Recorder> ev = std::make_shared<Recorder>();
};

// A tune is always delivered to the receiving session.
const Json kTune = {{"cmd", "tune"}, {"freq_khz", 7074}, {"mode", "usb"}, {"lo_cut", 200}, {"hi_cut", 3000}};
// A waterfall command goes to the separate waterfall thread when one runs, otherwise to the
// session.
const Json kWaterfall = {{"cmd", "waterfall"}, {"zoom", 20}, {"cf_khz", 7100}};

}  // namespace

TEST_F(ReceiverSession, IdleAnswersAndArgumentErrors) {
  EXPECT_EQ(status(), rx_status_to_value(RxStatus{}));
  EXPECT_EQ(err(call("rx_command", {{"cmd", kTune}})), "receiver is not running");
  EXPECT_EQ(err(call("rx_command", {{"cmd", kWaterfall}})), "waterfall is not running");
  EXPECT_EQ(err(call("rx_command", {{"cmd", {{"on", true}}}})),
            "invalid args `cmd` for command `rx_command`: missing field `cmd`");
  EXPECT_EQ(err(call("rx_start", {{"params", {{"host", "h"}, {"freq_khz", 1}}}})),
            "invalid args `params` for command `rx_start`: missing field `port`");
  EXPECT_NE(err(call("rx_start")).find("command rx_start missing required key params"), std::string::npos);
  EXPECT_EQ(err(call("rx_stop")), "ok: null");
  // A stop with nothing running changes the recorded message to "stopped" but emits no event.
  EXPECT_TRUE(ev->take().empty());  // no start yet: nothing to report
  RxStatus stopped;
  stopped.message = "stopped";
  EXPECT_EQ(status(), rx_status_to_value(stopped));
  EXPECT_EQ(live_receiver_threads(), 0);
}

TEST_F(ReceiverSession, SourcesNobodyInstalledEndAtOnce) {
  struct Case {
    Json params;
    std::string text;
  };
  const Case cases[] = {
      {kiwi(), "KiwiSDR is not built yet"},
      {kiwi("h", {{"url", " http://owrx.example/ "}}), "OpenWebRX is not built yet"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(err(call("rx_start", c.params)), "ok: null");
    // Waits for the status event, which is emitted after the error, so both are present when
    // take() drains them.
    ASSERT_TRUE(eventually([&] { return !ev->named("rx:status").empty(); })) << c.text;
    auto evs = ev->take();
    ASSERT_EQ(evs.size(), 2u) << c.text;
    EXPECT_EQ(evs[0].first, "rx:error");
    EXPECT_EQ(evs[0].second, c.text);
    EXPECT_EQ(evs[1].first, "rx:status");
    EXPECT_EQ(evs[1].second["running"], false);
    EXPECT_EQ(evs[1].second["message"], c.text);
    EXPECT_TRUE(eventually([&] { return status()["running"] == false; }));
    EXPECT_EQ(status()["message"], c.text);
    // After the source ended, its command channel is closed, while the state still counts the
    // receiver as started.
    EXPECT_EQ(err(call("rx_command", {{"cmd", kTune}})), "sending on a closed channel");
    ASSERT_EQ(err(call("rx_stop")), "ok: null");
    auto stopped = ev->take();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].second["message"], "stopped");
  }
}

TEST_F(ReceiverSession, RigSessionReportsAFailedConnection) {
  // The rig source with protocol "icom" and no serial port fails its connection at once.
  sources([](Sources& s) { s.rig = rig::rig_session_source(); });
  ASSERT_EQ(err(call("rx_start", kiwi("rig", {{"rig", {{"protocol", "icom"}}}}))), "ok: null");
  ASSERT_TRUE(eventually([&] { return !ev->named("rx:status").empty(); }));
  auto evs = ev->take();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].first, "rig:state");
  EXPECT_EQ(evs[0].second["connected"], false);
  EXPECT_EQ(evs[0].second["error"], "no serial port chosen");
  EXPECT_EQ(evs[1].first, "rx:error");
  EXPECT_EQ(evs[1].second, "no serial port chosen");
  EXPECT_EQ(evs[2].second["running"], false);
  ASSERT_EQ(err(call("rx_stop")), "ok: null");
  // The counters answer [count, seconds, errors].
  const Json c = call("tx_counters").value;
  // Only the shape is checked, not the values.
  ASSERT_TRUE(c.is_array());
  EXPECT_EQ(c.size(), 3u);
}

TEST_F(ReceiverSession, RestartStopsThePreviousSessionFirst) {
  sources([](Sources& s) { s.kiwi = holding(); });
  ASSERT_EQ(err(call("rx_start", kiwi())), "ok: null");
  // The first start of a state emits nothing, so "connecting" is seen only through rx_status.
  EXPECT_TRUE(ev->named("rx:status").empty());  // the first start has no emitter to report through
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(status()["message"], "connecting");
  // While a session thread lives, rx_status says running whatever the record says.
  st->rx.with([](ReceiverState& r) { r.status->with([](RxStatus& s) { s.running = false; }); });
  EXPECT_EQ(status()["running"], true);

  // The second start stops the first session inside itself, which is the single "stopped" event
  // drained next.
  ASSERT_EQ(err(call("rx_start", kiwi("other.example"))), "ok: null");
  auto evs = ev->take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].first, "rx:status");
  EXPECT_EQ(evs[0].second["running"], false);
  EXPECT_EQ(evs[0].second["message"], "stopped");
  EXPECT_EQ(status()["source"], "other.example:8073");
  EXPECT_EQ(err(call("rx_command", {{"cmd", kTune}})), "ok: null");

  ASSERT_EQ(err(call("rx_stop")), "ok: null");
  EXPECT_EQ(ev->take().size(), 1u);
  // A second stop finds no session and emits nothing.
  ASSERT_EQ(err(call("rx_stop")), "ok: null");
  EXPECT_TRUE(ev->take().empty());  // the emitter was used once
  EXPECT_EQ(err(call("rx_command", {{"cmd", kTune}})), "receiver is not running");
  ASSERT_EQ(err(call("rx_start", kiwi())), "ok: null");
  EXPECT_TRUE(ev->named("rx:status").empty());
  // A zero wait returns false while the new holding session lives; TearDown stops it.
  EXPECT_TRUE(wait_receiver_threads_idle(0ms) == false);
}

TEST_F(ReceiverSession, TheOldSessionsLastStatusComesFirst) {
  // With "stopped" delayed, the old session's last status could be overtaken, yet the order
  // asserted below must hold.
  ev->slow_stopped = true;
  for (int i = 0; i < 5; ++i) {
    // Different hosts: no reconnect pause.
    sources([](Sources& s) { s.kiwi = holding(); });
    ASSERT_EQ(err(call("rx_start", kiwi("a" + std::to_string(i)))), "ok: null");
    // The default Kiwi source fails at once, so the second session emits its error and status
    // right after the first one's "stopped".
    sources([](Sources& s) { s.kiwi = default_sources().kiwi; });  // fails at once
    ASSERT_EQ(err(call("rx_start", kiwi("b" + std::to_string(i)))), "ok: null");
    // Two statuses: the old session's "stopped" and the new session's failure.
    ASSERT_TRUE(eventually([&] { return ev->named("rx:status").size() == 2; }));
    auto evs = ev->take();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0].first, "rx:status");
    EXPECT_EQ(evs[0].second["message"], "stopped");
    EXPECT_EQ(evs[1].first, "rx:error");
    EXPECT_EQ(evs[2].second["message"], "KiwiSDR is not built yet");
    ASSERT_EQ(err(call("rx_stop")), "ok: null");
    ev->take();
  }
}

TEST_F(ReceiverSession, StaleSessionEventsAreDropped) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Fails only after it was stopped (and after the test lets it go).
  SourceFn late = [release](SessionContext& ctx) -> std::optional<std::string> {
    while (!ctx.stopped() || !release->load()) std::this_thread::sleep_for(1ms);
    ctx.emitter("rx:notice", "late notice");
    return std::string("late failure");
  };
  sources([&](Sources& s) { s.kiwi = late; });
  ASSERT_EQ(err(call("rx_start", kiwi("a.example"))), "ok: null");
  sources([](Sources& s) { s.kiwi = holding(); });
  ASSERT_EQ(err(call("rx_start", kiwi("b.example"))), "ok: null");  // the first session is stale now
  // Released only after the second start, so everything this session emits is stale.
  release->store(true);
  // One thread in the state and one alive means the stale session ended; only then is the event
  // list complete.
  ASSERT_TRUE(eventually([&] {
    return st->rx.with([](ReceiverState& r) { return r.threads.size(); }) == 1 && live_receiver_threads() == 1;
  }));
  auto evs = ev->take();
  ASSERT_EQ(evs.size(), 1u);  // the stop inside the second start, nothing of the stale session
  EXPECT_EQ(evs[0].second["message"], "stopped");
  EXPECT_EQ(status()["message"], "connecting");  // the stale failure does not touch the current status
  EXPECT_EQ(status()["running"], true);
}

TEST_F(ReceiverSession, StartValuesOfTheStatus) {
  sources([](Sources& s) {
    s.kiwi = holding();
    s.rig = holding();
  });
  struct Case {
    Json params;
    std::string source;
    bool air;
  };
  // "AIR" gives air false and "air" gives true, so the protocol is compared case by case.
  const Case cases[] = {
      {kiwi("H"), "H:8073", false},
      {kiwi("ignored", {{"rig", {{"protocol", "AIR"}}}}), "rig", false},
      {kiwi("ignored", {{"rig", {{"protocol", "air"}}}}), "rig", true},
  };
  for (const auto& c : cases) {
    // Leftovers from a previous run that each start must reset.
    st->rx.with([](ReceiverState& r) {
      r.status->with([](RxStatus& s) {
        s.decodes_total = 5;
        s.message = "receiving";
        s.rx_chans = 4;
      });
    });
    ASSERT_EQ(err(call("rx_start", c.params)), "ok: null");
    auto s = status();
    EXPECT_EQ(s["source"], c.source);
    EXPECT_EQ(s["air"], c.air);
    EXPECT_EQ(s["decodes_total"], 0);
    EXPECT_EQ(s["rx_chans"], 0);
    EXPECT_EQ(s["message"], "connecting");
    // The waterfall centre starts at the tuned 7074 kHz when no centre is given.
    EXPECT_EQ(s["wf_cf_khz"], 7074.0);
    EXPECT_EQ(s["max_freq_khz"], 30000.0);
  }
  ASSERT_EQ(err(call("rx_start", kiwi("h2", {{"freq_khz", 14074.5}, {"mode", "lsb"}, {"lo_cut", -3000},
                                           {"hi_cut", -200}, {"ft8", true}, {"audio", true}, {"wf_zoom", 3},
                                           {"decoder", "wspr"}}))),
            "ok: null");
  auto s = status();
  EXPECT_EQ(s["freq_khz"], 14074.5);
  EXPECT_EQ(s["wf_cf_khz"], 14074.5);
  EXPECT_EQ(s["mode"], "lsb");
  EXPECT_EQ(s["lo_cut"], -3000);
  EXPECT_EQ(s["hi_cut"], -200);
  EXPECT_EQ(s["ft8"], true);
  EXPECT_EQ(s["audio"], true);
  EXPECT_EQ(s["wf_zoom"], 3);
  EXPECT_EQ(s["decoder"], "wspr");
}

TEST_F(ReceiverSession, ReconnectPauseForTheSameKiwiHost) {
  core::ManualClock mc;
  core::Clock* old = core::set_clock(&mc);
  struct Case {
    Json params;
    std::chrono::milliseconds after_stop;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {kiwi("KIWI.example"), 0ms, 2000ms},       // the stop inside the start records the time
      {kiwi("kiwi.example"), 1500ms, 500ms},     // the rest of the 2 s
      {kiwi("kiwi.example"), 2000ms, 0ms},
      {kiwi("other.example"), 0ms, 0ms},
      {kiwi("kiwi.example", {{"url", "http://x/"}}), 0ms, 0ms},
  };
  for (const auto& c : cases) {
    sources([](Sources& s) { s.kiwi = holding(); });
    // Each case first runs a session on kiwi.example; with after_stop 0 it is stopped inside the
    // next start, which records the stop time then.
    ASSERT_EQ(err(call("rx_start", kiwi())), "ok: null");
    if (c.after_stop > 0ms) {
      ASSERT_EQ(err(call("rx_stop")), "ok: null");
      // Trace: stop at t, advance 1500 ms, so the second start must wait the remaining 500 ms.
      mc.advance(c.after_stop);
    }
    auto log = std::make_shared<TestSourceLog>();
    sources([&](Sources& s) {
      s.kiwi = holding(log);
      s.owrx = holding(log);
    });
    ASSERT_EQ(err(call("rx_start", c.params)), "ok: null");
    auto ran = [&] {
      std::lock_guard g(log->mu);
      return log->ran;
    };
    if (c.pause > 0ms) {
      // The start is blocked on the clock; advancing 1 ms short of the pause must leave the source
      // unrun.
      ASSERT_TRUE(eventually([&] { return mc.waiters() > 0; }));
      mc.advance(c.pause - 1ms);
      std::this_thread::sleep_for(30ms);
      EXPECT_FALSE(ran()) << c.params.dump();
      mc.advance(1ms);
    }
    EXPECT_TRUE(eventually(ran)) << c.params.dump();
    ASSERT_EQ(err(call("rx_stop")), "ok: null");
    // Clears the 2 s window so the next case's first start is not paused.
    mc.advance(3000ms);  // the next case starts without a pending pause
  }
  EXPECT_TRUE(wait_receiver_threads_idle(10s));
  core::set_clock(old);
}

TEST_F(ReceiverSession, WaterfallCommandRouting) {
  auto session_log = std::make_shared<TestSourceLog>();
  auto wf_log = std::make_shared<std::atomic<int>>(0);
  sources([&](Sources& s) {
    s.kiwi = holding(session_log);
    s.rig = holding(session_log);
    s.kiwi_waterfall = [wf_log](SessionContext& ctx, std::chrono::milliseconds) {
      while (!ctx.stopped() && !ctx.cmds.disconnected()) {
        // Adds 1 per waterfall command and 100 per anything else, so a stray tune would show as
        // 101 and fail the count.
        if (auto c = ctx.cmds.try_recv()) wf_log->fetch_add(std::holds_alternative<Waterfall>(*c) ? 1 : 100);
        std::this_thread::sleep_for(1ms);
      }
    };
  });
  auto session_waterfalls = [&] {
    std::lock_guard g(session_log->mu);
    int n = 0;
    // Counts only waterfall commands that reached the session, the tune excluded.
    for (auto& c : session_log->commands) n += std::holds_alternative<Waterfall>(c);
    return n;
  };
  struct Case {
    Json params;
    int to_session;
    int to_waterfall;
  };
  const Case cases[] = {
      {kiwi(), 1, 0},
      {kiwi("h", {{"waterfall", true}}), 0, 1},
      {kiwi("rig", {{"waterfall", true}, {"rig", {{"protocol", "civ"}}}}), 1, 0},  // a radio never gets one
      {kiwi("h", {{"waterfall", true}, {"url", "http://owrx/"}}), 1, 0},
  };
  // Installed before the loop because the url case runs the OpenWebRX source.
  sources([&](Sources& s) { s.owrx = holding(session_log); });
  for (const auto& c : cases) {
    {
      std::lock_guard g(session_log->mu);
      session_log->commands.clear();
    }
    wf_log->store(0);
    ASSERT_EQ(err(call("rx_start", c.params)), "ok: null");
    const size_t threads = st->rx.with([](ReceiverState& r) { return r.threads.size(); });
    // Two threads exactly when a waterfall thread was started beside the session.
    EXPECT_EQ(threads, 1u + c.to_waterfall) << c.params.dump();
    EXPECT_EQ(err(call("rx_command", {{"cmd", kWaterfall}})), "ok: null");
    EXPECT_EQ(err(call("rx_command", {{"cmd", kTune}})), "ok: null");
    EXPECT_TRUE(eventually([&] {
      std::lock_guard g(session_log->mu);
      // The session always gets the tune, plus the waterfall command when no waterfall thread
      // takes it.
      return session_log->commands.size() == static_cast<size_t>(1 + c.to_session);
    })) << c.params.dump();
    EXPECT_TRUE(eventually([&] { return wf_log->load() == c.to_waterfall; })) << c.params.dump();
    EXPECT_EQ(session_waterfalls(), c.to_session) << c.params.dump();
  }
}

// The whole path: rx_start, a test source playing audio on a driven clock,
// the chain's slot passes, the decoder seam and the decode sink.
TEST_F(ReceiverSession, EndToEndSlotDecodeReachesTheSink) {
  struct OneCall : SlotDecoder {
    std::vector<FtxHit> decode_ftx(std::span<const float> s, uint32_t rate, bool ft4) override {
      // Answers one hit only for non-empty 48 kHz FT8 audio; anything else decodes to nothing.
      if (s.empty() || rate != 48000 || ft4) return {};
      return {{"CQ K1ABC FN42", -12.0f, 0.2f, 1500.0f}};
    }
  };
  core::ManualClock mc;
  mc.set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'010));  // 22:13:30 UTC
  core::Clock* old = core::set_clock(&mc);
  TestSourceOptions o;
  o.rate = 48000;
  // 16 s of a 1500 Hz tone at 48 kHz, played on the driven clock.
  o.samples = synth_tone(48000, 16.0, 1500.0, 0.3f);
  o.drive = &mc;
  o.hold = true;
  o.level_db = -73.5f;
  sources([&](Sources& s) { s.kiwi = make_test_source(o); });
  st->rx.with([](ReceiverState& r) { r.slot_decoder = std::make_shared<OneCall>(); });
  ASSERT_EQ(err(call("rx_start", kiwi("h", {{"ft8", true}}))), "ok: null");
  auto decodes = st->rx.with([](ReceiverState& r) { return r.decodes; });
  ASSERT_TRUE(eventually([&] { return decodes->total() >= 1 && wait_slot_decodes_idle(0ms); }));
  ASSERT_EQ(decodes->total(), 1u);  // the final pass does not repeat the early pass
  auto d = decodes->recent().at(0);
  EXPECT_EQ(d.slot_utc, "221330");
  // 22:13:30 is 80 010 s after midnight, so the decode time is 80 010 000 ms of the UTC day.
  EXPECT_EQ(d.time_ms, 80010000u);
  EXPECT_EQ(d.mode, "FT8");
  // The band follows from the 7074 kHz dial frequency.
  EXPECT_EQ(d.band, "40m");
  EXPECT_EQ(d.dial_khz, 7074.0);
  EXPECT_EQ(d.text, "CQ K1ABC FN42");
  EXPECT_EQ(d.snr, -12.0f);
  auto s = status();
  EXPECT_EQ(s["decodes_total"], 1);
  EXPECT_EQ(s["message"], "receiving");
  EXPECT_EQ(s["sample_rate"], 48000);
  EXPECT_EQ(s["smeter_db"], -73.5);
  EXPECT_GE(ev->named("rx:status").size(), 20u);  // twice a second of the driven clock
  ASSERT_EQ(err(call("rx_stop")), "ok: null");
  EXPECT_TRUE(wait_receiver_threads_idle(10s));
  core::set_clock(old);
}

// A gen_packets recording through rx_start and the test source: the packet
// reaches the window as "rx:aprs" with its information field byte for byte.
TEST_F(ReceiverSession, AprsFromARecordingReachesTheWindow) {
  // Quotes, a backslash, an ampersand and braces test that nothing is escaped or altered on the
  // way to the window.
  const std::string info = ">Status \"quoted\" back\\slash & ~tilde|{}";
  test::TempDir t;
  const auto wav = (t.path() / "aprs.wav").string();
  int rc = -1;
  // The packet text and file name go in as positional parameters ("sh" fills $0), so the shell
  // never reinterprets the text.
  test::run_capture({"sh", "-c", "printf '%s' \"$1\" | gen_packets -r 44100 -o \"$2\" - >/dev/null 2>&1", "sh",
                     "N0CALL-7>APRS,WIDE1-1:" + info, wav},
                    &rc);
  ASSERT_EQ(rc, 0);
  // The recording's own rate is passed on; the decoders must follow it.
  const auto audio = read_wav(wav);
  TestSourceOptions o;
  o.rate = audio.rate;  // not the 12000 Hz the decoders start at
  o.samples = audio.samples;
  o.hold = true;
  sources([&](Sources& s) { s.kiwi = make_test_source(o); });
  ASSERT_EQ(err(call("rx_start", kiwi("h", {{"decoder", "aprs"}}))), "ok: null");
  ASSERT_TRUE(eventually([&] { return !ev->named("rx:aprs").empty(); }));
  const auto p = ev->named("rx:aprs");
  ASSERT_EQ(p.size(), 1u);
  // Field by field: status kind, source call and the single digipeater in the path.
  EXPECT_EQ(p[0]["info"], info);
  EXPECT_EQ(p[0]["src"], "N0CALL-7");
  EXPECT_EQ(p[0]["path"], Json::array({"WIDE1-1"}));
  EXPECT_EQ(p[0]["kind"], "status");
}

TEST_F(ReceiverSession, PoisonedLocks) {
  // Poisons only the status record's lock; rx_status then answers with the poisoned-lock text.
  st->rx.with([](ReceiverState& r) { r.status->poison_for_test(); });
  EXPECT_EQ(err(call("rx_status")), core::kPoisoned);
  sources([](Sources& s) { s.kiwi = holding(); });
  // A poisoned status lock skips the status writes; the session still runs.
  EXPECT_EQ(err(call("rx_start", kiwi())), "ok: null");
  EXPECT_EQ(err(call("rx_command", {{"cmd", kTune}})), "ok: null");
  EXPECT_EQ(err(call("rx_stop")), "ok: null");
  // Poisoning the whole receiver state makes every receiver command answer the poisoned-lock text,
  // start included.
  st->rx.poison_for_test();
  for (const char* cmd : {"rx_start", "rx_stop", "rx_status", "rx_command"}) {
    Json args = std::string(cmd) == "rx_start" ? kiwi() : Json{{"cmd", kTune}};
    EXPECT_EQ(err(call(cmd, args)), core::kPoisoned) << cmd;
  }
  // The session started above still ends after the poisoning.
  EXPECT_TRUE(wait_receiver_threads_idle(10s));
}

TEST(ReceiverStateLifetime, DroppedStateEndsItsSessions) {
  {
    ReceiverState rx = new_receiver_state();
    rx.sources.kiwi = holding();
    StartParams p;
    p.host = "kiwi.example";
    // A start without app, events or clock still spawns one live session thread.
    auto out = start_receiver(rx, nullptr, nullptr, p, nullptr);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(live_receiver_threads(), 1);
    rx = new_receiver_state();  // replacing a running state neither joins nor ends the process
  }
  EXPECT_TRUE(wait_receiver_threads_idle(10s));  // the sessions saw their channels closed
}
