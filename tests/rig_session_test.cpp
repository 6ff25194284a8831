// The rig session end to end: Hamlib's rigctld as the radio, WAV files as its
// receive audio, the transmit sinks into files and TCP peers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "audio/txcounters.hpp"
#include "audio/wav.hpp"
#include "event_recorder.hpp"
#include "fakes/air_fake.hpp"
#include "fakes/pty_radio.hpp"
#include "peers.hpp"
#include "receiver/receiver.hpp"
#include "rig/engine.hpp"
#include "rig/session.hpp"
#include "rig_test_util.hpp"
#include "test_util.hpp"

namespace quorin::rig {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The session's events, when each "rig:state" came, and the slot decodes.
struct Events : test::EventRecorder {
  std::mutex mu;  // decodes and state_times
  std::vector<receiver::SlotDecode> decodes;
  std::vector<std::chrono::steady_clock::time_point> state_times;

  void event(std::string_view name, const Json& payload) override {
    if (name == "rig:state") {
      std::lock_guard g(mu);
      state_times.push_back(std::chrono::steady_clock::now());
    }
    EventRecorder::event(name, payload);
  }
  // When the n-th "rig:state" arrived.
  std::chrono::steady_clock::time_point at(size_t n) {
    std::lock_guard g(mu);
    return state_times.at(n);
  }
};

// One receiver with the rig session as its rig source.
struct RigRun {
  receiver::ReceiverState rx = receiver::new_receiver_state();
  std::shared_ptr<Events> ev = std::make_shared<Events>();

