// The WSJT-X datagram reader, the listener's handling of each message, its
// socket, its bursts and senders, and the builder's datagrams checked against
// WSJT-X's own server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/heard.hpp"
#include "core/guarded.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "logbook/heard.hpp"
#include "logbook/qso_store.hpp"
#include "peers.hpp"
#include "psk_tap.hpp"
#include "site/dxfeed.hpp"
#include "spots/wsjtx.hpp"
#include "test_util.hpp"
#include "wsjtx_builder.hpp"

using namespace quorin;
using spots::parse_wsjtx_datagram;
using test::WsjtxBuilder;

namespace {

std::vector<uint8_t> with_type(uint32_t type) { return WsjtxBuilder(type, "WSJT-X").bytes(); }

template <class K>
const K* kind(const std::optional<spots::WsjtxMessage>& m) {
  return m ? std::get_if<K>(&m->kind) : nullptr;
}

}  // namespace

TEST(WsjtxDatagram, HeaderAndIdCases) {
  // Twelve bytes with the magic and type 6: the id's length is missing.
  auto twelve = WsjtxBuilder(6, "").bytes();
  twelve.resize(12);
  EXPECT_FALSE(parse_wsjtx_datagram(twelve));
  auto swapped = with_type(6);
  std::swap(swapped[0], swapped[3]);
  std::swap(swapped[1], swapped[2]);
  EXPECT_FALSE(parse_wsjtx_datagram(swapped));
  EXPECT_FALSE(parse_wsjtx_datagram(std::vector<uint8_t>{0xAD, 0xBC, 0xCB}));

  auto null_id = WsjtxBuilder(6, "");
  auto b = null_id.bytes();
  b.resize(12);
  b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  auto m = parse_wsjtx_datagram(b);
  ASSERT_TRUE(kind<spots::WsjtxClose>(m));
  EXPECT_EQ(m->id, "");

  auto schema0 = WsjtxBuilder(3, "any", 0).bytes();
  EXPECT_TRUE(kind<spots::WsjtxClear>(parse_wsjtx_datagram(schema0)));
  for (uint32_t t : {4u, 12u}) {
    const auto m2 = parse_wsjtx_datagram(with_type(t));
    auto o = kind<spots::WsjtxOther>(m2);
    ASSERT_TRUE(o) << t;
    EXPECT_EQ(o->type, t);
  }
}

TEST(WsjtxDatagram, RequiredAndOptionalFields) {
  // Heartbeat: the version is optional, the schema field is not.
  const auto hb_msg = parse_wsjtx_datagram(WsjtxBuilder(0, "a").u32(3).bytes());
  auto hb = kind<spots::WsjtxHeartbeat>(hb_msg);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->version, "");
  auto short_hb = WsjtxBuilder(0, "a").u32(3).bytes();
  short_hb.pop_back();
  EXPECT_FALSE(parse_wsjtx_datagram(short_hb));

  // A decode that ends after the message text.
  const auto d_msg = parse_wsjtx_datagram(
      WsjtxBuilder(2, "a").flag(true).u32(1000).i32(-5).f64(0.2).u32(900).text("~").text("CQ K1ABC FN42").bytes());
  auto d = kind<spots::WsjtxDecode>(d_msg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message, "CQ K1ABC FN42");
  EXPECT_EQ(d->snr, -5);
  EXPECT_FALSE(d->low_confidence);
  EXPECT_FALSE(d->off_air);

  // A status with WSJT-X's further fields reads up to the DX grid.
  const auto s_msg = parse_wsjtx_datagram(WsjtxBuilder::status("a", 14074000));
  auto s = kind<spots::WsjtxStatusMsg>(s_msg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dial_freq, 14074000u);
  EXPECT_EQ(s->de_call, "K1ABC");
  EXPECT_EQ(s->de_grid, "FN42");
  EXPECT_TRUE(s->decoding);

  // A required text whose length runs past the end.
  auto past = WsjtxBuilder(2, "a").flag(true).u32(1000).i32(-5).f64(0.2).u32(900).text("~").u32(50).text("x").bytes();
  EXPECT_FALSE(parse_wsjtx_datagram(past));

  // A logged QSO that ends after the time on; invalid UTF-8 is replaced.
  WsjtxBuilder q(5, "a");
  q.datetime(2460000, 45356789).text("W9\xE9YZ").text("EN37").u64(14075500).text("FT8").text("-10").text("-12");
  q.text("100").text("").text("").datetime(2460000, 45296789, 2, 3600);
  const auto q_msg = parse_wsjtx_datagram(q.bytes());
  auto logged = kind<spots::WsjtxQsoLogged>(q_msg);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->dx_call, "W9\uFFFDYZ");
  EXPECT_EQ(logged->time_on, "20230224 123456");
  EXPECT_EQ(logged->my_call, "");
  EXPECT_EQ(logged->prop_mode, "");
}

