// Remote access: the wire forms, the registry's forwarding, phone sessions
// over the home-network listener and the host link to the site's relay.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "fakes/relay_fake.hpp"
#include "fakes/ws_client.hpp"
#include "logbook/db.hpp"
#include "logbook/qso_store.hpp"
#include "remote/access.hpp"
#include "remote/pairing.hpp"
#include "remote/records.hpp"
#include "receiver/test_source.hpp"
#include "remote/registry.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
namespace {

constexpr const char* kCode = "ABCD-EF23";

std::string frame_bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// A phone entry for the registry alone, its queue in the test's hands.
struct FakePhone {
  std::shared_ptr<remote::PhoneQueue> q = std::make_shared<remote::PhoneQueue>();
  std::shared_ptr<std::atomic<bool>> audio = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> wf = std::make_shared<std::atomic<bool>>(false);
  uint64_t id = remote::take_session_id();
  void add(std::string client = "p") {
    remote::PhoneEntry e{q, std::move(client), core::clock().now(), audio, wf, "lan", id};
    remote::add_phone(std::move(e));
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& m : q->take_all()) out.push_back(*m.data);
    return out;
  }
};

struct ClockSwap {
  core::ManualClock clock;
  core::Clock* prev = core::set_clock(&clock);
  ~ClockSwap() {
    core::set_clock(prev);
    remote::reset_registry_for_test();
    remote::reset_pairing_for_test();
    remote::AttemptLimiter::process().reset();
  }
};

// One program's remote side on loopback: logbook, receiver state, the
// window's events, the program's log, and the listener on a free port.
struct Station : ClockSwap {
  test::TempDir dir;
  core::Guarded<logbook::Db> db{logbook::open_logbook(dir.path() / "log.sqlite")};
  core::Guarded<receiver::ReceiverState> rx{receiver::new_receiver_state()};
  // The receiver's command channel, read by the test.
  std::optional<receiver::CmdChannel::Receiver> radio;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::atomic<int> diags{0};
  uint16_t port = test::unused_loopback_port(SOCK_STREAM);
  std::unique_ptr<remote::RemoteAccess> access;

