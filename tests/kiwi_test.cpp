// KiwiSDR receivers: server texts, the sound and waterfall sessions, the
// probe and the signal measurement, against a scripted loopback KiwiSDR.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "decode_fixture.hpp"
#include "event_recorder.hpp"
#include "peers.hpp"
#include "receiver/test_source.hpp"
#include "core/log.hpp"
#include "fakes/kiwi_fake.hpp"
#include "receiver/receiver.hpp"
#include "test_util.hpp"
#include "websdr/kiwi.hpp"

using namespace quorin;
using namespace quorin::websdr;
using namespace std::chrono_literals;
using test::KiwiFake;

namespace {

// Each call builds a separate guarded status, so no case starts with counts left by another;
// fields the parser never sets read as their defaults, for example rx_chans stays 0 when no
// rx_chans token was seen.
StatusHandle fresh_status() { return std::make_shared<core::Guarded<receiver::RxStatus>>(); }

using test::eventually;
using Events = test::EventRecorder;

// One session against the fake on a ManualClock, run on a thread of its own.
struct Rig {
  core::ManualClock clock;
  // Installed during member initialisation, after the ManualClock it points at is built, so every
  // time the session reads through core::set_clock moves only when a test calls advance; the
  // destructor puts the previous clock back.
  core::Clock* prev = core::set_clock(&clock);
  test::TempDir tmp;
  KiwiFake fake;
  Events ev;
  receiver::SessionContext ctx;
  // Held in an optional so the destructor can drop the sender on purpose, closing the command
  // channel before the session thread is joined.
  std::optional<receiver::CmdChannel::Sender> tx;
  std::thread th;
  // Written only by the session thread and read by finish after the join; done is the atomic the
  // test polls while the thread still runs.
  std::optional<std::string> result;
  std::atomic<bool> done{false};

  // Wires one session to the fake: a fresh command channel, an emitter that feeds ev, a stop flag,
  // a fresh status, the fake's loopback port and 7074 kHz; start_ms 1234 is the number that
  // appears in the request path /kiwi/1234/SND.
  explicit Rig(std::string password = "") {
    core::log::setup(tmp.path() / "k.log");
    auto [s, r] = receiver::CmdChannel::make();
    tx = std::move(s);
    ctx.cmds = std::move(r);
    // Routes session events into the recorder so tests can read them by name, such as rx:msg,
    // rx:sent, rx:wf and rx:notice.
    ctx.emitter = receiver::SessionEmitter(std::make_shared<std::atomic<uint64_t>>(0), ev.emitter(), 0);
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    ctx.status = fresh_status();
    ctx.params.host = "127.0.0.1";
    ctx.params.port = fake.port();
    ctx.params.password = std::move(password);
    ctx.params.freq_khz = 7074;
    ctx.start_ms = 1234;
    // Decodes are discarded; these tests never inspect slot decodes.
    ctx.sink = [](receiver::SlotDecode) {};
  }
  // Stop is raised and the sender dropped before the join. The log shutdown and the clock restore
  // come after it, because the thread can still log or read the clock until it has ended.
  ~Rig() {
    ctx.stop->store(true);
    tx.reset();
    if (th.joinable()) th.join();
    core::log::shutdown();
    core::set_clock(prev);
  }
  // run_kiwi_session returns its end reason, and finish reports an empty one as a normal end.
  void sound() {
    th = std::thread([this] {
      result = run_kiwi_session(ctx);
      done = true;
    });
  }
  // run_kiwi_waterfall returns nothing, so result stays empty and finish reports "<normal end>"
  // for it.
  void waterfall() {
    th = std::thread([this] {
      run_kiwi_waterfall(ctx, 0ms);
      done = true;
    });
  }
  // Waits for done before joining, so a hung session fails the expectation instead of blocking the
  // join forever.
  std::string finish() {
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    th.join();
    return result.value_or("<normal end>");
  }
  std::vector<std::string> sent(const std::string& stream = "SND") const {
    // Keep-alives are stripped because when they are sent depends on the clock, while the rest of
    // the order is fixed.
    return test::without_keepalives(fake.texts(stream));
  }
  // Pushes an MSG frame and waits until the session has handled it.
  void msg(const std::string& text) {
    // The count is taken before the push, so the wait passes only once a new rx:msg appears. Later
    // clock advances and checks are then ordered after the session has handled this text.
    const size_t before = ev.named("rx:msg").size();
    fake.push("SND", KiwiFake::msg_frame(text));
    ASSERT_TRUE(eventually([&] { return ev.named("rx:msg").size() > before; })) << text;
  }
  std::string log() const { return test::read_file(tmp.path() / "k.log"); }
  receiver::RxStatus status() const {
    // Copies the whole status under its guard, so the caller reads a snapshot and not the live
    // value.
    return ctx.status->with([](const receiver::RxStatus& s) { return s; });
  }
};

// One unmasked WebSocket frame with the final bit, as a server writes it;
// `length` replaces the length field when given (a 127 marker is put first).
std::string ws_frame(int opcode, std::string_view payload, std::optional<std::string> length = std::nullopt) {
  // The first byte is 0x80 ORed with the opcode; for example opcode 0x8 gives a final close frame.
  std::string f(1, static_cast<char>(0x80 | opcode));
  // An explicit length puts the 127 marker in the second byte, then the given bytes as the 64-bit
  // extended length, without checking them against the payload.
  if (length) {
    f += '\x7f';
    f += *length;
  } else {
    // With no explicit length, the payload size goes straight into the second byte with the mask
    // bit clear. That fits only payloads under 126 bytes.
    f += static_cast<char>(payload.size());
  }
  return f + std::string(payload);
}

// The four SET lines that every expected audio login ends with, in this order, after the tune.
const std::vector<std::string> kLoginTail = {"SET agc=1 hang=0 thresh=-100 slope=6 decay=1000 manGain=50",
                                             "SET compression=0", "SET squelch=0 max=0", "SET gen=0 mix=-1"};

// Builds the expected login between the auth line and the closing keep-alive, which callers add
// themselves. For example, "SET AR OK in=12001" becomes "SET AR OK in=12001 out=44100", followed
// by the tune and the tail.
std::vector<std::string> audio_login(const std::string& ar, const std::string& tune) {
  std::vector<std::string> v = {"SET ident_user=Kestrelon", ar + " out=44100", tune};
  v.insert(v.end(), kLoginTail.begin(), kLoginTail.end());
  return v;
}

}  // namespace