TEST(WsjtxDatagram, DateTimeText) {
  struct Case {
    int64_t jd;
    uint32_t ms;
    const char* want;
  } cases[] = {
      {2460000, 45296789, "20230224 123456"},
      {2451545, 0, "20000101 000000"},
      {2460004, 86399999, "20230228 235959"},
      // Hours are not reduced: the listener refuses such a time.
      {2460000, 90000000, "20230224 250000"},
      // A null date (the smallest day number) is off every calendar.
      {std::numeric_limits<int64_t>::min(), 0, "00000000 000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(spots::wsjtx_datetime_text(c.jd, c.ms), c.want) << c.jd << " " << c.ms;

  // Time spec 2 carries four more bytes, which do not change the text.
  auto b = WsjtxBuilder(0, "").datetime(2460000, 45296789, 2, -7200).text("next").bytes();
  spots::DatagramReader r(b, 16);
  EXPECT_EQ(r.read_datetime(), "20230224 123456");
  EXPECT_EQ(r.read_utf8(), "next");
}

TEST(WsjtxListen, ModeNames) {
  struct Case {
    const char* mode;
    const char* last;
    const char* want;
  } cases[] = {{"~", "", "FT8"}, {"+", "FT8", "FT4"}, {"`", "", "Q65"},   {"&", "", "MSK144"},
               {"FT8", "FT4", "FT8"}, {"", "FT4", "FT4"}, {"%", "", "%"}, {"%", "JT9", "JT9"}};
  for (const auto& c : cases) EXPECT_EQ(spots::wsjtx_mode_name(c.mode, c.last), c.want) << c.mode << "/" << c.last;
}

TEST(WsjtxListen, SettingsAndGroups) {
  auto s = spots::wsjtx_settings_from(std::string("1"), std::string("+2240"), std::string("239.255.0.1"));
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 2240);
  for (const char* p : {"", "x", "70000", "-1"})
    EXPECT_EQ(spots::wsjtx_settings_from(std::string("1"), std::string(p), std::nullopt).port, 2237) << p;
  EXPECT_FALSE(spots::wsjtx_settings_from(std::string("true"), std::nullopt, std::nullopt).enabled);

  EXPECT_EQ(spots::wsjtx_multicast_group("239.255.0.1"), 0xEFFF0001u);
  EXPECT_TRUE(spots::wsjtx_multicast_group("224.0.0.1"));
  for (const char* g : {"", "10.0.0.5", "239.255.0.1:2237", "240.0.0.1", " 239.255.0.1", "239.255.000.0001"})
    EXPECT_FALSE(spots::wsjtx_multicast_group(g)) << g;
}

TEST(WsjtxListen, QsoNeedsARealStartTime) {
  spots::WsjtxQsoLogged m;
  m.dx_call = "w9xyz";
  m.tx_freq = 14075500;
  m.mode = "FT8";
  m.tx_power = "100W";
  m.prop_mode = "es";
  struct Case {
    const char* time_on;
    bool stored;
  } cases[] = {{"20230224 123456", true},   {"20240229 235959", true},  {"", false},
               {"00000000 000000", false},  {"20230229 120000", false}, {"20230224 240000", false},
               {"20230224 250000", false},  {"20230224123456", false},  {"20230224 1234", false}};
  for (const auto& c : cases) {
    m.time_on = c.time_on;
    auto q = spots::qso_from_wsjtx(m);
    EXPECT_EQ(q.has_value(), c.stored) << c.time_on;
  }
  m.time_on = "20230224 123456";
  auto q = spots::qso_from_wsjtx(m);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->qso_date, "20230224");
  EXPECT_EQ(q->time_on, "123456");
  EXPECT_EQ(q->band, "20m");
  EXPECT_DOUBLE_EQ(*q->freq, 14.0755);
  EXPECT_FALSE(q->tx_pwr);  // "100W" is no number
  EXPECT_EQ(q->prop_mode, "ES");
  EXPECT_FALSE(q->rst_sent);
  m.tx_power = "5.5";
  EXPECT_EQ(spots::qso_from_wsjtx(m)->tx_pwr, 5.5);
}

