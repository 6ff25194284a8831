// The DX-cluster client: spot lines, one telnet session against a scripted
// cluster, the worker's control, and the three commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "event_recorder.hpp"
#include "fakes/line_server.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/db.hpp"
#include "peers.hpp"
#include "spots/cluster.hpp"
#include "net/tcp.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
using spots::parse_cluster_spot;
using test::LineServer;

// The expected fields show the parser's rules. The spotter keeps suffixes like "-#", and the
// frequency is in kHz (1.4e4 reads as 14000). The last token that is exactly four digits plus "Z"
// becomes the time without its "Z", and the comment stops before it, so "CW 599 1234Z JO22" loses
// JO22. The band comes from the frequency; 14500 gets none. A tab, an ideographic space and a
// no-break space all separate fields.
TEST(ClusterSpots, Lines) {
  struct Case {
    const char* line;
    const char* spotter;
    double khz;
    const char* call;
    const char* comment;
    const char* time;
    const char* band;
    const char* mode;
  } cases[] = {
      {"DX de Q1ABC-#:  14074.0  Q2XYZ  FT8 -12 dB from JO22  1234Z", "Q1ABC-#", 14074, "Q2XYZ",
       "FT8 -12 dB from JO22", "1234", "20m", "FT8"},
      {"DX de W3LPL: 7010.5 OH2AA CW 599 1234Z JO22", "W3LPL", 7010.5, "OH2AA", "CW 599", "1234", "40m", "CW"},
      {"DX de W3LPL: 7010.5 OH2AA loud", "W3LPL", 7010.5, "OH2AA", "loud", "", "40m", ""},
      {"DX de  W3LPL :3573 oh2aa 0900Z FT4 FT8 2359Z", "W3LPL", 3573, "oh2aa", "0900Z FT4 FT8", "2359", "80m", "FT8"},
      {"DX de A: 14500 B1B 12345Z 12A4Z 1234Zx", "A", 14500, "B1B", "12345Z 12A4Z 1234Zx", "", "", ""},
      {"DX de A: 14200 B1B usb up 5", "A", 14200, "B1B", "usb up 5", "", "20m", "SSB"},
      {"DX de A: 14070 B1B PSK63", "A", 14070, "B1B", "PSK63", "", "20m", "PSK31"},
      {"DX de A: 14030 B1B cq cw test", "A", 14030, "B1B", "cq cw test", "", "20m", "CW"},
      {"DX de A: 1.4e4 B1B", "A", 14000, "B1B", "", "", "20m", ""},
      {"DX de A:\t28074\u3000B1B\u00A0RTTY", "A", 28074, "B1B", "RTTY", "", "10m", "RTTY"},
  };
  for (const auto& c : cases) {
    auto s = parse_cluster_spot(c.line);
    ASSERT_TRUE(s) << c.line;
    EXPECT_EQ(*s, (spots::ClusterSpot{c.spotter, c.khz, c.call, c.comment, c.time, c.band, c.mode})) << c.line;
  }
  // Rejected: a lowercase "dx de", a leading space, no colon after the spotter, a letter O in the
  // frequency, no call, nothing after the colon, a suffix on the frequency, and no "de".
  for (const char* no : {"dx de A: 14074 B1B", " DX de A: 14074 B1B", "DX de A 14074 B1B", "DX de A: 14O74 B1B",
                         "DX de A: 14074", "DX de A:", "DX de A: 14074x B1B", "DX 14074 B1B"})
    EXPECT_FALSE(parse_cluster_spot(no)) << no;
  // Control characters: a call or spotter with one is refused, a comment loses them.
  using namespace std::string_literals;
  // A control character in the call or the spotter, including DEL and a two-byte UTF-8 control,
  // rejects the whole line.
  for (const std::string& no : {"DX de A: 14074 NUL\0"s + "1X FT8", "DX de A: 14074 B1\x1b[2JB"s,
                               "DX de A\x07: 14074 B1B"s, "DX de A: 14074 B1\xC2\x9B" "B"s, "DX de A: 14074 B1\x7F"s})
    EXPECT_FALSE(parse_cluster_spot(no)) << no;
  // In the comment the control characters are dropped and the resulting spaces merge, leaving "FT8
  // loud". The trailing 1234Z still becomes the time.
  auto s = parse_cluster_spot("DX de A: 14074 B1B FT8\x01 \0"s + "loud\xC2\x9B 1234Z");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->comment, "FT8 loud");

  // Absent fields serialize as empty strings, and freq_khz is always a floating-point number.
  EXPECT_EQ(spots::to_json(*parse_cluster_spot("DX de A: 14500 B1B")).dump(),
            R"({"spotter":"A","freq_khz":14500.0,"call":"B1B","comment":"","time":"","band":"","mode":""})");
}