// kiwi_refusal_text reads a server text, stores rx_chans and chan_no_pwd into the status, and
// returns the refusal, if any. With badp=1 and no password, the busy text names chan_no_pwd, then
// rx_chans minus chan_no_pwd. So 8 and 4 give "the other 4", and 2 and 4 give "the other 0", not a
// wrapped count.
TEST(KiwiTexts, ServerTokensSetStatusOrRefuse) {
  const std::string busy44 =
      "KiwiSDR: busy: all 4 channels of this receiver that need no password are taken, the other 4 need the "
      "owner's password; try later or pick another one";
  struct Case {
    std::string msg;
    bool password;
    std::string refusal;  // empty: none
    uint32_t rx_chans, chan_no_pwd;
  };
  // Other rules the cases pin down: an unreadable number (abc) leaves its field at 0, while a
  // leading plus (+3) is read. Tokens after a refusal token such as down=1 are not applied, so
  // chan_no_pwd=3 stays 0. Non-breaking and em spaces separate tokens like ASCII spaces.
  const Case cases[] = {
      {"rx_chans=8 chan_no_pwd=4 badp=1", false, busy44, 8, 4},
      {"rx_chans=8 chan_no_pwd=4 badp=1", true, "KiwiSDR: wrong password", 8, 4},
      {"rx_chans=2 chan_no_pwd=4 badp=1",
       false,
       "KiwiSDR: busy: all 4 channels of this receiver that need no password are taken, the other 0 need the "
       "owner's password; try later or pick another one",
       2, 4},
      {"rx_chans=4 badp=1", false, "KiwiSDR: this receiver needs the owner's password", 4, 0},
      {"badp=0", false, "", 0, 0},
      {"badp=2", false, "KiwiSDR: the receiver is still starting up; try again in a minute", 0, 0},
      {"badp=3", false, "KiwiSDR: this receiver does not allow connections from your address", 0, 0},
      {"badp=5", false,
       "KiwiSDR: this receiver allows one connection per address and one from yours is still open; wait a few "
       "seconds and try again",
       0, 0},
      {"badp=6", false, "KiwiSDR: the receiver is updating its database; try again in a minute", 0, 0},
      {"badp=4", false, "KiwiSDR: connection refused (code 4)", 0, 0},
      {"badp=12", false, "KiwiSDR: connection refused (code 12)", 0, 0},
      {"badp=", false, "KiwiSDR: connection refused (code )", 0, 0},
      {"too_busy=0", false,
       "KiwiSDR: this receiver does not allow API clients (owner set 0 API channels); pick another one", 0, 0},
      {"too_busy=1", false, "KiwiSDR: receiver is full (all channels busy)", 0, 0},
      {"too_busy=", false, "KiwiSDR: receiver is full (all channels busy)", 0, 0},
      {"down=0 down=10", false, "", 0, 0},
      {"ip_limit=60,foo", false,
       "KiwiSDR: daily limit: this receiver allows 60 minutes a day from one address and today's are used up; "
       "pick another one",
       0, 0},
      {"redirect=kiwi2.example:8073", false, "KiwiSDR: redirect=kiwi2.example:8073", 0, 0},
      {"rx_chans=abc chan_no_pwd=+3", false, "", 0, 3},
      {"rx_chans=8 down=1 chan_no_pwd=3", false, "KiwiSDR: receiver is offline", 8, 0},
      {"rx_chans=8\u00a0chan_no_pwd=2\u2003x", false, "", 8, 2},  // Unicode white space
  };
  for (const auto& c : cases) {
    auto st = fresh_status();
    // The password flag selects the wrong-password text instead of the busy text for the same
    // badp=1 input.
    auto got = kiwi_refusal_text(c.msg, st, c.password);
    EXPECT_EQ(got.value_or(""), c.refusal) << c.msg;
    auto s = st->with([](const receiver::RxStatus& v) { return v; });
    EXPECT_EQ(s.rx_chans, c.rx_chans) << c.msg;
    EXPECT_EQ(s.chan_no_pwd, c.chan_no_pwd) << c.msg;
  }
}

// An offset of 100 kHz shifts both ends of the 0 to 30000 kHz range, giving {100, 30100}. A
// bandwidth token equal to 30000000 and an unreadable one leave that range as it was.
TEST(KiwiTexts, BandwidthAndOffsetMoveTheRange) {
  using Ranges = std::vector<std::pair<double, double>>;
  auto st = fresh_status();
  auto get = [&] { return st->with([](const receiver::RxStatus& v) { return v; }); };
  EXPECT_FALSE(kiwi_refusal_text("freq_offset=100", st, false));
  EXPECT_EQ(get().max_freq_khz, 30100);
  EXPECT_EQ(get().freq_offset_khz, 100);
  EXPECT_EQ(get().ranges_khz, (Ranges{{100, 30100}}));
  EXPECT_FALSE(kiwi_refusal_text("bandwidth=30000000 bandwidth=abc", st, false));
  EXPECT_EQ(get().max_freq_khz, 30100);
  EXPECT_EQ(get().ranges_khz, (Ranges{{100, 30100}}));
  // The server frequency is the dial minus the offset: 7074 - 100 = 6974.
  EXPECT_EQ(kiwi_server_khz(st, 7074), 6974);

  auto st2 = fresh_status();
  EXPECT_FALSE(kiwi_refusal_text("freq_offset=-5", st2, false));
  auto s2 = st2->with([](const receiver::RxStatus& v) { return v; });
  // A negative offset still lowers the top (30000 - 5 = 29995) but records no range.
  EXPECT_EQ(s2.max_freq_khz, 29995);
  EXPECT_TRUE(s2.ranges_khz.empty());

  auto st3 = fresh_status();
  EXPECT_FALSE(kiwi_refusal_text("freq_offset=10000", st3, false));
  // Offset 10000 with dial 7074 would give -2926 kHz; the tune line shows freq=0.000, so the
  // result is floored at zero.
  EXPECT_EQ(format_kiwi_tune("usb", 200, 3000, kiwi_server_khz(st3, 7074)),
            "SET mod=usb low_cut=200 high_cut=3000 freq=0.000");
  // With no offset, or with a poisoned status the function cannot read, the dial frequency passes
  // through unchanged.
  EXPECT_EQ(kiwi_server_khz(fresh_status(), 7074), 7074);
  auto poisoned = fresh_status();
  poisoned->poison_for_test();
  EXPECT_EQ(kiwi_server_khz(poisoned, 7074), 7074);
}

