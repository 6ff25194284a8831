// POTA activator spots: the reader, the answer's form, the two-minute cache
// on the program's clock, and the request over verified TLS.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/tls_www.hpp"
#include "logbook/db.hpp"
#include "peers.hpp"
#include "spots/pota.hpp"
#include "test_util.hpp"

using namespace quorin;
using spots::parse_pota_spots;

namespace {

// kFull has every key the reader knows, plus spotId and a nested "extra" object. It is accepted,
// so keys the reader does not use are read past rather than refused.
const char* kFull =
    R"({"spotId":1,"activator":"K1ABC","frequency":"14074","mode":"FT8","reference":"US-0001",)"
    R"("name":"Acadia","locationDesc":"US-ME","spotTime":"2024-05-01T12:00:00","spotter":"W9XYZ",)"
    R"("comments":"qrt soon","grid4":"FN54","latitude":44.3,"longitude":-68.2,"extra":{"x":[1,2]}})";
// kMinimal has only activator, frequency, mode and reference, all as strings. The refused forms
// show that dropping reference, or giving frequency as a number, makes the reader throw.
const char* kMinimal = R"({"activator":"K1ABC","frequency":"7074","mode":"CW","reference":"US-0002"})";

}  // namespace

TEST(PotaSpots, AcceptedForms) {
  // The four forms in one array are the full object, the minimal one, an object with an explicit
  // null name and an integer latitude, and a positional array whose fifth element fills name.
  // Whitespace after the closing bracket is accepted, unlike the trailing text refused below.
  auto list = parse_pota_spots(std::string("[") + kFull + "," + kMinimal +
                               R"(,{"activator":"A","frequency":"1","mode":"SSB","reference":"R","name":null,"latitude":45})" +
                               R"(,["B","2","CW","R2","Park"]] )");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "Acadia");
  EXPECT_EQ(list[0].latitude, 44.3);
  // An absent key and an explicit null both leave the optional empty, as spots two and three show.
  EXPECT_FALSE(list[1].name);
  EXPECT_FALSE(list[1].latitude);
  EXPECT_FALSE(list[2].name);
  // An integer latitude is read into the double field, so 45 compares equal to 45.0.
  EXPECT_EQ(list[2].latitude, 45.0);
  EXPECT_EQ(list[3].reference, "R2");
  EXPECT_EQ(list[3].name, "Park");
  // The positional form here gives five values and none of them fills grid4.
  EXPECT_FALSE(list[3].grid4);
  EXPECT_TRUE(parse_pota_spots(" [] ").empty());

  // Every key in order; absent values and coordinates that are not finite are null.
  auto with_nan = list[1];
  with_nan.longitude = std::numeric_limits<double>::quiet_NaN();
  // to_json writes the same twelve keys in the same order for each spot, so dump() can be compared
  // as text; spotId from kFull is not among them.
  EXPECT_EQ(spots::to_json({list[0], with_nan}).dump(),
            R"([{"activator":"K1ABC","frequency":"14074","mode":"FT8","reference":"US-0001","name":"Acadia",)"
            R"("locationDesc":"US-ME","spotTime":"2024-05-01T12:00:00","spotter":"W9XYZ","comments":"qrt soon",)"
            R"("grid4":"FN54","latitude":44.3,"longitude":-68.2},)"
            R"({"activator":"K1ABC","frequency":"7074","mode":"CW","reference":"US-0002","name":null,)"
            R"("locationDesc":null,"spotTime":null,"spotter":null,"comments":null,"grid4":null,"latitude":null,)"
            R"("longitude":null}])");
}

TEST(PotaSpots, RefusedForms) {
  // Each entry breaks one rule: a numeric frequency, a missing reference, a string latitude, a
  // numeric name, a repeated key, a three-element positional array, a non-object element, an
  // object in place of the array, a body that is not JSON, and text after the array.
  const char* bad[] = {
      R"([{"activator":"K1ABC","frequency":14074,"mode":"FT8","reference":"US-0001"}])",
      R"([{"activator":"K1ABC","frequency":"14074","mode":"FT8"}])",
      R"([{"activator":"K1ABC","frequency":"14074","mode":"FT8","reference":"R","latitude":"44.3"}])",
      R"([{"activator":"K1ABC","frequency":"14074","mode":"FT8","reference":"R","name":7}])",
      R"([{"activator":"K1ABC","activator":"K2ABC","frequency":"14074","mode":"FT8","reference":"R"}])",
      R"([["K1ABC","14074","FT8"]])",
      R"([7])",
      R"({"error":"down"})",
      R"(<html>502 Bad Gateway</html>)",
      R"([] x)",
  };
  // The input is streamed after the assertion, so a case that does not throw names itself in the
  // failure message.
  for (const char* b : bad) EXPECT_THROW(parse_pota_spots(b), core::json::ReadError) << b;
  // The first spot is fine, the second refused: no list at all.
  EXPECT_THROW(parse_pota_spots(std::string("[") + kMinimal + R"(,{"activator":1}])"), core::json::ReadError);
}

