// The receiver directory: records and files, the public lists, addresses and
// coverage, the probe jobs, the status page, and builds against loopback
// fakes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/kiwi_fake.hpp"
#include "fakes/owrx_fake.hpp"
#include "fakes/tls_www.hpp"
#include "peers.hpp"
#include "event_recorder.hpp"
#include "test_util.hpp"
#include "websdr/directory.hpp"

using namespace quorin;
using namespace quorin::websdr;
using namespace std::chrono_literals;
using test::HttpFake;
using test::KiwiFake;
using test::OwrxFake;

namespace {

KiwiEntry entry(std::string url, std::string name = "N") {
  KiwiEntry e;
  e.kind = "kiwi";
  e.url = std::move(url);
  e.name = std::move(name);
  e.loc = "L";
  e.snr = "16,15";
  e.bands = "0-30000000";
  e.bands_exact = true;
  return e;
}

std::optional<KiwiEntry> read_text(const std::string& t) { return read_entry(Json::parse(t)); }

const char* kFull = R"({"url":"u","name":"n","loc":"l","users":1,"users_max":4,"ext_api":2,"snr":"1","bands":"b"})";

// The progress events of a probe job or a build, in order of arrival.
std::vector<std::string> progress(const test::EventRecorder& ev) {
  std::vector<std::string> out;
  for (const auto& j : ev.named("kiwi:progress")) out.push_back(j.dump());
  return out;
}

}  // namespace

// --- records ------------------------------------------------------------------

TEST(DirectoryEntry, ReaderAcceptsAndRefuses) {
  auto e = read_text(kFull);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "");  // the front end takes it as a KiwiSDR
  EXPECT_EQ(e->bands_live, "");
  EXPECT_FALSE(e->bands_exact || e->restricted || e->gps);
  Json extra = Json::parse(kFull);
  extra["iso"] = "DE";
  EXPECT_EQ(read_entry(extra), e);
  extra["gps"] = Json::array({58.55, 15});
  EXPECT_EQ(read_entry(extra)->gps, (LatLon{58.55, 15.0}));

  struct Bad {
    const char* key;
    Json value;
  };
  for (const Bad& b : {Bad{"users", -1}, Bad{"users", 1.5}, Bad{"users", "3"}, Bad{"users", 4294967296ull},
                       Bad{"gps", Json::array({1.0})}, Bad{"gps", Json::array({nullptr, nullptr})},
                       Bad{"name", 5}, Bad{"bands_exact", 1}}) {
    Json j = Json::parse(kFull);
    j[b.key] = b.value;
    EXPECT_FALSE(read_entry(j)) << b.key << " " << b.value.dump();
  }
  Json no_snr = Json::parse(kFull);
  no_snr.erase("snr");
  EXPECT_FALSE(read_entry(no_snr));
  EXPECT_FALSE(read_entries(Json::array({Json::parse(kFull), no_snr})));  // one bad entry refuses the list
  EXPECT_FALSE(read_entry(Json("x")));
}

TEST(DirectoryEntry, PositionalForm) {
  Json twelve = Json::parse(R"(["kiwi","u","n","l",1,2,3,"s","b","","",null])");
  EXPECT_FALSE(read_entry(twelve));  // bands_exact must be a boolean
  twelve[10] = true;
  auto e = read_entry(twelve);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ext_api, 3u);
  EXPECT_FALSE(e->restricted);
  Json fourteen = twelve;
  fourteen.push_back(true);
  fourteen.push_back("why");
  EXPECT_EQ(read_entry(fourteen)->restriction, "why");
  Json eleven = twelve;
  eleven.erase(11);
  EXPECT_FALSE(read_entry(eleven));
  fourteen.push_back("more");
  EXPECT_FALSE(read_entry(fourteen));
}

TEST(DirectoryEntry, WrittenForms) {
  KiwiEntry e = entry("http://h:8073", "Name \"q\"");
  e.gps = LatLon{54.502, 9.6637};
  e.restricted = true;
  e.restriction = "some bands masked";
  EXPECT_EQ(entry_answer_json(e).dump(),
            R"({"kind":"kiwi","url":"http://h:8073","name":"Name \"q\"","loc":"L","users":0,"users_max":0,)"
            R"("ext_api":0,"snr":"16,15","bands":"0-30000000","bands_live":"","bands_exact":true,)"
            R"("gps":[54.502,9.6637],"restricted":true,"restriction":"some bands masked"})");
  const Json file = entry_file_json(e);
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 14u);
  EXPECT_EQ(read_entry(Json::parse(file.dump())), e);

  // Outside text can carry coordinates a file cannot: the answer shows them
  // as nulls, the file drops the position so it stays readable.
  e.gps = LatLon{NAN, INFINITY};
  EXPECT_EQ(entry_answer_json(e)["gps"].dump(), "[null,null]");
  auto back = parse_receiver_list(receiver_list_text({e}, 100), 100);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->first[0].gps);
  e.gps = LatLon{91, 0};
  EXPECT_EQ(entry_file_json(e)["gps"], nullptr);

  EXPECT_EQ(kiwi_info_text({"A", "B", LatLon{1.5, 2}}), R"({"name":"A","loc":"B","gps":[1.5,2.0]})");
  EXPECT_EQ(kiwi_info_text({}), R"({"name":"","loc":"","gps":null})");
}