// kiwi_notable matches whole words case-insensitively. banned, Ban and bans count, but banana and
// urban do not contain the word. Refusal and timeout keys count, while routine keys such as
// bandwidth or audio_rate do not.
TEST(KiwiTexts, NotableTextsAreWordsNotSubstrings) {
  const std::pair<const char*, bool> cases[] = {
      {"bandwidth=30000000 rx_chans=8", false},
      {"you are banned", true},
      {"Ban active", true},
      {"2 bans left", true},
      {"banana=1", false},
      {"urban=1", false},
      {"too_busy=1", true},
      {"ip_limit=60", true},
      {"inactivity_timeout=1", true},
      {"down=1", true},
      {"kicked by admin", true},
      {"redirect=x", true},
      {"comp_ctr=0 audio_rate=12000", false},
  };
  for (const auto& [text, notable] : cases) EXPECT_EQ(kiwi_notable(text), notable) << text;
}

TEST(KiwiTexts, NumbersFramesAndUrls) {
  // Rates round to nearest (12000.5 to 12001, 12001.25 to 12001). Negatives clamp to 0, values too
  // big for 32 bits saturate at 4294967295, and non-numbers give nullopt.
  const std::pair<const char*, std::optional<uint32_t>> rates[] = {
      {"12000.5", 12001}, {"x", std::nullopt}, {"-3", 0u}, {"12001.25", 12001}, {"1e10", 4294967295u}};
  for (const auto& [s, v] : rates) EXPECT_EQ(read_kiwi_rate(s), v) << s;
  EXPECT_EQ(read_kiwi_unsigned("+7"), 7u);
  // One above the 32-bit maximum is rejected outright, unlike read_kiwi_rate, which saturates.
  EXPECT_EQ(read_kiwi_unsigned("4294967296"), std::nullopt);

  // Two fixed points of the S-meter conversion: raw 1000 reads -27 dB and raw 1270 reads 0 dB.
  EXPECT_EQ(kiwi_smeter_db(1000), -27.0f);
  EXPECT_EQ(kiwi_smeter_db(1270), 0.0f);
  std::vector<float> out;
  const int16_t s[] = {-32768, 32767};
  const std::string f = KiwiFake::snd_frame(7, 1000, s);
  EXPECT_EQ(read_snd_header(f).seq, 7u);
  convert_snd_samples(f, out);
  // Samples are divided by 32768, so -32768 maps to exactly -1.0 and 32767 to just under 1.0.
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
  // convert_snd_samples replaces the contents of out instead of appending: it held two samples,
  // now holds one, and then none.
  convert_snd_samples(f.substr(0, 13), out);  // a trailing odd byte is no sample
  EXPECT_EQ(out.size(), 1u);
  convert_snd_samples(f.substr(0, 10), out);
  EXPECT_TRUE(out.empty());

  EXPECT_EQ(kiwi_url("h", 8073, 1234, "W/F"), "ws://h:8073/kiwi/1234/W/F");
  EXPECT_EQ(kiwi_url("::1", 8073, 0, "SND"), "ws://[::1]:8073/kiwi/0/SND");
  // msg_text drops the MSG word and the spaces around the text, and replaces an invalid UTF-8 byte
  // with the Unicode replacement character.
  EXPECT_EQ(msg_text("MSG  a=1 \xff "), "a=1 \xef\xbf\xbd");
}

TEST(KiwiTexts, AuthCopyMasksEveryPasswordAlike) {
  // Any non-empty password becomes the same eight asterisks, so the copy does not reveal the
  // password's length. An empty one stays empty, and lines without auth pass unchanged.
  EXPECT_EQ(sent_copy("SET auth t=kiwi p=x"), "SET auth t=kiwi p=********");
  EXPECT_EQ(sent_copy("SET auth t=kiwi p=hunter2"), sent_copy("SET auth t=kiwi p=x"));
  EXPECT_EQ(sent_copy("SET auth t=kiwi p="), "SET auth t=kiwi p=");
  EXPECT_EQ(sent_copy("SET keepalive"), "SET keepalive");
}