// The lookup works on a lowercase call, and the call itself is left as sent. It adds entity,
// continent, CQ zone and position. It applies only to "dx:spot": a status carrying a call is
// untouched. A call that matches no entity gets no fields.
TEST(ClusterSpots, CountryOfTheSpottedCall) {
  const auto cty = logbook::parse_cty_dat(logbook::builtin_cty_text());
  Json p = spots::to_json(*parse_cluster_spot("DX de A: 14074 dl1abc FT8"));
  spots::add_cluster_country(cty, "dx:spot", p);
  EXPECT_EQ(p["call"], "dl1abc");
  EXPECT_EQ(p["entity"], "Fed. Rep. of Germany");
  EXPECT_EQ(p["cont"], "EU");
  EXPECT_EQ(p["cqz"], 14);
  EXPECT_TRUE(p["lat"].is_number());
  Json status = {{"connected", true}, {"message", "x"}, {"call", "DL1ABC"}};
  const Json before = status;
  spots::add_cluster_country(cty, "dx:status", status);
  EXPECT_EQ(status, before);
  Json unknown = {{"call", "Q9QQQ"}};
  spots::add_cluster_country(cty, "dx:spot", unknown);
  EXPECT_FALSE(unknown.contains("entity"));
}

// The address is trimmed and the port defaults to 23. A "+" sign is accepted, and a bracketed IPv6
// host keeps its brackets. An empty port, a port above 65535 and non-digits give nullopt.
TEST(ClusterSpots, AddressArgument) {
  using A = std::optional<std::pair<std::string, uint16_t>>;
  struct Case {
    const char* text;
    A want;
  } cases[] = {
      {"dxc.example.org:7300", A{{"dxc.example.org", 7300}}},
      {"  dxc.example.org:7300 ", A{{"dxc.example.org", 7300}}},
      {"dxc.example.org", A{{"dxc.example.org", 23}}},
      {"dxc.example.org:+7300", A{{"dxc.example.org", 7300}}},
      {"[::1]:7300", A{{"[::1]", 7300}}},
      {"dxc.example.org:", std::nullopt},
      {"dxc.example.org:65536", std::nullopt},
      {"dxc.example.org:73a0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(spots::parse_cluster_address(c.text), c.want) << c.text;
}

namespace {

using Events = test::EventRecorder;

// The 100 ms read time-out is shorter than the 250 ms pauses in the scripted servers, so each
// pause spans at least two empty reads.
spots::ClusterTimings quick() {
  spots::ClusterTimings t;
  t.read_timeout = 100ms;
  t.connect_timeout = 2000ms;
  t.step = 50ms;
  t.pause = 200ms;
  return t;
}

std::vector<std::string> spot_calls(const std::vector<std::pair<std::string, Json>>& ev) {
  std::vector<std::string> out;
  for (const auto& [n, p] : ev)
    if (n == "dx:spot") out.push_back(p["call"].get<std::string>());
  return out;
}

}  // namespace

TEST(ClusterSession, PromptWithLineEndSpotsAndOddBytes) {
  std::string got_login;
  LineServer server([&](LineServer::Conn& c) {
    // The banner holds a spot before the prompt; it must still be reported.
    c.send("Welcome to the test cluster\r\nDX de EA1XX:  7010.0  OH2AA  cw 599  0900Z\r\nPlease enter your call:\r\n");
    // The read keeps the line end, so the login arrives as "K1ABC\r\n".
    got_login = c.read_line().value_or("");
    c.send("DX de Q1ABC-#:  14074.0  Q2XYZ  FT8 -12 dB from JO22  1234Z\r\n");
    // A Latin-1 byte: the line is kept, with a replacement character.
    c.send("DX de W3LPL:  14025.0  JA1\xE9XX  cw\r\n");
    // A line split by a pause longer than the read time-out.
    c.send("DX de W3LPL:  21074.0  ");
    // The pause outlasts the read time-out, so the client must keep the half line across the empty
    // reads.
    c.pause(250ms);
    c.send("K9ZZ  FT8  2359Z\r\n");
    // After the login a line with "login" is only a possible spot.
    c.send("login again please\r\nDX de W3LPL: 50313 VK2XX\n");
  });
  Events ev;
  std::atomic<bool> stop{false};
  // The server handler returning closes the connection, which the session reports as "connection
  // closed".
  auto reason = spots::run_cluster_session("127.0.0.1", server.port(), "K1ABC", ev.emitter(), stop, quick());
  EXPECT_EQ(reason, "connection closed");
  EXPECT_EQ(got_login, "K1ABC\r\n");
  const auto e = ev.all();
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0].first, "dx:status");
  // The first status names host:port. After the login a second status appends " · " and the call.
  EXPECT_EQ(e[0].second.dump(), R"({"connected":true,"message":")" + at + R"("})");
  EXPECT_EQ(e[1].second["call"], "OH2AA");  // a spot before the login counts
  EXPECT_EQ(e[2].first, "dx:status");
  EXPECT_EQ(e[2].second["message"], at + " \u00B7 K1ABC");
  // The Latin-1 byte becomes U+FFFD. "login again" after the login is not answered, and the
  // bare-"\n" line still counts.
  EXPECT_EQ(spot_calls(e), (std::vector<std::string>{"OH2AA", "Q2XYZ", "JA1\uFFFDXX", "K9ZZ", "VK2XX"}));
}