TEST(DirectoryEntry, LimitedFilters) {
  auto a = entry("a"), b = entry("b"), c = entry("c");
  b.restricted = true;
  const std::vector<KiwiEntry> all{a, b, c};
  EXPECT_EQ(drop_limited_receivers(all), (std::vector<KiwiEntry>{a, c}));
  EXPECT_EQ(keep_limited_receivers(all), (std::vector<KiwiEntry>{b}));
  EXPECT_EQ(entries_answer_text(keep_limited_receivers({a, c})), "[]");
  EXPECT_EQ(limited_list_text({a}), "[]");
  b.restriction = "why";
  EXPECT_EQ(limited_list_text({a, b}),
            "[\n  {\n    \"loc\": \"L\",\n    \"name\": \"N\",\n    \"url\": \"b\",\n    \"why\": \"why\"\n  }\n]");
}

// --- store ----------------------------------------------------------------------

TEST(DirectoryStore, AgesAndRefusals) {
  const uint64_t now = 2'000'000'000;
  const std::string list = "[" + entry_file_json(entry("u")).dump() + "]";
  auto file = [&](const std::string& at) { return "{" + at + "\"list\":" + list + "}"; };
  struct Case {
    std::string text;
    std::optional<uint64_t> age;
  };
  const Case cases[] = {
      {file("\"at\":" + std::to_string(now - 604800) + ","), 604800},
      {file("\"at\":" + std::to_string(now - 604801) + ","), std::nullopt},
      {file("\"at\":" + std::to_string(now + 50) + ","), 0},  // from the future: fresh
      {file(""), std::nullopt},                                  // no "at": as if written in 1970
      {file("\"at\":1999999999.5,"), std::nullopt},
      {file("\"at\":-5,"), std::nullopt},
      {"{\"at\":" + std::to_string(now) + ",\"list\":[]}", std::nullopt},
      {"{\"at\":" + std::to_string(now) + ",\"list\":[" + entry_file_json(entry("u")).dump() + ",]}", std::nullopt},
      {"{\"at\":" + std::to_string(now) + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_receiver_list(c.text, now);
    EXPECT_EQ(r.has_value(), c.age.has_value()) << c.text;
    if (r && c.age) {
      EXPECT_EQ(r->second, *c.age) << c.text;
    }
  }
  EXPECT_EQ(receiver_list_text({}, 7), R"({"at":7,"list":[]})");
}

TEST(DirectoryStore, FilesArePrivateAndWholeUnderAConcurrentReader) {
  test::TempDir dir;
  std::vector<KiwiEntry> big;
  for (int i = 0; i < 2000; ++i) big.push_back(entry("http://h" + std::to_string(i) + ":8073"));
  write_receiver_list(dir.path(), big);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "receivers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = read_receiver_list(dir.path());
      if (!r || r->first.size() != big.size()) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 15; ++i) write_receiver_list(dir.path(), big);
  test::eventually([&] { return reads > 5; }, 5s);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// --- public lists -------------------------------------------------------------------

TEST(DirectoryLists, StripTrailingCommas) {
  EXPECT_EQ(strip_trailing_commas("[1, 2 ,\n ]"), "[1, 2 \n ]");
  EXPECT_EQ(strip_trailing_commas("{\"a\":1,}"), "{\"a\":1}");
  EXPECT_EQ(strip_trailing_commas("[1,  "), "[1,  ");
  EXPECT_EQ(strip_trailing_commas("[\"x,]\"]"), "[\"x]\"]");  // strings are not known
}

TEST(DirectoryLists, KiwiListElements) {
  auto one = [](const std::string& fields) -> std::variant<std::vector<KiwiEntry>, std::string> {
    return parse_kiwi_list("var kiwisdr_com = [ {\"offline\":\"no\",\"status\":\"active\"," + fields + "}, ];");
  };
  auto count = [&](const std::string& fields) {
    auto r = one(fields);
    return std::holds_alternative<std::string>(r) ? -1 : static_cast<int>(std::get<0>(r).size());
  };
  const std::string url = "\"url\":\"http://a:8073\"";
  struct Case {
    std::string fields;
    int n;
  };
  for (const Case& c : {Case{url + ",\"ext_api\":\"+3\"", 1}, Case{url + ",\"ext_api\":\"0\"", 0},
                        Case{url + ",\"ext_api\":\"-1\"", 0}, Case{url + ",\"ext_api\":\" 3\"", 0},
                        Case{url + ",\"ext_api\":\"3a\"", 0}, Case{url + ",\"ext_api\":3", 0},
                        Case{url + ",\"ext_api\":\"4294967296\"", 0},
                        Case{"\"url\":\"https://a\",\"ext_api\":\"1\"", 0},
                        Case{"\"url\":\"HTTPS://a\",\"ext_api\":\"1\"", 1}})
    EXPECT_EQ(count(c.fields), c.n) << c.fields;
  EXPECT_EQ(std::get<0>(parse_kiwi_list(R"([{"offline":"No","status":"active","ext_api":"1"}])")).size(), 0u);
  EXPECT_EQ(std::get<0>(parse_kiwi_list(R"([{"offline":"no","status":"Active","ext_api":"1"}])")).size(), 0u);

  auto r = one(url + R"x(,"ext_api":"2","name":"N","loc":"L","users":"x","users_max":4,"snr":"16,15",)x"
                     R"x("bands":"0-30000000","gps":"(52.5, 13.4)","sdr_hw":"KiwiSDR ⏳ 🚫")x");
  const KiwiEntry& e = std::get<0>(r).at(0);
  EXPECT_EQ(e.kind, "kiwi");
  EXPECT_EQ(e.users, 0u);      // letters
  EXPECT_EQ(e.users_max, 0u);  // a JSON number
  EXPECT_EQ(e.ext_api, 2u);
  EXPECT_TRUE(e.bands_exact);
  EXPECT_EQ(e.gps, (LatLon{52.5, 13.4}));
  EXPECT_TRUE(e.restricted);
  EXPECT_EQ(e.restriction, "time limit (minutes per day or inactivity); some bands masked");

  auto gps = [&](const std::string& g) { return std::get<0>(one(url + ",\"ext_api\":\"1\",\"gps\":\"" + g + "\""))[0].gps; };
  EXPECT_EQ(gps("52.5,13.4"), (LatLon{52.5, 13.4}));
  EXPECT_FALSE(gps("(52.5)"));
  EXPECT_FALSE(gps(""));
  EXPECT_FALSE(gps("(nan, 1)"));
  EXPECT_FALSE(gps("(1e999, 1)"));
  EXPECT_FALSE(gps("(95, 1)"));  // no place on earth

  auto proxied = [&](const std::string& u) {
    return std::get<0>(one("\"url\":\"" + u + "\",\"ext_api\":\"1\""))[0].url;
  };
  EXPECT_EQ(proxied("http://rx1.proxy.kiwisdr.com"), "http://rx1.proxy.kiwisdr.com:8073");
  EXPECT_EQ(proxied("http://rx1.proxy.kiwisdr.com:8074"), "http://rx1.proxy.kiwisdr.com:8074");
  EXPECT_EQ(proxied("http://other.example"), "http://other.example");
}

TEST(DirectoryLists, KiwiListFailures) {
  EXPECT_EQ(std::get<1>(parse_kiwi_list("no array")), "bad list");
  EXPECT_EQ(std::get<1>(parse_kiwi_list("[ no end")), "bad list");
  EXPECT_EQ(std::get<1>(parse_kiwi_list("] before [")), "bad list");
  EXPECT_EQ(std::get<0>(parse_kiwi_list("x = [];")).size(), 0u);
  EXPECT_EQ(std::get<0>(parse_kiwi_list("[1,2,3]")).size(), 0u);
  auto two = parse_kiwi_list("[1] and [2]");
  ASSERT_TRUE(std::holds_alternative<std::string>(two));
  EXPECT_TRUE(std::get<1>(two).starts_with("list parse: ")) << std::get<1>(two);
}

TEST(DirectoryLists, OwrxMap) {
  EXPECT_EQ(std::get<1>(parse_owrx_map("<html>")), "receiverbook: list not found");
  EXPECT_EQ(std::get<1>(parse_owrx_map("var receivers = [1, 2")), "receiverbook: list end not found");
  EXPECT_TRUE(std::get<1>(parse_owrx_map("var receivers = [1,,];")).starts_with("receiverbook parse: "));
  const std::string page = R"(<script> var receivers = [
    {"label":"Site A","url":"http://a.example/","location":{"coordinates":[13.4,52.5]},"receivers":[
      {"type":"OpenWebRX","url":"","label":""},
      {"type":"openwebrx","url":"http://b.example/"},
      {"type":"OpenWebRX","url":"ws://c.example/"},
      {"type":"OpenWebRX","url":"https://d.example/","label":"D"}]},
    {"label":"Site B","url":"http://e.example/","location":{"coordinates":["13","52"]},"receivers":[
      {"type":"OpenWebRX","url":"http://a.example/","label":"again"},
      {"type":"OpenWebRX"}]},
    {"label":"Site C","location":{"coordinates":[5]},"receivers":{"x":1}}
  ]; </script>)";
  auto r = std::get<0>(parse_owrx_map(page));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (OwrxCandidate{LatLon{52.5, 13.4}, "http://a.example/", "Site A"}));
  EXPECT_EQ(r[1], (OwrxCandidate{LatLon{52.5, 13.4}, "https://d.example/", "D"}));
  EXPECT_EQ(r[2], (OwrxCandidate{std::nullopt, "http://e.example/", "Site B"}));
}