// Each host holds a character that would alter the URL path, user part, query or fragment, split a
// header line, or cut a C string, or it is empty. It is refused before any socket is made, with no
// socket returned.
TEST(KiwiConnect, RefusesHostsThatWouldChangeTheRequest) {
  for (std::string host : std::vector<std::string>{"h/x", "u@h", "h?x", "h#x", "h x", "h\r\nX: y", std::string("h\0x", 3), ""}) {
    auto c = connect_kiwi(host, 8073, "SND", "", noop_emitter(), 500ms, 0);
    EXPECT_FALSE(c.socket);
    EXPECT_EQ(c.error.value_or(""), "KiwiSDR " + host + ":8073: invalid host");
  }
  // Nothing listens on the port of a fake that went away.
  uint16_t port;
  { port = KiwiFake().port(); }
  // The port belonged to a fake that has already been destroyed, so the connect fails, and the
  // error is prefixed with host:port.
  auto c = connect_kiwi("127.0.0.1", port, "SND", "", noop_emitter(), 2s, 0);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->rfind("KiwiSDR 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << *c.error;
}

TEST(KiwiConnect, PasswordNeverReachesEventsOrLog) {
  // The auth line carries the password on the wire, but the rx:sent event shows the masked copy,
  // and the log must never contain it. For "x", the search is for "p=x", since a bare x would
  // match unrelated log text.
  for (std::string pw : {"x", "hunter2"}) {
    Rig rig(pw);
    rig.sound();
    ASSERT_TRUE(rig.fake.wait_text("SND", "SET auth t=kiwi p=" + pw));
    // Waiting for this text to be handled orders the rx:sent check after the session has emitted
    // the auth line.
    rig.msg("rx_chans=1");
    EXPECT_EQ(rig.ev.named("rx:sent").at(0), "SET auth t=kiwi p=********");
    rig.ctx.stop->store(true);
    EXPECT_EQ(rig.finish(), "<normal end>");
    EXPECT_EQ(rig.log().find(pw == "x" ? "p=x" : pw), std::string::npos);
    EXPECT_EQ(rig.fake.targets().at(0), "/kiwi/1234/SND");
    // The stop closes with a close frame that carries no code.
    EXPECT_TRUE(rig.fake.wait_text("SND", "<close>"));
  }
}

// Tune, raw and rate inputs are handled differently before the login, which follows the rx_chans=8
// badp=0 text, than after it.
TEST(KiwiSound, LoginOrderTuningAndRates) {
  Rig rig;
  rig.sound();
  ASSERT_TRUE(rig.fake.wait_text("SND", "SET auth t=kiwi p="));
  // Before the login: a tune is kept for the login, raw lines are dropped,
  // and an announced rate goes into the login's AR OK.
  rig.tx->send(receiver::Tune{14074, "usb", 100, 2900});
  rig.tx->send(receiver::Raw{"SET zoom=3"});
  rig.msg("audio_rate=12000.5");
  rig.msg("rx_chans=8 badp=0");
  // Nine texts: the auth line, seven login lines and the keep-alive that closes the login.
  ASSERT_TRUE(rig.fake.wait([](const auto& seen) { return seen.size() >= 9; }));  // auth, login, keep-alive
  const std::string tune = "SET mod=usb low_cut=100 high_cut=2900 freq=14074.000";
  // The announced 12000.5 is rounded to 12001 in AR OK, and the tune sent before the login is the
  // one the login carries.
  auto want = audio_login("SET AR OK in=12001", tune);
  want.insert(want.begin(), "SET auth t=kiwi p=");
  EXPECT_EQ(rig.sent(), want);
  EXPECT_EQ(rig.fake.texts("SND").back(), "SET keepalive");  // the login ends with one
  EXPECT_EQ(rig.status().sample_rate, 12001u);

  // After it: raw SET lines, tunes, offsets and rates go out at once.
  rig.tx->send(receiver::Raw{"SETX"});
  rig.tx->send(receiver::Raw{"GET x"});
  rig.tx->send(receiver::Raw{"SET zoom=3"});
  rig.tx->send(receiver::Tune{7074, "lsb", 300, 2700});
  ASSERT_TRUE(rig.fake.wait_text("SND", "SET mod=lsb low_cut=300 high_cut=2700 freq=7074.000"));
  // An offset of 1000 re-sends the current tune at 7074 - 1000 = 6074 kHz.
  rig.msg("freq_offset=1000");
  // A readable audio_rate sends a new AR OK line at once; the unreadable sample_rate is ignored.
  rig.msg("audio_rate=8000 sample_rate=x");
  // -3 clamps to 0 Hz, which is refused with a log line; so is the explicit 0 that follows.
  rig.msg("audio_rate=-3");
  rig.msg("audio_rate=0 sample_rate=0");
  // A second badp=0 repeats the whole login, now with the latest rate (8000) and the offset tune.
  rig.msg("badp=0");
  // Eleven more lines: zoom, two tunes and AR OK, then the seven lines of the repeated login.
  ASSERT_TRUE(eventually([&] { return rig.sent().size() >= want.size() + 11; }));
  std::vector<std::string> after = {"SET zoom=3", "SET mod=lsb low_cut=300 high_cut=2700 freq=7074.000",
                                    "SET mod=lsb low_cut=300 high_cut=2700 freq=6074.000", "SET AR OK in=8000 out=44100"};
  auto again = audio_login("SET AR OK in=8000", "SET mod=lsb low_cut=300 high_cut=2700 freq=6074.000");
  after.insert(after.end(), again.begin(), again.end());
  auto got = rig.sent();
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(want.size()), got.end()), after);
  // A rate that rounds to 0 leaves the chain at the rate it had.
  EXPECT_EQ(rig.status().sample_rate, 8000u);
  EXPECT_NE(rig.log().find("ignoring audio_rate=-3, keeping 8000 Hz"), std::string::npos);
  // rx:msg carries the server's text as received, not the rounded rate.
  EXPECT_EQ(rig.ev.named("rx:msg").at(0), "audio_rate=12000.5");
}

// A keep-alive is due only when strictly more than 1000 ms have passed: none at 1000 ms, one at
// 1001 ms. Another 1000 ms after that is again not enough for a second one.
TEST(KiwiSound, KeepAliveIsDueAfterMoreThanASecond) {
  Rig rig;
  rig.sound();
  ASSERT_TRUE(rig.fake.wait_text("SND", "SET auth t=kiwi p="));
  auto keepalives = [&] {
    auto t = rig.fake.texts("SND");
    return std::count(t.begin(), t.end(), std::string("SET keepalive"));
  };
  rig.msg("a=0");  // the session's clock started once it reads
  rig.clock.advance(1000ms);
  rig.msg("a=1");
  // Two texts after the advance make sure the session has read the clock after 1000 ms had passed,
  // so a missing keep-alive is a real result and not a race.
  rig.msg("a=2");  // the session looked at the clock after a=1 at least once
  EXPECT_EQ(keepalives(), 0);
  rig.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return keepalives() == 1; })) << ::testing::PrintToString(rig.fake.texts("SND"));
  rig.clock.advance(1000ms);
  rig.msg("a=3");
  rig.msg("a=4");
  EXPECT_EQ(keepalives(), 1);
}

