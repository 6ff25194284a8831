// OpenWebRX receivers: address rules, server messages, profile names, the
// frame decoders and waterfall scaling, and the session, probe and status
// page against a scripted loopback OpenWebRX.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "app/app.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "decode_fixture.hpp"
#include "event_recorder.hpp"
#include "fakes/owrx_fake.hpp"
#include "peers.hpp"
#include "receiver/receiver.hpp"
#include "receiver/test_source.hpp"
#include "test_util.hpp"
#include "websdr/owrx.hpp"

using namespace quorin;
using namespace quorin::websdr;
using namespace std::chrono_literals;
using test::OwrxFake;

namespace {

StatusHandle fresh_status() { return std::make_shared<core::Guarded<receiver::RxStatus>>(); }
receiver::RxStatus snapshot(const StatusHandle& s) {
  return s->with([](const receiver::RxStatus& v) { return v; });
}

using test::eventually;
using Events = test::EventRecorder;

Json parse(const std::string& s) { return Json::parse(s); }

const std::string kGreeting = "SERVER DE CLIENT client=openwebrx.js type=receiver";
const std::string kProps = R"({"params":{"hd_output_rate":48000,"output_rate":48000},"type":"connectionproperties"})";
const std::string kStart = R"({"action":"start","type":"dspcontrol"})";

std::string params_text(int64_t offset, int lo = 200, int hi = 3000, const std::string& mod = "usb",
                        const std::string& squelch = "-150.0") {
  return fmt::format(R"({{"params":{{"high_cut":{},"low_cut":{},"mod":"{}","offset_freq":{},"squelch_level":{}}},"type":"dspcontrol"}})",
                     hi, lo, mod, offset, squelch);
}

std::string select_text(const std::string& id) {
  return R"({"params":{"profile":")" + id + R"("},"type":"selectprofile"})";
}

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// One session against the fake on a ManualClock, run on a thread of its own.
struct Rig {
  core::ManualClock clock;
  core::Clock* prev = core::set_clock(&clock);
  test::TempDir tmp;
  OwrxFake fake;
  Events ev;
  receiver::SessionContext ctx;
  std::optional<receiver::CmdChannel::Sender> tx;
  std::thread th;
  std::optional<std::string> result;
  std::atomic<bool> done{false};

  explicit Rig(bool tls = false) : fake(tls) {
    core::log::setup(tmp.path() / "o.log");
    auto [s, r] = receiver::CmdChannel::make();
    tx = std::move(s);
    ctx.cmds = std::move(r);
    ctx.emitter = receiver::SessionEmitter(std::make_shared<std::atomic<uint64_t>>(0), ev.emitter(), 0);
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    ctx.status = fresh_status();
    ctx.params.url = fake.base();
    ctx.params.freq_khz = 7074;
    ctx.params.mode = "usb";
    ctx.params.lo_cut = 200;
    ctx.params.hi_cut = 3000;
    ctx.sink = [](receiver::SlotDecode) {};
  }
  ~Rig() {
    ctx.stop->store(true);
    tx.reset();
    if (th.joinable()) th.join();
    core::log::shutdown();
    core::set_clock(prev);
  }
  void start() {
    th = std::thread([this] {
      result = run_owrx_session(ctx);
      done = true;
    });
  }
  std::string finish() {
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    th.join();
    return result.value_or("<normal end>");
  }
  void tune(double khz) { ASSERT_TRUE(tx->send(receiver::Tune{khz, "usb", 200, 3000})); }
  // Pushes a log message and waits for its "rx:msg": what was pushed before it has been handled.
  void sync(const std::string& mark) {
    fake.push_text(R"({"type":"log_message","value":")" + mark + R"("})");
    ASSERT_TRUE(eventually([&] {
      for (const auto& m : ev.named("rx:msg"))
        if (m == mark) return true;
      return false;
    })) << mark;
  }
  std::string log() const { return test::read_file(tmp.path() / "o.log"); }
};

// A server with a 40 m and a 20 m profile, active on 40 m (6900 to 7300 kHz).
OwrxFake::Script forty_and_twenty(bool with_twenty = true) {
  std::vector<std::pair<std::string, std::string>> p = {{"sdr1|40m", "40m"}};
  if (with_twenty) p.emplace_back("sdr1|20m", "20m");
  return {OwrxFake::await(kGreeting), OwrxFake::await(kProps), OwrxFake::text("CLIENT DE SERVER server=openwebrx"),
          OwrxFake::text(OwrxFake::profiles(p)), OwrxFake::text(OwrxFake::config(7100000, 400000, "sdr1", "40m"))};
}

}  // namespace

// --- address rules ------------------------------------------------------------------