// --- addresses and coverage ---------------------------------------------------------

TEST(DirectoryAddresses, SplitReceiverAddress) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  };
  for (const Case& c : {Case{" http://h:8074/status ", "h", 8074}, Case{"h", "h", 8073}, Case{"h/", "h", 8073},
                        Case{"h:", "h:", 8073}, Case{"h:abc", "h:abc", 8073}, Case{"h:99999", "h", 8073},
                        Case{"h:0", "h", 0}, Case{"h:+80", "h:+80", 8073}, Case{"http://https://h", "h", 8073},
                        Case{"https://http://h:80", "http:", 8073}, Case{"[::1]:8074", "[::1]", 8074},
                        Case{"[::1]", "[::1]", 8073}, Case{"", "", 8073}, Case{"H.Example:8073/x", "H.Example", 8073}})
    EXPECT_EQ(split_receiver_address(c.in), (HostPort{c.host, c.port})) << c.in;
}

TEST(DirectoryAddresses, InnerAddresses) {
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.77.7", "100.64.0.1",
                         "169.254.77.7", "0.0.0.0", "224.0.0.1", "::1", "::", "fc00::1", "fd12::1", "fe80::1",
                         "ff02::1", "::ffff:10.0.0.1", "not an address"})
    EXPECT_TRUE(is_inner_address(ip)) << ip;
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "193.0.0.1", "2001:db8::1", "::ffff:8.8.8.8"})
    EXPECT_FALSE(is_inner_address(ip)) << ip;
  EXPECT_TRUE(public_addresses("127.0.0.2", false).empty());
  EXPECT_EQ(public_addresses("127.0.0.2", true), std::vector<std::string>{"127.0.0.2"});
  EXPECT_TRUE(public_addresses("192.168.1.1", true).empty());  // a loopback list still keeps out the LAN
  EXPECT_TRUE(public_addresses("", true).empty());
}