TEST(KiwiSound, SequenceGapsShortFramesAndSmeter) {
  Rig rig;
  rig.sound();
  ASSERT_TRUE(rig.fake.wait_text("SND", "SET auth t=kiwi p="));
  const int16_t one[] = {100};
  auto frame = [&](uint32_t seq, uint16_t sm = 1000) { return KiwiFake::snd_frame(seq, sm, one); };
  auto drops = [&] { return rig.status().audio_drops; };
  for (uint32_t seq : {10u, 11u}) rig.fake.push("SND", frame(seq));
  // A 9-byte frame is too short for its sequence number to be read, so it neither counts nor moves
  // the expected number.
  rig.fake.push("SND", frame(12).substr(0, 9));  // too short: not even its number counts
  rig.fake.push("SND", frame(15));
  // 11 then 15 means 12, 13 and 14 are missing: 15 - 11 - 1 = 3.
  ASSERT_TRUE(eventually([&] { return drops() == 3; }));
  rig.fake.push("SND", frame(1020));
  rig.fake.push("SND", frame(4294967295u));
  // A 10-byte frame has a sequence number and a reading but no samples. It still sets the S-meter
  // (raw 1270 reads 0 dB), and its number is used for gap counting.
  rig.fake.push("SND", frame(1, 1270).substr(0, 10));  // no samples, still an S-meter reading
  ASSERT_TRUE(eventually([&] { return rig.status().smeter_db == 0.0f; }));
  EXPECT_EQ(drops(), 4u);  // 1020 and the jump back count nothing; the wrap to 1 counts one
  const std::string log = rig.log();
  EXPECT_NE(log.find("kiwi audio: 3 frame(s) lost (seq 11 \u2192 15)"), std::string::npos) << log;
  // From 4294967295 the next expected number wraps to 0, so arriving at 1 counts 0 as the one lost
  // frame.
  EXPECT_NE(log.find("kiwi audio: 1 frame(s) lost (seq 4294967295 \u2192 1)"), std::string::npos) << log;
}

// The end reason is the close code plus its reason when one is given. A notable text seen earlier
// replaces the close code, and a later routine text (a=1) does not clear it. Only routine texts
// before a close with no code give no suffix.
TEST(KiwiSound, ServerCloseSuffixes) {
  struct Case {
    std::vector<KiwiFake::Step> script;
    std::string suffix;
  };
  const Case cases[] = {
      {{KiwiFake::close(1000, "bye")}, " (1000 bye)"},
      {{KiwiFake::msg("bandwidth=30000000"), KiwiFake::msg("inactivity timeout reached"), KiwiFake::msg("a=1"),
        KiwiFake::close(1000)},
       " (inactivity timeout reached)"},
      {{KiwiFake::msg("bandwidth=30000000 rx_chans=8"), KiwiFake::close()}, ""},
      // Servers that send their close frame and keep the socket open: the
      // close still ends the session with its reason, also when a keep-alive
      // is being sent as it arrives.
      {{KiwiFake::await("SET auth t=kiwi p="), KiwiFake::raw(ws_frame(0x8, "\x03\xe8" "bye"))}, " (1000 bye)"},
      {{KiwiFake::await("SET auth t=kiwi p="), KiwiFake::raw(ws_frame(0x8, ""))}, ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.fake.script("SND", c.script);
    rig.sound();
    // Scripts that start with an await are the close-frame-only cases; the clock is moved past the
    // keep-alive interval there so a keep-alive write overlaps the close.
    if (c.script.front().kind == KiwiFake::Step::Kind::AwaitText) {
      ASSERT_TRUE(rig.fake.wait_text("SND", "SET auth t=kiwi p="));
      rig.clock.advance(1001ms);  // a keep-alive is due
    }
    EXPECT_EQ(rig.finish(), "KiwiSDR 127.0.0.1:" + std::to_string(rig.fake.port()) + " closed the connection" + c.suffix);
  }
  // A refusal ends the session with its text; a dropped connection is lost.
  Rig refused;
  refused.fake.script("SND", {KiwiFake::msg("rx_chans=4 badp=1")});
  refused.sound();
  EXPECT_EQ(refused.finish(), "KiwiSDR: this receiver needs the owner's password");
  Rig dropped;
  dropped.fake.script("SND", {KiwiFake::drop()});
  dropped.sound();
  EXPECT_EQ(dropped.finish().rfind("KiwiSDR connection lost: ", 0), 0u);
}

// Each malformed frame must end the session as a protocol break. The text must name its cause
// through the keyword in says: limit, masked, utf8 or opcode.
TEST(KiwiSound, BrokenFramesEndTheSessionWithAProtocolError) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string says;
  };
  const Case cases[] = {
      {"a length of 2^63 bytes", ws_frame(0x2, "", std::string("\x80\0\0\0\0\0\0\0", 8)), "limit"},
      {"a masked frame", std::string("\x82\x81" "abcd" "x", 7), "masked"},
      {"a text frame of invalid UTF-8", ws_frame(0x1, "\xc3\x28"), "utf8"},
      {"the reserved opcode 3", ws_frame(0x3, ""), "opcode"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.fake.script("SND", {KiwiFake::await("SET auth t=kiwi p="), KiwiFake::raw(c.bytes)});
    rig.sound();
    ASSERT_TRUE(rig.fake.wait_text("SND", "SET auth t=kiwi p="));
    // Keeps a keep-alive write overlapping the read of the broken frame, so the error comes from
    // the frame itself whichever step meets it first.
    rig.clock.advance(1001ms);  // a keep-alive is due while the frame is read
    const std::string end = rig.finish();
    EXPECT_EQ(end.rfind("KiwiSDR connection lost: the server broke the WebSocket protocol: ", 0), 0u) << c.what << ": " << end;
    EXPECT_NE(end.find(c.says), std::string::npos) << c.what << ": " << end;
  }
}

TEST(KiwiSound, ServerThatSendsNoSoundTimesOut) {
  Rig silent;
  silent.sound();
  ASSERT_TRUE(silent.fake.wait_text("SND", "SET auth t=kiwi p="));
  // The server accepts the login and then sends no SND frame, so the no-sound timer is the only
  // thing that can end the session.
  silent.msg("rx_chans=4 badp=0");  // accepted, then nothing
  // Advancing by exactly kKiwiNoSoundTimeout is enough to end the session, and the reason shows
  // the limit as "15 s".
  silent.clock.advance(kKiwiNoSoundTimeout);
  EXPECT_EQ(silent.finish(),
            "KiwiSDR 127.0.0.1:" + std::to_string(silent.fake.port()) + ": timed out: no sound from the receiver in 15 s");

  // Once sound came, quiet spells are no failure.
  Rig sounding;
  sounding.sound();
  ASSERT_TRUE(sounding.fake.wait_text("SND", "SET auth t=kiwi p="));
  const int16_t one[] = {1};
  sounding.fake.push("SND", KiwiFake::snd_frame(1, 1000, one));
  // Waiting for the -27 dB reading proves the frame was handled before the clock jumps.
  ASSERT_TRUE(eventually([&] { return sounding.status().smeter_db == -27.0f; }));
  // Twice the timeout passes with no end, because the limit applies only until the first sound
  // frame; the following a=1 confirms the session read the clock after the jump.
  sounding.clock.advance(kKiwiNoSoundTimeout * 2);
  sounding.msg("a=1");
  sounding.ctx.stop->store(true);
  EXPECT_EQ(sounding.finish(), "<normal end>");
}