namespace {

struct WsjtxHandling : ::testing::Test {
  test::TempDir dir;
  core::Guarded<logbook::Db> db{logbook::open_logbook(dir.path() / "quorin.sqlite")};
  test::PskTap psk;
  std::vector<std::pair<std::string, Json>> events;
  std::unique_ptr<spots::WsjtxListener> l;

  void SetUp() override {
    site::feed_queue().take_all();
    l = std::make_unique<spots::WsjtxListener>(context());
  }
  void TearDown() override { site::feed_queue().take_all(); }

  spots::WsjtxContext context() {
    static const auto cty = std::make_shared<const logbook::CtyTable>(logbook::parse_cty_dat(logbook::builtin_cty_text()));
    spots::WsjtxContext c;
    c.db = &db;
    c.cty = cty;
    c.spots = commands::heard_spots(psk.tx);
    c.emit = [this](std::string_view n, const Json& p) { events.emplace_back(std::string(n), p); };
    return c;
  }
  void feed(const std::vector<uint8_t>& b) {
    auto m = parse_wsjtx_datagram(b);
    ASSERT_TRUE(m);
    l->handle(*m);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<logbook::Heard> heard() {
    return db.with([](logbook::Db& d) { return logbook::list_heard_rows(d, {}); });
  }
  std::vector<spots::PskSpot> spots_sent() {
    std::vector<spots::PskSpot> out;
    for (const auto& m : psk.sent())
      if (auto* s = std::get_if<spots::PskSpot>(&m)) out.push_back(*s);
    return out;
  }
};

}  // namespace

TEST_F(WsjtxHandling, DecodesBeforeAndAfterTheDialIsKnown) {
  feed(WsjtxBuilder::decode("WSJT-X", "CQ K1ABC FN42"));
  feed(WsjtxBuilder::decode("WSJT-X", "CQ DL1ABC JO62", -3, 800, "~", false));  // not new: ignored
  ASSERT_EQ(names(), (std::vector<std::string>{"log:heard", "wsjtx:decode"}));
  EXPECT_EQ(events[1].second["call"], "K1ABC");
  EXPECT_EQ(events[1].second["band"], "");
  EXPECT_EQ(events[1].second["mode"], "FT8");
  auto h = heard();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_FALSE(h[0].dial_khz);
  EXPECT_TRUE(spots_sent().empty());

  events.clear();
  feed(WsjtxBuilder::status("WSJT-X", 14074000, "FT4"));
  EXPECT_EQ(l->last_band(), "20m");
  ASSERT_EQ(names(), std::vector<std::string>{"wsjtx:status"});
  const Json& st = events[0].second;
  EXPECT_EQ(st.dump(),
            R"({"id":"WSJT-X","de_call":"K1ABC","de_grid":"FN42","dial_freq":14074000,"band":"20m","mode":"FT4","dx_call":"","transmitting":false})");

  // An empty mode text follows the status mode; the spot is dial + offset.
  feed(WsjtxBuilder::decode("WSJT-X", "CQ W9XYZ EN37", -30, 1500, ""));
  auto sent = spots_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].call, "W9XYZ");
  EXPECT_EQ(sent[0].freq_hz, 14075500u);
  EXPECT_EQ(sent[0].mode, "FT4");
  EXPECT_EQ(sent[0].grid, "EN37");
  EXPECT_EQ(sent[0].snr, -30);
  h = heard();
  auto w9 = std::find_if(h.begin(), h.end(), [](const auto& r) { return r.call == "W9XYZ"; });
  ASSERT_NE(w9, h.end());
  EXPECT_EQ(w9->dial_khz, 14074.0);
  EXPECT_EQ(w9->receiver, "WSJT-X");

  // Dial 0 makes the frequency unknown again.
  feed(WsjtxBuilder::status("WSJT-X", 0));
  feed(WsjtxBuilder::decode("WSJT-X", "CQ JA1XYZ PM95"));
  EXPECT_EQ(spots_sent().size(), 1u);
}