TEST(DirectoryCoverage, FromProfilesAndNames) {
  using R = OwrxStatusRange;
  EXPECT_EQ(coverage_from_profiles({R{"a", 7000, 7200}, R{"b", 7200.5, 7300}}, 0, 0), "7000000-7300000");
  EXPECT_EQ(coverage_from_profiles({R{"a", 7000, 7200}, R{"b", 7201.5, 7300}}, 0, 0), "7000000-7200000,7201500-7300000");
  EXPECT_EQ(coverage_from_profiles({R{"a", 7000, 7200}, R{"b", 14000, 14350}}, 0, 30000), "0-30000000");
  EXPECT_EQ(coverage_from_profiles({R{"a", 7200, 7000}, R{"n", NAN, 1}}, 5, 5), "");
  EXPECT_EQ(coverage_from_names(14000, 14350, {"20m", "40m SSB"}), "14000000-14350000,7000000-7200000");
  EXPECT_EQ(coverage_from_names(100, 200, {"Local", "Test"}), "100000-200000");
  EXPECT_EQ(coverage_from_names(0, 0, {"Local"}), "");
  EXPECT_EQ(khz_to_hz(-1), 0u);
  EXPECT_EQ(khz_to_hz(NAN), 0u);
  EXPECT_EQ(khz_to_hz(1e30), UINT64_MAX);
  EXPECT_EQ(khz_to_hz(7200.5), 7200500u);
}

// --- probe jobs -------------------------------------------------------------------------

TEST(DirectoryProbes, KiwiJobProgressNotesAndInUse) {
  test::EventRecorder ev;
  ProbeHooks h;
  h.allow_loopback = true;
  h.emit = ev.emitter();
  std::mutex mu;
  std::vector<uint16_t> probed;
  h.probe_kiwi = [&](const std::string& host, uint16_t port) -> std::variant<KiwiProbeReply, std::string> {
    EXPECT_TRUE(host == "127.0.0.1" || host == "::1") << host;
    std::lock_guard g(mu);
    probed.push_back(port);
    if (port == 2) return std::string("password required");
    if (port == 3) return KiwiProbeReply{8, 6};
    if (port == 4) return KiwiProbeReply{8, 8};
    return KiwiProbeReply{4, 0};
  };
  h.kiwi_in_use = [] { return HostPort{"LOCALHOST", 9}; };
  std::vector<KiwiEntry> cands;
  for (int i = 1; i <= 25; ++i) cands.push_back(entry("127.0.0.1:" + std::to_string(i)));
  cands[2].restriction = "time limit (minutes per day or inactivity)";
  cands[8].url = "http://localhost:9/";  // the running session: listed, not contacted
  cands.push_back(entry("http://localhost:90"));
  cands.push_back(entry("192.168.0.1:1"));  // never contacted from a public list
  auto out = probe_kiwi_receivers(h, cands);
  ASSERT_EQ(out.size(), 25u);  // 27 less the password one and the LAN one
  EXPECT_EQ(out[0].url, "127.0.0.1:1");
  EXPECT_EQ(out[1].restriction,
            "time limit (minutes per day or inactivity); 2 of 8 channels need the owner's password");
  EXPECT_TRUE(out[1].restricted);
  EXPECT_FALSE(out[2].restricted);
  EXPECT_EQ(out[7].url, "http://localhost:9/");
  EXPECT_EQ(std::count(probed.begin(), probed.end(), 9), 0);
  EXPECT_EQ(std::count(probed.begin(), probed.end(), 90), 1);  // same host, other port
  auto d = progress(ev);
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{R"({"done":10,"total":27})", R"({"done":20,"total":27})"}));

  KiwiEntry lone = entry("127.0.0.1:5");
  auto solo = probe_kiwi_receivers(h, {lone});
  EXPECT_EQ(solo.at(0).restriction, "");
  h.probe_kiwi = [](const std::string&, uint16_t) -> std::variant<KiwiProbeReply, std::string> {
    return KiwiProbeReply{8, 6};
  };
  EXPECT_EQ(probe_kiwi_receivers(h, {lone}).at(0).restriction, "2 of 8 channels need the owner's password");
  test::EventRecorder none;
  h.emit = none.emitter();
  EXPECT_TRUE(probe_kiwi_receivers(h, {}).empty());
  EXPECT_TRUE(progress(none).empty());
}