// The dial of 100500 kHz minus the server offset of 100000 gives cf=500.000. Zoom 20 is sent as
// requested in the login, but a later Waterfall command with zoom 20 is sent as zoom=14.
TEST(KiwiWaterfall, LinesZoomAndCentre) {
  Rig rig;
  rig.ctx.params.wf_zoom = 20;
  rig.ctx.params.freq_khz = 100500;
  rig.waterfall();
  ASSERT_TRUE(rig.fake.wait_text("W/F", "SET auth t=kiwi p="));
  rig.fake.push("W/F", KiwiFake::msg_frame("freq_offset=100000 badp=0"));
  ASSERT_TRUE(rig.fake.wait_text("W/F", "SET wf_speed=4"));
  EXPECT_EQ(rig.sent("W/F"), (std::vector<std::string>{"SET auth t=kiwi p=", "SET ident_user=Kestrelon",
                                                       "SET zoom=20 cf=500.000", "SET maxdb=0 mindb=-110",
                                                       "SET wf_comp=0", "SET interp=13", "SET wf_speed=4"}));
  rig.fake.push("W/F", KiwiFake::wf_frame("").substr(0, 14));  // no line
  rig.fake.push("W/F", KiwiFake::wf_frame(""));
  ASSERT_TRUE(eventually([&] { return rig.ev.named("rx:wf").size() == 1; }));
  rig.tx->send(receiver::Waterfall{20, 100600});
  ASSERT_TRUE(rig.fake.wait_text("W/F", "SET zoom=14 cf=600.000"));
  rig.fake.push("W/F", KiwiFake::wf_frame("\x01\xff"));
  ASSERT_TRUE(eventually([&] { return rig.ev.named("rx:wf").size() == 2; }));
  auto wf = rig.ev.named("rx:wf");
  EXPECT_EQ(wf[0]["bins"], "");
  EXPECT_EQ(wf[0]["seq"], 1);
  EXPECT_EQ(wf[0]["cf_khz"], 100500.0);
  // Bins are the line bytes in base64; here the two bytes 0x01 and 0xff.
  EXPECT_EQ(wf[1]["bins"], "Af8=");
  EXPECT_EQ(wf[1]["zoom"], 14);
  EXPECT_EQ(wf[1]["cf_khz"], 100600.0);
  // The span at zoom 14 is 30000 kHz divided by 2^14 = 16384.
  EXPECT_EQ(wf[1]["span_khz"], 30000.0 / 16384);
  EXPECT_EQ(wf[1]["seq"], 2);
  EXPECT_EQ(rig.status().wf_zoom, 14);
  EXPECT_EQ(rig.status().wf_cf_khz, 100600.0);
  // Text frames on the waterfall stream are not reported as rx:msg.
  EXPECT_TRUE(rig.ev.named("rx:msg").empty());
}

// Three connections in a row answer too_busy=1. The thread reconnects 30 s apart, emits one notice
// for all three, and logs a warning for each.
TEST(KiwiWaterfall, FullReceiverIsRetriedEveryThirtySecondsAndToldOnce) {
  Rig rig;
  for (int i = 0; i < 3; ++i) rig.fake.script("W/F", {KiwiFake::msg("too_busy=1")});
  rig.waterfall();
  // Each wait of the thread gets half a second, once.
  uint64_t moved = 0;
  auto drive_until = [&](auto&& pred) {
    // A real-time bound, so a thread that never reconnects fails the test instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      if (rig.clock.waits_begun() > moved) {
        ++moved;
        rig.clock.advance(500ms);
      }
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  };
  std::vector<core::Clock::steady_tp> at;
  for (int run = 1; run <= 3; ++run) {
    ASSERT_TRUE(drive_until([&] { return rig.fake.connections() == run; })) << run;
    at.push_back(rig.clock.now());
  }
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_EQ(at[i] - at[i - 1], 30s);
  }
  const auto third = rig.clock.now();
  // Drives ten more seconds after the third connection to show that no further notice appears in
  // the meantime.
  ASSERT_TRUE(drive_until([&] { return rig.clock.now() - third >= 10s; }));
  EXPECT_EQ(rig.ev.named("rx:notice"),
            (std::vector<Json>{
                "waterfall: all waterfall channels of this receiver are taken, the sound plays on; trying again every "
                "30 s"}));
  const std::string log = rig.log();
  size_t warnings = 0;
  // The first search uses the full warning and later ones use a shorter prefix, starting one past
  // the previous hit so each warning counts once.
  for (size_t i = log.find("kiwi waterfall: KiwiSDR: receiver is full (all channels busy)"); i != std::string::npos;
       i = log.find("kiwi waterfall: KiwiSDR: receiver is full", i + 1))
    ++warnings;
  EXPECT_EQ(warnings, 3u);
  // A stop during the wait ends the thread at its next half-second step.
  rig.ctx.stop->store(true);
  const auto stopped = rig.clock.now();
  ASSERT_TRUE(drive_until([&] { return rig.done.load(); }));
  // The stop is seen at the next half-second step of the retry wait, so at most 500 ms pass, and
  // no fourth connection is made.
  EXPECT_LE(rig.clock.now() - stopped, 500ms);
  EXPECT_EQ(rig.fake.connections(), 3);
}