TEST_F(WsjtxHandling, OtherMessagesAndTheirEvents) {
  feed(WsjtxBuilder::heartbeat("WSJT-X - kt"));
  feed(WsjtxBuilder(3, "a").bytes());
  feed(WsjtxBuilder(6, "a").bytes());
  feed(WsjtxBuilder(4, "a").bytes());
  ASSERT_EQ(names(), (std::vector<std::string>{"wsjtx:heartbeat", "wsjtx:clear", "wsjtx:close"}));
  EXPECT_EQ(events[0].second.dump(), R"({"id":"WSJT-X - kt","version":"2.6.1"})");
  EXPECT_TRUE(events[1].second.is_null());
}

TEST_F(WsjtxHandling, LoggedQsosAreStoredOnceAndOnlyWithARealTime) {
  WsjtxBuilder::Qso q;
  q.call = "w9xyz";
  q.power = "100W";
  feed(WsjtxBuilder::qso_logged("WSJT-X", q));
  feed(WsjtxBuilder::qso_logged("WSJT-X", q));
  q.call = "K2AAA";
  q.on_ms = 86400000 + 5000;  // 24:00:05: not a time of day
  feed(WsjtxBuilder::qso_logged("WSJT-X", q));
  q.on_ms = 1000;
  q.jd = std::numeric_limits<int64_t>::min();  // a null date
  feed(WsjtxBuilder::qso_logged("WSJT-X", q));

  ASSERT_EQ(names(), (std::vector<std::string>{"wsjtx:qso", "log:changed", "wsjtx:qso", "wsjtx:qso", "wsjtx:qso"}));
  EXPECT_EQ(events[0].second.dump(), R"({"call":"w9xyz","inserted":true})");
  EXPECT_EQ(events[2].second.dump(), R"({"call":"w9xyz","inserted":false})");
  EXPECT_EQ(events[3].second["inserted"], false);
  EXPECT_EQ(events[4].second["inserted"], false);

  auto rows = db.with([](logbook::Db& d) { return logbook::all_qsos_in_order(d); });
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.call, "W9XYZ");
  EXPECT_EQ(r.qso_date, "20230224");
  EXPECT_EQ(r.time_on, "123456");
  EXPECT_EQ(r.band, "20m");
  EXPECT_EQ(r.gridsquare, "EN37");
  EXPECT_FALSE(r.tx_pwr);
  EXPECT_EQ(r.station_callsign, "K1ABC");
  EXPECT_EQ(r.country, "United States of America");
}

namespace {

uint16_t free_udp_port() { return test::unused_loopback_port(SOCK_DGRAM); }

void send_udp(uint16_t port, const std::vector<uint8_t>& b, uint32_t to = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(to);
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

}  // namespace

TEST_F(WsjtxHandling, SocketReceivesOnLoopbackAndReportsABusyPort) {
  const uint16_t port = free_udp_port();
  std::mutex mu;
  std::vector<std::string> seen;
  auto ctx = context();
  ctx.emit = [&](std::string_view n, const Json&) {
    std::lock_guard g(mu);
    seen.emplace_back(n);
  };
  std::jthread t([ctx, port](std::stop_token st) { spots::run_wsjtx_listener(ctx, "", port, st); });
  // Until the listener is bound, datagrams are lost: repeat the heartbeat.
  for (int i = 0; i < 200; ++i) {
    send_udp(port, WsjtxBuilder::heartbeat("a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard g(mu);
    if (!seen.empty()) break;
  }
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "wsjtx:heartbeat");
  }

  // A second listener on the same port: one "wsjtx:error", then it ends.
  std::vector<std::pair<std::string, Json>> second;
  auto c2 = context();
  c2.emit = [&](std::string_view n, const Json& p) { second.emplace_back(std::string(n), p); };
  spots::run_wsjtx_listener(c2, "", port);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].first, "wsjtx:error");
  EXPECT_TRUE(second[0].second.get<std::string>().starts_with("UDP port " + std::to_string(port) + ": Address already in use"))
      << second[0].second;
}