TEST(DirectoryProbes, OwrxJobEntriesDuplicatesAndProgress) {
  test::EventRecorder ev;
  ProbeHooks h;
  h.allow_loopback = true;
  h.emit = ev.emitter();
  h.probe_owrx = [](const std::string& url, const std::vector<std::string>& ips) -> std::variant<OwrxProbe, std::string> {
    EXPECT_EQ(ips, std::vector<std::string>{"127.0.0.1"});
    OwrxProbe p;
    if (url.ends_with("/dead")) return std::string("no answer");
    if (url.ends_with("/named")) p.receiver_name = "Reported";
    if (url.ends_with("/named")) p.receiver_location = "";
    p.low_khz = 0;
    p.high_khz = 30000;
    p.profiles = {"20m", "40m"};
    p.clients = 2;
    return p;
  };
  h.fetch_profiles = [](const std::string& url, const std::vector<std::string>&) {
    if (url.ends_with("/exact")) return std::vector<OwrxStatusRange>{{"20m", 14000, 14350}};
    return std::vector<OwrxStatusRange>{};
  };
  auto cand = [](std::string path, std::string name, std::optional<LatLon> pos) {
    return OwrxCandidate{pos, "http://127.0.0.1:8073/" + path, std::move(name)};
  };
  std::vector<OwrxCandidate> c{
      cand("a", "Berlin SDR", std::nullopt),
      cand("b", "berlin sdr", std::nullopt),                  // same name, neither placed: a duplicate
      cand("c", "Hill", LatLon{52.514, 13.401}),
      cand("d", "HILL", LatLon{52.509, 13.398}),              // rounds to the same 0.01 cell
      cand("e", "Hill", std::nullopt),                        // one placed, one not: two receivers
      cand("dead", "Dead", std::nullopt),
      cand("named", "Map name", std::nullopt),
      cand("exact", "Exact", std::nullopt),
      cand("f", "F", std::nullopt), cand("g", "G", std::nullopt), cand("h", "H", std::nullopt),
      cand("i", "I", std::nullopt)};
  auto out = probe_owrx_receivers(h, c);
  std::vector<std::string> urls;
  for (const auto& e : out) urls.push_back(e.url.substr(22));
  EXPECT_EQ(urls, (std::vector<std::string>{"a", "c", "e", "named", "exact", "f", "g", "h", "i"}));
  const KiwiEntry& a = out[0];
  EXPECT_EQ(a.kind, "owrx");
  EXPECT_EQ(a.users, 2u);
  EXPECT_EQ(a.users_max, 1u);  // max_clients 0
  EXPECT_EQ(a.ext_api, 1u);
  EXPECT_EQ(a.bands_live, "0-30000000");
  EXPECT_FALSE(a.bands_exact);
  EXPECT_EQ(a.bands, "0-30000000,7000000-7200000,14000000-14350000");  // table order
  EXPECT_EQ(a.loc, "");
  EXPECT_EQ(out[3].name, "Reported");
  EXPECT_EQ(out[3].loc, "Map name");
  EXPECT_TRUE(out[4].bands_exact);
  EXPECT_EQ(out[4].bands, "0-30000000");
  EXPECT_EQ(out[1].gps, (LatLon{52.514, 13.401}));
  auto d = progress(ev);
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{R"({"done":10,"stage":"openwebrx","total":12})",
                                         R"({"done":12,"stage":"openwebrx","total":12})",
                                         R"({"done":5,"stage":"openwebrx","total":12})"}));
}