// probe_kiwi collects rx_chans and chan_no_pwd_true from every text up to badp=0, whether they
// came earlier or in the same text. Plain chan_no_pwd is ignored, leaving 0. badp=1 and badp=5
// both read "password required". too_busy, the last down token and redirect are returned as they
// stand. Silence gives "no auth reply".
TEST(KiwiProbe, AnswersByTheWholeText) {
  struct Case {
    std::vector<std::string> msgs;
    std::string answer;  // empty: a reply with the counts
    uint32_t rx_chans = 0, chan_no_pwd = 0;
  };
  const Case cases[] = {
      {{"rx_chans=8 chan_no_pwd_true=6", "badp=0"}, "", 8, 6},
      {{"chan_no_pwd_true=6", "badp=0"}, "", 0, 6},
      {{"badp=0 rx_chans=8 chan_no_pwd_true=6"}, "", 8, 6},
      {{"chan_no_pwd=6 badp=0"}, "", 0, 0},
      {{"badp=1"}, "password required"},
      {{"badp=5"}, "password required"},
      {{"too_busy=0"}, "too_busy=0"},
      {{"too_busy=1"}, "too_busy=1"},
      {{"down=0 down=1"}, "down=1"},
      {{"redirect=x:8073"}, "redirect=x:8073"},
      {{}, "no auth reply"},
  };
  for (const auto& c : cases) {
    KiwiFake fake;
    KiwiFake::Script s = {KiwiFake::await("SET auth t=kiwi p=")};
    for (const auto& m : c.msgs) s.push_back(KiwiFake::msg(m));
    fake.script("SND", s);
    // 700 ms is the probe's whole wait, so the empty script reaches "no auth reply" within it.
    auto r = probe_kiwi("127.0.0.1", fake.port(), 700ms);
    if (c.answer.empty()) {
      ASSERT_TRUE(std::holds_alternative<KiwiProbeReply>(r)) << std::get<std::string>(r);
      EXPECT_EQ(std::get<KiwiProbeReply>(r).rx_chans, c.rx_chans) << c.msgs.back();
      EXPECT_EQ(std::get<KiwiProbeReply>(r).chan_no_pwd, c.chan_no_pwd) << c.msgs.back();
      // A successful probe ends with a close frame to the server.
      EXPECT_TRUE(fake.wait_text("SND", "<close>"));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.answer);
    }
  }
  KiwiFake gone;
  gone.script("SND", {KiwiFake::drop()});
  auto r = probe_kiwi("127.0.0.1", gone.port(), 2s);
  EXPECT_EQ(std::get<std::string>(r).rfind("KiwiSDR connection lost: ", 0), 0u);
}

TEST(KiwiMeasure, MediansWindowsAndRefusals) {
  // Times in seconds since the connection opened; T = 2 s.
  auto levels = [](KiwiMeasurement& m, std::vector<std::pair<double, float>> on,
                   std::vector<std::pair<double, float>> beside) {
    std::vector<std::string> sent;
    for (auto [t, db] : on)
      for (auto& s : m.on_level(db, t).send) sent.push_back(s);
    for (auto [t, db] : beside)
      for (auto& s : m.on_level(db, t).send) sent.push_back(s);
    return sent;
  };
  {
    // A window of T = 2 s. The on-window runs to T/2 and any reading from 0.25 s onward counts;
    // the reading that passes T/2 is counted, then the receiver is retuned. The beside window then
    // runs in the same way.
    KiwiMeasurement m(14074, "usb", 200, 3000, 2);
    EXPECT_TRUE(m.on_level(-50, 1.0).send.empty());  // before the login: dropped
    // With audio_rate given twice, the last value (11025) goes into AR OK, and the login ends with
    // a keep-alive here.
    auto login = m.on_text("audio_rate=8000 badp=0 audio_rate=11025", 0);
    auto want = audio_login("SET AR OK in=11025", "SET mod=usb low_cut=200 high_cut=3000 freq=14074.000");
    want.push_back("SET keepalive");
    EXPECT_EQ(login.send, want);
    // A second badp=0 does not repeat the login.
    EXPECT_TRUE(m.on_text("audio_rate=9000 badp=0", 0.1).send.empty());
    // on: 0.25 settles; 1.2 is exactly the window and stays; 1.25 ends it.
    auto sent = levels(m, {{0.25, -10}, {0.5, -80}, {0.6, -75}, {0.7, -90}, {0.8, -70}, {1.2, -85}, {1.25, -72}},
                       {{1.5, -1}, {1.6, -60}, {1.7, -62}, {2.1, -61}, {2.2, -99}});
    // The beside tune for usb at 14074 kHz lies 6.5 kHz up, at 14080.500.
    EXPECT_EQ(sent, (std::vector<std::string>{"SET mod=usb low_cut=200 high_cut=3000 freq=14080.500"}));
    EXPECT_TRUE(m.done());
    auto r = std::get<KiwiLevels>(m.result());
    // The median of an even count takes the upper middle: sorted -90 -85 -80 -75 -72 -70, element
    // 3 of 0 to 5 is -75.
    EXPECT_EQ(r.on, -75);  // -90 -85 -80 -75 -72 -70
    EXPECT_EQ(r.beside, -61);
  }
  const std::pair<double, std::string> seconds[] = {
      {1500, "freq=1504.500"}, {1800, "freq=1806.500"}, {1799.9, "freq=1804.400"}};
  for (const auto& [f, want] : seconds) {
    KiwiMeasurement m(f, "am", -4000, 4000, 2);
    m.on_text("badp=0", 0);
    auto sent = levels(m, {{0.5, 1}, {1.3, 1}}, {});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(want), std::string::npos) << sent[0];
  }
  {
    KiwiMeasurement four(7074, "usb", 200, 3000, 2), five(7074, "usb", 200, 3000, 2);
    four.on_text("badp=0", 0);
    five.on_text("badp=0", 0);
    levels(four, {{0.4, 1}, {0.5, 2}, {0.6, 3}, {1.3, 4}}, {{1.7, 5}, {1.8, 6}});
    levels(five, {{0.4, 1}, {0.5, 2}, {0.6, 3}, {0.7, 4}, {1.3, 5}}, {{1.7, 5}, {1.8, 6}, {1.9, 7}, {2.2, 9}});
    // Four on-readings are too few and fail the whole measurement, while five give a median of 3.
    EXPECT_EQ(std::get<std::string>(four.result()), "no audio from the receiver");
    EXPECT_EQ(std::get<KiwiLevels>(five.result()).on, 3);
    EXPECT_EQ(std::get<KiwiLevels>(five.result()).beside, 7);
    KiwiMeasurement two(7074, "usb", 200, 3000, 2);
    two.on_text("badp=0", 0);
    levels(two, {{0.4, 1}, {0.5, 2}, {0.6, 3}, {0.7, 4}, {1.3, 5}}, {{1.7, 5}, {2.2, 6}});
    // Too few beside readings do not fail: beside becomes the -999 marker while on stands.
    EXPECT_EQ(std::get<KiwiLevels>(two.result()).beside, -999);
  }
  const std::pair<const char*, const char*> refusals[] = {
      {"badp=5", "refused (badp=5)"}, {"badp=", "refused (badp=)"}, {"too_busy=0", "too_busy=0"},
      {"down=1", "down=1"},           {"redirect=h:1", "redirect=h:1"}};
  for (const auto& [msg, answer] : refusals) {
    KiwiMeasurement m(7074, "usb", 200, 3000, 2);
    // Refusals end the measurement with an answer at once. A badp code is wrapped in "refused
    // (...)", and other refusal tokens are returned as they stand.
    EXPECT_EQ(m.on_text(msg, 0).answer.value_or(""), answer);
  }
}