TEST(OwrxAddress, WebSocketAddressAndAuthority) {
  struct Case {
    std::string in, url, authority, host;
    uint16_t port;
    bool tls;
  };
  const Case cases[] = {
      {"http://h:8073", "ws://h:8073/ws/", "h:8073", "h", 8073, false},
      {"http://h", "ws://h:80/ws/", "h", "h", 80, false},
      {"h:8073", "ws://h:8073/ws/", "h:8073", "h", 8073, false},
      {"https://h/receiver", "wss://h:443/receiver/ws/", "h", "h", 443, true},
      {"wss://h:8443/", "wss://h:8443/ws/", "h:8443", "h", 8443, true},
      {"ws://h:443/", "ws://h:443/ws/", "h:443", "h", 443, false},
      {"http://h:8073/?x=1", "ws://h:8073/ws/", "h:8073", "h", 8073, false},
      {"http://h:8073/index.html", "ws://h:8073/index.html/ws/", "h:8073", "h", 8073, false},
      {"http://h:8073/sdr#top", "ws://h:8073/sdr/ws/", "h:8073", "h", 8073, false},
      {"h:99999", "ws://h:80/ws/", "h", "h", 80, false},
      {"h:80a", "ws://h:80a:80/ws/", "h:80a", "h:80a", 80, false},
      {"h:", "ws://h::80/ws/", "h:", "h:", 80, false},
      {"\u00a0 https://h:443/x \n", "wss://h:443/x/ws/", "h", "h", 443, true},
      {"HTTP://h", "ws://HTTP::80//h/ws/", "HTTP:", "HTTP:", 80, false},  // prefixes are case-sensitive
  };
  for (const auto& c : cases) {
    auto got = owrx_ws_url(c.in);
    ASSERT_TRUE(std::holds_alternative<OwrxAddress>(got)) << c.in << ": " << std::get<std::string>(got);
    const auto& a = std::get<OwrxAddress>(got);
    EXPECT_EQ(a.url, c.url) << c.in;
    EXPECT_EQ(a.authority, c.authority) << c.in;
    EXPECT_EQ(a.host, c.host) << c.in;
    EXPECT_EQ(a.port, c.port) << c.in;
    EXPECT_EQ(a.tls, c.tls) << c.in;
  }
  for (const char* bad : {"", "   ", "http://", "https://:8073/x"}) {
    auto got = owrx_ws_url(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << bad;
    EXPECT_EQ(std::get<std::string>(got), "empty host");
  }
  EXPECT_EQ(owrx_status_url("http://h:8073").value(), "http://h:8073/status.json");
  EXPECT_EQ(owrx_status_url("https://h/sdr/").value(), "https://h:443/sdr/status.json");
}

TEST(OwrxAddress, ConnectionFailuresNameTheReceiver) {
  const uint16_t port = test::unused_loopback_port(SOCK_STREAM);
  auto got = connect_owrx("http://127.0.0.1:" + std::to_string(port), 2s);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got).rfind("OpenWebRX 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << std::get<std::string>(got);
  got = connect_owrx("http://", 2s);
  EXPECT_EQ(std::get<std::string>(got), "empty host");
}

// --- server messages -------------------------------------------------------------------

TEST(OwrxMessages, ConfigSetsTheBandAndTheStatus) {
  OwrxState st;
  auto status = fresh_status();
  Events ev;
  auto em = ev.emitter();
  auto r = handle_owrx_message(st, parse(R"({"type":"config","value":{"fft_size":7}})"), status, em);
  EXPECT_EQ(std::get<bool>(r), false);
  EXPECT_EQ(st.center_freq, 0);
  r = handle_owrx_message(
      st,
      parse(R"({"type":"config","value":{"center_freq":7100000,"samp_rate":250000,"fft_size":1024,"audio_compression":"none","fft_compression":"adpcm","sdr_id":"a","profile_id":"b"}})"),
      status, em);
  EXPECT_EQ(std::get<bool>(r), true);
  EXPECT_EQ(st.band(), (OwrxRange{6975, 7225}));
  EXPECT_EQ(st.fft_size, 1024u);
  EXPECT_FALSE(st.audio_adpcm);
  EXPECT_TRUE(st.fft_adpcm);
  EXPECT_EQ(st.profile_key, "a|b");
  auto s = snapshot(status);
  ASSERT_EQ(s.ranges_khz.size(), 1u);
  EXPECT_EQ(s.ranges_khz[0], std::make_pair(6975.0, 7225.0));
  EXPECT_EQ(s.max_freq_khz, 30000);  // never below 30 MHz
  // A fft_size that is no unsigned integer, and a config without ids, change nothing of them.
  (void)handle_owrx_message(st, parse(R"({"type":"config","value":{"fft_size":-5,"center_freq":7100500}})"), status, em);
  EXPECT_EQ(st.fft_size, 1024u);
  EXPECT_EQ(st.profile_key, "a|b");
  // 0.5 kHz apart at both ends: the same band; exactly 1 kHz: another.
  EXPECT_EQ(st.seen_ranges.size(), 1u);
  (void)handle_owrx_message(st, parse(R"({"type":"config","value":{"center_freq":7101000}})"), status, em);
  EXPECT_EQ(st.seen_ranges.size(), 2u);
  // A VHF band lifts max_freq_khz.
  (void)handle_owrx_message(st, parse(R"({"type":"config","value":{"center_freq":145000000,"samp_rate":2000000}})"),
                            status, em);
  EXPECT_EQ(snapshot(status).max_freq_khz, 146000);
}

TEST(OwrxMessages, ConfigsWithSizesOutOfRangeAreRefusedWhole) {
  auto status = fresh_status();
  auto em = EventEmitter([](std::string_view, const Json&) {});
  const std::string good = R"({"type":"config","value":{"center_freq":7100000,"samp_rate":250000,"fft_size":1024}})";
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"("fft_size":4611686018427387904,"fft_compression":"none")", "fft_size 4611686018427387904"},
      {R"("fft_size":18446744073709551605,"fft_compression":"adpcm")", "fft_size 18446744073709551605"},
      {R"("fft_size":1048577)", "fft_size 1048577"},
      {R"("fft_size":1048576)", ""},
      {R"("samp_rate":-250000)", "samp_rate -250000"},
      {R"("samp_rate":2e9)", "samp_rate 2000000000.0"},
      {R"("center_freq":-1)", "center_freq -1"},
      {R"("center_freq":1e13)", "center_freq 10000000000000.0"},
      {R"("center_freq":145000000,"samp_rate":2400000)", ""},
  };
  for (const auto& c : cases) {
    OwrxState st;
    (void)handle_owrx_message(st, parse(good), status, em);
    auto r = handle_owrx_message(st, parse(R"({"type":"config","value":{)" + c.value + "}}"), status, em);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<bool>(r)) << c.value;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.value;
    EXPECT_EQ(std::get<std::string>(r), "OpenWebRX: the receiver announced an unusable " + c.error);
    EXPECT_EQ(st.fft_size, 1024u) << c.value;
    EXPECT_EQ(st.band(), (OwrxRange{6975, 7225})) << c.value;
  }
}

// A server listing many profiles kept its session busy for minutes, past
// the user's stop: the lists are cut, and read by hash.
TEST(OwrxMessages, ManyProfilesAreCutAndReadInLinearTime) {
  OwrxState st;
  for (int i = 0; i < 3000; ++i) st.status_ranges.push_back({"P" + std::to_string(i), 1.0 * i, 1.0 * i + 1});
  st.status_ranges.push_back({"20m", 13900, 14350});
  auto status = fresh_status();
  auto em = EventEmitter([](std::string_view, const Json&) {});
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 200000; ++i) many.emplace_back("s|" + std::to_string(i), "SDR P" + std::to_string(i % 3000));
  many[1].second = "SDR 20m";
  const Json msg = parse(OwrxFake::profiles(many));
  for (int round = 0; round < 2; ++round) {
    (void)handle_owrx_message(st, msg, status, em);
    ASSERT_EQ(st.profiles.size(), kOwrxMaxProfiles);
    EXPECT_EQ(st.profiles[1].range, (OwrxRange{13900, 14350}));
    EXPECT_EQ(st.profiles[7].range, (OwrxRange{7, 8}));
  }
}

TEST(OwrxMessages, ProfilesKeepKnownBandsAndTakeStatusNames) {
  OwrxState st;
  st.status_ranges = {{"20m", 13900, 14350}, {"80m", 3500, 3800}};
  auto status = fresh_status();
  auto em = EventEmitter([](std::string_view, const Json&) {});
  (void)handle_owrx_message(
      st, parse(R"({"type":"profiles","value":[{"id":"s|40","name":"40m"},{"id":"s|20","name":"SDR 20m"},{"id":"s|x","name":"x80m"},{"id":7}]})"),
      status, em);
  ASSERT_EQ(st.profiles.size(), 4u);
  EXPECT_FALSE(st.profiles[0].range);
  EXPECT_EQ(st.profiles[1].range, (OwrxRange{13900, 14350}));  // "SDR 20m" ends with " 20m"
  EXPECT_FALSE(st.profiles[2].range);                          // no space before "80m"
  EXPECT_EQ(st.profiles[3].id, "");
  (void)handle_owrx_message(st, parse(R"({"type":"config","value":{"center_freq":7100000,"samp_rate":400000,"sdr_id":"s","profile_id":"40"}})"),
                            status, em);
  EXPECT_EQ(st.profiles[0].range, (OwrxRange{6900, 7300}));
  (void)handle_owrx_message(st, parse(R"({"type":"profiles","value":[{"id":"s|40","name":"renamed"}]})"), status, em);
  ASSERT_EQ(st.profiles.size(), 1u);
  EXPECT_EQ(st.profiles[0].range, (OwrxRange{6900, 7300}));
  (void)handle_owrx_message(st, parse(R"({"type":"profiles","value":{}})"), status, em);
  EXPECT_TRUE(st.profiles.empty());
  // Known ranges: from seen configs and the current band, sorted, without near copies.
  EXPECT_EQ(owrx_known_ranges(st), (std::vector<OwrxRange>{{6900, 7300}}));
}