// The name is looked up once, for the check, and the real probes connect to
// what that lookup answered: the system resolver would send "localhost" to the
// fake, so the fake hears from us only when the check answered its address.
TEST(DirectoryProbes, ReceiversAreReachedAtTheCheckedAddresses) {
  OwrxFake owrx;
  KiwiFake kiwi;
  owrx.status_json(R"({"sdrs":[{"profiles":[{"name":"40m","center_freq":7100000,"sample_rate":400000}]}]})");
  const std::string owrx_url = "http://localhost:" + std::to_string(owrx.port()) + "/";
  const std::string kiwi_url = "localhost:" + std::to_string(kiwi.port());
  struct Case {
    std::vector<std::string> answer;
    bool reached;
  };
  for (const Case& c : {Case{{"127.0.0.2"}, false}, Case{{"127.0.0.1"}, true}, Case{{"127.0.0.1", "10.0.0.1"}, false}}) {
    owrx.script({OwrxFake::text(OwrxFake::config(7100000, 400000, "s", "40m")),
                 OwrxFake::text(OwrxFake::profiles({{"s|40m", "40m"}})),
                 OwrxFake::text(R"({"type":"receiver_details","value":{"receiver_name":"Hut","locator":"JO62"}})")});
    kiwi.script("SND", {KiwiFake::msg("rx_chans=4 chan_no_pwd_true=0 badp=0"), KiwiFake::close()});
    const auto owrx_before = owrx.targets().size();
    const int kiwi_before = kiwi.connections();
    ProbeHooks h = default_probe_hooks();
    h.allow_loopback = true;
    std::mutex mu;
    std::vector<std::string> asked;
    h.lookup = [&](const std::string& host) {
      std::lock_guard g(mu);
      asked.push_back(host);
      return c.answer;
    };
    const auto o = probe_owrx_receivers(h, {OwrxCandidate{std::nullopt, owrx_url, "Hut"}});
    const auto k = probe_kiwi_receivers(h, {entry(kiwi_url)});
    EXPECT_EQ(asked, (std::vector<std::string>{"localhost", "localhost"})) << c.answer[0];
    EXPECT_EQ(o.size(), c.reached ? 1u : 0u) << c.answer[0];
    EXPECT_EQ(k.size(), c.reached ? 1u : 0u) << c.answer[0];
    EXPECT_EQ(owrx.targets().size() - owrx_before, c.reached ? 2u : 0u) << c.answer[0];  // stream and status.json
    EXPECT_EQ(kiwi.connections() - kiwi_before, c.reached ? 1 : 0) << c.answer[0];
    if (c.reached) {
      EXPECT_TRUE(o.at(0).bands_exact);
    }
  }
}

// --- status page ----------------------------------------------------------------------------

TEST(DirectoryInfo, StatusPageLines) {
  struct Case {
    const char* page;
    KiwiInfo want;
  };
  const LatLon berlin{52.51, 13.40};
  for (const Case& c : {
           Case{"name=Test receiver\nloc=Somewhere\ngps=(52.51, 13.40)\n", {"Test receiver", "Somewhere", berlin}},
           Case{"name= Test receiver \r\nloc=Somewhere\r\ngps=52.51,13.40\r\n", {"Test receiver", "Somewhere", berlin}},
           Case{"name=A\nname=\n", {"", "", std::nullopt}},
           Case{"NAME=X\n name=Y\nloc=Z", {"", "Z", std::nullopt}},
           Case{"gps=(52.51 13.40)\n", {"", "", std::nullopt}},
           Case{"gps=(52.51, 13.40)\ngps=(north, east)\n", {"", "", std::nullopt}},
       })
    EXPECT_EQ(parse_kiwi_status(c.page), c.want) << c.page;
}

TEST(DirectoryInfo, FetchesTheStatusPath) {
  HttpFake fake;
  fake.set("/status", {200, "name=Hill\r\nloc=Up\r\ngps=(1, 2)\r\n", "text/plain"});
  const std::string port = std::to_string(fake.port());
  auto r = kiwi_info("127.0.0.1:" + port + "/index.html");
  ASSERT_TRUE(std::holds_alternative<KiwiInfo>(r)) << std::get<std::string>(r);
  EXPECT_EQ(std::get<KiwiInfo>(r), (KiwiInfo{"Hill", "Up", LatLon{1, 2}}));
  EXPECT_EQ(fake.requests().at(0).target, "/status");
  EXPECT_EQ(fake.requests().at(0).headers.at("user-agent"), "Kestrelon/0.2");
  fake.set("/status", {404, "<html>not found</html>", "text/html"});
  EXPECT_EQ(std::get<KiwiInfo>(kiwi_info("http://127.0.0.1:" + port)), KiwiInfo{});
  EXPECT_TRUE(std::holds_alternative<std::string>(kiwi_info("127.0.0.1:9")));  // closed port: the client's text
}

// --- builds, the loader and the files ----------------------------------------------------

namespace {

std::string kiwi_element(const std::string& url, const std::string& name, const std::string& hw = "KiwiSDR") {
  Json j{{"offline", "no"}, {"status", "active"}, {"ext_api", "1"}, {"url", url}, {"name", name},
         {"loc", "Here"},   {"snr", "20"},        {"bands", "0-30000000"}, {"sdr_hw", hw}, {"gps", "(50, 10)"}};
  return j.dump();
}

// A loopback KiwiSDR list, an HTTPS map and one KiwiSDR fake that admits
// every probe; the data folder and the events of the builds.
struct World {
  test::TempDir dir;
  HttpFake list;
  KiwiFake kiwi;
  test::TlsWww map;
  test::EventRecorder ev;
  std::atomic<int> spawned{0};
  std::vector<std::thread> jobs;
  test::ScopedEnv list_base{"QUORIN_KIWI_LIST_BASE", list.url("").c_str()};
  test::ScopedEnv map_base{"QUORIN_OWRX_MAP_BASE", map.base().c_str()};
  test::ScopedEnv ca{"SSL_CERT_FILE", map.cert().c_str()};