TEST(ClusterSession, TelnetNegotiationAndControlCharactersStayOutOfSpots) {
  using namespace std::string_literals;
  LineServer server([&](LineServer::Conn& c) {
    // WILL ECHO, DO SUPPRESS-GO-AHEAD, a terminal-type subnegotiation, then the prompt.
    c.send("\xFF\xFB\x01\xFF\xFD\x03\xFF\xFA\x18\x01\xFF\xF0login: \r\n");
    (void)c.read_line();
    // The NUL in the call rejects this line, so it yields no spot.
    c.send("DX de W3LPL: 14074.0 NUL\0"s + "1X FT8\r\n");
    // Telnet commands inside a line are removed from the data.
    c.send("DX de W3LPL: 14074.0 K1IAC F\xFF\xFB\x01T8 \xFF\xF1ok \xFF\xFF\r\n");
    // A negotiation cut between two reads.
    c.send("DX de W3LPL: 7010.0 K2CUT x\xFF");
    c.pause(250ms);
    // The command started by the lone 0xFF at the end of the previous read is completed here and
    // removed, so "x" and "y" join into "xy".
    c.send("\xFD\x01y\r\n");
  });
  Events ev;
  std::atomic<bool> stop{false};
  EXPECT_EQ(spots::run_cluster_session("127.0.0.1", server.port(), "K1ABC", ev.emitter(), stop, quick()),
            "connection closed");
  const auto e = ev.all();
  EXPECT_EQ(spot_calls(e), (std::vector<std::string>{"K1IAC", "K2CUT"}));
  std::vector<std::string> comments;
  for (const auto& [n, p] : e)
    if (n == "dx:spot") comments.push_back(p["comment"].get<std::string>());
  // The escaped 255 is a data byte, read as a replacement character.
  EXPECT_EQ(comments, (std::vector<std::string>{"FT8 ok \uFFFD", "xy"}));
}