// A feeder thread plays the server's sound once the login's last line has arrived. It sends raw
// 1000 (-27 dB) until the beside tune line is seen, then 670, which the measurement reads as -60
// dB.
TEST(KiwiMeasure, OverTheWire) {
  KiwiFake fake;
  fake.script("SND", {KiwiFake::await("SET auth t=kiwi p="), KiwiFake::msg("audio_rate=12000 badp=0")});
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const int16_t none[] = {0};
    uint32_t seq = 0;
    while (!stop) {
      // A 0 ms wait only checks whether the text has already arrived; it never blocks the 40 ms
      // pacing.
      if (fake.wait_text("SND", "SET gen=0 mix=-1", 0ms)) {
        const bool beside = fake.wait_text("SND", "SET mod=usb low_cut=200 high_cut=3000 freq=14080.500", 0ms);
        fake.push("SND", KiwiFake::snd_frame(++seq, beside ? 670 : 1000, none));
      }
      std::this_thread::sleep_for(40ms);
    }
  });
  auto r = measure_kiwi_signal("127.0.0.1", fake.port(), "", 14074, "usb", 200, 3000, 2.0f);
  stop = true;
  feeder.join();
  ASSERT_TRUE(std::holds_alternative<KiwiLevels>(r)) << std::get<std::string>(r);
  EXPECT_EQ(std::get<KiwiLevels>(r).on, -27.0f);
  EXPECT_EQ(std::get<KiwiLevels>(r).beside, -60.0f);
  EXPECT_TRUE(fake.wait_text("SND", "<close>"));
}

// A slot from WSJT-X's simulator streamed by the fake in real time, through
// rx_start, the sound session, the chain and the codec to the heard list.
TEST(KiwiRoad, SimulatedSlotDecodesIntoTheHeardList) {
  // The test is marked as needing a peer and skipped when the simulator tool is absent.
  const std::string sim = test::find_tool("ft8sim");
  if (sim.empty()) MISSING_PEER() << "ft8sim is not installed";
  test::TempDir t;
  int rc = -1;
  test::run_capture({"bash", "-c", "cd '" + t.path().string() + "' && '" + sim + "' 'CQ K1ABC FN42' 1500 0 0 0 1 -10"},
                    &rc);
  ASSERT_EQ(rc, 0);
  // The simulator writes its slot as a WAV in the temporary directory; 12000 Hz is the rate at
  // which the frames below are paced.
  const auto audio = receiver::read_wav(t.path() / "000000_000001.wav");
  ASSERT_EQ(audio.rate, 12000u);

  App app;
  auto st = test::manage_decode_state(app, t.path());
  // Replaces the receiver state so that rx_start runs the kiwi sound session against the fake.
  st->rx.with([](receiver::ReceiverState& rx) {
    rx = receiver::new_receiver_state();
    rx.sources.kiwi = run_kiwi_session;
  });
  auto sink = std::make_shared<Events>();
  app.events().set_sink(sink);

  KiwiFake fake;
  fake.script("SND", {KiwiFake::await("SET auth t=kiwi p="), KiwiFake::msg("audio_rate=12000 badp=0")});
  auto started = test::call(app, "rx_start",
                            {{"params", {{"host", "127.0.0.1"}, {"port", fake.port()}, {"freq_khz", 14074},
                                         {"mode", "usb"}, {"ft8", true}}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  // The last login line shows the session is ready for sound before any frame is pushed.
  ASSERT_TRUE(fake.wait_text("SND", "SET gen=0 mix=-1"));

  // From the next 15-s boundary of UTC, 512 samples a frame at 12 kHz.
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Rounds up to the next multiple of 15 s, for example 07.3 s gives 07 + 8 = 15; exactly on :15
  // gives :30, never the same second.
  const auto boundary = time_point_cast<seconds>(now) + seconds(15 - duration_cast<seconds>(now.time_since_epoch()).count() % 15);
  std::this_thread::sleep_until(boundary);
  const auto t0 = steady_clock::now();
  std::vector<int16_t> pcm(512);
  uint32_t seq = 0;
  for (size_t at = 0; at < audio.samples.size(); at += 512) {
    const size_t n = std::min<size_t>(512, audio.samples.size() - at);
    for (size_t i = 0; i < n; ++i)
      pcm[i] = static_cast<int16_t>(std::lround(std::clamp(audio.samples[at + i], -1.0f, 1.0f) * 32767.0f));
    fake.push("SND", KiwiFake::snd_frame(seq++, 1000, std::span<const int16_t>(pcm.data(), n)));
    // Paced against t0 and not against the last wake-up, so delays do not accumulate. The first
    // frame ends at 512 * 1000000 / 12000 = 42666 us.
    std::this_thread::sleep_until(t0 + microseconds((at + n) * 1'000'000 / 12000));
  }
  // Up to 20 s, since the decode comes only after the slot's audio has been streamed and
  // processed.
  ASSERT_TRUE(eventually([&] { return !sink->named("rx:decode").empty(); }, 20s));
  EXPECT_EQ(sink->named("rx:decode").at(0)["text"], "CQ K1ABC FN42");
  auto rows = test::call(app, "list_heard", {{"filter", Json::object()}});
  ASSERT_TRUE(rows.ok) << rows.value.dump();
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0]["call"], "K1ABC");
  (void)test::call(app, "rx_stop");
  // Both idle waits follow rx_stop, so no receiver or decode thread is left when the sink is
  // cleared and the app shuts down.
  EXPECT_TRUE(receiver::wait_receiver_threads_idle(10s));
  EXPECT_TRUE(receiver::wait_slot_decodes_idle(10s));
  app.events().set_sink(nullptr);
  app.shutdown();
}