TEST(OwrxMessages, ErrorsRefusalsAndMeter) {
  struct Case {
    std::string msg;
    std::string answer;  // empty: false
    std::string rx_msg;
  };
  const Case cases[] = {
      {R"({"type":"demodulator_error","value":"Access forbidden"})", "OpenWebRX refused: Access forbidden", "Access forbidden"},
      {R"({"type":"log_message","value":"Band changed"})", "", "Band changed"},
      {R"({"type":"log_message","value":"You are banned"})", "OpenWebRX refused: You are banned", "You are banned"},
      {R"({"type":"log_message","value":"BANS apply"})", "OpenWebRX refused: BANS apply", "BANS apply"},
      {R"({"type":"sdr_error","reason":"device busy"})", "OpenWebRX: device busy", "device busy"},
      {R"({"type":"sdr_error","value":"bandwidth exceeded"})", "OpenWebRX: bandwidth exceeded", "bandwidth exceeded"},
      {R"({"type":"backoff","value":"Zugriff gesperrt"})", "OpenWebRX refused: Zugriff gesperrt", "Zugriff gesperrt"},
      {R"({"type":"backoff","value":"ДОСТУП ЗАПРЕЩЁН"})", "OpenWebRX refused: ДОСТУП ЗАПРЕЩЁН", "ДОСТУП ЗАПРЕЩЁН"},
      {R"({"type":"backoff","value":7,"reason":"ignored"})", "OpenWebRX: ", ""},
      {R"({"type":"demodulator_error","value":"IP blocked"})", "OpenWebRX refused: IP blocked", "IP blocked"},
      {R"({"type":"cpuusage","value":0.5})", "", ""},
  };
  for (const auto& c : cases) {
    OwrxState st;
    Events ev;
    auto r = handle_owrx_message(st, parse(c.msg), fresh_status(), ev.emitter());
    if (c.answer.empty()) {
      EXPECT_EQ(std::get<bool>(r), false) << c.msg;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.msg;
      EXPECT_EQ(std::get<std::string>(r), c.answer);
    }
    const auto msgs = ev.named("rx:msg");
    if (c.msg.find("cpuusage") != std::string::npos) {
      EXPECT_TRUE(msgs.empty());
    } else {
      ASSERT_EQ(msgs.size(), 1u) << c.msg;
      EXPECT_EQ(msgs[0], c.rx_msg);
    }
  }
  for (auto [v, db] : {std::pair{"0", -127.0f}, {"2", 0.0f}, {"0.001", -30.0f}, {"1e-20", -127.0f}}) {
    OwrxState st;
    auto status = fresh_status();
    (void)handle_owrx_message(st, parse(std::string(R"({"type":"smeter","value":)") + v + "}"), status, EventEmitter());
    EXPECT_NEAR(snapshot(status).smeter_db, db, 1e-4) << v;
  }
  OwrxState st;
  (void)handle_owrx_message(st, parse(R"({"type":"receiver_details","value":{"receiver_name":"Hut","receiver_location":"","locator":"JO62"}})"),
                            fresh_status(), EventEmitter());
  EXPECT_EQ(st.receiver_name, "Hut");
  EXPECT_EQ(st.receiver_location, "JO62");
}

// --- profile names -------------------------------------------------------------------

TEST(OwrxProfiles, NameTokensAndFrequencies) {
  using V = std::vector<std::string>;
  EXPECT_EQ(owrx_name_tokens("7.0-7.3 MHz"), (V{"7.0", "7.3mhz"}));
  EXPECT_EQ(owrx_name_tokens("70 cm / 2 m"), (V{"70cm", "2m"}));
  EXPECT_EQ(owrx_name_tokens("КВ 7,1 МГц"), (V{"кв", "7,1мгц"}));
  EXPECT_EQ(owrx_name_tokens("SDR_20m"), (V{"sdr", "20m"}));
  EXPECT_EQ(owrx_name_tokens("  "), V{});
  struct F {
    const char* token;
    std::optional<double> khz;
  };
  const F fs[] = {{"14100", 14100},   {"7.074", 7074},   {"145000000", 145000}, {"7,1mhz", 7100}, {"1.2ghz", 1200000},
                  {"500khz", 500},    {"7мгц", 7000},    {"40m", std::nullopt}, {"hf", std::nullopt},
                  {"1.2.3", std::nullopt}, {"3", 3000}};
  for (const auto& f : fs) {
    auto got = parse_owrx_freq_token(f.token);
    EXPECT_EQ(got.has_value(), f.khz.has_value()) << f.token;
    if (got && f.khz) {
      EXPECT_NEAR(*got, *f.khz, 1e-6) << f.token;
    }
  }
}

TEST(OwrxProfiles, CoverageOfNames) {
  using C = ProfileCoverage;
  struct Case {
    const char* name;
    double khz;
    C want;
  };
  const Case cases[] = {
      {"20m", 14074, C::Explicit},       {"40m", 14074, C::None},          {"HF", 14074, C::General},
      {"HF 40m", 14074, C::None},        {"Shortwave", 7100, C::General},  {"Shortwave", 50100, C::None},
      {"Shortwave 40m", 14074, C::None}, {"7.0-7.3 MHz", 6700, C::Explicit}, {"7.0-7.3 MHz", 7590, C::Explicit},
      {"7.0-7.3 MHz", 7800, C::None},    {"14100", 13518, C::Explicit},    {"14100", 14682, C::Explicit},
      {"14100", 13517, C::None},         {"3", 3000, C::None},             {"3 30", 3000, C::None},
      {"0.5 30", 14074, C::Explicit},    {"CB 27", 27000, C::Explicit},    {"CB", 27000, C::General},
      {"Airband", 125000, C::General},   {"11m", 27000, C::None},          {"", 7000, C::None},
      {"2m", 145000, C::Explicit},
  };
  for (const auto& c : cases)
    EXPECT_EQ(owrx_profile_coverage(owrx_name_tokens(c.name), c.khz), c.want) << c.name << " at " << c.khz;
}

TEST(OwrxProfiles, CandidatesPreferKnownBandsThenExplicitNames) {
  std::vector<OwrxProfile> p = {
      {OwrxRange{6900, 7300}, "a|40", "40m"},   {std::nullopt, "a|hf", "HF"},
      {std::nullopt, "a|20", "20m"},            {OwrxRange{13000, 13500}, "a|x", "20m"},  // known, misses
      {OwrxRange{14000, 14350}, "b|20", "other"},
  };
  EXPECT_EQ(owrx_profile_candidates(p, 14074), (std::vector<std::string>{"b|20", "a|20", "a|hf"}));
  EXPECT_EQ(owrx_profile_candidates(p, 7100), (std::vector<std::string>{"a|40", "a|hf"}));
}

TEST(OwrxProfiles, StatusJsonFromTheReceiver) {
  OwrxFake fake;
  test::TempDir tmp;
  core::log::setup(tmp.path() / "s.log");
  EXPECT_TRUE(fetch_owrx_profiles(fake.base()).empty());  // 404
  fake.status_json("not json");
  EXPECT_TRUE(fetch_owrx_profiles(fake.base()).empty());
  fake.status_json(R"({"receiver":{}})");
  EXPECT_TRUE(fetch_owrx_profiles(fake.base()).empty());
  fake.status_json(R"({"sdrs":[{"profiles":[{"name":"40m","center_freq":7100000,"sample_rate":400000},
    {"name":"bad","center_freq":"x","sample_rate":1},{"name":"zero","center_freq":1,"sample_rate":0}]},
    {"profiles":"none"},{"profiles":[{"name":"20m","center_freq":14.15e6,"sample_rate":400000}]}]})");
  const auto got = fetch_owrx_profiles(fake.base() + "/");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "40m");
  EXPECT_EQ(got[0].low_khz, 6900);
  EXPECT_EQ(got[1].name, "20m");
  EXPECT_EQ(got[1].high_khz, 14350);
  EXPECT_NE(test::read_file(tmp.path() / "s.log").find("status.json lists 2 profile ranges"), std::string::npos);
  core::log::shutdown();

  OwrxFake tls(true);
  ASSERT_TRUE(tls.ok());
  tls.status_json(R"({"sdrs":[{"profiles":[{"name":"40m","center_freq":7100000,"sample_rate":400000}]}]})");
  {
    test::ScopedEnv ca("SSL_CERT_FILE", tls.cert().c_str());
    EXPECT_EQ(fetch_owrx_profiles(tls.base()).size(), 1u);
  }
  test::TempDir other;
  test::write_file(other.path() / "empty.pem", "");
  test::ScopedEnv ca("SSL_CERT_FILE", (other.path() / "empty.pem").c_str());
  EXPECT_TRUE(fetch_owrx_profiles(tls.base()).empty());  // not trusted
}