TEST(ClusterSession, PromptWithoutLineEndIsAnsweredWhenQuiet) {
  std::vector<std::string> got;
  LineServer server([&](LineServer::Conn& c) {
    // This prompt has no line end; the client can only recognize it once the connection goes
    // quiet.
    c.send("login: ");
    // The login after three quiet reads, then bare line ends while it stays quiet.
    for (int i = 0; i < 3; ++i) got.push_back(c.read_line(3s).value_or("(none)"));
  });
  Events ev;
  std::atomic<bool> stop{false};
  auto t = quick();
  t.read_timeout = 50ms;
  // With 50 ms reads, keepalive_every sets how many quiet reads pass before each bare line end.
  t.keepalive_every = 6;
  auto reason = spots::run_cluster_session("127.0.0.1", server.port(), "K1ABC", ev.emitter(), stop, t);
  EXPECT_EQ(reason, "connection closed");
  EXPECT_EQ(got, (std::vector<std::string>{"K1ABC\r\n", "\r\n", "\r\n"}));
  // The single event is the connected status; this path emits no status after the login.
  ASSERT_EQ(ev.all().size(), 1u);  // no second status on this path
}

TEST(ClusterSession, ConnectFailuresAndStop) {
  Events ev;
  std::atomic<bool> stop{false};
  // A port nothing listens on.
  uint16_t closed;
  {
    // The server closes when the block ends, leaving a port number that nothing listens on.
    LineServer s([](LineServer::Conn&) {});
    closed = s.port();
  }
  auto r = spots::run_cluster_session("127.0.0.1", closed, "K1ABC", ev.emitter(), stop, quick());
  ASSERT_TRUE(r);
  // Refusal is reported with a "connect: " prefix.
  EXPECT_TRUE(r->starts_with("connect: Connection refused")) << *r;
  r = spots::run_cluster_session("", 23, "K1ABC", ev.emitter(), stop, quick());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->empty());
  // A failed connect emits no event, not even a disconnected status.
  EXPECT_EQ(ev.all().size(), 0u);

  // Stopped while connected: none, and no further event.
  LineServer quiet([](LineServer::Conn& c) { c.read_line(3s); });
  // Stop is raised only after the connected status, so the session is inside its read loop. It
  // then returns nullopt and emits nothing further.
  std::thread stopper([&] {
    while (ev.all().size() == 0) std::this_thread::sleep_for(5ms);
    stop = true;
  });
  r = spots::run_cluster_session("127.0.0.1", quiet.port(), "K1ABC", ev.emitter(), stop, quick());
  stopper.join();
  EXPECT_FALSE(r);
  EXPECT_EQ(ev.all().size(), 1u);
}

namespace {

// Sockets to `port` in the state SYN-SENT, from the kernel's table.
int syn_sent_to(uint16_t port) {
  // The first line of /proc/net/tcp is a header. Each row has an index, then the local and remote
  // addresses as hex IP:PORT, then the state in hex, where "02" is SYN_SENT. Only the IPv4 table
  // is read.
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  int n = 0;
  char want[8];
  // The port is written as four uppercase hex digits: 7300 gives ":1C84".
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    if (remote.ends_with(want) && st == "02") ++n;
  }
  return n;
}

}  // namespace