  explicit RigRun(bool decode = false) {
    rx.sources.rig = rig_session_source();
    if (decode) rx.slot_decoder = receiver::codec_slot_decoder();
  }
  ~RigRun() {
    auto e = receiver::stop_receiver(rx);
    receiver::emit_all(e);
    receiver::wait_receiver_threads_idle(10s);
  }
  void start(const receiver::RigConfig& rig, bool ft8 = false) {
    receiver::StartParams p;
    p.rig = rig;
    p.freq_khz = 14074;
    p.ft8 = ft8;
    auto ev_ = ev;
    auto out = receiver::start_receiver(
        rx, [ev_](std::string_view n, const Json& v) { ev_->event(n, v); },
        [ev_](receiver::SlotDecode d) {
          std::lock_guard g(ev_->mu);
          ev_->decodes.push_back(std::move(d));
        },
        p, nullptr);
    out.finish();
  }
  void send(receiver::RadioCmd c) { ASSERT_EQ(receiver::send_radio_cmd(rx, std::move(c)), std::nullopt); }
  // The session's first "rig:state" says whether it reached the radio: that
  // state is waited for, not a deadline for "connected", and a failure shows it.
  ::testing::AssertionResult connected() {
    if (!eventually([&] { return ev->count("rig:state") > 0; }, 30000ms))
      return ::testing::AssertionFailure() << "no rig:state; events: " << ::testing::PrintToString(ev->names());
    const Json first = ev->named("rig:state").front();
    if (first["connected"] == true) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not connected: " << first.dump();
  }
};

bool rig_keyed(const test::Rigctld& r) {
  return test::run_capture({"rigctl", "-m", "2", "-r", r.address(), "t"}).starts_with("1");
}

// ft8sim's slot, brought to 48 kHz by sox so the session's resampler runs.
std::string ft8_slot_wav(const test::TempDir& dir) {
  int rc = -1;
  test::run_capture({"sh", "-c",
                     "cd '" + dir.path().string() +
                         "' && ft8sim 'CQ K1ABC FN42' 1500 0.0 0 0 1 -10 >/dev/null && "
                         "sox 000000_000001.wav -r 48000 rx_14074.wav"},
                    &rc);
  EXPECT_EQ(rc, 0);
  return (dir.path() / "rx_14074.wav").string();
}

receiver::RigConfig rigctld_config(const test::Rigctld& r, const std::string& audio_in, const std::string& audio_out) {
  receiver::RigConfig c;
  c.protocol = "rigctld";
  c.host = r.address();
  c.audio_in = audio_in;
  c.audio_out = audio_out;
  c.tx_level = 1.0f;
  return c;
}

receiver::Tx ft8_tx(double start_at = 0) {
  receiver::Tx t;
  t.kind = "ft8";
  t.text = "CQ K1ABC FN42";
  t.start_at = start_at;
  return t;
}

std::string jt9_decode(const test::TempDir& dir, const std::string& wav) {
  return test::run_capture({"sh", "-c", "cd '" + dir.path().string() + "' && jt9 -8 '" + wav + "'"});
}

TEST(RigSession, ReceivesDecodesAndDrawsFromTheRadiosSound) {
  test::Rigctld radio(true);
  test::TempDir dir;
  const auto wav = ft8_slot_wav(dir);
  RigRun run(true);
  run.start(rigctld_config(radio, "file:" + wav, ""), true);
  ASSERT_TRUE(run.connected());
  auto st = run.ev->named("rig:state").back();
  EXPECT_EQ(st["protocol"], "rigctld");
  EXPECT_EQ(st["freq_hz"], 145000000u);
  // Waterfall lines come once 4096 samples are in, at most four a second
  // (a slot-long file starts at the next slot boundary).
  ASSERT_TRUE(eventually([&] { return run.ev->named("rx:wf").size() >= 3; }, 20000ms));
  EXPECT_EQ(run.ev->named("rx:wf")[0]["seq"], 1);
  // The knob: another program retunes the radio; the status and state follow.
  int rc = -1;
  test::run_capture({"rigctl", "-m", "2", "-r", radio.address(), "F", "14074000", "M", "USB", "2400"}, &rc);
  ASSERT_TRUE(eventually([&] {
    auto s = run.ev->named("rx:status");
    return !s.empty() && s.back()["freq_khz"] == 14074.0 && s.back()["mode"] == "usb";
  }));
  EXPECT_EQ(run.ev->named("rig:state").back()["freq_hz"], 14074000u);
  // "USB" to "PKTUSB" (DATA-U): same receive mode, so rig:state alone.
  const size_t statuses = run.ev->named("rx:status").size();
  const size_t states = run.ev->named("rig:state").size();
  test::run_capture({"rigctl", "-m", "2", "-r", radio.address(), "M", "PKTUSB", "2400"}, &rc);
  ASSERT_TRUE(eventually([&] { return run.ev->named("rig:state").back()["mode"] == "DATA-U"; }));
  EXPECT_GT(run.ev->named("rig:state").size(), states);
  for (size_t i = statuses; i < run.ev->named("rx:status").size(); ++i)
    EXPECT_EQ(run.ev->named("rx:status")[i]["freq_khz"], 14074.0);
  // A slot of the file decodes (up to two slots of wall time).
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(run.ev->mu);
    for (auto& d : run.ev->decodes)
      if (d.text == "CQ K1ABC FN42") return true;
    return false;
  }, 40000ms));
}

