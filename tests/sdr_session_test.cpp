#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "event_recorder.hpp"
#include "fakes/rtl_tcp_fake.hpp"
#include "receiver/receiver.hpp"
#include "receiver/sdr_session.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::receiver;
using namespace std::chrono_literals;
using quorin::test::RtlTcpFake;

namespace {

std::string err(const Answer& a) { return a.ok ? "ok: " + a.value.dump() : a.value.get<std::string>(); }

using Events = test::EventRecorder;

using test::eventually;

bool no_children() {
  int st = 0;
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

Json sdr_start(const std::string& sdr_host, double freq_khz = 7074, Json rig_extra = Json::object()) {
  Json rig = {{"protocol", "sdr"}, {"sdr_host", sdr_host}};
  for (auto it = rig_extra.begin(); it != rig_extra.end(); ++it) rig[it.key()] = it.value();
  return {{"params",
           {{"host", ""}, {"port", 0}, {"freq_khz", freq_khz}, {"mode", "usb"}, {"wf_zoom", 9}, {"rig", rig}}}};
}

Json tune(double khz, const std::string& mode = "usb", int lo = 200, int hi = 3000) {
  return {{"cmd", {{"cmd", "tune"}, {"freq_khz", khz}, {"mode", mode}, {"lo_cut", lo}, {"hi_cut", hi}}}};
}

class SdrSession : public ::testing::Test {
 protected:
  void SetUp() override {
    st = std::make_shared<AppState>(logbook::Db());
    st->rx.with([](ReceiverState& r) { r = new_receiver_state(); });
    app.manage(st);
    app.events().set_sink(ev);
    options.timings.connect_attempts = 3;
    options.timings.connect_pause = 20ms;
    options.timings.read_timeout = 500ms;
    options.timings.stall = 1000ms;
    use_options();
  }
  void TearDown() override {
    (void)call("rx_stop");
    EXPECT_TRUE(wait_receiver_threads_idle(10s));
    EXPECT_TRUE(wait_slot_decodes_idle(10s));
    app.events().set_sink(nullptr);
    app.shutdown();
    EXPECT_TRUE(no_children());
  }
  void use_options() {
    st->rx.with([&](ReceiverState& r) { r.sources.sdr = make_sdr_source(options); });
  }
  Answer call(const std::string& cmd, Json args = Json::object()) { return test::call(app, cmd, std::move(args)); }
  Json status() { return call("rx_status").value; }
  // Sends a tune and waits for the rig state that answers it.
  void send_tune(const Json& t) {
    const size_t before = ev->count("rig:state");
    ASSERT_EQ(err(call("rx_command", t)), "ok: null");
    ASSERT_TRUE(eventually([&] { return ev->count("rig:state") > before; }));
  }

  App app;
  std::shared_ptr<AppState> st;
  std::shared_ptr<Events> ev = std::make_shared<Events>();
  SdrOptions options;
};

}  // namespace

TEST_F(SdrSession, RemoteServerStartsTunesAndDrawsTheWaterfall) {
  RtlTcpFake fake({.tones = {{7'075'000, 0.2f}}});
  ASSERT_EQ(err(call("rx_start", sdr_start(fake.address(), 7074, {{"sdr_gain", "38.6 dB"}, {"sdr_ppm", -5},
                                                                   {"sdr_bias", true}}))),
            "ok: null");
  ASSERT_TRUE(eventually([&] { return ev->has_status("receiving"); }));
  EXPECT_TRUE(ev->has_status("connected, waiting for the stream"));
  const Json first = ev->named("rig:state").at(0);
  EXPECT_EQ(first, Json({{"connected", true}, {"protocol", "sdr"}, {"name", "RTL-SDR R820T (rtl_tcp)"},
                         {"receiver", true}, {"freq_hz", 7074000}, {"mode", "USB"}, {"ptt", false}, {"error", ""}}));
  using Cmd = RtlTcpFake::Cmd;
  const std::vector<Cmd> start = {{0x02, 960000}, {0x05, 0xFFFFFFFB}, {0x0E, 1}, {0x08, 0},
                                  {0x03, 1},      {0x04, 386},        {0x09, 2}, {0x01, 7'174'000}};
  EXPECT_EQ(fake.commands(), start);
  Json s = status();
  EXPECT_EQ(s["max_freq_khz"], 1766000.0);
  EXPECT_EQ(s["rig_name"], "RTL-SDR R820T (rtl_tcp)");
  EXPECT_EQ(s["rig_connected"], true);

  // Waterfall lines about four times a second, with the S-meter of the tone.
  ASSERT_TRUE(eventually([&] { return ev->count("rx:wf") >= 2; }));
  const auto lines = ev->named("rx:wf");
  EXPECT_EQ(lines[0]["zoom"], 9);
  EXPECT_EQ(lines[0]["cf_khz"], 7074.0);
  EXPECT_EQ(lines[0]["span_khz"], 58.59375);
  EXPECT_LT(lines[0]["seq"].get<uint64_t>(), lines[1]["seq"].get<uint64_t>());
  ASSERT_TRUE(eventually([&] { return status()["smeter_db"].get<double>() > -60; }));

  // The retune window, then the clamp of a tune past the top.
  struct Case {
    double khz;
    const char* mode;
    int64_t want_centre;  // 0: the centre stays
    double want_status_khz;
    const char* want_rig_mode;
  };
  const Case cases[] = {
      {7374, "usb", 0, 7374, "USB"},                    // +300 kHz: at the edge of the window
      {7374.001, "usb", 7'474'001, 7374.001, "USB"},    // just past it
      {7074.001, "sam", 0, 7074.001, "AM"},             // -300 kHz from the new resting place
      {7074.0, "USB", 7'174'000, 7074.0, "USB"},        // just past it, downwards
      {5'000'000, "cw", 1'766'100'000, 1766000, "CW"},  // clamped to the announced top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.khz);
    const size_t tunes = fake.commands().size();
    send_tune(tune(c.khz, c.mode));
    if (c.want_centre == 0) {
      EXPECT_EQ(fake.commands().size(), tunes);
    } else {
      // The fake reads what was sent on a thread of its own.
      const Cmd want{0x01, static_cast<uint32_t>(c.want_centre)};
      EXPECT_TRUE(eventually([&] {
        const auto cmds = fake.commands();
        return cmds.size() > tunes && cmds.back() == want;
      }));
    }
    const Json rs = ev->named("rig:state").back();
    EXPECT_EQ(rs["freq_hz"], static_cast<int64_t>(std::llround(c.want_status_khz * 1000)));
    EXPECT_EQ(rs["mode"], c.want_rig_mode);
    s = status();
    EXPECT_EQ(s["freq_khz"], c.want_status_khz);
    EXPECT_EQ(s["rig_mode"], c.want_rig_mode);
  }
  // Leaving the short waves switched direct sampling off before the tune.
  const auto cmds = fake.commands();
  EXPECT_EQ(cmds[cmds.size() - 2], (Cmd{0x09, 0}));

  // Zoom 20 is 14; a centre of 0 keeps the line where it was.
  ASSERT_EQ(err(call("rx_command", {{"cmd", {{"cmd", "waterfall"}, {"zoom", 20}, {"cf_khz", 0}}}})), "ok: null");
  ASSERT_TRUE(eventually([&] { return ev->named("rx:wf").back()["zoom"] == 14; }));
  EXPECT_EQ(status()["wf_zoom"], 14);
  EXPECT_EQ(ev->named("rx:wf").back()["span_khz"], 3.0);

  // A receiver answers keying and sending with a notice.
  for (const char* line : {"PTT 1", "PTT 0", "PTT 10"})
    ASSERT_EQ(err(call("rx_command", {{"cmd", {{"cmd", "raw"}, {"line", line}}}})), "ok: null");
  ASSERT_EQ(err(call("rx_command", {{"cmd", {{"cmd", "tx"}, {"kind", "tone"}}}})), "ok: null");
  ASSERT_TRUE(eventually([&] { return ev->count("rx:notice") >= 3; }));
  std::this_thread::sleep_for(100ms);
  const auto notices = ev->named("rx:notice");
  EXPECT_EQ(notices, (std::vector<Json>{"this is a receiver: nothing to key", "this is a receiver: nothing to key",
                                        "this is a receiver: it cannot transmit"}));

  const size_t states = ev->count("rig:state");
  ASSERT_EQ(err(call("rx_stop")), "ok: null");
  ASSERT_TRUE(wait_receiver_threads_idle(5s));
  EXPECT_EQ(ev->count("rig:state"), states);  // none on a normal stop
  EXPECT_EQ(ev->count("rx:error"), 0u);
}

TEST_F(SdrSession, FailuresEndTheSessionWithARigState) {
  RtlTcpFake silent({.greeting = RtlTcpFake::Greeting::None});
  RtlTcpFake http({.greeting = RtlTcpFake::Greeting::Wrong});
  RtlTcpFake mute({.stream = false});
  RtlTcpFake stalls({.stream_bytes = 3 * 32768});
  RtlTcpFake closes({.stream_bytes = 3 * 32768, .close = true});
  struct Case {
    std::string host;
    std::string want;
    bool received;  // the stream had begun
  };
  const Case cases[] = {
      {silent.address(), "rtl_tcp at " + silent.address() + " sent no greeting: timed out", false},
      {http.address(), http.address() + " is not an rtl_tcp server", false},
      {mute.address(), "the dongle sends nothing", false},
      // A link that goes quiet without closing, after the stream began.
      {stalls.address(), "the dongle sends nothing", true},
      {closes.address(), "the stream ended", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ev->clear();
    ASSERT_EQ(err(call("rx_start", sdr_start(c.host))), "ok: null");
    ASSERT_TRUE(eventually([&] { return ev->count("rx:error") > 0; }));
    EXPECT_EQ(ev->named("rx:error").at(0), c.want);
    EXPECT_EQ(ev->named("rig:state").back(),
              Json({{"connected", false}, {"protocol", "sdr"}, {"name", "SDR"}, {"receiver", true}, {"freq_hz", 0},
                    {"mode", ""}, {"ptt", false}, {"error", c.want}}));
    EXPECT_EQ(ev->has_status("receiving"), c.received);
    ASSERT_TRUE(wait_receiver_threads_idle(5s));
  }
}

TEST_F(SdrSession, RealRtlTcpWithoutADongle) {
  test::ScopedEnv env("QUORIN_RTL_TCP", "/usr/bin/rtl_tcp");
  EXPECT_EQ(err(call("sdr_present")), "ok: false");
  ASSERT_EQ(err(call("rx_start", sdr_start(""))), "ok: null");
  ASSERT_TRUE(eventually([&] { return ev->count("rx:error") > 0; }));
  EXPECT_EQ(ev->named("rx:error").at(0), "no SDR dongle found on USB");
  EXPECT_EQ(ev->named("rig:state").back()["error"], "no SDR dongle found on USB");
  ASSERT_TRUE(wait_receiver_threads_idle(5s));
  EXPECT_TRUE(no_children());
}

TEST_F(SdrSession, LocalServerRestartsNeverOverlap) {
  test::TempDir dir;
  // It holds the dongle as rtl_tcp does, from its first moment: a copy that
  // starts while another holds it fails as rtl_tcp fails on a busy dongle.
  const auto program = dir.path() / "rtl_tcp";
  test::write_file(program, "#!/bin/sh\nexec 9>>" + (dir.path() / "dongle").string() +
                                "\nflock -n 9 || { echo 'usb_claim_interface error -6' >&2; exit 1; }\nexec " +
                                KESTRELON_SOURCE_DIR + "/tests/fakes/rtl_tcp_program.py \"$@\"\n");
  ::chmod(program.c_str(), 0755);
  test::ScopedEnv prog("QUORIN_RTL_TCP", program.c_str());
  test::ScopedEnv log("FAKE_RTL_LOG", (dir.path() / "log").c_str());
  // The usual waits: a loaded machine may start the stand-in slowly.
  options.timings = SdrTimings{};
  use_options();
  EXPECT_EQ(err(call("sdr_present")), "ok: true");

  // Each start stops the session before it, whose teardown runs on its own
  // and takes tens of milliseconds: a start that does not wait for it finds
  // the dongle held most times, so five restarts show it all but surely.
  constexpr int kStarts = 6;
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE(i);
    ev->clear();
    ASSERT_EQ(err(call("rx_start", sdr_start("", 14074))), "ok: null");
    eventually([&] { return ev->has_status("receiving") || ev->count("rx:error") > 0; }, 20s);
    ASSERT_EQ(ev->count("rx:error"), 0u) << Json(ev->named("rx:error")).dump();
    ASSERT_TRUE(ev->has_status("receiving"));
    EXPECT_EQ(status()["rig_name"], "RTL-SDR R820T");
  }
  ASSERT_EQ(err(call("rx_stop")), "ok: null");
  ASSERT_TRUE(wait_receiver_threads_idle(10s));
  EXPECT_TRUE(no_children());

  // One server per start, one after the other, each told the commands of its session.
  const std::string text = test::read_file(dir.path() / "log");
  int starts = 0;
  for (size_t at = 0; (at = text.find("start ", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, kStarts);
  EXPECT_NE(text.find("cmd 1 14174000"), std::string::npos);
}

TEST_F(SdrSession, StopWhileTheServerStartsUp) {
  test::TempDir dir;
  const auto mute = dir.path() / "mute";
  test::write_file(mute, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(mute.c_str(), 0755);
  test::ScopedEnv env("QUORIN_RTL_TCP", mute.c_str());
  ASSERT_EQ(err(call("rx_start", sdr_start(""))), "ok: null");
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(err(call("rx_stop")), "ok: null");
  ASSERT_TRUE(wait_receiver_threads_idle(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(ev->count("rx:error"), 0u);
  EXPECT_EQ(ev->count("rig:state"), 0u);
  EXPECT_TRUE(no_children());
}