TEST(ClusterWorker, StopAnswersWhileTheConnectHangs) {
  // A listener whose accept queue is full: a further connect hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog of 0 and no accept, the queue fills quickly, and later connects stay in
  // SYN_SENT.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  std::vector<int> fillers;
  // Up to four non-blocking fillers are started, each given up to 100 ms, until one is seen
  // hanging.
  for (int i = 0; i < 4 && syn_sent_to(port) == 0; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
    for (int k = 0; k < 20 && syn_sent_to(port) == 0; ++k) std::this_thread::sleep_for(5ms);
  }
  const int before = syn_sent_to(port);
  ASSERT_GE(before, 1) << "the accept queue did not fill";

  Events ev;
  auto t = quick();
  t.connect_timeout = 15s;
  t.step = 2s;  // the worker looks at its flag only every 2 s
  {
    spots::ClusterControl control;
    control.restart("127.0.0.1", port, "K1ABC", ev.emitter(), t);
    EXPECT_TRUE(control.running());
    // It waits up to 2 s for exactly one more SYN_SENT socket, which is the worker's own connect.
    for (int k = 0; k < 400 && syn_sent_to(port) == before; ++k) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(syn_sent_to(port), before + 1) << "the worker is not connecting";

    // stop() returns without waiting, while the old worker is counted by stopping(). The loop
    // allows 3 s, which is longer than the 2 s step at which the worker checks its flag.
    control.stop();
    // stop() came back while the old worker still waits in its connect.
    EXPECT_FALSE(control.running());
    EXPECT_EQ(control.stopping(), 1u);
    for (int k = 0; k < 600 && control.stopping() > 0; ++k) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(control.stopping(), 0u);
  }
  // The stopped worker emitted nothing, not even the status of its abandoned connect.
  EXPECT_EQ(ev.all().size(), 0u);  // nothing after its stop
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

namespace {

struct ClusterCommands : ::testing::Test {
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;
  std::shared_ptr<test::EventRecorder> rec = std::make_shared<test::EventRecorder>();

  void SetUp() override {
    // Each test gets a fresh logbook file, plus the built-in country table that adds entity data
    // to spots.
    st = std::make_shared<AppState>(logbook::open_logbook(dir.path() / "quorin.sqlite"));
    st->cty = std::make_shared<logbook::CtyTable>(logbook::parse_cty_dat(logbook::builtin_cty_text()));
    app.manage(st);
    app.events().set_sink(rec);
  }
  // Stopping here keeps a worker from outliving the app.
  void TearDown() override { test::call(app, "dx_stop"); }
  Answer start(const std::string& hp) { return test::call(app, "dx_start", Json{{"hostport", hp}}); }
  bool running() { return test::call(app, "dx_running").value.get<bool>(); }
  // Waits until an event satisfies `pred`.
  bool wait_for(const std::function<bool(const std::pair<std::string, Json>&)>& pred) {
    for (int k = 0; k < 1000; ++k) {
      for (const auto& e : rec->all())
        if (pred(e)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

}  // namespace

TEST_F(ClusterCommands, StartStopRunning) {
  EXPECT_FALSE(running());
  auto a = start("127.0.0.1:7300");
  EXPECT_FALSE(a.ok);
  // No worker starts without a callsign setting.
  EXPECT_EQ(a.value, "set your callsign first");

  st->db.with([](logbook::Db& db) { logbook::set_setting(db, "my_call", "k1abc"); });
  for (const char* bad : {"127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:7x"}) {
    a = start(bad);
    // Each malformed port gives the same answer and starts no worker.
    EXPECT_EQ(a.value, "bad port") << bad;
  }
  EXPECT_FALSE(running());

  std::mutex mu;
  std::vector<std::string> logins;
  LineServer server([&](LineServer::Conn& c) {
    c.send("Please enter your call:\r\n");
    if (auto l = c.read_line()) {
      std::lock_guard g(mu);
      logins.push_back(*l);
    }
    c.send("DX de W3LPL:  14025.0  dl1abc  cw\r\n");
    // Until the client goes.
    while (c.read_line(10s)) {
    }
  });
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  // Surrounding spaces are trimmed, and success answers a null value.
  a = start(" " + at + " ");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(running());
  ASSERT_TRUE(wait_for([](const auto& e) { return e.first == "dx:spot"; }));
  for (const auto& [n, p] : rec->all())
    if (n == "dx:spot") {
      // Spots from the command path carry country data.
      EXPECT_EQ(p["entity"], "Fed. Rep. of Germany");
    }

  // A second start replaces the worker; the old one says nothing more.
  rec->clear();
  EXPECT_TRUE(start(at).ok);
  ASSERT_TRUE(wait_for([&](const auto& e) { return e.first == "dx:status" && e.second["message"] == at + " \u00B7 K1ABC"; }));
  // The replaced worker emits no disconnected status. Spots lack "connected", so they pass this
  // check.
  for (const auto& [n, p] : rec->all()) EXPECT_NE(p["connected"], false) << p;
  {
    std::lock_guard g(mu);
    // The setting "k1abc" is sent uppercased on both logins.
    EXPECT_EQ(logins, (std::vector<std::string>{"K1ABC\r\n", "K1ABC\r\n"}));
  }

  EXPECT_TRUE(test::call(app, "dx_stop").ok);
  EXPECT_FALSE(running());
  auto last = rec->all().back();
  EXPECT_EQ(last.first, "dx:status");
  // The explicit stop emits a disconnected status with an empty message.
  EXPECT_EQ(last.second.dump(), R"({"connected":false,"message":""})");

  // With no worker, dx_stop still says so.
  rec->clear();
  EXPECT_TRUE(test::call(app, "dx_stop").ok);
  // Even with no worker running, dx_stop emits exactly one status.
  ASSERT_EQ(rec->all().size(), 1u);
}

TEST_F(ClusterCommands, AnEndedSessionIsReportedAndRetried) {
  st->db.with([](logbook::Db& db) { logbook::set_setting(db, "my_call", "K1ABC"); });
  uint16_t closed;
  {
    LineServer s([](LineServer::Conn&) {});
    closed = s.port();
  }
  ASSERT_TRUE(start("127.0.0.1:" + std::to_string(closed)).ok);
  ASSERT_TRUE(wait_for([](const auto& e) {
    // A failed connect is reported as a status whose message starts with "connect: ".
    return e.first == "dx:status" && e.second["message"].template get<std::string>().starts_with("connect: ");
  }));
  EXPECT_TRUE(running());  // a failed session does not end the worker
}

// A name that resolves to ::1 and then 127.0.0.1, with only the second
// listening: runs inside its own mount and network namespaces.
TEST(ClusterNamespace, EveryResolvedAddressIsTried) {
  if (!std::getenv("QUORIN_TEST_IN_NETNS")) {
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::geteuid() != 0) MISSING_PEER() << "needs unshare as root";
    test::TempDir t;
    test::write_file(t.path() / "hosts", "::1 cluster.test\n127.0.0.1 cluster.test\n");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script = "ip link set lo up && mount --bind " + (t.path() / "hosts").string() +
                               " /etc/hosts && QUORIN_TEST_IN_NETNS=1 exec " + self +
                               " --gtest_filter=ClusterNamespace.EveryResolvedAddressIsTried";
    int rc = -1;
    std::string out = test::run_capture({"unshare", "-m", "-n", "sh", "-c", script}, &rc);
    // If the namespace cannot be created, the test is skipped instead of failing.
    if (out.find("unshare failed") != std::string::npos) MISSING_PEER() << out;
    EXPECT_EQ(rc, 0) << out;
    // The inner run's gtest output must report this one test as passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  auto addrs = net::resolve("cluster.test", 7300, SOCK_STREAM);
  ASSERT_GE(addrs.size(), 2u);
  ASSERT_EQ(addrs.front().family, AF_INET6);
  // It reads the login before it hangs up, so the close is an orderly one.
  LineServer server(
      [](LineServer::Conn& c) {
        c.send("Please enter your call:\r\n");
        c.read_line();
      },
      AF_INET);
  Events ev;
  std::atomic<bool> stop{false};
  auto r = spots::run_cluster_session("cluster.test", server.port(), "K1ABC", ev.emitter(), stop, quick());
  EXPECT_EQ(r, "connection closed");
  ASSERT_GE(ev.all().size(), 1u);
  // A connected status proves that the second resolved address was used.
  EXPECT_EQ(ev.all()[0].second["connected"], true);
}