TEST(RigSession, Ft8IntoAFileDecodesAndKeysOnlyWhilePlaying) {
  test::Rigctld radio(true);
  test::TempDir dir;
  const auto out = (dir.path() / "tx.wav").string();
  const auto silence = (dir.path() / "quiet.wav").string();
  test::write_file(silence, audio::write_wav_file(12000, std::vector<float>(12000, 0.0f)));
  audio::reset_tx_counters_for_test();
  set_ptt_counter(audio::count_ptt_change);
  RigRun run;
  run.start(rigctld_config(radio, "file:" + silence, "file:" + out));
  ASSERT_TRUE(run.connected());
  EXPECT_FALSE(rig_keyed(radio));
  // 0.2 s ahead: the message starts 0.2 s into the file.
  run.send(ft8_tx(receiver::wall_seconds() + 0.2));
  // The message keeps the key down 12.6 s: a long wait cannot miss it.
  ASSERT_TRUE(eventually([&] { return rig_keyed(radio); }, 10000ms));
  ASSERT_TRUE(eventually([&] { return !rig_keyed(radio); }, 20000ms));
  const auto states = run.ev->named("rig:state");
  EXPECT_EQ(states.back()["ptt"], false);
  run.send(receiver::TxStop{});  // not keyed: nothing more is sent
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run.ev->named("rig:state").size(), states.size());
  const auto counted = audio::take_tx_counters();
  EXPECT_EQ(counted.count, 1u);
  EXPECT_GE(counted.seconds, 12u);
  set_ptt_counter(nullptr);
  // The file is written each second; the next stop writes it once more.
  std::this_thread::sleep_for(1200ms);
  const std::string decoded = jt9_decode(dir, out);
  EXPECT_NE(decoded.find("CQ K1ABC FN42"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("1500"), std::string::npos) << decoded;
}