namespace {

// WSJT-X's own message server, printing what it understood.
struct UdpDaemon {
  test::TempDir dir;
  pid_t pid = -1;
  std::filesystem::path out = dir.path() / "out.txt";
  explicit UdpDaemon(uint16_t port) {
    const std::string p = std::to_string(port);
    std::vector<std::string> argv{"/usr/bin/udp_daemon", "-p", p};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~UdpDaemon() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string text() const { return test::read_file(out); }
};

}  // namespace

TEST(WsjtxPeer, BuilderDatagramsReadByWsjtxServer) {
  if (::access("/usr/bin/udp_daemon", X_OK) != 0) MISSING_PEER() << "udp_daemon is not installed";
  const uint16_t port = free_udp_port();
  UdpDaemon d(port);
  ASSERT_GT(d.pid, 0);
  // The server must be listening before it can discover the instance.
  bool discovered = false;
  for (int i = 0; i < 300 && !discovered; ++i) {
    send_udp(port, WsjtxBuilder::heartbeat("WSJT-X"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    discovered = d.text().find("Discovered WSJT-X instance") != std::string::npos;
  }
  ASSERT_TRUE(discovered) << d.text();
  send_udp(port, WsjtxBuilder::status("WSJT-X", 14074000));
  send_udp(port, WsjtxBuilder::decode("WSJT-X", "CQ K1ABC FN42"));
  send_udp(port, WsjtxBuilder::qso_logged("WSJT-X", {}));
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text = d.text();
    if (text.find("Logged") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(text.find("v2.6.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Dial frequency changed to 14074000"), std::string::npos) << text;
  EXPECT_NE(text.find("Decoded CQ K1ABC FN42"), std::string::npos) << text;
  EXPECT_NE(text.find("Logged W9XYZ grid: EN37 power: 100"), std::string::npos) << text;
  EXPECT_NE(text.find("freq: 14075500"), std::string::npos) << text;
}

// WSJT-X itself, headless and without a sound card, sending to the listener.
TEST(WsjtxPeer, RealWsjtxReachesTheListener) {
  if (::access("/usr/bin/wsjtx", X_OK) != 0 || ::access("/usr/bin/xvfb-run", X_OK) != 0)
    MISSING_PEER() << "wsjtx or xvfb-run is not installed";
  test::TempDir t;
  const uint16_t port = free_udp_port();
  std::filesystem::create_directories(t.path() / ".config");
  std::filesystem::create_directories(t.path() / "run");
  std::filesystem::permissions(t.path() / "run", std::filesystem::perms::owner_all);
  test::write_file(t.path() / ".config" / "WSJT-X - kt.ini",
                   "[Configuration]\nMyCall=K1ABC\nMyGrid=FN42\nUDPServer=127.0.0.1\nUDPServerPort=" +
                       std::to_string(port) + "\n");

  std::mutex mu;
  std::vector<std::pair<std::string, Json>> seen;
  test::TempDir db_dir;
  core::Guarded<logbook::Db> db{logbook::open_logbook(db_dir.path() / "quorin.sqlite")};
  spots::WsjtxContext ctx;
  ctx.db = &db;
  ctx.cty = std::make_shared<const logbook::CtyTable>(logbook::parse_cty_dat(logbook::builtin_cty_text()));
  ctx.emit = [&](std::string_view n, const Json& p) {
    std::lock_guard g(mu);
    seen.emplace_back(std::string(n), p);
  };
  std::jthread listener([ctx, port](std::stop_token st) { spots::run_wsjtx_listener(ctx, "", port, st); });

  // In its own folder and process group, so that it and its helpers end together.
  const std::string home = t.path().string();
  std::vector<std::string> argv{"/bin/sh", "-c",
                                "cd '" + home + "' && HOME='" + home + "' TMPDIR='" + home + "' XDG_RUNTIME_DIR='" +
                                    home + "/run' exec timeout 60 xvfb-run -a wsjtx -r kt"};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (t.path() / "wsjtx.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, a[0], &fa, &attr, a.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);

  auto find = [&](const char* name) -> std::optional<Json> {
    std::lock_guard g(mu);
    for (const auto& [n, p] : seen)
      if (n == name) return p;
    return std::nullopt;
  };
  for (int i = 0; i < 450 && !(find("wsjtx:heartbeat") && find("wsjtx:status")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Stopped this way it leaves its shared memory and semaphore behind:
  // remove them by the key files in its folder.
  for (const auto& f : std::filesystem::directory_iterator(t.path())) {
    const std::string name = f.path().filename().string();
    const key_t key = ::ftok(f.path().c_str(), 'Q');
    if (key == -1) continue;
    if (name.starts_with("qipc_sharedmemory_"))
      if (int id = ::shmget(key, 0, 0); id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    if (name.starts_with("qipc_systemsem_"))
      if (int id = ::semget(key, 0, 0); id >= 0) ::semctl(id, 0, IPC_RMID);
  }

  auto hb = find("wsjtx:heartbeat");
  ASSERT_TRUE(hb) << test::read_file(t.path() / "wsjtx.log");
  EXPECT_EQ((*hb)["id"], "WSJT-X - kt");
  EXPECT_EQ((*hb)["version"], "2.6.1");
  auto st = find("wsjtx:status");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["de_call"], "K1ABC");
  EXPECT_EQ((*st)["de_grid"], "FN42");
  EXPECT_EQ((*st)["mode"], "FT8");
}

// --- bursts, senders and calls ---------------------------------------------

namespace {

std::string burst_call(int i) {
  // K0AAA, K1AAB, …: distinct for every i below 10 * 26^3.
  std::string c = "K" + std::to_string(i % 10);
  for (int k = 0, v = i / 10; k < 3; ++k, v /= 26) c += static_cast<char>('A' + v % 26);
  return c;
}

// Counts the listener's events from its own threads.
struct EventCounts {
  std::mutex mu;
  std::map<std::string, int> n;
  std::vector<Json> lost;
  std::function<void(std::string_view, const Json&)> fn() {
    return [this](std::string_view name, const Json& p) {
      std::lock_guard g(mu);
      ++n[std::string(name)];
      if (name == "wsjtx:lost") lost.push_back(p);
    };
  }
  int of(const std::string& name) {
    std::lock_guard g(mu);
    return n[name];
  }
};

}  // namespace

TEST(WsjtxQueue, BoundsAndTheReserveOfLoggedQsos) {
  spots::WsjtxQueue q({.count = 3, .bytes = 1 << 20, .qso_reserve = 2});
  using P = spots::WsjtxQueue::Pushed;
  const auto decode = WsjtxBuilder::decode("a", "CQ K1ABC FN42");
  const auto qso = WsjtxBuilder::qso_logged("a", {});
  std::vector<P> got;
  for (int i = 0; i < 4; ++i) got.push_back(q.push({decode}));
  for (int i = 0; i < 3; ++i) got.push_back(q.push({qso}));
  EXPECT_EQ(got, (std::vector<P>{P::Kept, P::Kept, P::Kept, P::Dropped, P::Kept, P::Kept, P::QsoLost}));
  auto taken = q.take(10, std::chrono::milliseconds(0));
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(spots::wsjtx_datagram_type(taken.back().bytes), 5u);
  EXPECT_EQ(q.push({decode}), P::Kept);

  spots::WsjtxQueue small({.count = 100, .bytes = 2 * decode.size(), .qso_reserve = 0});
  EXPECT_EQ(small.push({decode}), P::Kept);
  EXPECT_EQ(small.push({decode}), P::Kept);
  EXPECT_EQ(small.push({decode}), P::Dropped);
}

TEST_F(WsjtxHandling, BurstsOfDecodesAndLoggedQsosAreAllStored) {
  const uint16_t port = free_udp_port();
  EventCounts ev;
  auto ctx = context();
  ctx.emit = ev.fn();
  std::jthread t([ctx, port](std::stop_token st) { spots::run_wsjtx_listener(ctx, "", port, st); });
  for (int i = 0; i < 200 && ev.of("wsjtx:heartbeat") == 0; ++i) {
    send_udp(port, WsjtxBuilder::heartbeat("a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(ev.of("wsjtx:heartbeat"), 0);

  // As fast as one socket sends: far faster than one transaction per decode.
  constexpr int kDecodes = 10000, kQsos = 2000;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::vector<uint8_t>& b) {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  for (int i = 0; i < kDecodes; ++i) send(WsjtxBuilder::decode("a", "CQ " + burst_call(i) + " FN42"));
  WsjtxBuilder::Qso q;
  for (int i = 0; i < kQsos; ++i) {
    q.call = "W" + burst_call(i).substr(1);
    send(WsjtxBuilder::qso_logged("a", q));
  }
  ::close(fd);

  ASSERT_TRUE(test::eventually([&] { return ev.of("wsjtx:qso") == kQsos; }, std::chrono::seconds(60)))
      << ev.of("wsjtx:decode") << " decodes, " << ev.of("wsjtx:qso") << " QSOs";
  EXPECT_EQ(ev.of("wsjtx:decode"), kDecodes);
  EXPECT_EQ(db.with([](logbook::Db& d) { return logbook::count_heard(d); }), kDecodes);
  EXPECT_EQ(db.with([](logbook::Db& d) { return logbook::all_qsos_in_order(d).size(); }), size_t{kQsos});
  EXPECT_TRUE(ev.lost.empty());
  // Events are folded per batch, not one page reload per row.
  EXPECT_LT(ev.of("log:heard"), kDecodes / 10);
}

TEST_F(WsjtxHandling, AFullQueueTellsTheLoggedQsosItLost) {
  const uint16_t port = free_udp_port();
  EventCounts ev;
  auto ctx = context();
  ctx.emit = ev.fn();
  std::jthread t([ctx, port](std::stop_token st) {
    spots::run_wsjtx_listener(ctx, "", port, st, {.count = 20, .bytes = 1 << 20, .qso_reserve = 5});
  });
  for (int i = 0; i < 200 && ev.of("wsjtx:heartbeat") == 0; ++i) {
    send_udp(port, WsjtxBuilder::heartbeat("a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(ev.of("wsjtx:heartbeat"), 0);
  // While the logbook is busy the handler cannot take anything.
  std::promise<void> release;
  std::promise<void> held;
  std::thread busy([&] {
    db.with([&](logbook::Db&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  // The handler takes this one and waits for the logbook with it.
  send_udp(port, WsjtxBuilder::decode("a", "CQ K9ZZZ EN50"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 100; ++i) send_udp(port, WsjtxBuilder::decode("a", "CQ " + burst_call(i) + " FN42"));
  WsjtxBuilder::Qso q;
  for (int i = 0; i < 10; ++i) {
    q.call = "W" + burst_call(i).substr(1);
    send_udp(port, WsjtxBuilder::qso_logged("a", q));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reader drains the socket meanwhile
  release.set_value();
  busy.join();

  auto lost = [&] {
    std::lock_guard g(ev.mu);
    int n = 0;
    for (const auto& p : ev.lost) n += p["qsos"].get<int>();
    return n;
  };
  // Every logged QSO is either stored or told lost; the reserve kept five of them.
  ASSERT_TRUE(test::eventually([&] { return ev.of("wsjtx:qso") + lost() == 10; }, std::chrono::seconds(10)))
      << ev.of("wsjtx:qso") << " stored, " << lost() << " told lost";
  EXPECT_EQ(ev.of("wsjtx:qso"), 5);
  EXPECT_EQ(ev.of("wsjtx:decode"), 21);
}

TEST_F(WsjtxHandling, LoggedQsosFromOtherComputersNeedTheirSettingDecodesDoNot) {
  const uint32_t stranger = 0xC0000202;  // 192.0.2.2
  auto parsed = [](const std::vector<uint8_t>& b) { return *parse_wsjtx_datagram(b); };
  auto ctx = context();
  ctx.is_own = [](uint32_t a) { return a == spots::kLoopbackSender; };
  l = std::make_unique<spots::WsjtxListener>(ctx);
  WsjtxBuilder::Qso q;
  l->handle(parsed(WsjtxBuilder::qso_logged("a", q)), stranger);
  l->handle(parsed(WsjtxBuilder::decode("a", "CQ DL1ABC JO62")), stranger);
  ASSERT_EQ(names(), (std::vector<std::string>{"wsjtx:refused", "wsjtx:qso", "log:heard", "wsjtx:decode"}));
  EXPECT_EQ(events[0].second.dump(), R"({"call":"W9XYZ","from":"192.0.2.2"})");
  EXPECT_EQ(events[1].second["inserted"], false);
  EXPECT_TRUE(db.with([](logbook::Db& d) { return logbook::all_qsos_in_order(d); }).empty());

  ctx.log_from = spots::wsjtx_senders_from("10.1.1.1, 192.0.2.0/24");
  spots::WsjtxListener allowed(ctx);
  events.clear();
  allowed.handle(parsed(WsjtxBuilder::qso_logged("a", q)), stranger);
  ASSERT_EQ(names(), (std::vector<std::string>{"wsjtx:qso", "log:changed"}));
  EXPECT_EQ(events[0].second["inserted"], true);
}

TEST(WsjtxListen, SenderRules) {
  std::vector<std::string> bad;
  auto rules = spots::wsjtx_senders_from(" 192.168.1.20,10.0.0.0/8;; 172.16.5.1/33 host 0.0.0.0/0 1.2.3", &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"172.16.5.1/33", "host", "1.2.3"}));
  ASSERT_EQ(rules.size(), 3u);
  struct Case {
    uint32_t a;
    bool first, second;
  } cases[] = {{0xC0A80114, true, false}, {0xC0A80115, false, false}, {0x0A7F0001, false, true}, {0x0B000001, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(rules[0].matches(c.a), c.first) << std::hex << c.a;
    EXPECT_EQ(rules[1].matches(c.a), c.second) << std::hex << c.a;
    EXPECT_TRUE(rules[2].matches(c.a));
  }
  EXPECT_TRUE(spots::own_ipv4_address(spots::kLoopbackSender));
  EXPECT_TRUE(spots::own_ipv4_address(0x7F000105));
  EXPECT_FALSE(spots::own_ipv4_address(0xCB00714D));  // 203.0.113.77
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    EXPECT_TRUE(spots::own_ipv4_address(ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr)))
        << p->ifa_name;
  }
  freeifaddrs(list);
}

TEST_F(WsjtxHandling, LoggedQsosWhoseCallIsNoCallSignAreRefused) {
  struct Case {
    std::string call;
    bool stored;
  } cases[] = {{"", false},          {"  ", false},      {std::string(3000, 'K'), false}, {"K1A\x01Z", false},
               {"<K1ABC>", false},   {"ABCDEF", false},  {"W9XYZ/P", true},               {" dl1abc ", true},
               {std::string(25, '1') + "A", false}};
  for (const auto& c : cases) EXPECT_EQ(spots::wsjtx_call_shaped(c.call), c.stored) << c.call.size();
  WsjtxBuilder::Qso q;
  q.call = "";
  feed(WsjtxBuilder::qso_logged("WSJT-X", q));
  q.call = std::string(3000, 'K') + "1";
  feed(WsjtxBuilder::qso_logged("WSJT-X", q));
  ASSERT_EQ(names(), (std::vector<std::string>{"wsjtx:qso", "wsjtx:qso"}));
  EXPECT_EQ(events[0].second.dump(), R"({"call":"","inserted":false})");
  EXPECT_EQ(events[1].second["inserted"], false);
  EXPECT_TRUE(db.with([](logbook::Db& d) { return logbook::all_qsos_in_order(d); }).empty());
}