  // Remote access in use: a phone paired earlier and pairing open, so the
  // listener and the relay link are wanted.
  explicit Station(bool listen = true, bool site = false) {
    core::log::setup(dir.path() / "k.log");
    set("phone_code", kCode);
    remote::note_phone_code(kCode);  // as start-up does
    remote::load_paired_phones(dir.path() / "phones.json");
    earlier_token = remote::add_paired_phone("earlier");
    remote::open_pairing();
    if (listen || site) start(site, listen);
  }
  std::string earlier_token;
  ~Station() {
    access.reset();
    core::log::shutdown();
  }
  remote::RemoteContext ctx() {
    remote::RemoteContext c;
    c.db = &db;
    c.logbook_file = dir.path() / "log.sqlite";
    c.rx = &rx;
    c.emit = [this](std::string_view n, const Json& p) {
      std::lock_guard g(mu);
      events.emplace_back(std::string(n), p);
    };
    c.diag_report = [this](std::string_view reason) -> std::optional<std::string> {
      EXPECT_EQ(reason, "on request");
      ++diags;
      return std::nullopt;
    };
    return c;
  }
  void start(bool site, bool listen = true) {
    access = std::make_unique<remote::RemoteAccess>(ctx(), listen ? port : uint16_t(0), site);
    if (listen) {
      EXPECT_TRUE(test::eventually([&] { return log().find("listening on port") != std::string::npos; }));
    }
  }
  void set(const char* k, const std::string& v) {
    db.with([&](logbook::Db& d) { logbook::set_setting(d, k, v); });
  }
  void radio_on() {
    auto [tx, rxe] = receiver::CmdChannel::make();
    rx.with([&](receiver::ReceiverState& r) { r.cmd_tx = std::move(tx); });
    radio.emplace(std::move(rxe));
  }
  std::vector<receiver::RadioCmd> radio_cmds() {
    std::vector<receiver::RadioCmd> out;
    while (auto c = radio->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::string log() { return test::read_file(dir.path() / "k.log"); }
  std::vector<Json> named(const std::string& name) {
    std::lock_guard g(mu);
    std::vector<Json> out;
    for (auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
};

struct Phone {
  std::unique_ptr<test::WsClient> ws = std::make_unique<test::WsClient>();
  int open(uint16_t port, test::WsOptions o = {}) { return ws->connect(port, "/?x=1", o); }
  std::optional<std::string> text(std::chrono::milliseconds t = 3s) {
    auto f = ws->next(t);
    if (!f || f->binary) return std::nullopt;
    return f->data;
  }
  Json json(std::chrono::milliseconds t = 3s) {
    auto s = text(t);
    return s ? Json::parse(*s) : Json();
  }
  std::optional<std::string> hello(const Json& h) {
    ws->send_text(Json{{"hello", h}}.dump());
    return text();
  }
  // Opens pairing, pairs by the code and answers the status message that
  // follows the "ok"; keeps the token the phone was given.
  Json pair(const std::string& client = "Pixel") {
    remote::open_pairing();
    auto ok = hello({{"client", client}, {"code", kCode}});
    EXPECT_TRUE(ok && ok->starts_with("{\"host\":")) << ok.value_or("(none)");
    if (ok && ok->starts_with("{")) token = Json::parse(*ok).value("token", "");
    return json();
  }
  // The answer to a fresh challenge under the key of `token`.
  std::optional<std::string> by_key(const std::string& tok, const std::string& client = "Pixel") {
    const std::string id = tok.substr(0, tok.find('.')), key = tok.substr(tok.find('.') + 1);
    auto c = hello({{"client", client}, {"id", id}});
    if (!c) return std::nullopt;
    Json j = Json::parse(*c);
    if (!j.contains("challenge")) return c;
    last_answer = remote::challenge_answer(key, j["challenge"].get<std::string>());
    return hello({{"answer", last_answer}, {"client", client}, {"id", id}});
  }
  std::string token, last_answer;
  // A round trip: everything sent before it has been handled.
  void sync() {
    ws->send_text(R"({"cmd":"ping","t":"sync"})");
    for (int i = 0; i < 200; ++i) {
      auto s = text();
      if (!s || *s == R"({"data":"sync","ev":"pong"})") return;
    }
  }
};

}  // namespace

// --- the wire forms ------------------------------------------------------------

TEST(RemoteRecords, AudioFramesAndVoiceSamples) {
  const float in[] = {1.5f, -1.0f, 0.00002f, -0.5f};
  const auto f = remote::audio_frame(12000, in);
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(f.substr(0, 4), frame_bytes({0xe0, 0x2e, 0, 0}));
  auto sample = [&](size_t i) { return static_cast<int16_t>(uint8_t(f[4 + 2 * i]) | uint8_t(f[5 + 2 * i]) << 8); };
  EXPECT_EQ(sample(0), 32767);
  EXPECT_EQ(sample(1), -32767);
  EXPECT_EQ(sample(2), 0);
  EXPECT_EQ(sample(3), -16383);  // cut toward zero
  EXPECT_EQ(remote::audio_frame(8000, {}).size(), 4u);

  auto v = remote::pcm16_to_samples(frame_bytes({0x00, 0x80, 0xff, 0x7f, 0x01}));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], -1.0f);
  EXPECT_EQ(v[1], 32767.0f / 32768.0f);
}

TEST(RemoteRecords, LogLimits) {
  const std::pair<Json, int64_t> cases[] = {
      {0, 1},          {5000, 1000},     {"10", 200},           {2.5, 200}, {-7, 1},
      {Json(), 200},   {1000, 1000},     {uint64_t{1} << 63, 200}, {42, 42}, {true, 200},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(remote::log_limit(in), want) << in.dump();
}

TEST(RemoteRecords, JsonIsCompactWithSortedKeysAtEveryDepth) {
  Json payload = Json::object();
  payload["z"] = 1;
  payload["a"] = Json::array({Json{{"y", 2}, {"b", "é"}}});
  payload["B"] = nullptr;
  EXPECT_EQ(remote::event_message("qso:state", payload), R"({"data":{"B":null,"a":[{"b":"é","y":2}],"z":1},"ev":"qso:state"})");
  EXPECT_EQ(remote::event_message("pong", nullptr), R"({"data":null,"ev":"pong"})");
}

TEST(RemoteRecords, LanAddressesKeepOnlyReachableIpv4) {
  std::vector<os::InterfaceAddress> listing = {
      {"lo", false, "127.0.0.1"},       {"Ethernet", false, "169.254.10.2"}, {"Ethernet", true, "fe80::1"},
      {"Ethernet", false, "192.168.1.20"}, {"docker0", false, "172.17.0.1"},  {"br-1a2b", false, "172.18.0.1"},
      {"br0", false, "10.0.0.2"},       {"utun3", false, "10.8.0.1"},        {"wlan0", false, "192.168.1.20"},
  };
  EXPECT_EQ(remote::lan_addresses(listing), (std::vector<std::string>{"192.168.1.20", "10.0.0.2", "192.168.1.20"}));
  EXPECT_TRUE(remote::lan_addresses(std::nullopt).empty());
}

TEST(RemoteRecords, ComputerNameAndRelayAddress) {
  {
    test::ScopedEnv a("COMPUTERNAME", "SHACK-PC"), b("HOSTNAME", "other");
    EXPECT_EQ(remote::computer_name(), "SHACK-PC");
  }
  {
    test::ScopedEnv a("COMPUTERNAME", ""), b("HOSTNAME", "other");
    EXPECT_EQ(remote::computer_name(), core::text::trim(test::run_capture({"hostname"})));
  }
  {
    test::ScopedEnv a("COMPUTERNAME", nullptr), b("HOSTNAME", "radio");
    EXPECT_EQ(remote::computer_name(), "radio");
  }
  EXPECT_EQ(remote::relay_url("https://site.example", "ABCD-EF23", "a+b/c=&d#e%41"),
            "wss://site.example/api/v1/remote/host?code=ABCD-EF23&token=a%2Bb%2Fc%3D%26d%23e%2541");
  EXPECT_EQ(remote::relay_url("http://localhost:8", "C", "t"), "ws://localhost:8/api/v1/remote/host?code=C&token=t");
}

// --- forwarding --------------------------------------------------------------

TEST(RemoteRegistry, NothingIsBuiltWithoutPhones) {
  ClockSwap c;
  EXPECT_FALSE(remote::any_phone_connected());
  remote::push_remote_event("rx:status", Json{{"running", true}});
  const float s[] = {0.1f};
  remote::push_remote_audio(12000, s);
  // The throttle was not touched: the first status after pairing goes out.
  FakePhone p;
  p.add();
  remote::push_remote_event("rx:status", Json{{"running", true}});
  EXPECT_EQ(p.texts().size(), 1u);
}

TEST(RemoteRegistry, StatusThrottleLetsChangesThrough) {
  ClockSwap c;
  FakePhone a, b;
  a.add();
  b.add();
  auto status = [](bool running, const char* msg) { return Json{{"message", msg}, {"running", running}}; };
  remote::push_remote_event("rx:status", status(true, ""));
  c.clock.advance(300ms);
  remote::push_remote_event("rx:status", status(true, ""));  // within 400 ms: held back
  c.clock.advance(100ms);
  remote::push_remote_event("rx:status", status(true, ""));  // 400 ms: out
  c.clock.advance(50ms);
  remote::push_remote_event("rx:status", status(false, ""));  // the stop: out at once
  c.clock.advance(50ms);
  remote::push_remote_event("rx:status", status(false, "no signal"));
  EXPECT_EQ(a.texts().size(), 4u);
  EXPECT_EQ(b.texts().size(), 4u);
}

TEST(RemoteRegistry, WaterfallAudioAndFullOrClosedQueues) {
  ClockSwap c;
  FakePhone plain, viewer, gone;
  plain.add();
  viewer.add();
  gone.add();
  viewer.wf->store(true);
  viewer.audio->store(true);
  remote::push_remote_event("rx:wf", Json::array({1, 2}));
  remote::push_remote_event("rx:audio", "AAAA");
  const float s[] = {0.5f};
  remote::push_remote_audio(12000, s);
  EXPECT_TRUE(plain.texts().empty());
  auto got = viewer.q->take_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].data, R"({"data":[1,2],"ev":"rx:wf"})");
  EXPECT_TRUE(got[1].binary);

  // A full queue drops for that phone only; a closed one leaves the registry.
  for (size_t i = 0; i < remote::kPhoneQueue; ++i) remote::push_remote_event("rx:decode", i);
  viewer.texts();
  gone.q->close();
  remote::push_remote_event("rx:decode", "one more");
  EXPECT_EQ(plain.q->size(), remote::kPhoneQueue);
  EXPECT_EQ(viewer.texts(), std::vector<std::string>{R"({"data":"one more","ev":"rx:decode"})"});
  EXPECT_EQ(remote::list_phones().size(), 2u);
}

// The application hands every receiver it starts the phones' audio.
TEST(RemoteRegistry, AStartedReceiversAudioReachesAPhoneThatAskedForIt) {
  App app;
  auto st = std::make_shared<AppState>(logbook::Db());
  st->rx.with([](receiver::ReceiverState& rx) {
    rx = receiver::new_receiver_state();
    receiver::TestSourceOptions o;
    o.samples = receiver::synth_tone(12000, 0.2, 1000.0, 0.5f);
    o.hold = true;
    rx.sources.kiwi = receiver::make_test_source(o);
  });
  app.manage(st);
  FakePhone phone;
  phone.audio->store(true);
  phone.add();
  ASSERT_TRUE(test::call(app, "rx_start", {{"params", {{"host", "kiwi.example"}, {"port", 8073}, {"freq_khz", 7074}}}}).ok);
  bool audio = false;
  EXPECT_TRUE(test::eventually([&] {
    for (auto& m : phone.q->take_all()) audio = audio || m.binary;
    return audio;
  }));
  EXPECT_TRUE(test::call(app, "rx_stop").ok);
  EXPECT_TRUE(receiver::wait_receiver_threads_idle(10s));
  app.shutdown();
  remote::reset_registry_for_test();
}