// --- demodulator control and waterfall ----------------------------------------------

TEST(OwrxDsp, DemodulatorParameters) {
  struct Case {
    std::string mode;
    double khz;
    int lo, hi;
    float squelch;
    std::string want;
  };
  const Case cases[] = {
      {"usb", 7074, 300, 2700, -150, params_text(-26000, 300, 2700)},
      {"am", 7074, 300, 2700, -150, params_text(-26000, -2700, 2700, "am")},
      {"sam", 7074, 300, 2700, -150, params_text(-26000, -2700, 2700, "am")},
      {"nfm", 7074, -6000, 4000, -150, params_text(-26000, -6000, 6000, "nfm")},
      {"wfm", 7074, 100, 200, -150, params_text(-26000, -200, 200, "wfm")},
      {"USB", 7074.0004, 300, 2700, -150, params_text(-26000, 300, 2700)},
      {"lsb", 7074, -2700, -300, -149.5f, params_text(-26000, -2700, -300, "lsb")},
      {"cw", 7100.001, 300, 700, 2.5f, params_text(1, 300, 700, "cw", "3.0")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(owrx_compact(owrx_dspcontrol_message(7100000, c.khz, c.mode, c.lo, c.hi, c.squelch)), c.want) << c.mode;
  EXPECT_EQ(owrx_dspcontrol_message(0, std::nan(""), "usb", 0, 0, 0)["params"]["offset_freq"], 0);
}

TEST(OwrxDsp, WaterfallBinsFloorAndOverlay) {
  // Profile 7000..7200 kHz, view 6900..7300: the band is the middle half.
  std::vector<float> line(512, -80.0f);
  OwrxFloor floor;
  auto b = owrx_waterfall_bins(line, 7100000, 200000, 7100, 400, floor, nullptr);
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[255], 0);
  EXPECT_EQ(b[257], 155);
  EXPECT_EQ(b[766], 155);
  EXPECT_EQ(b[1023], 0);
  EXPECT_TRUE(floor.known);
  EXPECT_EQ(floor.floor, -80.0f);
  // 50 dB above the floor: scaled with the old floor, which stays.
  std::vector<float> loud(512, -30.0f);
  b = owrx_waterfall_bins(loud, 7100000, 200000, 7100, 400, floor, nullptr);
  EXPECT_EQ(b[512], 205);
  EXPECT_EQ(floor.floor, -80.0f);
  // 10 dB: the floor follows by a tenth.
  std::vector<float> up(512, -70.0f);
  (void)owrx_waterfall_bins(up, 7100000, 200000, 7100, 400, floor, nullptr);
  EXPECT_NEAR(floor.floor, -79.0f, 1e-4);

  // The overlay: a narrow CW passband on a wide view touches fewer than 8
  // columns and changes nothing; a voice passband on a narrow view does.
  std::vector<float> spectrum(4097);
  for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = static_cast<float>(k % 7) * 5.0f - 60.0f;
  OwrxFloor f1, f2;
  const OwrxOverlay narrow{spectrum, 7100, 300, 700};
  EXPECT_EQ(owrx_waterfall_bins(line, 7100000, 200000, 7100, 400, f1, &narrow),
            owrx_waterfall_bins(line, 7100000, 200000, 7100, 400, f2, nullptr));
  OwrxFloor f3, f4;
  const OwrxOverlay voice{spectrum, 7100, 200, 3000};
  const auto plain = owrx_waterfall_bins(line, 7100000, 200000, 7100, 12, f3, nullptr);
  const auto over = owrx_waterfall_bins(line, 7100000, 200000, 7100, 12, f4, &voice);
  EXPECT_NE(plain, over);
  // Outside the passband the columns are as before.
  EXPECT_EQ(plain[100], over[100]);
}

TEST(OwrxDsp, SpectrumReadersAndPercentile) {
  const float v[] = {1.5f, -2.0f, 1e-3f};
  const auto bytes = OwrxFake::floats_le(v);
  EXPECT_EQ(owrx_fft_floats(bytes + "xyz"), std::vector<float>(std::begin(v), std::end(v)));
  EXPECT_EQ(owrx_low_percentile({NAN, 5, 1, 4, 2, 3}).value(), 2.0f);
  EXPECT_FALSE(owrx_low_percentile({NAN}).has_value());
  EXPECT_FALSE(owrx_audio_spectrum(std::vector<float>(8191, 0.1f)).has_value());
  // A 1500-Hz tone peaks at bin 1500 / 5.859375 = 256.
  std::vector<float> tone(9000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 1500.0 * static_cast<double>(i) / 48000.0);
  const auto sp = owrx_audio_spectrum(tone).value();
  ASSERT_EQ(sp.size(), 4097u);
  EXPECT_EQ(std::max_element(sp.begin(), sp.end()) - sp.begin(), 256);
  // Waterfall payloads: ADPCM loses its first 10 values; only the last of several whole lines counts.
  EXPECT_EQ(owrx_waterfall_levels(std::string(6, '\x11'), 0, true).size(), 2u);
  EXPECT_TRUE(owrx_waterfall_levels(std::string(5, '\x11'), 0, true).empty());
  std::string two = std::string(517, '\x01') + std::string(517, '\x77');
  EXPECT_EQ(owrx_last_line(two, 1024, true), std::string(517, '\x77'));
  EXPECT_EQ(owrx_last_line(two, 0, true)->size(), 1034u);
  EXPECT_EQ(owrx_last_line(std::string(8192, 'x'), 1024, false)->size(), 4096u);
  // A payload that is no whole number of lines does not fit: it is dropped,
  // also when the announced size would make the line length wrap.
  const std::string frame(64, '\x10');
  struct Case {
    std::string_view payload;
    uint64_t fft_size;
    bool adpcm;
  } misfits[] = {{std::string_view(two).substr(1), 1024, true},  {std::string_view(two).substr(0, 516), 1024, true},
                 {frame, uint64_t{1} << 62, false},             {frame, 18446744073709551605u, true},
                 {frame, std::numeric_limits<uint64_t>::max(), true}, {frame, 17, false}};
  for (const auto& c : misfits) {
    EXPECT_FALSE(owrx_last_line(c.payload, c.fft_size, c.adpcm)) << c.fft_size << " " << c.payload.size();
    EXPECT_TRUE(owrx_waterfall_levels(c.payload, c.fft_size, c.adpcm).empty());
  }
}

// --- frame decoders -----------------------------------------------------------------

namespace {

std::string sync_block(int16_t index, int16_t pred) {
  std::string s = "SYNC";
  for (int16_t v : {index, pred}) {
    s.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xff));
    s.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
  }
  return s;
}

std::string pseudo_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>((seed >> 16) & 0xff);
    if (c == 'S') c = 'T';  // no stray SYNC inside the data
  }
  return s;
}