TEST(RigSession, Ft8ThroughTcpIntoSocat) {
  if (test::find_tool("socat").empty()) MISSING_PEER() << "socat missing";
  test::Rigctld radio(true);
  test::TempDir dir;
  const int port = test::unused_tcp_port();
  const auto raw = (dir.path() / "tx.raw").string();
  test::Background socat({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                          "OPEN:" + raw + ",creat,trunc"});
  const auto silence = (dir.path() / "quiet.wav").string();
  test::write_file(silence, audio::write_wav_file(12000, std::vector<float>(12000, 0.0f)));
  ASSERT_TRUE(eventually([&] { return test::listens(socat.pid(), static_cast<uint16_t>(port)); }));
  RigRun run;
  run.start(rigctld_config(radio, "file:" + silence, "tcp:127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(run.connected());
  run.send(ft8_tx());
  // The message keeps the key down 12.6 s: a long wait cannot miss it.
  ASSERT_TRUE(eventually([&] { return rig_keyed(radio); }, 10000ms));
  ASSERT_TRUE(eventually([&] { return !rig_keyed(radio); }, 20000ms));
  int rc = -1;
  test::run_capture({"sox", "-t", "raw", "-r", "12000", "-e", "signed", "-b", "16", "-c", "1", raw,
                     (dir.path() / "tcp.wav").string()},
                    &rc);
  ASSERT_EQ(rc, 0);
  const std::string decoded = jt9_decode(dir, (dir.path() / "tcp.wav").string());
  EXPECT_NE(decoded.find("CQ K1ABC FN42"), std::string::npos) << decoded;
}

TEST(RigSession, FaultsReleaseTheKey) {
  test::Rigctld radio(true);
  test::TempDir dir;
  const auto silence = (dir.path() / "quiet.wav").string();
  test::write_file(silence, audio::write_wav_file(12000, std::vector<float>(12000, 0.0f)));
  // A TCP peer that accepts and closes: released within a second, with rx:error.
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(ls, 4);
  socklen_t l = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &l);
  std::thread closer([ls] {
    int c = ::accept(ls, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  // A failed assertion returns early: the accept is ended and the thread joined.
  struct Join {
    std::thread& t;
    int ls;
    ~Join() {
      if (!t.joinable()) return;
      ::shutdown(ls, SHUT_RDWR);
      t.join();
    }
  } join_closer{closer, ls};
  RigRun run;
  run.start(rigctld_config(radio, "file:" + silence, "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
  ASSERT_TRUE(run.connected());
  run.send(ft8_tx());
  closer.join();
  // Keyed for the message, then released as soon as the peer is found gone
  // (the message would have taken 12.6 s).
  ASSERT_TRUE(eventually([&] { return run.ev->named("rig:state").size() >= 3; }, 3000ms));
  const auto st = run.ev->named("rig:state");
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(st[st.size() - 2]["ptt"], true);
  EXPECT_EQ(st.back()["ptt"], false);
  EXPECT_FALSE(rig_keyed(radio));
  const auto keyed_for = run.ev->at(st.size() - 1) - run.ev->at(st.size() - 2);
  EXPECT_LT(keyed_for, 1s);
  ::close(ls);
  ASSERT_TRUE(eventually([&] { return !run.ev->named("rx:error").empty(); }));
  EXPECT_EQ(run.ev->named("rx:error").back().get<std::string>().rfind("sound into the radio stopped: tcp: ", 0), 0u);
}

TEST(RigSession, PttZeroDropsThePendingMessage) {
  test::Rigctld radio(true);
  test::TempDir dir;
  const auto out = (dir.path() / "tx.wav").string();
  const auto silence = (dir.path() / "quiet.wav").string();
  test::write_file(silence, audio::write_wav_file(12000, std::vector<float>(12000, 0.0f)));
  RigRun run;
  run.start(rigctld_config(radio, "file:" + silence, "file:" + out));
  ASSERT_TRUE(run.connected());
  run.send(ft8_tx(receiver::wall_seconds() + 2.0));
  // The key comes at the start time, 2 s away: leave a loaded machine room.
  ASSERT_TRUE(eventually([&] { return rig_keyed(radio); }, 5000ms));
  run.send(receiver::Raw{"PTT 0"});
  ASSERT_TRUE(eventually([&] { return !rig_keyed(radio); }, 2000ms));
  run.send(receiver::Raw{"PTT 1"});
  ASSERT_TRUE(eventually([&] { return rig_keyed(radio); }, 2000ms));
  std::this_thread::sleep_for(3000ms);  // past the old start time
  run.send(receiver::Raw{"PTT 0"});
  ASSERT_TRUE(eventually([&] { return !rig_keyed(radio); }, 2000ms));
  std::this_thread::sleep_for(1200ms);
  const auto w = audio::read_pcm16_wav(out);
  ASSERT_GT(w.samples.size(), 12000u);
  for (float x : w.samples) ASSERT_EQ(x, 0.0f);
  // Only "1" after "PTT " keys; a bare "PTT" is ignored.
  for (const char* line : {"PTT 2", "PTT on", "PTT   ", "PTT"}) {
    run.send(receiver::Raw{line});
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(rig_keyed(radio)) << line;
  }
}

TEST(RigSession, TuneMovesTheRadioAndVoiceKeysIt) {
  test::Rigctld radio(true);
  test::TempDir dir;
  const auto out = (dir.path() / "voice.wav").string();
  const auto silence = (dir.path() / "quiet.wav").string();
  test::write_file(silence, audio::write_wav_file(12000, std::vector<float>(12000, 0.0f)));
  RigRun run;
  run.start(rigctld_config(radio, "file:" + silence, "file:" + out));
  ASSERT_TRUE(run.connected());
  run.send(receiver::Tune{7074.0, "usb", 200, 2700});
  ASSERT_TRUE(eventually([&] {
    return test::run_capture({"rigctl", "-m", "2", "-r", radio.address(), "f"}).starts_with("7074000");
  }, 3000ms));
  // Voice: keyed at "on"; blocks at 48 kHz (and one at rate 0, dropped);
  // 1.5 s after the last block the key is released with a notice.
  run.send(receiver::Voice{true, "mic"});
  ASSERT_TRUE(eventually([&] { return rig_keyed(radio); }, 2000ms));
  run.send(receiver::VoicePcm{0, std::vector<float>(480, 0.5f)});
  std::vector<float> block(960);
  for (int b = 0; b < 25; ++b) {
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 700 * (b * 960 + i) / 48000.0));
    run.send(receiver::VoicePcm{48000, block});
    std::this_thread::sleep_for(20ms);
  }
  const auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !run.ev->named("rx:notice").empty(); }, 4000ms));
  const auto waited = std::chrono::steady_clock::now() - last;
  EXPECT_GE(waited, 1400ms);
  EXPECT_EQ(run.ev->named("rx:notice").back(),
            "voice stopped: no sound from the microphone for 1.5 s, the key is released");
  ASSERT_TRUE(eventually([&] { return !rig_keyed(radio); }, 2000ms));
  std::this_thread::sleep_for(1200ms);
  float top = 0;
  for (float x : audio::read_pcm16_wav(out).samples) top = std::max(top, std::fabs(x));
  EXPECT_GT(top, 0.1f);
  EXPECT_LE(top, 0.89f);
}

TEST(RigSession, ReceiverOnlyRadioGivesNotices) {
  test::Rigctld radio(false);
  test::TempDir dir;
  const auto silence = (dir.path() / "quiet.wav").string();
  test::write_file(silence, audio::write_wav_file(12000, std::vector<float>(12000, 0.0f)));
  RigRun run;
  run.start(rigctld_config(radio, "file:" + silence, "file:" + (dir.path() / "x.wav").string()));
  ASSERT_TRUE(run.connected());
  EXPECT_EQ(run.ev->named("rig:state").back()["receiver"], true);
  run.send(receiver::Raw{"PTT 1"});
  run.send(ft8_tx());
  run.send(receiver::Voice{true, "phone"});
  ASSERT_TRUE(eventually([&] { return run.ev->named("rx:notice").size() == 3; }));
  const auto n = run.ev->named("rx:notice");
  EXPECT_EQ(n[0], "this radio is a receiver: nothing to key");
  EXPECT_EQ(n[1], "this radio is a receiver: it cannot transmit");
  EXPECT_EQ(n[2], "this radio is a receiver: it cannot transmit");
}

// The online band as the radio: the fake streams ft8sim's slot as 480-byte
// frames and takes the transmission as PTT messages around 480-byte frames.
TEST(RigSession, OnlineBandReceivesAndTransmitsFt8) {
  test::AirFake fake;
  ASSERT_TRUE(fake.ok());
  test::ScopedEnv site("QUORIN_SITE_URL", (fake.base() + "//").c_str());
  test::ScopedEnv trust("SSL_CERT_FILE", fake.cert().string().c_str());
  test::TempDir dir;
  int rc = -1;
  test::run_capture({"sh", "-c", "cd '" + dir.path().string() + "' && ft8sim 'CQ K1ABC FN42' 1500 0.0 0 0 1 -10 >/dev/null"},
                    &rc);
  ASSERT_EQ(rc, 0);
  const auto slot = audio::read_pcm16_wav((dir.path() / "000000_000001.wav").string());
  ASSERT_EQ(slot.rate, 12000u);
  RigRun run(true);
  receiver::RigConfig c;
  c.protocol = "air";
  c.audio_in = c.audio_out = "air";
  c.ptt = "cat";
  c.tx_level = 0.8f;
  c.token = "T0k";
  c.grid = "JO22";
  run.start(c, true);
  ASSERT_TRUE(run.connected());
  EXPECT_EQ(run.ev->named("rig:state").back()["name"], "Kestrelon online");
  EXPECT_EQ(fake.targets().at(0), "/api/v1/air?token=T0k&grid=JO22&khz=14074&mode=usb");

  // From the next slot boundary on, 20 ms frames in real time.
  const double t0 = std::ceil(receiver::wall_seconds() / 15.0) * 15.0;
  std::this_thread::sleep_for(std::chrono::duration<double>(t0 - receiver::wall_seconds()));
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0, k = 0; at < slot.samples.size(); at += 240, ++k) {
    std::string frame;
    for (size_t i = at; i < std::min(at + 240, slot.samples.size()); ++i) {
      const auto v = static_cast<int16_t>(std::lround(std::clamp(slot.samples[i], -1.0f, 1.0f) * 32767.0f));
      frame += static_cast<char>(v & 0xff);
      frame += static_cast<char>((v >> 8) & 0xff);
    }
    std::this_thread::sleep_until(start + k * 20ms);
    fake.send_binary(std::move(frame));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(run.ev->mu);
    for (auto& d : run.ev->decodes)
      if (d.text == "CQ K1ABC FN42") return true;
    return false;
  }, 20000ms));

  const size_t before = fake.received().size();
  run.send(ft8_tx(receiver::wall_seconds() + 0.2));
  const std::string off = R"({"on":false,"t":"ptt"})";
  ASSERT_TRUE(eventually([&] {
    auto r = fake.received();
    return !r.empty() && r.back().data == off;
  }, 20000ms));
  auto r = fake.received();
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_GT(r.size(), 2u);
  EXPECT_EQ(r.front().data, R"({"on":true,"t":"ptt"})");
  std::vector<float> heard;
  for (size_t i = 1; i + 1 < r.size(); ++i) {
    ASSERT_FALSE(r[i].text) << r[i].data;
    ASSERT_EQ(r[i].data.size(), 480u);
    for (size_t b = 0; b < 480; b += 2)
      heard.push_back(static_cast<float>(static_cast<int16_t>(static_cast<uint8_t>(r[i].data[b]) |
                                                             (static_cast<uint8_t>(r[i].data[b + 1]) << 8))) /
                      32768.0f);
  }
  EXPECT_GE(heard.size(), 12u * 12000u);
  heard.insert(heard.begin(), 2400, 0.0f);  // the message starts 0.2 s into the slot
  heard.resize(15 * 12000, 0.0f);
  test::write_file(dir.path() / "air.wav", audio::write_wav_file(12000, heard));
  const std::string decoded = jt9_decode(dir, (dir.path() / "air.wav").string());
  EXPECT_NE(decoded.find("CQ K1ABC FN42"), std::string::npos) << decoded;
}