TEST(RemoteRegistry, OneEntryPerSessionAndWholeSeconds) {
  ClockSwap c;
  FakePhone p;
  p.add("first");
  p.add("second");
  c.clock.advance(90700ms);
  EXPECT_EQ(remote::list_phones(), Json::parse(R"([{"name":"second","secs":90,"via":"lan"}])"));
  remote::remove_phone(p.id);
  EXPECT_EQ(remote::list_phones(), Json::array());
  EXPECT_EQ(remote::remote_info_record()["port"], 7889);
}

TEST(RemoteLimiter, FiveAttemptsLockForLongerEachTime) {
  ClockSwap c;
  remote::AttemptLimiter l;
  const int64_t locks[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (int64_t secs : locks) {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.attempt("10.0.0.5", false)) << secs << " " << i;
    EXPECT_FALSE(l.attempt("10.0.0.5", false));
    EXPECT_TRUE(l.attempt("site", false));
    c.clock.advance(std::chrono::seconds(secs - 1));
    EXPECT_FALSE(l.attempt("10.0.0.5", false)) << secs;
    c.clock.advance(1s);
  }
  // Attempts further apart than 10 minutes never add up to a lock; a right
  // one starts the address afresh.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(l.attempt("10.0.0.6", false));
    c.clock.advance(std::chrono::minutes(3));
  }
  for (int i = 0; i < 4; ++i) l.attempt("10.0.0.7", false);
  l.succeeded("10.0.0.7", false);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.attempt("10.0.0.7", false));
}