std::vector<int16_t> decode_chunks(const std::string& s, const std::vector<size_t>& cuts) {
  OwrxAudioDecoder d;
  std::vector<int16_t> out;
  size_t at = 0;
  for (size_t c : cuts) {
    auto part = owrx_adpcm_audio(d, std::string_view(s).substr(at, c - at));
    out.insert(out.end(), part.begin(), part.end());
    at = c;
  }
  auto part = owrx_adpcm_audio(d, std::string_view(s).substr(at));
  out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

TEST(OwrxAdpcm, AnySplitDecodesTheSameSamples) {
  // Junk, a partial "SYN", then two SYNC blocks with 1000 and 300 data bytes.
  const std::string s = "xxSYNx" + sync_block(30, 1200) + pseudo_bytes(1000, 1) + sync_block(60, -3000) +
                        pseudo_bytes(300, 2);
  const auto whole = decode_chunks(s, {});
  ASSERT_EQ(whole.size(), 2600u);
  for (size_t k = 1; k < s.size(); ++k) ASSERT_EQ(decode_chunks(s, {k}), whole) << "split at " << k;
  for (size_t step = 1; step <= 9; ++step) {
    std::vector<size_t> cuts;
    for (size_t k = step; k < s.size(); k += step) cuts.push_back(k);
    ASSERT_EQ(decode_chunks(s, cuts), whole) << "chunks of " << step;
  }
  // The parameters end exactly at the end of the first payload: still loaded.
  const size_t params_end = 6 + 8;
  OwrxAudioDecoder d;
  (void)owrx_adpcm_audio(d, std::string_view(s).substr(0, params_end));
  EXPECT_EQ(d.adpcm.step_index, 30);
  EXPECT_EQ(d.adpcm.predictor, 1200);
  EXPECT_EQ(d.skip, 0u);
}

TEST(OwrxAdpcm, SyncBudgetFreshDecoderAndNibbleOrder) {
  OwrxAudioDecoder fresh;
  EXPECT_TRUE(owrx_adpcm_audio(fresh, pseudo_bytes(3000, 3)).empty());
  // Byte 1000 after a SYNC is decoded; byte 1001 is the first letter of the next SYNC.
  const std::string s = sync_block(10, 0) + pseudo_bytes(1000, 4);
  OwrxAudioDecoder a;
  EXPECT_EQ(owrx_adpcm_audio(a, s + sync_block(10, 0) + "\x12").size(), 2002u);
  OwrxAudioDecoder b;
  EXPECT_EQ(owrx_adpcm_audio(b, s + "\x12" + sync_block(10, 0)).size(), 2000u);
  // One byte while synchronised: two samples, low nibble first.
  OwrxAudioDecoder c;
  (void)owrx_adpcm_audio(c, sync_block(20, 100) + "\x00");
  ImaAdpcmState ref = c.adpcm;
  const int16_t first = ima_adpcm_nibble(ref, 0x3), second = ima_adpcm_nibble(ref, 0xa);
  EXPECT_EQ(owrx_adpcm_audio(c, "\xa3"), (std::vector<int16_t>{first, second}));
  // A fresh state: the first nibble uses step 0.
  ImaAdpcmState z;
  EXPECT_EQ(ima_adpcm_nibble(z, 7), 0);
  EXPECT_EQ(z.step, 16);  // index 8
  EXPECT_EQ(pcm16le_samples(std::string("\x01\x80\xff\x7f\x05", 5)), (std::vector<int16_t>{-32767, 32767}));
}

TEST(OwrxAdpcm, MatchesAnEncoderOfItsOwnKindFromFfmpeg) {
  const std::string ffmpeg = test::find_tool("ffmpeg");
  if (ffmpeg.empty()) MISSING_PEER() << "ffmpeg is not installed";
  test::TempDir t;
  const auto apm = (t.path() / "t.apm").string(), raw = (t.path() / "t.raw").string();
  int rc = -1;
  test::run_capture({ffmpeg, "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "sine=frequency=1000:sample_rate=48000:duration=1", "-af", "adelay=1S", "-c:a", "adpcm_ima_apm",
                     "-f", "apm", apm},
                    &rc);
  ASSERT_EQ(rc, 0);
  test::run_capture({ffmpeg, "-loglevel", "error", "-y", "-i", apm, "-f", "s16le", raw}, &rc);
  ASSERT_EQ(rc, 0);
  std::string bytes = test::read_file(apm).substr(100);
  for (auto& c : bytes) c = static_cast<char>(((static_cast<uint8_t>(c) & 0x0f) << 4) | (static_cast<uint8_t>(c) >> 4));
  ImaAdpcmState st;
  const auto got = owrx_adpcm_fft(st, bytes);
  const auto want = pcm16le_samples(test::read_file(raw));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
}

TEST(OwrxDecimator, UnityGainAndPhaseAcrossCalls) {
  const auto taps = owrx_decimation_taps();
  float sum = 0;
  for (float t : taps) sum += t;
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  EXPECT_FLOAT_EQ(taps[0], 0.0f);  // the window's end
  auto d = new_owrx_decimator();
  std::vector<float> out;
  owrx_decimate(d, {1000, 1000, 1000}, out);
  EXPECT_TRUE(out.empty());
  owrx_decimate(d, {1000}, out);
  EXPECT_EQ(out.size(), 1u);
  owrx_decimate(d, std::vector<int16_t>(200, 1000), out);
  ASSERT_EQ(out.size(), 51u);
  EXPECT_NEAR(out.back(), 1000.0f / 32768.0f, 1e-6);
  // Any payload sizes give the stream's output.
  std::vector<int16_t> x(997);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(std::lround(8000 * std::sin(0.05 * static_cast<double>(i))));
  auto one = new_owrx_decimator(), many = new_owrx_decimator();
  std::vector<float> a, b;
  owrx_decimate(one, x, a);
  for (size_t at = 0, n = 1; at < x.size(); at += n, n = n % 13 + 1)
    owrx_decimate(many, std::vector<int16_t>(x.begin() + static_cast<std::ptrdiff_t>(at),
                                             x.begin() + static_cast<std::ptrdiff_t>(std::min(x.size(), at + n))),
                  b);
  EXPECT_EQ(a, b);
  std::vector<float> scaled;
  append_scaled_samples(scaled, {-32768, 16384});
  EXPECT_EQ(scaled, (std::vector<float>{-1.0f, 0.5f}));
}

// --- session --------------------------------------------------------------------------

TEST(OwrxSession, StartsTheDemodulatorAndSwitchesBandOnTune) {
  Rig rig;
  auto script = forty_and_twenty();
  script.push_back(OwrxFake::await(select_text("sdr1|20m")));
  script.push_back(OwrxFake::text(OwrxFake::config(14150000, 400000, "sdr1", "20m")));
  rig.fake.script(script);
  rig.start();
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  EXPECT_EQ(rig.fake.texts(), (std::vector<std::string>{kGreeting, kProps, params_text(-26000), kStart}));
  EXPECT_TRUE(eventually([&] { return snapshot(rig.ctx.status).source == "127.0.0.1:" + std::to_string(rig.fake.port()); }));
  ASSERT_EQ(rig.ev.named("rx:msg").size(), 1u);
  EXPECT_EQ(rig.ev.named("rx:msg")[0], "CLIENT DE SERVER server=openwebrx");
  // A tune inside the band: parameters only.
  rig.tune(7080);
  ASSERT_TRUE(rig.fake.wait_text(params_text(-20000)));
  rig.tune(14074);
  ASSERT_TRUE(rig.fake.wait_text(params_text(-76000)));
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  EXPECT_TRUE(rig.fake.wait([](const std::vector<std::string>& v) { return count(v, kStart) == 2; }));
  const auto texts = rig.fake.texts();
  EXPECT_EQ(count(texts, select_text("sdr1|20m")), 1u);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
            (std::vector<std::string>{select_text("sdr1|20m"), params_text(-76000), kStart}));
  EXPECT_TRUE(eventually([&] { return snapshot(rig.ctx.status).message == "receiving"; }));
  // The outcome is logged once the band check is over.
  rig.sync("mark");
  EXPECT_NE(rig.log().find("profile for 14074.000 kHz \u2192 Ok(\"switched\")"), std::string::npos) << rig.log();
  rig.ctx.stop->store(true);
  EXPECT_EQ(rig.finish(), "<normal end>");
  EXPECT_TRUE(rig.fake.wait_text("<close>"));
}