TEST(PotaSpots, KeptForTwoMinutes) {
  core::ManualClock clk;
  // set_clock returns the clock it replaces. The test puts it back at the end so later tests run
  // on the previous clock.
  auto* prev = core::set_clock(&clk);
  core::Guarded<spots::PotaCache> cache;
  int fetches = 0;
  std::string body = "[]";
  bool fail = false;
  // fetch counts every call and reads fail and body when it is called. This lets the test change
  // the answer between calls and see whether the cache asked at all.
  auto fetch = [&] {
    ++fetches;
    if (fail) throw core::Error("Couldn't connect to server");
    return body;
  };
  EXPECT_TRUE(spots::pota_spots(cache, fetch).empty());  // an empty list is cached too
  body = std::string("[") + kMinimal + "]";
  // At 119 s the cached empty list is still served and the new body is not seen. At 120 s the
  // entry has expired, so freshness lasts strictly less than 120 s.
  clk.advance(std::chrono::seconds(119));
  EXPECT_TRUE(spots::pota_spots(cache, fetch).empty());
  EXPECT_EQ(fetches, 1);
  clk.advance(std::chrono::seconds(1));
  EXPECT_EQ(spots::pota_spots(cache, fetch).size(), 1u);
  EXPECT_EQ(fetches, 2);

  // A failure after a success answers the error, not the old list; so does a bad body.
  clk.advance(std::chrono::seconds(120));
  fail = true;
  EXPECT_THROW(spots::pota_spots(cache, fetch), core::Error);
  fail = false;
  body = "<html>";
  EXPECT_THROW(spots::pota_spots(cache, fetch), core::json::ReadError);
  body = "[]";
  EXPECT_TRUE(spots::pota_spots(cache, fetch).empty());
  // Each of the three calls after the last expiry reached fetch, taking the count from 2 to 5. A
  // thrown error and an unreadable body store nothing, so the next call fetches again at once.
  EXPECT_EQ(fetches, 5);
  core::set_clock(prev);
}

TEST(PotaSpots, OverVerifiedTls) {
  test::TlsWww www;
  // When the local TLS server cannot start, the test is reported as a missing peer instead of run.
  if (!www.ok()) MISSING_PEER() << "openssl s_server did not start";
  www.put("spot/activator", std::string("[") + kFull + "]");
  {
    // SSL_CERT_FILE names the test server's certificate, so the request's verification succeeds
    // against it inside this block.
    test::ScopedEnv ca("SSL_CERT_FILE", www.cert().c_str());
    auto list = parse_pota_spots(spots::fetch_pota_body(www.base()));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].activator, "K1ABC");
    // The base keeps its path, and a trailing slash does not double.
    www.put("v1/spot/activator", "[]");
    EXPECT_EQ(spots::fetch_pota_body(www.base() + "/v1/"), "[]");
  }
  // Without that certificate trusted the request fails.
  test::TempDir other;
  // An empty PEM file gives the client no certificate to trust, so verifying the same server fails
  // and fetch_pota_body throws core::Error.
  test::write_file(other.path() / "empty.pem", "");
  test::ScopedEnv ca("SSL_CERT_FILE", (other.path() / "empty.pem").c_str());
  EXPECT_THROW(spots::fetch_pota_body(www.base()), core::Error);
}

TEST(PotaSpots, CommandAsksTheServiceOnce) {
  test::HttpFake fake;
  fake.set("/spot/activator", {200, std::string("[") + kFull + "]"});
  // QUORIN_POTA_BASE points the command at the fake HTTP server in place of the public service.
  test::ScopedEnv base("QUORIN_POTA_BASE", fake.url("").c_str());
  test::TempDir dir;
  App app;
  app.manage(std::make_shared<AppState>(logbook::open_logbook(dir.path() / "quorin.sqlite")));
  auto a = test::call(app, "pota_spots");
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(a.value.size(), 1u);
  EXPECT_EQ(a.value[0]["reference"], "US-0001");
  // The command answers the to_json form, which has no spotId key.
  EXPECT_FALSE(a.value[0].contains("spotId"));
  EXPECT_TRUE(test::call(app, "pota_spots").ok);
  // The second command call was answered from the cache held by the app state, so the fake saw one
  // request.
  ASSERT_EQ(fake.hits(), 1u);
  const auto req = fake.requests()[0];
  EXPECT_EQ(req.method, "GET");
  // The request is a GET that carries a fixed user-agent header.
  EXPECT_EQ(req.headers.at("user-agent"), "Kestrelon/0.2");
}

TEST(PotaSpots, CommandAnswersTheServiceError) {
  test::HttpFake fake;
  fake.set("/spot/activator", {500, "<html>oops</html>", "text/html"});
  test::ScopedEnv base("QUORIN_POTA_BASE", fake.url("").c_str());
  test::TempDir dir;
  App app;
  app.manage(std::make_shared<AppState>(logbook::open_logbook(dir.path() / "quorin.sqlite")));
  auto a = test::call(app, "pota_spots");
  EXPECT_FALSE(a.ok);
  // A 500 status with an HTML body makes the command answer not-ok, with a nonempty string message
  // in place of a list.
  EXPECT_FALSE(a.value.get<std::string>().empty());
}