  World() {
    map.put("map", "<script>var receivers = [{\"label\":\"S\",\"receivers\":[]}];</script>");
    serve_kiwis(2);
  }
  ~World() {
    for (auto& t : jobs) t.join();
  }
  std::string kiwi_url(int i) const {
    return "http://127.0.0.1:" + std::to_string(kiwi.port()) + "/" + std::to_string(i);
  }
  void serve_kiwis(int n, const std::string& hw_of_first = "KiwiSDR") {
    std::string body = "var kiwisdr_com = [\n";
    for (int i = 0; i < n; ++i) {
      body += kiwi_element(kiwi_url(i), "K" + std::to_string(i), i == 0 ? hw_of_first : "KiwiSDR") + ",\n";
      // The fake closes its side at once: its descriptors share our limit.
      kiwi.script("SND", {KiwiFake::msg("rx_chans=4 chan_no_pwd_true=0 badp=0"), KiwiFake::close()});
    }
    list.set("/kiwisdr_com.js", {200, body + "];\n", "application/javascript"});
  }
  DirectoryContext ctx() {
    DirectoryContext c;
    c.data_dir = [p = dir.path()]() -> std::optional<std::filesystem::path> { return p; };
    c.emit = ev.emitter();
    c.spawn = [this](std::function<void()> job) {
      ++spawned;
      jobs.emplace_back(std::move(job));
    };
    return c;
  }
  std::filesystem::path file(const char* name) const { return dir.path() / name; }
};

}  // namespace