namespace {

struct Speaker : receiver::AudioOut {
  std::mutex mu;
  std::vector<float> got;
  int clears = 0;
  void push_block(uint32_t rate, std::span<const float> s) override {
    std::lock_guard g(mu);
    EXPECT_EQ(rate, 12000u);
    got.insert(got.end(), s.begin(), s.end());
  }
  void clear() override {
    std::lock_guard g(mu);
    ++clears;
  }
  int cleared() {
    std::lock_guard g(mu);
    return clears;
  }
  std::pair<size_t, float> heard() {
    std::lock_guard g(mu);
    float peak = 0;
    for (float v : got) peak = std::max(peak, std::fabs(v));
    return {got.size(), peak};
  }
};

std::vector<int16_t> tone(size_t n, double hz = 1000) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000)));
  return v;
}

}  // namespace

TEST(OwrxSession, SilentUntilStartedThenAudioAndSpeakerClears) {
  Rig rig;
  auto speaker = std::make_shared<Speaker>();
  rig.ctx.playback = speaker;
  rig.ctx.params.audio = true;
  const std::string frame = OwrxFake::audio_frame(OwrxFake::adpcm_with_sync(tone(4000)));
  auto script = forty_and_twenty();
  script.insert(script.begin() + 2, OwrxFake::binary(frame));
  script.push_back(OwrxFake::await(select_text("sdr1|20m")));
  script.push_back(OwrxFake::text(OwrxFake::config(14150000, 400000, "sdr1", "20m")));
  rig.fake.script(script);
  rig.start();
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  // Before the config: 4000 samples at 48 kHz became 1000 of silence.
  EXPECT_EQ(speaker->heard(), std::make_pair(size_t{1000}, 0.0f));
  // The first start empties the queue once.
  ASSERT_TRUE(eventually([&] { return speaker->cleared() == 1; }));
  rig.fake.push_binary(frame);
  ASSERT_TRUE(eventually([&] { return speaker->heard().first == 2000; }));
  EXPECT_GT(speaker->heard().second, 0.1f);
  rig.tune(14074);
  ASSERT_TRUE(rig.fake.wait(
      [](const std::vector<std::string>& v) { return count(v, kStart) == 2; }));
  rig.sync("switched");
  EXPECT_EQ(speaker->cleared(), 3);  // and again when the switch began and after it
}

TEST(OwrxSession, WarnsOnceWhenAudioArrivesTooFast) {
  Rig rig;
  auto script = forty_and_twenty();
  script.back() = OwrxFake::text(OwrxFake::config(7100000, 400000, "sdr1", "40m", R"("audio_compression":"none")"));
  rig.fake.script(script);
  rig.start();
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  const auto pcm = [](size_t n) {
    std::string b;
    for (int16_t v : tone(n)) {
      b.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xff));
      b.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
    }
    return OwrxFake::audio_frame(b);
  };
  rig.fake.push_binary(pcm(4800));
  rig.sync("first audio");
  rig.clock.advance(1s);
  rig.sync("reference");
  for (int i = 0; i < 6; ++i) rig.fake.push_binary(pcm(52000));
  rig.sync("six seconds");
  rig.clock.advance(6s);
  rig.sync("measured");
  rig.clock.advance(6s);
  rig.sync("once");
  const std::string log = rig.log();
  const std::string warn = "audio arrives at 52000 Hz, more than the 48000 requested";
  ASSERT_NE(log.find(warn), std::string::npos) << log;
  EXPECT_EQ(log.find(warn), log.rfind(warn));
}

TEST(OwrxSession, NoCoveringProfileKeepsTheSessionAndHoldsOffRetries) {
  Rig rig;
  rig.fake.script(forty_and_twenty(false));
  rig.start();
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  rig.tune(14074);
  ASSERT_TRUE(eventually([&] { return !rig.ev.named("rx:error").empty(); }));
  EXPECT_EQ(rig.ev.named("rx:error")[0], "OpenWebRX: no profile of this receiver covers 14.074 MHz");
  EXPECT_EQ(snapshot(rig.ctx.status).message, "OpenWebRX: no profile of this receiver covers 14.074 MHz");
  EXPECT_FALSE(rig.done.load());
  // The attempt counted: a second tune outside waits for 10.5 s after it.
  rig.clock.advance(3s);
  rig.tune(14075);
  ASSERT_TRUE(eventually([&] { return snapshot(rig.ctx.status).message == "switching band\u2026"; }));
  rig.sync("held");
  EXPECT_EQ(rig.ev.named("rx:error").size(), 1u);
  EXPECT_EQ(snapshot(rig.ctx.status).message, "switching band\u2026");
  rig.clock.advance(7500ms);  // 10.5 s: still held
  rig.sync("still held");
  EXPECT_EQ(rig.ev.named("rx:error").size(), 1u);
  rig.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return rig.ev.named("rx:error").size() == 2u; }));
  EXPECT_EQ(rig.ev.named("rx:error")[1], "OpenWebRX: no profile of this receiver covers 14.075 MHz");
}

TEST(OwrxSession, SwitchThatTimesOutAndSquelch) {
  Rig rig;
  rig.fake.script(forty_and_twenty());
  rig.start();
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  // SET squelch=10 with a noise floor of -110 dB: the floor creeps up by
  // 2 % a turn and follows a lower reading at once.
  for (int i = 0; i < 30; ++i) rig.fake.push_text(R"({"type":"smeter","value":1})");
  rig.fake.push_text(R"({"type":"smeter","value":1e-11})");
  rig.sync("floor");
  ASSERT_TRUE(rig.tx->send(receiver::Raw{"SET squelch=10"}));
  ASSERT_TRUE(rig.fake.wait_text(R"({"params":{"squelch_level":-100.0},"type":"dspcontrol"})"));
  ASSERT_TRUE(rig.tx->send(receiver::Raw{"SET squelch=x"}));
  ASSERT_TRUE(rig.fake.wait_text(R"({"params":{"squelch_level":-150.0},"type":"dspcontrol"})"));
  // The server never switches: after 4 s the band still misses the frequency.
  rig.tune(14074);
  ASSERT_TRUE(rig.fake.wait_text(select_text("sdr1|20m")));
  rig.clock.advance(4s);
  ASSERT_TRUE(eventually([&] { return !rig.ev.named("rx:error").empty(); }));
  EXPECT_EQ(rig.ev.named("rx:error")[0], "OpenWebRX: the profile that looked like 14.074 MHz does not cover it");
  EXPECT_NE(rig.log().find("after selectprofile sdr1|20m: Err(\"profile switch timed out\")"), std::string::npos);
}

TEST(OwrxSession, StopEndsTheSwitchWait) {
  Rig rig;
  rig.fake.script(forty_and_twenty());
  rig.start();
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  rig.tune(14074);
  ASSERT_TRUE(rig.fake.wait_text(select_text("sdr1|20m")));
  rig.ctx.stop->store(true);
  EXPECT_EQ(rig.finish(), "<normal end>");
  EXPECT_TRUE(rig.ev.named("rx:error").empty());
}