TEST(RigSession, StartFailuresEndTheSession) {
  test::TempDir dir;
  RigRun run;
  receiver::RigConfig c;
  c.protocol = "rigctld";
  c.host = "127.0.0.1:" + std::to_string(test::unused_tcp_port());
  run.start(c);
  ASSERT_TRUE(eventually([&] { return !run.ev->named("rx:error").empty(); }, 5000ms));
  const auto st = run.ev->named("rig:state");
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back()["connected"], false);
  EXPECT_EQ(st.back()["protocol"], "");
  EXPECT_EQ(st.back()["error"], run.ev->named("rx:error").back());
  // The sound input fails: the link's record carries the error.
  test::Rigctld radio(true);
  RigRun run2;
  run2.start(rigctld_config(radio, "file:" + (dir.path() / "none.wav").string(), ""));
  ASSERT_TRUE(eventually([&] { return !run2.ev->named("rx:error").empty(); }, 5000ms));
  const auto st2 = run2.ev->named("rig:state").back();
  EXPECT_EQ(st2["connected"], false);
  EXPECT_EQ(st2["protocol"], "rigctld");
  EXPECT_EQ(st2["freq_hz"], 145000000u);
  // A radio that is off: the port and the speed of the last attempt, in
  // the error event, the state's error and the status message alike.
  test::SemicolonRadio off(test::SemicolonRadio::Kind::Kenwood, "021", 9600);
  off.set_silent(true);
  RigRun run3;
  run3.rx.sources.rig = rig_session_source(RigSessionLinks{test::connect_options(0.1), {}, {}});
  run3.start(test::rig_config("auto", " " + off.port() + " "));
  ASSERT_TRUE(eventually([&] { return !run3.ev->named("rx:error").empty(); }, 10000ms));
  const std::string said = "nothing answered on " + off.port() + " at 57600 Bd";
  EXPECT_EQ(run3.ev->named("rx:error").back(), said);
  EXPECT_EQ(run3.ev->named("rig:state").back()["error"], said);
  ASSERT_TRUE(eventually([&] { return run3.ev->named("rx:status").back()["running"] == false; }));
  EXPECT_EQ(run3.ev->named("rx:status").back()["message"], said);
}

}  // namespace
}  // namespace quorin::rig