TEST(DirectoryBuild, BuildsStoresAndSetsAsideTheLimited) {
  World w;
  ASSERT_TRUE(w.map.ok());
  w.serve_kiwis(3, "KiwiSDR ⏳");
  ReceiverDirectory dir;
  auto r = dir.refresh(w.ctx());
  ASSERT_TRUE(std::holds_alternative<std::vector<KiwiEntry>>(r)) << std::get<std::string>(r);
  const auto& list = std::get<0>(r);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].url, w.kiwi_url(0));
  EXPECT_TRUE(list[0].restricted);
  EXPECT_EQ(w.list.requests().at(0).headers.at("user-agent"), "Kestrelon/0.2");
  EXPECT_EQ(progress(w.ev), (std::vector<std::string>{R"({"done":0,"total":3})",
                                                     R"({"done":0,"stage":"openwebrx","total":0})",
                                                     R"({"done":1,"finished":true,"total":1})"}));
  auto stored = read_receiver_list(w.dir.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, list);
  EXPECT_NE(test::read_file(w.file("receivers-limited.json")).find("\"why\": \"time limit"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(w.file("receivers-limited.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(dir.memory());
  EXPECT_EQ(dir.memory()->second, list);
}

TEST(DirectoryBuild, FailuresKeepWhatWasThere) {
  World w;
  ReceiverDirectory dir;
  {
    // The map service is down: the KiwiSDR receivers alone, no map stage.
    test::ScopedEnv down{"QUORIN_OWRX_MAP_BASE", "https://127.0.0.1:9"};
    auto r = dir.refresh(w.ctx());
    ASSERT_EQ(std::get<0>(r).size(), 2u);
    EXPECT_EQ(progress(w.ev).size(), 2u);  // the first stage and the finish
  }
  const std::string before = test::read_file(w.file("receivers.json"));
  w.list.set("/kiwisdr_com.js", {200, "<html>maintenance</html>", "text/html"});
  auto r = dir.refresh(w.ctx());
  EXPECT_EQ(std::get<1>(r), "bad list");
  EXPECT_EQ(test::read_file(w.file("receivers.json")), before);
  EXPECT_EQ(dir.memory()->second.size(), 2u);
  EXPECT_EQ(progress(w.ev).back(), R"({"done":1,"finished":true,"total":1})");
  // No file, nothing in memory and a failing build: the loader answers the error.
  ReceiverDirectory empty;
  test::ScopedEnv closed{"QUORIN_KIWI_LIST_BASE", "http://127.0.0.1:9"};
  std::filesystem::remove(w.file("receivers.json"));
  EXPECT_TRUE(std::holds_alternative<std::string>(empty.load(w.ctx())));
}

TEST(DirectoryBuild, LoaderLevelsAndOneBuildAtATime) {
  World w;
  std::atomic<int> asked{0};
  w.list.set_handler([&](const HttpFake::Request&) {
    ++asked;
    std::this_thread::sleep_for(300ms);  // long enough for the second caller to arrive
    HttpFake::Reply r;
    r.body = "[" + kiwi_element(w.kiwi_url(0), "K0") + "]";
    return r;
  });
  ReceiverDirectory dir;
  ListResult a, b;
  std::thread t1([&] { a = dir.load(w.ctx()); });
  std::thread t2([&] { b = dir.load(w.ctx()); });
  t1.join();
  t2.join();
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(std::holds_alternative<std::vector<KiwiEntry>>(a));
  EXPECT_EQ(a, b);
  // The memory copy answers without the file.
  std::filesystem::remove(w.file("receivers.json"));
  EXPECT_EQ(dir.load(w.ctx()), a);
  EXPECT_EQ(asked, 1);

  // A file ten minutes old is adopted without a build.
  ReceiverDirectory fresh;
  std::vector<KiwiEntry> cached{entry("http://cached:8073")};
  test::write_file(w.file("receivers.json"), receiver_list_text(cached, unix_seconds_now() - 600));
  EXPECT_EQ(std::get<0>(fresh.refresh_if_old(w.ctx())), cached);
  EXPECT_EQ(asked, 1);
  // Thirty minutes old: answered at once, one background refresh.
  ReceiverDirectory stale;
  test::write_file(w.file("receivers.json"), receiver_list_text(cached, unix_seconds_now() - 1800));
  EXPECT_EQ(std::get<0>(stale.load(w.ctx())), cached);
  EXPECT_EQ(w.spawned, 1);
  ASSERT_TRUE(test::eventually([&] { return stale.building() || asked == 2; }, 5s));
  if (stale.building()) {
    EXPECT_EQ(std::get<0>(stale.load(w.ctx())), cached);
    EXPECT_EQ(w.spawned, 1);
  }
  ASSERT_TRUE(test::eventually([&] { return stale.memory().has_value(); }, 10s));
  EXPECT_EQ(asked, 2);
}

// Runs this test binary again for one test, with an environment mark and a
// command in front (prlimit, unshare); answers its exit code.
static int run_inner(const std::vector<std::string>& front, const std::string& test) {
  std::vector<std::string> argv = front;
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=" + test);
  int rc = -1;
  test::ScopedEnv mark("QUORIN_DIRECTORY_INNER", "1");
  const std::string out = test::run_capture(argv, &rc);
  if (rc != 0) ADD_FAILURE() << out;
  return rc;
}

// Run under a limit of 256 descriptors; the fakes live in the outer process,
// whose addresses come through the environment.
TEST(DirectoryInner, ThreeHundredCandidatesUnderALowLimit) {
  if (!core::env::var("QUORIN_DIRECTORY_INNER")) GTEST_SKIP() << "run by DirectoryLimits";
  test::TempDir data;
  ReceiverDirectory dir;
  DirectoryContext c;
  c.data_dir = [p = data.path()]() -> std::optional<std::filesystem::path> { return p; };
  // Real probes and sockets, but a time-out a loaded test machine cannot
  // reach: a receiver lost here is a descriptor shortage, not a slow fake.
  c.hooks = [](bool) {
    ProbeHooks h = default_probe_hooks();
    h.probe_kiwi = [](const std::string& host, uint16_t port) { return probe_kiwi(host, port, 60s); };
    return h;
  };
  // Meanwhile the rest of the program takes every descriptor it can get and
  // gives them back, again and again for a while.
  std::thread other([] {
    const auto end = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < end) {
      std::vector<int> fds;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
      std::this_thread::sleep_for(20ms);
      for (int fd : fds) ::close(fd);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = dir.refresh(c);
  other.join();
  ASSERT_TRUE(std::holds_alternative<std::vector<KiwiEntry>>(r)) << std::get<std::string>(r);
  EXPECT_EQ(std::get<0>(r).size(), 300u);
}

TEST(DirectoryLimits, ThreeHundredCandidatesUnderALowLimit) {
  if (core::env::var("QUORIN_DIRECTORY_INNER")) GTEST_SKIP();
  World w;
  w.serve_kiwis(300);
  EXPECT_EQ(run_inner({"prlimit", "--nofile=256:256"}, "DirectoryInner.ThreeHundredCandidatesUnderALowLimit"), 0);
}

TEST(DirectoryInner, PrivateAddressesAreNeverContacted) {
  if (!core::env::var("QUORIN_DIRECTORY_INNER")) GTEST_SKIP() << "run by DirectoryLimits";
  HttpFake lan("192.168.77.7"), ten("10.77.0.5"), link("169.254.77.7");
  World w;
  std::string body = "[";
  for (HttpFake* f : {&lan, &ten, &link})
    body += kiwi_element("http://" + f->url("").substr(7), "inner") + ",";
  body += kiwi_element(w.kiwi_url(0), "K0") + "]";
  w.list.set("/kiwisdr_com.js", {200, body, "text/plain"});
  std::string map = "var receivers = [{\"label\":\"S\",\"receivers\":[";
  for (HttpFake* f : {&lan, &ten, &link}) map += "{\"type\":\"OpenWebRX\",\"url\":\"" + f->url("/") + "\"},";
  map.pop_back();
  w.map.put("map", map + "]}];");
  ReceiverDirectory dir;
  auto r = dir.refresh(w.ctx());
  ASSERT_TRUE(std::holds_alternative<std::vector<KiwiEntry>>(r)) << std::get<std::string>(r);
  ASSERT_EQ(std::get<0>(r).size(), 1u);  // the loopback fake of a loopback list
  EXPECT_EQ(lan.hits() + ten.hits() + link.hits(), 0u);
}

TEST(DirectoryLimits, PrivateAddressesAreNeverContacted) {
  if (core::env::var("QUORIN_DIRECTORY_INNER")) GTEST_SKIP();
  int rc = -1;
  test::run_capture({"unshare", "-rn", "true"}, &rc);
  if (rc != 0) MISSING_PEER() << "no private network namespace here";
  const std::string script =
      "ip link set lo up && ip addr add 192.168.77.7/32 dev lo && ip addr add 10.77.0.5/32 dev lo && "
      "ip addr add 169.254.77.7/32 dev lo && exec \"$0\" \"$@\"";
  EXPECT_EQ(run_inner({"unshare", "-rn", "sh", "-c", script}, "DirectoryInner.PrivateAddressesAreNeverContacted"), 0);
}