TEST(OwrxSession, WaterfallLinesAfterTheConfigAndThinned) {
  Rig rig;
  auto script = forty_and_twenty();
  script.insert(script.begin() + 2, OwrxFake::binary(OwrxFake::waterfall_frame(std::string(517, '\x10'))));
  rig.fake.script(script);
  rig.start();
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  EXPECT_TRUE(rig.ev.named("rx:wf").empty());  // before the config
  const std::vector<float> flat(1024, -90.0f);
  const std::string none_line = OwrxFake::waterfall_frame(OwrxFake::floats_le(flat));
  rig.fake.push_text(R"({"type":"config","value":{"fft_compression":"none","fft_size":1024}})");
  rig.clock.advance(100ms);
  rig.fake.push_binary(none_line);
  rig.fake.push_binary(none_line);  // same instant: dropped
  rig.sync("a");
  ASSERT_EQ(rig.ev.named("rx:wf").size(), 1u);
  const Json wf = rig.ev.named("rx:wf")[0];
  // 1024 bins over 400 kHz allow zoom round(log2(30000 / 400)) = 6: 468.75 kHz, at most the band.
  EXPECT_EQ(wf["zoom"], 6);
  EXPECT_EQ(wf["span_khz"], 400.0);
  EXPECT_EQ(wf["cf_khz"], 7100.0);
  EXPECT_EQ(wf["seq"], 1);
  EXPECT_EQ(wf.begin().key(), "bins");
  rig.clock.advance(50ms);
  rig.fake.push_binary(none_line);
  rig.sync("b");
  EXPECT_EQ(rig.ev.named("rx:wf").size(), 1u);
  rig.clock.advance(30ms);
  ASSERT_TRUE(rig.tx->send(receiver::Waterfall{20, 6000}));
  rig.fake.push_binary(none_line);
  rig.sync("c");
  ASSERT_EQ(rig.ev.named("rx:wf").size(), 2u);
  EXPECT_EQ(snapshot(rig.ctx.status).wf_zoom, 14);
  // A centre far below the band: the lower band end plus half the span.
  EXPECT_EQ(rig.ev.named("rx:wf")[1]["cf_khz"], 6900.0 + 400.0 / 2);
  EXPECT_EQ(rig.ev.named("rx:wf")[1]["seq"], 2);
}

// A receiver that announced sizes no line can have used to end the whole
// program with a division by zero.
TEST(OwrxSession, SizesOutOfRangeEndTheSessionAndMisfitFramesAreDropped) {
  for (const char* cfg : {R"({"type":"config","value":{"fft_size":4611686018427387904,"fft_compression":"none"}})",
                          R"({"type":"config","value":{"fft_size":18446744073709551605,"fft_compression":"adpcm"}})"}) {
    Rig rig;
    rig.fake.script({OwrxFake::await(kProps), OwrxFake::text(cfg),
                     OwrxFake::binary(OwrxFake::waterfall_frame(std::string(64, '\x10')))});
    rig.start();
    EXPECT_TRUE(rig.finish().starts_with("OpenWebRX: the receiver announced an unusable fft_size")) << cfg;
  }
  Rig rig;
  rig.fake.script(forty_and_twenty());
  rig.start();
  ASSERT_TRUE(rig.fake.wait_text(kStart));
  rig.fake.push_text(R"({"type":"config","value":{"fft_compression":"none","fft_size":1024}})");
  rig.clock.advance(100ms);
  rig.fake.push_binary(OwrxFake::waterfall_frame(std::string(64, '\x10')));
  rig.sync("a");
  EXPECT_TRUE(rig.ev.named("rx:wf").empty());
}

TEST(OwrxSession, ServerClosesAndRefusals) {
  struct Case {
    OwrxFake::Script tail;
    std::string want;  // PORT stands for the fake's port
  };
  const Case cases[] = {
      {{OwrxFake::close(1000, "bye")}, "OpenWebRX refused: 127.0.0.1:PORT closed the connection at once (1000 bye)"},
      {{OwrxFake::close()}, "OpenWebRX refused: 127.0.0.1:PORT closed the connection at once"},
      {{OwrxFake::text(OwrxFake::config(7100000, 400000, "s", "p")), OwrxFake::close(1001, "going")},
       "OpenWebRX 127.0.0.1:PORT closed the connection (1001 going)"},
      {{OwrxFake::text(R"({"type":"backoff","reason":"Too many clients"})")}, "OpenWebRX: Too many clients"},
      {{OwrxFake::text(R"({"type":"sdr_error","value":"You are banned"})")}, "OpenWebRX refused: You are banned"},
  };
  for (const auto& c : cases) {
    Rig rig;
    OwrxFake::Script s = {OwrxFake::await(kProps)};
    s.insert(s.end(), c.tail.begin(), c.tail.end());
    rig.fake.script(s);
    rig.start();
    std::string want = c.want;
    if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, std::to_string(rig.fake.port()));
    EXPECT_EQ(rig.finish(), want);
  }
  // 3 s after the start, even without a config, a close is no longer a refusal.
  Rig late;
  late.fake.script({OwrxFake::await(kProps)});
  late.start();
  const std::string authority = "127.0.0.1:" + std::to_string(late.fake.port());
  ASSERT_TRUE(eventually([&] { return snapshot(late.ctx.status).source == authority; }));
  late.clock.advance(3s);
  late.fake.push_close(1000, "bye");
  EXPECT_EQ(late.finish(), "OpenWebRX " + authority + " closed the connection (1000 bye)");
}

TEST(OwrxSession, TlsTrustedThroughTheCertificateFile) {
  {
    Rig rig(true);
    ASSERT_TRUE(rig.fake.ok());
    rig.ctx.params.url = "https://127.0.0.1:" + std::to_string(rig.fake.port());
    test::ScopedEnv ca("SSL_CERT_FILE", rig.fake.cert().c_str());
    rig.fake.status_json(R"({"sdrs":[{"profiles":[{"name":"40m","center_freq":7100000,"sample_rate":400000}]}]})");
    rig.fake.script(forty_and_twenty());
    rig.start();
    ASSERT_TRUE(rig.fake.wait_text(kStart));
    EXPECT_NE(rig.log().find("status.json lists 1 profile ranges"), std::string::npos);
  }
  Rig rig(true);
  test::TempDir other;
  test::write_file(other.path() / "empty.pem", "");
  test::ScopedEnv ca("SSL_CERT_FILE", (other.path() / "empty.pem").c_str());
  rig.ctx.params.url = "https://127.0.0.1:" + std::to_string(rig.fake.port());
  rig.start();
  const std::string got = rig.finish();
  EXPECT_EQ(got.rfind("OpenWebRX 127.0.0.1:" + std::to_string(rig.fake.port()) + ": ", 0), 0u) << got;
  EXPECT_NE(got.find("certificate verify failed"), std::string::npos) << got;
}

// --- probe ------------------------------------------------------------------------------