TEST(RemoteLimiter, AttemptsAtTheSameInstantAreCountedBeforeTheyAreChecked) {
  ClockSwap c;
  remote::AttemptLimiter l;
  std::atomic<int> through{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { through += l.attempt("10.0.0.5") ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(through.load(), 5);
}

TEST(RemoteLimiter, ManyAddressesShareOneLimitAndTheTableStaysBounded) {
  ClockSwap c;
  remote::AttemptLimiter l;
  // Codes from all addresses together: 30 a minute; a right one is given back.
  for (size_t i = 0; i < remote::AttemptLimiter::kCodesPerMinute; ++i) EXPECT_TRUE(l.attempt("10.1.0." + std::to_string(i)));
  EXPECT_FALSE(l.attempt("10.2.0.1"));
  l.succeeded("10.1.0.0");
  EXPECT_TRUE(l.attempt("10.2.0.1"));
  EXPECT_FALSE(l.attempt("10.2.0.2"));
  // A paired phone's key is no code: it still gets in.
  EXPECT_TRUE(l.attempt("10.2.0.3", false));
  c.clock.advance(60s);
  EXPECT_TRUE(l.attempt("10.2.0.2"));

  // Addresses by the thousand: the table keeps its bound, and a locked
  // address is not forgotten before the others.
  for (int i = 0; i < 5; ++i) l.attempt("10.9.9.9", false);
  ASSERT_FALSE(l.attempt("10.9.9.9", false));
  for (int i = 0; i < 10000; ++i) l.attempt("10.8." + std::to_string(i >> 8) + "." + std::to_string(i & 255), false);
  EXPECT_LE(l.addresses(), remote::AttemptLimiter::kMaxAddresses);
  EXPECT_FALSE(l.attempt("10.9.9.9", false));
  // An hour of quiet empties it.
  c.clock.advance(2h);
  for (int i = 0; i < 300; ++i) l.attempt("172.16.0." + std::to_string(i), false);
  c.clock.advance(2min);
  l.attempt("172.17.0.1", false);
  EXPECT_LE(l.addresses(), 302u);
}

// --- sessions over the home network -------------------------------------------

TEST(RemoteSession, PairingRules) {
  Station st;
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  const std::string wrong = R"({"error":"wrong code","ok":false})";
  // Wrong codes, then (the rule is per address) a fresh limiter.
  EXPECT_EQ(p.hello({{"code", "ABCD-EF24"}}), wrong);
  EXPECT_EQ(p.hello({{"code", ""}}), wrong);
  EXPECT_EQ(p.hello(Json::object()), wrong);
  EXPECT_EQ(p.hello("ABCD-EF23"), wrong);  // not an object
  remote::AttemptLimiter::process().reset();
  // Blanks and letter case do not matter; the client defaults to "?".
  auto ok = p.hello({{"code", " \n abcd-ef23\t"}});
  ASSERT_TRUE(ok);
  Json answer = Json::parse(*ok);
  EXPECT_TRUE(answer["ok"].get<bool>());
  EXPECT_EQ(answer["host"]["port"], remote::phone_port());
  EXPECT_EQ(answer["host"]["version"], "0.4.8");
  // The keys come in byte order.
  EXPECT_TRUE(ok->starts_with(R"({"host":{"call":"","grid":"","lan":)")) << *ok;
  Json status = p.json();
  EXPECT_EQ(status["ev"], "rx:status");
  EXPECT_FALSE(status["data"]["running"].get<bool>());
  EXPECT_EQ(remote::list_phones()[0]["name"], "?");
  // A second pairing replaces the entry; a wrong code keeps the link paired.
  p.pair("Pixel 8");
  EXPECT_EQ(p.hello({{"code", "XXXX-XXXX"}}), wrong);
  EXPECT_EQ(remote::list_phones(), Json::parse(R"([{"name":"Pixel 8","secs":0,"via":"lan"}])"));
  EXPECT_EQ(st.named("remote:phone").size(), 2u);
  EXPECT_EQ(st.named("remote:phone")[0], Json::parse(R"({"connected":true,"via":"lan"})"));
  EXPECT_NE(st.log().find("remote: phone paired over lan (Pixel 8)"), std::string::npos);
  EXPECT_NE(st.log().find("remote: a phone over lan gave a wrong code"), std::string::npos);

  // An empty stored code never matches, not even an empty one.
  st.set("phone_code", "  ");
  Phone q;
  ASSERT_EQ(q.open(st.port), 101);
  EXPECT_EQ(q.hello({{"code", ""}}), wrong);
  EXPECT_EQ(q.hello({{"code", "  "}}), wrong);
}

TEST(RemoteSession, TheCodePairsOnePhoneWhichThenProvesItsOwnKey) {
  Station st;
  Phone first;
  ASSERT_EQ(first.open(st.port), 101);
  first.pair("Pixel");
  ASSERT_EQ(first.token.size(), 12u + 1 + 64) << first.token;
  const std::string closed = R"({"error":"pairing is closed","ok":false})";
  // The exchange replayed from another address: the code is spent.
  Phone replay;
  test::WsOptions other;
  other.from = "127.0.0.3";
  ASSERT_EQ(replay.open(st.port, other), 101);
  EXPECT_EQ(replay.hello({{"client", "Pixel"}, {"code", kCode}}), closed);
  // Pairing that nobody used closes by itself after five minutes.
  remote::open_pairing();
  st.clock.advance(std::chrono::minutes(5));
  Phone late;  // (an unpaired link is closed 30 s after it opened)
  ASSERT_EQ(late.open(st.port, other), 101);
  EXPECT_EQ(late.hello({{"code", kCode}}), closed);
  EXPECT_EQ(remote::pairing_left_secs(), 0);

  // Later the phone comes back with its key, and no pairing open.
  Phone back;
  ASSERT_EQ(back.open(st.port), 101);
  auto ok = back.by_key(first.token, "Pixel");
  ASSERT_TRUE(ok && ok->starts_with(R"({"host":)")) << ok.value_or("(none)");
  EXPECT_FALSE(Json::parse(*ok).contains("token"));
  EXPECT_EQ(Json::parse(back.text().value_or("null"))["ev"], "rx:status");
  EXPECT_EQ(remote::list_phones().size(), 2u);
  // What it sent, replayed from elsewhere, opens nothing: each challenge is new
  // and answered once.
  const std::string wrong = R"({"error":"wrong key","ok":false})";
  const std::string id = first.token.substr(0, 12);
  Phone& replay2 = late;
  EXPECT_EQ(replay2.hello({{"answer", back.last_answer}, {"id", id}}), wrong);
  auto c = replay2.hello({{"id", id}});
  ASSERT_TRUE(c && c->starts_with(R"({"challenge":")")) << c.value_or("");
  EXPECT_EQ(replay2.hello({{"answer", back.last_answer}, {"id", id}}), wrong);
  EXPECT_EQ(replay2.by_key(id + ".0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), wrong);
  EXPECT_EQ(remote::list_phones().size(), 2u);
  // The paired phones are kept for the next start, and forgetting them ends their links.
  const Json saved = Json::parse(test::read_file(st.dir.path() / "phones.json"));
  EXPECT_EQ(saved["phones"].size(), 2u);  // the earlier one and this one
  EXPECT_EQ(std::filesystem::status(st.dir.path() / "phones.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  remote::forget_paired_phones();
  EXPECT_TRUE(back.ws->wait_closed());
  Phone after;
  ASSERT_EQ(after.open(st.port), 101);
  EXPECT_EQ(after.by_key(first.token), wrong);
}

TEST(RemoteSession, EightLinksFromOneAddressGuessingAtOnce) {
  Station st;
  std::vector<std::unique_ptr<Phone>> links;
  for (int i = 0; i < 8; ++i) {
    links.push_back(std::make_unique<Phone>());
    ASSERT_EQ(links.back()->open(st.port), 101);
  }
  std::this_thread::sleep_for(100ms);
  for (auto& l : links) l->ws->send_text(R"({"hello":{"code":"WRNG-0000"}})");
  int wrong = 0, answered = 0;
  for (auto& l : links) {
    auto a = l->text(1s);
    answered += a.has_value();
    wrong += a == R"({"error":"wrong code","ok":false})";
  }
  // Two unpaired links per address stay; the guesses are counted before
  // they are checked either way (see the limiter's own test).
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(wrong, 2);
}

TEST(RemoteSession, UnpairedLinksCarryOnlySmallFrames) {
  Station st;
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  p.ws->send_text(std::string(4097, ' '));
  EXPECT_TRUE(p.ws->wait_closed());
  Phone q;
  ASSERT_EQ(q.open(st.port), 101);
  q.pair();
  // Paired, a larger message is taken (an unknown one is ignored).
  q.ws->send_text(R"({"pad":")" + std::string(100000, 'x') + R"("})");
  q.sync();
  q.ws->send_text(R"({"cmd":"ping","t":1})");
  EXPECT_EQ(q.text(), R"({"data":1,"ev":"pong"})");
}

TEST(RemoteSession, NamesFromOutsideCannotForgeOrFloodTheLog) {
  Station st;
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  remote::open_pairing();
  p.hello({{"client", "x\n[2026-01-01][00:00:00][quorin_lib][ERROR] forged"}, {"code", kCode}});
  p.json();  // the status after the "ok"
  p.pair(std::string(3000, 'L'));
  const std::string log = st.log();
  EXPECT_EQ(log.find("\n[2026-01-01][00:00:00][quorin_lib][ERROR] forged"), std::string::npos);
  EXPECT_NE(log.find("remote: phone paired over lan (x\\n[2026-01-01][00:00:00][quorin_lib][ERROR] forged)"), std::string::npos);
  const std::string half(core::log::kMaxValue / 2, 'L');
  EXPECT_NE(log.find("(" + half + "\u2026 (3000 bytes in all) \u2026" + half + ")"), std::string::npos);
  EXPECT_EQ(log.find(std::string(core::log::kMaxValue + 1, 'L')), std::string::npos);
}

TEST(RemoteSession, ALongSearchIsCutAndNeverHoldsTheLogbook) {
  Station st;
  st.db.with([](logbook::Db& d) {
    logbook::Qso q;
    q.call = "DL1AA";
    q.name = std::string(remote::kMaxSearchChars, 'h');
    q.qso_date = "20260101";
    q.time_on = "120000";
    logbook::insert_qso(d, q);
  });
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  p.pair();
  EXPECT_EQ(remote::search_term(std::string(100, 'a')).size(), remote::kMaxSearchChars);
  EXPECT_EQ(remote::search_term("\u00e9" + std::string(100, 'a')).size(), remote::kMaxSearchChars + 1);
  // A term longer than the cap is searched by its first 64 characters.
  p.ws->send_text(Json{{"cmd", "log"}, {"search", std::string(70000, 'h')}}.dump());
  EXPECT_EQ(p.json()["data"].size(), 1u);
  // While the program holds the logbook (a long import, say), the phone's
  // search still answers.
  std::optional<Json> answer;
  st.db.with([&](logbook::Db&) {
    p.ws->send_text(R"({"cmd":"log","search":"dl1"})");
    answer = p.json(5s);
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["data"].size(), 1u);
}

TEST(RemoteSession, WrongCodesLockTheAddress) {
  Station st;
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.hello({{"code", "WRONG"}}), R"({"error":"wrong code","ok":false})");
  const std::string locked = R"({"error":"too many attempts","ok":false})";
  EXPECT_EQ(p.hello({{"code", kCode}}), locked);
  // Another link from the same address is locked too.
  Phone q;
  ASSERT_EQ(q.open(st.port), 101);
  EXPECT_EQ(q.hello({{"code", kCode}}), locked);
  st.clock.advance(60s);
  Phone r;  // (the older links were closed 30 s after they opened unpaired)
  ASSERT_EQ(r.open(st.port), 101);
  EXPECT_EQ(r.hello({{"code", kCode}}).value_or("").substr(0, 8), R"({"host":)");
}

TEST(RemoteSession, CommandsOfAPairedPhone) {
  Station st;
  st.db.with([](logbook::Db& d) {
    for (const char* call : {"DL1AA", "G4BBB", "K1CCC"}) {
      logbook::Qso q;
      q.call = call;
      q.qso_date = "20260101";
      q.time_on = "120000";
      logbook::insert_qso(d, q);
    }
  });
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  // Nothing but a hello counts before pairing.
  p.ws->send_text(R"({"cmd":"tune","khz":7074})");
  p.ws->send_text(R"({"cmd":"ping"})");
  p.ws->send_text("not json");
  p.pair();
  const std::pair<const char*, const char*> asks[] = {
      {R"({"cmd":"ping"})", R"({"data":null,"ev":"pong"})"},
      {R"({"cmd":"ping","t":{"b":1,"a":[2]}})", R"({"data":{"a":[2],"b":1},"ev":"pong"})"},
      {R"({"cmd":"voice","on":true})", R"({"data":"receiver is not running","ev":"rx:error"})"},
  };
  for (const auto& [ask, want] : asks) {
    p.ws->send_text(ask);
    EXPECT_EQ(p.text(), want) << ask;
  }
  const std::pair<const char*, size_t> logs[] = {
      {R"({"cmd":"log","limit":0})", 1}, {R"({"cmd":"log","limit":-7})", 1}, {R"({"cmd":"log","limit":"10"})", 3},
      {R"({"cmd":"log","limit":2.5})", 3}, {R"({"cmd":"log","search":"g4"})", 1}, {R"({"cmd":"log","search":7})", 3},
  };
  for (const auto& [ask, rows] : logs) {
    p.ws->send_text(ask);
    Json a = p.json();
    EXPECT_EQ(a["ev"], "log");
    EXPECT_EQ(a["data"].size(), rows) << ask;
  }
  p.ws->send_text(R"({"cmd":"status"})");
  EXPECT_EQ(p.json()["ev"], "rx:status");
  // Empty, missing or non-text commands do nothing; others go to the page.
  p.ws->send_text(R"({"cmd":""})");
  p.ws->send_text(R"({"khz":7074})");
  p.ws->send_text(R"({"cmd":5})");
  p.ws->send_text(R"({"site":"diag"})");  // the relay's word, not on this road
  p.ws->send_text(R"({"cmd":"tune","mode":"usb","khz":7074})");
  p.sync();
  EXPECT_EQ(st.named("remote:cmd"), std::vector<Json>{Json::parse(R"({"cmd":"tune","mode":"usb","khz":7074})")});
  EXPECT_EQ(st.diags.load(), 0);
}

TEST(RemoteSession, VoiceFramesAndTheEndOfAPhoneThatSpoke) {
  Station st;
  st.radio_on();
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  auto frame = [](uint32_t rate, size_t bytes) {
    std::string f;
    for (int i = 0; i < 4; ++i) f += static_cast<char>((rate >> (8 * i)) & 0xff);
    return f + std::string(bytes, '\x10');
  };
  p.ws->send_binary(frame(8000, 6));  // unpaired
  p.pair();
  p.ws->send_binary(frame(8000, 6));  // voice is off
  p.ws->send_text(R"({"cmd":"voice","on":true})");
  // 8 bytes are too short, 9 carry two samples; the rate must lie in 8000..48000.
  for (auto [rate, bytes] : {std::pair<uint32_t, size_t>{8000, 4}, {8000, 5}, {7999, 6}, {8000, 6}, {48000, 6}, {48001, 6}})
    p.ws->send_binary(frame(rate, bytes));
  p.sync();
  auto cmds = st.radio_cmds();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_TRUE(std::get<receiver::Voice>(cmds[0]).on);
  EXPECT_EQ(std::get<receiver::Voice>(cmds[0]).src, "phone");
  const std::pair<uint32_t, size_t> taken[] = {{8000, 2}, {8000, 3}, {48000, 3}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& v = std::get<receiver::VoicePcm>(cmds[i + 1]);
    EXPECT_EQ(v.rate, taken[i].first);
    EXPECT_EQ(v.pcm.size(), taken[i].second);
  }
  EXPECT_FLOAT_EQ(std::get<receiver::VoicePcm>(cmds[1]).pcm[0], 4112.0f / 32768.0f);
  // The phone vanishes: its voice is switched off and the page is told.
  p.ws.reset();
  ASSERT_TRUE(test::eventually([&] { return st.named("remote:phone").size() == 2; }));
  EXPECT_EQ(st.named("remote:phone")[1], Json::parse(R"({"connected":false,"via":"lan"})"));
  std::vector<receiver::RadioCmd> after;
  ASSERT_TRUE(test::eventually([&] {
    for (auto& c : st.radio_cmds()) after.push_back(std::move(c));
    return !after.empty();
  }));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(std::get<receiver::Voice>(after[0]).on);
  EXPECT_EQ(std::get<receiver::Voice>(after[0]).src, "phone gone");
  EXPECT_FALSE(remote::any_phone_connected());
  EXPECT_NE(st.log().find("remote: phone left (lan)"), std::string::npos);
}

TEST(RemoteSession, PeerGoneEndsVoiceKeepsWaterfallChoice) {
  Station st;
  st.radio_on();
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  p.pair();
  p.ws->send_text(R"({"cmd":"wf","on":true})");
  p.ws->send_text(R"({"cmd":"audio","on":true})");
  p.ws->send_text(R"({"cmd":"voice","on":true})");
  p.sync();
  p.ws->send_text(R"({"peer":"gone"})");
  ASSERT_TRUE(test::eventually([&] { return st.named("remote:phone").size() == 2; }));
  EXPECT_EQ(st.named("remote:phone")[1], Json::parse(R"({"connected":false,"via":"lan"})"));
  auto cmds = st.radio_cmds();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_FALSE(std::get<receiver::Voice>(cmds[1]).on);
  EXPECT_EQ(std::get<receiver::Voice>(cmds[1]).src, "phone gone");
  EXPECT_FALSE(remote::any_phone_connected());
  // Voice frames are not taken once the phone has gone, nor after it pairs again.
  p.pair();
  p.ws->send_binary(frame_bytes({0x40, 0x1f, 0, 0, 1, 2}));
  remote::push_remote_event("rx:wf", Json::array({7}));
  const float s[] = {0.25f};
  remote::push_remote_audio(12000, s);
  remote::push_remote_event("rx:decode", "after");
  EXPECT_EQ(p.text(), R"({"data":[7],"ev":"rx:wf"})");
  EXPECT_EQ(p.text(), R"({"data":"after","ev":"rx:decode"})");
  p.sync();
  EXPECT_TRUE(st.radio_cmds().empty());
  // At the end nothing more is switched off.
  p.ws.reset();
  ASSERT_TRUE(test::eventually([&] { return !remote::any_phone_connected() && remote::live_phone_links() == 0; }));
  EXPECT_TRUE(st.radio_cmds().empty());
}

TEST(RemoteSession, TwoPhonesGetWhatEachAskedAndAStalledOneOnlyLoses) {
  Station st;
  Phone fast;
  ASSERT_EQ(fast.open(st.port), 101);
  fast.pair();
  // Small fixed buffers on both ends of the slow link (the station's end is
  // among this process's sockets), so that a few kilobytes back it up
  // whatever the kernel would grow them to.
  test::WsClient slow;
  test::WsOptions small;
  small.recv_buffer = 4096;
  ASSERT_EQ(slow.connect(st.port, "/", small), 101);
  const int station_end = test::wire::socket_between(st.port, slow.local_port());
  ASSERT_GE(station_end, 0);
  const int send_buffer = 4096;
  ASSERT_EQ(::setsockopt(station_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
  remote::open_pairing();
  slow.send_text(Json{{"hello", {{"code", kCode}}}}.dump());
  ASSERT_TRUE(slow.next());
  ASSERT_TRUE(slow.next());
  slow.send_text(R"({"cmd":"audio","on":true})");
  slow.send_text(R"({"cmd":"ping"})");
  ASSERT_TRUE(slow.next());
  const float s[] = {0.1f};
  remote::push_remote_audio(12000, s);
  auto audio = slow.next();
  ASSERT_TRUE(audio && audio->binary);
  EXPECT_EQ(audio->data.size(), 6u);
  // The slow phone stops reading; the fast one gets every decode. Bursts
  // smaller than a phone's queue, read back at once, keep the fast one whole;
  // the slow one holds at most its queue, one batch and the buffers.
  const std::string pad(2048, 'x');
  const int n = 8 * 32;
  for (int burst = 0; burst < n; burst += 32) {
    for (int i = burst; i < burst + 32; ++i) remote::push_remote_event("rx:decode", Json{{"i", i}, {"pad", pad}});
    for (int i = burst; i < burst + 32; ++i) {
      auto got = fast.json();
      ASSERT_EQ(got["data"]["i"], i);
    }
  }
  int slow_got = 0, last = -1;
  while (auto f = slow.next(500ms)) {
    if (f->binary) continue;
    const int i = Json::parse(f->data)["data"]["i"].get<int>();
    EXPECT_GT(i, last);  // in order, with gaps
    last = i;
    ++slow_got;
  }
  EXPECT_GT(slow_got, 0);
  EXPECT_LT(slow_got, n);
  EXPECT_EQ(remote::list_phones().size(), 2u);
}

TEST(RemoteSession, KeepAliveDropsAPhoneThatStopsAnswering) {
  Station st;
  Phone p;
  ASSERT_EQ(p.open(st.port), 101);
  p.pair();
  // Answering (the client answers pings as it reads) keeps the link.
  for (int i = 0; i < 3; ++i) {
    st.clock.advance(20001ms);
    std::this_thread::sleep_for(150ms);
    p.ws->send_text(R"({"cmd":"ping"})");
    EXPECT_EQ(p.text(), R"({"data":null,"ev":"pong"})");
    std::this_thread::sleep_for(150ms);  // the phone's pong reaches the session
    st.clock.advance(9s);
  }
  EXPECT_TRUE(remote::any_phone_connected());
  // Silence: the ping goes unanswered and 10 s later the link is dropped.
  st.clock.advance(20001ms);
  std::this_thread::sleep_for(150ms);
  st.clock.advance(9s);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(remote::any_phone_connected());
  st.clock.advance(1001ms);
  ASSERT_TRUE(test::eventually([&] { return !remote::any_phone_connected(); }));
  EXPECT_TRUE(p.ws->wait_closed());
  EXPECT_NE(st.log().find("remote: phone stopped answering pings, dropped"), std::string::npos);
  EXPECT_EQ(st.named("remote:phone").back(), Json::parse(R"({"connected":false,"via":"lan"})"));
}

TEST(RemoteListener, UnpairedLinksCannotKeepTheOwnersPhoneOut) {
  Station st;
  // The opening request may come in pieces.
  {
    int fd = test::wire::connect_loopback(st.port);
    std::string req =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    test::wire::send_all(fd, req.data(), 20);
    std::this_thread::sleep_for(200ms);
    test::wire::send_all(fd, req.data() + 20, req.size() - 20);
    std::string in;
    test::wire::recv_some(fd, in, std::chrono::steady_clock::now() + 3s);
    EXPECT_TRUE(in.starts_with("HTTP/1.1 101")) << in;
    ::close(fd);
  }
  auto idle = [&](const std::string& from) {
    auto p = std::make_unique<Phone>();
    test::WsOptions o;
    o.from = from;
    EXPECT_EQ(p->open(st.port, o), 101) << from;
    std::this_thread::sleep_for(50ms);  // its session has begun
    return p;
  };
  // A third unpaired link from one address drops the oldest of its two.
  auto a1 = idle("127.0.0.2");
  auto a2 = idle("127.0.0.2");
  auto a3 = idle("127.0.0.2");
  EXPECT_TRUE(a1->ws->wait_closed());
  a2->ws->send_text(R"({"hello":{"code":"WRONG"}})");
  EXPECT_EQ(a2->text(), R"({"error":"wrong code","ok":false})");
  // Twelve links from twelve addresses and four bare connections: past
  // eight the oldest goes, so the owner's phone still pairs.
  std::vector<std::unique_ptr<Phone>> many;
  for (int i = 1; i <= 12; ++i) many.push_back(idle("127.0.1." + std::to_string(i)));
  std::vector<int> bare;
  for (int i = 1; i <= 4; ++i) bare.push_back(test::wire::connect_loopback(st.port, 0, "127.0.2." + std::to_string(i)));
  std::this_thread::sleep_for(100ms);
  Phone owner;
  ASSERT_EQ(owner.open(st.port), 101);
  owner.pair();
  EXPECT_TRUE(many[0]->ws->wait_closed());
  EXPECT_NE(st.log().find("remote: dropped an unpaired link from 127.0.0.2 for a newer one"), std::string::npos);
  for (int fd : bare) ::close(fd);
  // 30 s after the upgrade an unpaired link is closed; a paired one stays.
  st.clock.advance(31s);
  EXPECT_TRUE(many.back()->ws->wait_closed());
  owner.ws->send_text(R"({"cmd":"ping"})");
  EXPECT_EQ(owner.text(), R"({"data":null,"ev":"pong"})");

  // A client that sends nothing fails the handshake after 2 s.
  int fd = test::wire::connect_loopback(st.port);
  std::this_thread::sleep_for(100ms);
  st.clock.advance(2001ms);
  std::string in;
  EXPECT_NE(test::wire::recv_some(fd, in, std::chrono::steady_clock::now() + 3s), test::wire::Got::Data);
  ::close(fd);
  EXPECT_TRUE(test::eventually([&] { return st.log().find("remote: handshake failed: Connection timed out") != std::string::npos; }));
}

TEST(RemoteListener, OnlyThePhonesPathAndOrigin) {
  test::ScopedEnv site("QUORIN_SITE_URL", "https://Site.Example");
  const std::pair<const char*, bool> origins[] = {
      {"", true}, {"https://site.example", true}, {"https://site.example:443", true}, {"HTTPS://SITE.EXAMPLE", true},
      {"null", false}, {"http://site.example", false}, {"https://evil.example", false},
      {"https://site.example.evil.example", false}, {"https://site.example/m/x", false}, {"https://site.example:8443", false},
  };
  for (const auto& [o, ok] : origins) EXPECT_EQ(remote::phone_origin_allowed(o, "https://Site.Example"), ok) << o;
  for (const auto& [t, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"/", true}, {"/?lan=1", true}, {"/x", false}, {"//", false}, {"/api/v1/remote/host", false}})
    EXPECT_EQ(remote::phone_path_allowed(t), ok) << t;

  // From outside: a web page of another site and other paths get 403 and a line.
  Station st;
  auto status = [&](const std::string& target, std::optional<std::string> origin) {
    test::WsClient c;
    test::WsOptions o;
    o.origin = std::move(origin);
    return c.connect(st.port, target, o);
  };
  EXPECT_EQ(status("/", std::string("http://evil.example")), 403);
  EXPECT_EQ(status("/", std::string("null")), 403);
  EXPECT_EQ(status("/any/path", std::nullopt), 403);
  EXPECT_EQ(status("/", std::string("https://site.example")), 101);
  EXPECT_EQ(status("/", std::nullopt), 101);
  EXPECT_TRUE(test::eventually([&] { return st.log().find("remote: refused a link from 127.0.0.1: a web page of another site") != std::string::npos; }));
  // Repeats from one address are one line a minute, with their count.
  for (int i = 0; i < 20; ++i) status("/", std::string("null"));
  st.clock.advance(61s);
  status("/x", std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return st.log().find("the path is not the phone's (and 22 more like it)") != std::string::npos; })) << st.log();
  size_t lines = 0;
  for (size_t at = 0; (at = st.log().find("remote: refused", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u);
}

TEST(RemoteListener, ClosedUntilRemoteAccessIsUsed) {
  Station st(false);
  // A fresh data folder: nothing paired, pairing closed.
  remote::reset_pairing_for_test();
  std::filesystem::remove(st.dir.path() / "phones.json");
  remote::load_paired_phones(st.dir.path() / "phones.json");
  st.access = std::make_unique<remote::RemoteAccess>(st.ctx(), st.port, false);
  auto listening = [&] {
    int fd = test::wire::connect_loopback(st.port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(listening());
  EXPECT_FALSE(remote::remote_info_record()["listening"].get<bool>());
  // Opening pairing opens the port; it closes again with pairing.
  remote::open_pairing();
  ASSERT_TRUE(test::eventually(listening));
  Json info = remote::remote_info_record();
  EXPECT_TRUE(info["listening"].get<bool>());
  EXPECT_EQ(info["pairing"], 300);
  remote::close_pairing();
  ASSERT_TRUE(test::eventually([&] { return !listening(); }));
  EXPECT_NE(st.log().find("remote: stopped listening on port"), std::string::npos);
  // A paired phone keeps it open, also at the next start, until the switch is off.
  Phone p;
  remote::open_pairing();
  ASSERT_TRUE(test::eventually(listening));
  ASSERT_EQ(p.open(st.port), 101);
  p.pair();
  st.clock.advance(6min);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(listening());
  remote::reset_pairing_for_test();
  remote::load_paired_phones(st.dir.path() / "phones.json");
  EXPECT_EQ(remote::paired_phone_count(), 1u);
  EXPECT_TRUE(test::eventually(listening));
  remote::set_lan_allowed(false);
  EXPECT_TRUE(p.ws->wait_closed());
  ASSERT_TRUE(test::eventually([&] { return !listening(); }));
  remote::open_pairing();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(listening());
  EXPECT_FALSE(remote::remote_info_record()["lan_on"].get<bool>());
}

TEST(RemoteListener, ATakenPortOnlyLogs) {
  Station first;
  Station second(false);
  second.port = first.port;
  second.access = std::make_unique<remote::RemoteAccess>(second.ctx(), first.port, false);
  EXPECT_TRUE(test::eventually([&] {
    return second.log().find("[WARN] remote: cannot listen on " + std::to_string(first.port) + ": ") != std::string::npos;
  }));
}

TEST(RemoteSession, ANewCodeEndsEveryLink) {
  Station st;
  Phone paired, waiting;
  ASSERT_EQ(paired.open(st.port), 101);
  ASSERT_EQ(waiting.open(st.port), 101);
  paired.pair();
  remote::note_phone_code(kCode);  // the same code again: nothing ends
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(remote::any_phone_connected());
  remote::note_phone_code("WXYZ-2345");
  EXPECT_TRUE(paired.ws->wait_closed());
  EXPECT_TRUE(waiting.ws->wait_closed());
  EXPECT_FALSE(remote::any_phone_connected());
}

// --- the relay link ------------------------------------------------------------

namespace {

// Moves the program's clock through the site link's pauses, each once it began.
struct Pauses {
  core::ManualClock& c;
  uint64_t seen = 0;
  void begin() {
    ASSERT_TRUE(test::eventually([&] { return c.waits_begun() > seen && c.waiters() > 0; }, 5000ms));
    seen = c.waits_begun();
  }
  void pass(std::chrono::milliseconds d) {
    begin();
    c.advance(d);
  }
};

}  // namespace

TEST(RemoteSiteLink, WaitsGrowAndTheAddressCarriesCodeAndToken) {
  test::RelayFake relay;
  relay.refuse();
  test::ScopedEnv site("QUORIN_SITE_URL", ("http://localhost:" + std::to_string(relay.port()) + "/").c_str());
  Station st(false);
  st.set("site_token", " a+b/c=&d#e%41 ");
  st.set("phone_code", " abcd-ef23 ");
  st.start(true, false);
  Pauses p{st.clock};
  const int waits[] = {10, 20, 40, 80, 160, 300, 300};
  for (size_t i = 0; i < std::size(waits); ++i) {
    p.pass(std::chrono::seconds(waits[i] - 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(relay.attempts(), i) << waits[i];
    st.clock.advance(1s);
    ASSERT_TRUE(test::eventually([&] { return relay.attempts() == i + 1; })) << waits[i];
  }
  EXPECT_EQ(relay.targets()[0], "/api/v1/remote/host?code=ABCD-EF23&token=a%2Bb%2Fc%3D%26d%23e%2541");
  const auto log = st.log();
  EXPECT_NE(log.find("remote: site link: The WebSocket handshake was declined by the remote peer"), std::string::npos) << log;
  EXPECT_EQ(log.find("a+b"), std::string::npos);
  EXPECT_EQ(log.find("ABCD-EF23"), std::string::npos);
}

TEST(RemoteSiteLink, APhoneBehindTheRelay) {
  test::RelayFake relay;
  test::ScopedEnv site("QUORIN_SITE_URL", ("http://localhost:" + std::to_string(relay.port())).c_str());
  Station st(false);
  // Without a token nothing is tried, and 30 s later it looks again.
  st.start(true, false);
  Pauses p{st.clock};
  p.pass(10s);
  p.begin();
  EXPECT_EQ(relay.attempts(), 0u);
  st.set("site_token", "tok");
  st.clock.advance(30s);
  ASSERT_TRUE(relay.wait_linked());
  EXPECT_TRUE(test::eventually([&] { return st.log().find("remote: linked to the site, waiting for the phone") != std::string::npos; }));
  relay.send(R"({"site":"diag"})");
  relay.send(R"({"hello":{"client":"away","code":"abcd-ef23"}})");
  auto ok = relay.next();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->starts_with(R"({"host":)"));
  EXPECT_EQ(Json::parse(relay.next().value_or("null"))["ev"], "rx:status");
  EXPECT_EQ(st.diags.load(), 1);
  EXPECT_EQ(remote::list_phones(), Json::parse(R"([{"name":"away","secs":0,"via":"site"}])"));
  // The phone leaves; the link stays for the next one.
  relay.send(R"({"peer":"gone"})");
  ASSERT_TRUE(test::eventually([&] { return st.named("remote:phone").size() == 2; }));
  EXPECT_EQ(st.named("remote:phone")[1], Json::parse(R"({"connected":false,"via":"site"})"));
  EXPECT_TRUE(relay.linked());
  // The relay's wrong codes count as one address.
  for (int i = 0; i < 5; ++i) relay.send(R"({"hello":{"code":"nope"}})");
  relay.send(R"({"hello":{"code":"ABCD-EF23"}})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(relay.next(), R"({"error":"wrong code","ok":false})");
  EXPECT_EQ(relay.next(), R"({"error":"too many attempts","ok":false})");
  // A new code closes the link; it reopens with the new code 10 s later.
  st.set("phone_code", "WXYZ-2345");
  remote::note_phone_code("WXYZ-2345");
  ASSERT_TRUE(relay.wait_closed());
  p.pass(10s);
  ASSERT_TRUE(test::eventually([&] { return relay.attempts() == 2; }));
  EXPECT_EQ(relay.targets()[1], "/api/v1/remote/host?code=WXYZ-2345&token=tok");
  EXPECT_TRUE(test::eventually([&] { return st.log().find("remote: the link to the site closed") != std::string::npos; }));
}

TEST(RemoteSiteLink, RedirectsAreBounded) {
  test::RelayFake relay;
  const std::string base = "http://localhost:" + std::to_string(relay.port());
  relay.redirect(base + "/again");
  test::ScopedEnv site("QUORIN_SITE_URL", base.c_str());
  Station st(false);
  st.set("site_token", "tok");
  st.start(true, false);
  Pauses p{st.clock};
  p.pass(10s);
  ASSERT_TRUE(test::eventually([&] { return st.log().find("remote: site link: too many redirects") != std::string::npos; }));
  EXPECT_EQ(relay.attempts(), 4u);
  EXPECT_EQ(relay.targets()[3], "/again");
  relay.upgrade();
  p.pass(20s);
  EXPECT_TRUE(relay.wait_linked());
}

namespace {

// A test CA and a certificate for "localhost" (or `name`) signed by it.
struct Certs {
  test::TempDir dir;
  bool ok = true;
  std::filesystem::path ca() const { return dir.path() / "ca.pem"; }
  std::filesystem::path cert() const { return dir.path() / "srv.pem"; }
  std::filesystem::path key() const { return dir.path() / "srv.key"; }
  explicit Certs(const std::string& name = "localhost") {
    const std::string d = dir.path().string();
    auto run = [&](std::vector<std::string> argv) {
      int code = -1;
      test::run_capture(argv, &code);
      ok = ok && code == 0;
    };
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
         "-subj", "/CN=test-ca", "-days", "2"});
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj",
         "/CN=" + name, "-addext", "subjectAltName=DNS:" + name});
    run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-copy_extensions", "copy", "-out", d + "/srv.pem", "-days", "2"});
  }
};

}  // namespace

TEST(RemoteSiteLink, TlsIsAlwaysVerified) {
  Certs good, other("elsewhere.test");
  ASSERT_TRUE(good.ok && other.ok);
  struct Case {
    const char* name;
    const Certs* served;
    const Certs* trusted;  // null: an empty trust store
    bool links;
  };
  const Case cases[] = {
      {"trusted", &good, &good, true},
      {"another name", &other, &other, false},
      {"no CA", &good, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RelayFake relay(test::RelayFake::Tls{c.served->cert(), c.served->key()});
    test::ScopedEnv site("QUORIN_SITE_URL", ("https://localhost:" + std::to_string(relay.port())).c_str());
    const auto empty = good.dir.path() / "empty.pem";
    test::write_file(empty, "");
    test::ScopedEnv trust("SSL_CERT_FILE", c.trusted ? c.trusted->ca().c_str() : empty.c_str());
    test::ScopedEnv trust_dir("SSL_CERT_DIR", (good.dir.path() / "none").c_str());
    Station st(false);
    st.set("site_token", "tok");
    st.start(true, false);
    Pauses p{st.clock};
    p.pass(10s);
    if (c.links) {
      EXPECT_TRUE(relay.wait_linked());
    } else {
      EXPECT_TRUE(test::eventually([&] { return st.log().find("remote: site link: ") != std::string::npos; }));
      EXPECT_FALSE(relay.linked());
    }
  }
  // From wss a redirect to ws is refused.
  test::RelayFake plain;
  test::RelayFake relay(test::RelayFake::Tls{good.cert(), good.key()});
  relay.redirect("ws://localhost:" + std::to_string(plain.port()) + "/plain");
  test::ScopedEnv site("QUORIN_SITE_URL", ("https://localhost:" + std::to_string(relay.port())).c_str());
  test::ScopedEnv trust("SSL_CERT_FILE", good.ca().c_str());
  Station st(false);
  st.set("site_token", "tok");
  st.start(true, false);
  Pauses p{st.clock};
  p.pass(10s);
  EXPECT_TRUE(test::eventually([&] { return st.log().find("remote: site link: a redirect from wss to ws is refused") != std::string::npos; }));
  EXPECT_EQ(plain.attempts(), 0u);
}
