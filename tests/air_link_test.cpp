// The online band link against a loopback wss fake whose certificate the
// test trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "fakes/air_fake.hpp"
#include "rig/air.hpp"
#include "rig_test_util.hpp"
#include "event_recorder.hpp"
#include "test_util.hpp"

namespace quorin::rig {
namespace {

using namespace std::chrono_literals;
using test::AirFake;
using test::eventually;

// Turns one connect attempt into a string: "connected" on success, otherwise the core::Error text,
// so each test can compare refusal messages directly; only the base and the token vary, while
// grid, kHz and mode stay fixed.
std::string connect_error(const std::string& base, const std::string& token = "T0k") {
  try {
    air_connect(base, token, "JO22", 14074, "usb");
    return "connected";
  } catch (const core::Error& e) {
    return e.what();
  }
}

// The fake as the site: QUORIN_SITE_URL points at it, its certificate trusted.
struct Site {
  // The fake is declared before the two ScopedEnv members, so it is built first and its base() and
  // cert() can be read when they are set; members are destroyed in reverse order, so the variables
  // are restored before the fake goes away.
  AirFake fake;
  test::ScopedEnv site{"QUORIN_SITE_URL", fake.base().c_str()};
  test::ScopedEnv trust{"SSL_CERT_FILE", fake.cert().string().c_str()};
};

// The stations the link reported, in order.
std::vector<Json> stations(const test::EventRecorder& ev) { return ev.named("air:stations"); }

// The query values are percent-encoded with upper-case hex: '+' becomes %2B, '/' becomes %2F, a
// space becomes %20 and each UTF-8 byte is encoded on its own. https maps to wss and http to ws,
// and the frequency shows a fraction only when it has one.
TEST(AirLink, UrlAndMessageTexts) {
  EXPECT_EQ(air_url("https://site.example", "T0k+/ en", "JO22ab", 14074, "usb"),
            "wss://site.example/api/v1/air?token=T0k%2B%2F%20en&grid=JO22ab&khz=14074&mode=usb");
  EXPECT_EQ(air_url("http://h:8080", "", "FN-2", 7074.5, "a b"), "ws://h:8080/api/v1/air?token=&grid=FN-2&khz=7074.5&mode=a%20b");
  EXPECT_EQ(air_url("https://h", "\xc3\xa9", "", 7074, "usb"), "wss://h/api/v1/air?token=%C3%A9&grid=&khz=7074&mode=usb");
  // Tune messages have sorted keys and always write khz as a float, so 14074 becomes 14074.0 and
  // NaN becomes null.
  EXPECT_EQ(air_tune_json(14074, "usb"), R"({"khz":14074.0,"mode":"usb","t":"tune"})");
  EXPECT_EQ(air_tune_json(7074.0, "lsb"), R"({"khz":7074.0,"mode":"lsb","t":"tune"})");
  EXPECT_EQ(air_tune_json(NAN, "usb"), R"({"khz":null,"mode":"usb","t":"tune"})");
  EXPECT_EQ(air_ptt_json(true), R"({"on":true,"t":"ptt"})");
}

// Every refusal happens before a connection, and no text shows the query.
TEST(AirLink, TheTokenGoesOnlyToTheSitesSecureAddress) {
  Site s;
  ASSERT_TRUE(s.fake.ok());
  AirFake foreign("127.0.0.2");
  ASSERT_TRUE(foreign.ok());
  const std::string p = std::to_string(s.fake.port());
  const struct {
    std::string base, want;
  } cases[] = {
      {"http://127.0.0.1:" + p, "online band: not the site's secure address: ws://127.0.0.1:" + p + "/api/v1/air"},
      {"ws://127.0.0.1:" + p, "online band: not the site's secure address: ws://127.0.0.1:" + p + "/api/v1/air"},
      {foreign.base(), "online band: not the site's secure address: wss://127.0.0.2:" + std::to_string(foreign.port()) +
                           "/api/v1/air"},
      {"ftp://127.0.0.1", "not a ws url: ftp://127.0.0.1/api/v1/air"},
      {"https://:443", "no host in wss://:443/api/v1/air"},
  };
  // Each case passes "secret-token" and checks that it is absent from the text; the messages give
  // the path without the query.
  for (const auto& c : cases) {
    const std::string e = connect_error(c.base, "secret-token");
    EXPECT_EQ(e, c.want) << c.base;
    EXPECT_EQ(e.find("secret-token"), std::string::npos);
  }
  // Zero connections on both fakes shows that every case is refused before anything reaches a
  // server.
  EXPECT_EQ(foreign.connections(), 0);
  EXPECT_EQ(s.fake.connections(), 0);
}

TEST(AirLink, CertificatesAreChecked) {
  // The certificate names another host; even though it is trusted through SSL_CERT_FILE, the name
  // check still fails.
  AirFake wrong_name("127.0.0.1", "elsewhere.invalid");
  ASSERT_TRUE(wrong_name.ok());
  {
    test::ScopedEnv site("QUORIN_SITE_URL", wrong_name.base().c_str());
    test::ScopedEnv trust("SSL_CERT_FILE", wrong_name.cert().string().c_str());
    EXPECT_NE(connect_error(wrong_name.base()).find("certificate verify failed"), std::string::npos);
  }
  AirFake good;
  test::TempDir other;
  // An empty PEM file as the trust store trusts nothing, so the good fake's certificate fails
  // verification and the fake is expected to record no connection.
  test::write_file(other.path() / "none.pem", "");
  test::ScopedEnv site("QUORIN_SITE_URL", good.base().c_str());
  test::ScopedEnv trust("SSL_CERT_FILE", (other.path() / "none.pem").string().c_str());
  const std::string e = connect_error(good.base());
  EXPECT_TRUE(e.starts_with("online band: ")) << e;
  EXPECT_NE(e.find("certificate verify failed"), std::string::npos) << e;
  EXPECT_EQ(good.connections(), 0);
}

TEST(AirLink, HelloVariants) {
  Site s;
  const struct {
    std::string hello;
    std::vector<std::string> before;
    bool listener;
  } cases[] = {
      {R"({"listener":true})", {}, true},
      {R"({})", {}, false},
      {R"({"listener":"yes"})", {}, false},
      {R"([1])", {}, false},
      {R"({"listener":true})", {"not json", "{broken"}, true},
  };
  // listener is true only when the hello is an object whose listener is literally true; non-JSON
  // texts sent before the hello are skipped.
  for (const auto& c : cases) {
    s.fake.greet(AirFake::Greeting::Hello, c.hello, c.before);
    auto conn = air_connect(s.fake.base() + "", "T0k+/ en", "JO22", 14074, "usb");
    EXPECT_EQ(conn.listener, c.listener) << c.hello;
  }
  // The last connect's request target shows the token encoded as in the air_url test.
  EXPECT_EQ(s.fake.targets().back(), "/api/v1/air?token=T0k%2B%2F%20en&grid=JO22&khz=14074&mode=usb");

  s.fake.greet(AirFake::Greeting::CloseFirst);
  EXPECT_EQ(connect_error(s.fake.base()), "online band: the server closed the link (is the key valid?)");

  // Silence: 8 s on the program's clock.
  s.fake.greet(AirFake::Greeting::Silent);
  // The ManualClock replaces the program's clock, so the 8 s timeout moves only through advance();
  // the old clock is restored afterwards.
  core::ManualClock clock;
  auto* old = core::set_clock(&clock);
  const int before = s.fake.connections();
  std::string e;
  std::thread t([&] { e = connect_error(s.fake.base()); });
  // The test waits for the connection before advancing, so the timeout is already counting; the
  // sleeps give the thread time to block on the clock. At 7999 ms there is still no error, and the
  // extra 1 ms reaches 8000 ms and ends the attempt.
  ASSERT_TRUE(s.fake.await_connections(before + 1));
  std::this_thread::sleep_for(60ms);
  clock.advance(7999ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(e.empty());
  clock.advance(1ms);
  t.join();
  core::set_clock(old);
  EXPECT_EQ(e, "online band: no answer from the server");
}

TEST(AirLink, ReceivesStationsAndAudioAndSendsWhatIsQueued) {
  Site s;
  test::EventRecorder ev;
  auto link = open_air_link(s.fake.base(), "T0k", "JO22", 14074, "usb", ev.emitter());
  // Opening the link makes it the current link, which attach_to_current_air_link and stop_link
  // rely on later.
  ASSERT_EQ(current_air_link(), link);
  ASSERT_TRUE(s.fake.await_connections(1));
  // Audio before anyone listens is dropped.
  s.fake.send_binary(std::string("\x01\x00", 2));
  s.fake.send_text(R"({"t":"stations","list":[{"call":"K1ABC"}]})");
  ASSERT_TRUE(eventually([&] { return stations(ev).size() == 1; }));
  // After the attach, the receiver gets AudioRate 12000 and then one block per frame. Five bytes
  // give two samples and the odd byte is ignored. "\xff\x7f" gives 32767/32768, so samples are
  // little-endian int16 scaled by 1/32768. A single byte gives an empty block.
  auto [tx, rx] = audio::RigAudioChannel::make();
  ASSERT_TRUE(attach_to_current_air_link(std::move(tx)));
  s.fake.send_binary(std::string("\x00\x40\x00\xc0\x7f", 5));  // 0.5, -0.5, a lone byte
  s.fake.send_binary(std::string("\xff\x7f", 2));
  s.fake.send_binary(std::string("\x11", 1));
  // "Stations" does not match because the type is case-sensitive. A stations message without a
  // list produces an empty array, and the non-JSON text is ignored.
  s.fake.send_text(R"({"t":"Stations","list":[1]})");
  s.fake.send_text(R"({"t":"stations"})");
  s.fake.send_text("not json");
  ASSERT_TRUE(eventually([&] { return stations(ev).size() == 2; }));
  std::vector<audio::RigAudioMsg> got;
  audio::RigAudioMsg m;
  while (rx.recv_for(500ms, m) == audio::RigAudioChannel::Receiver::Wait::Value) got.push_back(m);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<audio::AudioRate>(got[0]).hz, 12000u);
  EXPECT_EQ(std::get<audio::AudioBlock>(got[1]), (audio::AudioBlock{0.5f, -0.5f}));
  EXPECT_EQ(std::get<audio::AudioBlock>(got[2]), (audio::AudioBlock{32767.0f / 32768.0f}));
  EXPECT_TRUE(std::get<audio::AudioBlock>(got[3]).empty());
  EXPECT_EQ(stations(ev)[0], Json::parse(R"([{"call":"K1ABC"}])"));
  EXPECT_EQ(stations(ev)[1], Json::array());

  // The fake receives the tune and ptt texts and the binary frame from air_sink_links in the order
  // they were queued; tune() reports the last frequency sent.
  link->send_tune(7074.5, "usb");
  link->set_ptt(true);
  air_sink_links().air_send(std::vector<uint8_t>(480, 7));
  ASSERT_TRUE(s.fake.await_received(3));
  auto r = s.fake.received();
  EXPECT_EQ(r[0].data, R"({"khz":7074.5,"mode":"usb","t":"tune"})");
  EXPECT_EQ(r[1].data, R"({"on":true,"t":"ptt"})");
  EXPECT_FALSE(r[2].text);
  EXPECT_EQ(r[2].data.size(), 480u);
  EXPECT_EQ(link->tune().first, 7074.5);

  // A stop clears the current link and emits an empty station list, after which attaching fails.
  EXPECT_TRUE(link->stop_link());
  ASSERT_TRUE(eventually([&] { return current_air_link() == nullptr; }));
  EXPECT_EQ(stations(ev).back(), Json::array());
  EXPECT_FALSE(attach_to_current_air_link(audio::RigAudioChannel::make().first));
}

TEST(AirLink, AGoneConsumerEndsTheLinkForGood) {
  Site s;
  test::EventRecorder ev;
  auto link = open_air_link(s.fake.base(), "T0k", "JO22", 14074, "usb", ev.emitter());
  {
    // rx is destroyed when this scope ends, so the audio sender has no consumer left.
    auto [tx, rx] = audio::RigAudioChannel::make();
    link->attach_audio(std::move(tx));
  }
  // The next audio frame finds no consumer and stops the link; after 100 ms there is still one
  // connection, so it never reconnects.
  s.fake.send_binary(std::string(4, '\0'));
  ASSERT_TRUE(eventually([&] { return link->stopped() && current_air_link() == nullptr; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.fake.connections(), 1);
}

// Reconnection on the program's clock: waits of 1, 2, 4, 8, 10 s, stale
// messages dropped, the key resent, and a stop during a wait honoured.
TEST(AirLink, ReconnectsWithGrowingWaits) {
  test::RigLog log;
  Site s;
  test::EventRecorder ev;
  core::ManualClock clock;
  auto* old = core::set_clock(&clock);
  auto link = open_air_link(s.fake.base(), "T0k", "JO22", 14074, "usb", ev.emitter());
  // The ptt message goes out on the first connection. CloseFirst then makes every retry fail at
  // the hello, and drop_current cuts the live link.
  link->set_ptt(true);
  ASSERT_TRUE(s.fake.await_received(1));
  s.fake.greet(AirFake::Greeting::CloseFirst);
  s.fake.drop_current();
  ASSERT_TRUE(eventually([&] { return !link->connected(); }));
  // A disconnect publishes an empty station list.
  EXPECT_EQ(stations(ev).back(), Json::array());
  link->send_tune(7074, "lsb");  // queued while down: not sent later, but its state is
  // Each wait has to have begun before it is advanced.
  auto pass = [&](std::chrono::milliseconds wait) {
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    const int n = s.fake.connections();
    clock.advance(wait);
    ASSERT_TRUE(eventually([&] { return s.fake.connections() == n + 1 || link->connected(); }));
  };
  // The waits double to 1, 2, 4 and 8 s and then stay at 10 s; the log line for each wait carries
  // the failure reason but never the token.
  for (auto w : {1000ms, 2000ms, 4000ms, 8000ms}) pass(w);
  ASSERT_TRUE(eventually([&] { return log.text().find("next try in 10s") != std::string::npos; }));
  const std::string text = log.text();
  for (const char* n : {"next try in 2s: online band: the server closed the link (is the key valid?)",
                        "next try in 4s", "next try in 8s"})
    EXPECT_NE(text.find(n), std::string::npos) << n;
  EXPECT_EQ(text.find("T0k"), std::string::npos);
  // Restoring the Hello greeting lets the 10 s try succeed; the tune queued while the link was
  // down shapes the new URL but is not sent.
  s.fake.greet(AirFake::Greeting::Hello);
  pass(10000ms);
  ASSERT_TRUE(eventually([&] { return link->connected(); }));
  ASSERT_TRUE(eventually([&] { return log.text().find("online band: reconnected") != std::string::npos; }));
  EXPECT_NE(s.fake.targets().back().find("khz=7074&mode=lsb"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return s.fake.received().size() >= 2; }));
  const auto r = s.fake.received();
  // On the new connection the ptt state is sent again, so the second message has a later conn than
  // the first.
  ASSERT_EQ(r.size(), 2u) << "the queued tune message is not sent";
  EXPECT_EQ(r[1].data, R"({"on":true,"t":"ptt"})");
  EXPECT_GT(r[1].conn, r[0].conn);

  // A stop during a wait: the thread ends when the wait ends, without a try.
  s.fake.drop_current();
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  link->stop_link();
  const int n = s.fake.connections();
  // Advancing ends the wait; the stop is seen first, so no connection is attempted and the current
  // link is cleared.
  clock.advance(1000ms);
  ASSERT_TRUE(eventually([&] { return current_air_link() == nullptr; }));
  EXPECT_EQ(s.fake.connections(), n);
  core::set_clock(old);
}

}  // namespace
}  // namespace quorin::rig