TEST(OwrxProbe, AnswersWhatTheServerTold) {
  const std::string hello = "SERVER DE CLIENT client=quorin type=receiver";
  const std::string details = R"({"type":"receiver_details","value":{"receiver_name":"Hut","locator":"JO62qm"}})";
  const std::string config = OwrxFake::config(7100000, 400000, "s", "40m", R"("max_clients":4294967300)");
  const std::string profs = OwrxFake::profiles({{"s|40m", "40m"}, {"s|20m", "20m"}});
  {
    OwrxFake fake;
    fake.script({OwrxFake::await(hello), OwrxFake::text(R"({"type":"clients","value":3})"), OwrxFake::text(config),
                 OwrxFake::text(profs), OwrxFake::text(details), OwrxFake::await("<never>")});
    auto got = probe_owrx(fake.base(), 3s);
    ASSERT_TRUE(std::holds_alternative<OwrxProbe>(got)) << std::get<std::string>(got);
    const auto& p = std::get<OwrxProbe>(got);
    EXPECT_EQ(p.receiver_name, "Hut");
    EXPECT_EQ(p.receiver_location, "JO62qm");
    EXPECT_EQ(p.profiles, (std::vector<std::string>{"40m", "20m"}));
    EXPECT_EQ(p.low_khz, 6900);
    EXPECT_EQ(p.high_khz, 7300);
    EXPECT_EQ(p.clients, 3u);
    EXPECT_EQ(p.max_clients, 4u);  // the low 32 bits
    EXPECT_TRUE(fake.wait_text("<close>"));
  }
  {
    // Without receiver details the probe waits for its time-out, then succeeds.
    OwrxFake fake;
    fake.script({OwrxFake::text(config), OwrxFake::text(profs)});
    const auto t0 = std::chrono::steady_clock::now();
    auto got = probe_owrx(fake.base(), 800ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
    ASSERT_TRUE(std::holds_alternative<OwrxProbe>(got));
    EXPECT_EQ(std::get<OwrxProbe>(got).receiver_name, "");
  }
  struct Case {
    OwrxFake::Script script;
    std::string want;
  };
  const Case fails[] = {
      {{OwrxFake::text(R"({"type":"backoff","reason":"Too many clients"})")}, "OpenWebRX: Too many clients"},
      {{OwrxFake::text(R"({"type":"sdr_error","value":"Zugang gesperrt"})")}, "OpenWebRX refused: Zugang gesperrt"},
      {{OwrxFake::close(1000, "bye")}, "closed"},
      {{OwrxFake::text(profs)}, "no config from the server"},
  };
  for (const auto& c : fails) {
    OwrxFake fake;
    fake.script(c.script);
    auto got = probe_owrx(fake.base(), 700ms);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.want;
    EXPECT_EQ(std::get<std::string>(got), c.want);
  }
  const auto s = new_rx_status("x");
  EXPECT_EQ(s.source, "x");
  EXPECT_EQ(s.max_freq_khz, 30000);
  EXPECT_FALSE(s.running);
}

// Given the addresses a check answered, the probe and the status page go
// there and nowhere else, while the name still carries TLS: the system
// resolver would answer the fake for "localhost", the pin says otherwise.
TEST(OwrxProbe, PinnedAddressesAreTheOnlyOnesContacted) {
  OwrxFake fake(true);
  ASSERT_TRUE(fake.ok());
  test::ScopedEnv ca("SSL_CERT_FILE", fake.cert().c_str());
  fake.status_json(R"({"sdrs":[{"profiles":[{"name":"40m","center_freq":7100000,"sample_rate":400000}]}]})");
  const std::string details = R"({"type":"receiver_details","value":{"receiver_name":"Hut","locator":"JO62qm"}})";
  const OwrxFake::Script script = {OwrxFake::text(OwrxFake::config(7100000, 400000, "s", "40m")),
                                   OwrxFake::text(OwrxFake::profiles({{"s|40m", "40m"}})), OwrxFake::text(details)};
  ASSERT_EQ(fake.base().rfind("https://localhost:", 0), 0u);

  auto missed = probe_owrx(fake.base(), 2s, {"127.0.0.2"});
  ASSERT_TRUE(std::holds_alternative<std::string>(missed));
  EXPECT_EQ(std::get<std::string>(missed).rfind("OpenWebRX localhost:" + std::to_string(fake.port()) + ": ", 0), 0u)
      << std::get<std::string>(missed);
  EXPECT_TRUE(fetch_owrx_profiles(fake.base(), {"127.0.0.2"}).empty());
  EXPECT_TRUE(owrx_http_get(fake.base() + "/status.json", {"not an address"}).error == "not an IP address");
  EXPECT_TRUE(fake.targets().empty());

  // The first address refuses, the next one answers.
  fake.script(script);
  auto got = probe_owrx(fake.base(), 3s, {"127.0.0.2", "127.0.0.1"});
  ASSERT_TRUE(std::holds_alternative<OwrxProbe>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<OwrxProbe>(got).receiver_name, "Hut");
  EXPECT_EQ(fetch_owrx_profiles(fake.base(), {"127.0.0.2", "127.0.0.1"}).size(), 1u);
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/ws/", "/status.json"}));
}

// --- end to end ---------------------------------------------------------------------------

TEST(OwrxRoad, SimulatedSlotDecodesFromAdpcmAudio) {
  const std::string sim = test::find_tool("ft8sim"), sox = test::find_tool("sox");
  if (sim.empty() || sox.empty()) MISSING_PEER() << "ft8sim or sox is not installed";
  test::TempDir t;
  int rc = -1;
  test::run_capture({"bash", "-c", "cd '" + t.path().string() + "' && '" + sim +
                                       "' 'CQ K1ABC FN42' 1500 0 0 0 1 -10 >/dev/null && '" + sox +
                                       "' 000000_000001.wav -r 48000 up.wav"},
                    &rc);
  ASSERT_EQ(rc, 0);
  const auto audio = receiver::read_wav(t.path() / "up.wav");
  ASSERT_EQ(audio.rate, 48000u);
  std::vector<int16_t> pcm(audio.samples.size());
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::lround(std::clamp(audio.samples[i], -1.0f, 1.0f) * 32767.0f));
  const std::string stream = OwrxFake::adpcm_with_sync(pcm);

  App app;
  auto st = test::manage_decode_state(app, t.path());
  st->rx.with([](receiver::ReceiverState& rx) {
    rx = receiver::new_receiver_state();
    rx.sources.owrx = run_owrx_session;
  });
  auto sink = std::make_shared<Events>();
  app.events().set_sink(sink);

  OwrxFake fake;
  fake.script({OwrxFake::await(kProps), OwrxFake::text(OwrxFake::profiles({{"s|20m", "20m"}})),
               OwrxFake::text(OwrxFake::config(14100000, 400000, "s", "20m"))});
  auto started = test::call(app, "rx_start",
                            {{"params", {{"host", ""}, {"port", 0}, {"url", fake.base()}, {"freq_khz", 14074}, {"mode", "usb"}, {"ft8", true}}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(fake.wait_text(kStart));

  // From the next 15-s boundary of UTC, 2048 ADPCM bytes (4096 samples) a frame.
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto boundary =
      time_point_cast<seconds>(now) + seconds(15 - duration_cast<seconds>(now.time_since_epoch()).count() % 15);
  std::this_thread::sleep_until(boundary);
  const auto t0 = steady_clock::now();
  constexpr size_t kFrame = 2048;
  for (size_t at = 0; at < stream.size(); at += kFrame) {
    const size_t n = std::min(kFrame, stream.size() - at);
    fake.push_binary(OwrxFake::audio_frame(stream.substr(at, n)));
    // About 2 samples a byte at 48 kHz.
    std::this_thread::sleep_until(t0 + microseconds((at + n) * 2 * 1'000'000 / 48000));
  }
  ASSERT_TRUE(eventually([&] { return !sink->named("rx:decode").empty(); }, 20s));
  EXPECT_EQ(sink->named("rx:decode").at(0)["text"], "CQ K1ABC FN42");
  (void)test::call(app, "rx_stop");
  EXPECT_TRUE(receiver::wait_receiver_threads_idle(10s));
  EXPECT_TRUE(receiver::wait_slot_decodes_idle(10s));
  app.events().set_sink(nullptr);
  app.shutdown();
}
