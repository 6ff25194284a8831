// Site sync against a fake ingest endpoint: what is collected and how it is
// folded, and that the marks and dirty flags move only with an accepted batch.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "fakes/http_fake.hpp"
#include "logbook/db.hpp"
#include "logbook/heard.hpp"
#include "logbook/qso_store.hpp"
#include "site/receivers.hpp"
#include "site/sitesync.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::site;
using logbook::Db;
using test::HttpFake;

namespace {

// One heard row in the 20m FT8 set; the receiver defaults to a host:port, and the SNR to none.
logbook::Heard heard(const char* t, const char* call, std::optional<std::string> rx = "rx.example.org:8073",
                     std::optional<int64_t> snr = std::nullopt) {
  logbook::Heard h;
  h.last_utc = t;
  h.call = call;
  h.band = "20m";
  h.mode = "FT8";
  h.receiver = std::move(rx);
  h.snr_last = snr;
  h.dial_khz = 14074.0;
  return h;
}

// The date and time_on are in compact form; the sync turns them into "YYYY-MM-DD HH:MM:SS".
logbook::Qso qso(const std::string& call) {
  logbook::Qso q;
  q.call = call;
  q.qso_date = "20260301";
  q.time_on = "123456";
  q.band = "20m";
  q.mode = "SSB";
  return q;
}

class SiteSync : public ::testing::Test {
 protected:
  test::TempDir dir;
  core::Guarded<Db> db{logbook::open_logbook(dir.path() / "quorin.sqlite")};
  HttpFake site;
  test::ScopedEnv url{"QUORIN_SITE_URL", site.url("").c_str()};
  SiteContext ctx;

  void SetUp() override {
    ctx.db = &db;
    ctx.data_dir = [this]() -> std::optional<std::filesystem::path> { return dir.path(); };
    set("site_share", "1");
    set("site_token", " tok ");
    site.set("/api/v1/ingest", {200, "{}"});
  }
  void set(const char* k, const std::string& v) {
    db.with([&](Db& d) { logbook::set_setting(d, k, v); });
  }
  std::string get(const char* k) {
    return db.with([&](Db& d) { return logbook::get_setting(d, k).value_or("<none>"); });
  }
  void hear(const logbook::Heard& h) {
    db.with([&](Db& d) { logbook::upsert_heard(d, h); });
  }
  // Stores the contacts with one finished second as their change time.
  void log(const std::vector<logbook::Qso>& qs, const char* at = "2026-03-01T12:00:00Z") {
    // Every row newer than the given time is pulled back to it, so each call leaves all its rows
    // sharing one change second.
    db.with([&](Db& d) {
      logbook::insert_qsos_bulk(d, qs);
      logbook::Stmt s(d, "UPDATE qsos SET updated_at=?1 WHERE updated_at > ?1");
      s.bind(1, at);
      s.run();
    });
  }
  // Heard rows still flagged dirty, that is not yet accepted by the site.
  int64_t dirty_rows() {
    return db.with([](Db& d) {
      logbook::Stmt s(d, "SELECT COUNT(*) FROM heard WHERE dirty=1");
      s.step();
      return s.integer(0);
    });
  }
  // Only ingest requests are parsed, each body as JSON.
  std::vector<Json> posted() {
    std::vector<Json> out;
    for (const auto& r : site.requests())
      if (r.target == "/api/v1/ingest") out.push_back(Json::parse(r.body));
    return out;
  }
};

}  // namespace

// Sharing must be exactly "1" (" 1" and "yes" do not count), and the token must not be empty or
// blank.
TEST_F(SiteSync, SendsNothingUnlessSharingIsExactlyOneAndRegistered) {
  hear(heard("2024-01-03 17:05:00", "JA1AAA"));
  struct Case {
    std::optional<std::string> share, token;
  } cases[] = {{std::nullopt, "tok"}, {"0", "tok"}, {"yes", "tok"}, {" 1", "tok"}, {"1", "   "}, {"1", ""}};
  for (const auto& c : cases) {
    db.with([&](Db& d) {
      // Each case starts with no settings, so a missing value really is missing.
      logbook::exec(d, "DELETE FROM settings");
      if (c.share) logbook::set_setting(d, "site_share", *c.share);
      if (c.token) logbook::set_setting(d, "site_token", *c.token);
    });
    EXPECT_FALSE(collect_site_sync(ctx)) << c.share.value_or("(none)");
  }
  EXPECT_EQ(site.hits(), 0u);
}

TEST_F(SiteSync, FoldsHeardRowsPerHourAndNamesTheReceivers) {
  const double now_s = static_cast<double>(std::time(nullptr));
  auto rx = [](std::string url, std::string name, std::string loc, std::optional<websdr::LatLon> gps) {
    websdr::KiwiEntry e;
    e.kind = "kiwi";
    e.url = std::move(url);
    e.name = std::move(name);
    e.loc = std::move(loc);
    e.gps = gps;
    return e;
  };
  // The second entry's https scheme and trailing slash still key to rx.example.org:8073, which the
  // heard rows use.
  test::write_file(dir.path() / "receivers.json",
                   websdr::receiver_list_text({rx("http://other.example", "Other", "X", std::nullopt),
                                               rx("https://rx.example.org:8073/", "Kiwi Hill", "Hill, Norway",
                                                  websdr::LatLon{60.5, 10.25})},
                                              static_cast<uint64_t>(now_s)));
  // Three rows in the 17:00 hour fold into one observation: first 17:05, last 17:36, count 3, best
  // SNR the highest of −12, −3 and −20, which is −3.
  hear(heard("2024-01-03 17:05:00", "JA1AAA", "rx.example.org:8073", -12));
  auto b = heard("2024-01-03 17:35:00", "JA1AAA", "rx.example.org:8073", -3);
  // Grid and position come from this row; the folded observation carries them.
  b.gridsquare = "PM95";
  b.lat = 35.0;
  b.lon = 139.0;
  hear(b);
  hear(heard("2024-01-03 17:36:00", "JA1AAA", "rx.example.org:8073", -20));  // counted up
  hear(heard("2024-01-03 18:01:00", "JA1AAA"));                               // the next hour
  // A row without a receiver is sent as "unknown", with null receiver details and a null SNR.
  hear(heard("2024-01-03 17:10:00", "K1NORX", std::nullopt));
  // Rows from "air" are not sent, but they are still read: below they end up cleared and set the
  // mark.
  hear(heard("2024-01-03 19:00:00", "R2AIR", "air"));

  ASSERT_TRUE(site_sync_once(ctx));
  auto r = site.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers["authorization"], "Bearer tok");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["user-agent"], "Kestrelon/0.4.8");
  Json body = Json::parse(r.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "observations");
  const Json& obs = body["observations"];
  // The two JA1AAA hours and the K1NORX row; "air" leaves nothing in the body.
  ASSERT_EQ(obs.size(), 3u);  // two hours of JA1AAA, one of K1NORX; the "air" row is not sent
  const Json* hill = nullptr;
  for (const auto& o : obs)
    if (o["call"] == "JA1AAA" && o["first_utc"] == "2024-01-03 17:05:00") hill = &o;
  ASSERT_TRUE(hill);
  EXPECT_EQ(hill->dump(),
            R"({"call":"JA1AAA","band":"20m","mode":"FT8","receiver":"rx.example.org:8073","receiver_name":"Kiwi Hill",)"
            R"("receiver_loc":"Hill, Norway","receiver_lat":60.5,"receiver_lon":10.25,"first_utc":"2024-01-03 17:05:00",)"
            R"("last_utc":"2024-01-03 17:36:00","count":3,"snr_best":-3,"grid":"PM95","country":null,"lat":35.0,)"
            R"("lon":139.0,"dial_khz":14074.0})");
  for (const auto& o : obs) {
    if (o["call"] != "K1NORX") continue;
    EXPECT_EQ(o["receiver"], "unknown");
    EXPECT_TRUE(o["receiver_name"].is_null());
    EXPECT_TRUE(o["receiver_lat"].is_null());
    EXPECT_TRUE(o["snr_best"].is_null());
  }
  // Every row read was cleared, the "air" row too, and it moved the mark.
  EXPECT_EQ(dirty_rows(), 0);
  // The mark is the latest last_utc read, 19:00 from the "air" row, so skipped rows also keep it
  // from being read again.
  EXPECT_EQ(get("site_heard_mark"), "2024-01-03 19:00:00");
  // After an accepted batch nothing is left to collect.
  EXPECT_FALSE(collect_site_sync(ctx));
}

TEST_F(SiteSync, QsoRecords) {
  auto a = qso("K1ABC");
  // 3.5 is sent as 3500.0 while 7074 below stays 7074.0.
  a.freq = 3.5;
  a.rst_sent = "";
  a.gridsquare = "";
  // A four-digit time_on is padded with zero seconds: "1234" becomes 12:34:00.
  a.time_on = "1234";
  auto b = qso("DL1XYZ");
  b.freq = 7074;
  b.rst_sent = "59";
  b.rst_rcvd = "57";
  b.gridsquare = "JO62";
  b.country = "Germany";
  b.lat = 52.5;
  b.lon = 13.4;
  auto net = qso("R3NET");
  net.prop_mode = "INTERNET";
  auto short_date = qso("R4DATE");
  // The INTERNET contact and the six-digit date are skipped; only K1ABC and DL1XYZ are sent.
  short_date.qso_date = "260301";
  log({a, b, net, short_date});
  ASSERT_TRUE(site_sync_once(ctx));
  const Json qs = posted().at(0)["qsos"];
  ASSERT_EQ(qs.size(), 2u);
  // An empty rst_sent stays "" while an empty grid becomes null; fields never set, like rst_rcvd
  // and country, are null.
  EXPECT_EQ(qs[0].dump(),
            R"({"call":"K1ABC","qso_utc":"2026-03-01 12:34:00","band":"20m","mode":"SSB","freq_khz":3500.0,)"
            R"("rst_sent":"","rst_rcvd":null,"grid":null,"country":null,"lat":null,"lon":null})");
  EXPECT_EQ(qs[1].dump(),
            R"({"call":"DL1XYZ","qso_utc":"2026-03-01 12:34:56","band":"20m","mode":"SSB","freq_khz":7074.0,)"
            R"("rst_sent":"59","rst_rcvd":"57","grid":"JO62","country":"Germany","lat":52.5,"lon":13.4})");
  EXPECT_TRUE(posted()[0]["observations"].empty());
  // The skipped ones moved the mark as well: nothing is read again.
  EXPECT_EQ(get("site_qso_mark"), "2026-03-01T12:00:00Z");
  EXPECT_FALSE(collect_site_sync(ctx));
  // An accepted sync records when it happened.
  EXPECT_NE(get("site_last_sync"), "<none>");
}

TEST_F(SiteSync, ManyRowsOfOneSecondAndHeadsOfSkippedRowsAllGetThrough) {
  std::vector<logbook::Qso> net, qs;
  for (int i = 0; i < 1000; ++i) {
    net.push_back(qso("N" + std::to_string(i)));
    net.back().prop_mode = "INTERNET";
  }
  for (int i = 0; i < 1500; ++i) qs.push_back(qso("Q" + std::to_string(i)));
  log(net);
  // 1,000 skipped INTERNET contacts share their second with the 1,500 real ones, so a mark by time
  // alone could not pass them without losing or resending rows.
  log(qs);  // all 2,500 changed in the same second
  db.with([&](Db& d) {
    logbook::Transaction tx(d);
    // 6,000 "air" rows, which are never sent, are followed by one real row that must still get
    // through.
    for (int i = 0; i < 6000; ++i) logbook::upsert_heard(d, heard("2024-01-03 17:05:00", ("A" + std::to_string(i)).c_str(), "air"));
    logbook::upsert_heard(d, heard("2024-01-03 17:05:00", "JA1LATE"));
    tx.commit();
  });
  // Dirty flags alone would let the heard side through; the mark is what
  // the keyset must move past, so take the flags away.
  db.with([](Db& d) { logbook::exec(d, "UPDATE heard SET dirty=0"); });

  // Inserting each call must succeed, so no contact is sent twice across batches.
  std::set<std::string> calls;
  size_t observations = 0;
  int cycles = 0;
  // The loop ends when nothing is left to send; the cap of 10 stops it if the marks never move.
  while (site_sync_once(ctx) && ++cycles < 10) {
    const Json b = posted().back();
    for (const auto& q : b["qsos"]) EXPECT_TRUE(calls.insert(q["call"].get<std::string>()).second);
    observations += b["observations"].size();
  }
  // Exactly the 1,500 real contacts came through, and none of the skipped ones.
  EXPECT_EQ(calls.size(), 1500u);
  // Only JA1LATE is sent from the heard side; the 6,000 "air" rows before it are passed over.
  EXPECT_EQ(observations, 1u);
  EXPECT_LE(cycles, 4);
}

TEST_F(SiteSync, RefusedBatchMovesNothingAndACountedUpRowStaysDirty) {
  hear(heard("2024-01-03 17:05:00", "JA1AAA"));
  log({qso("K1ABC")});
  // A 300-byte error body; the error text carries only its first 200 bytes.
  site.set("/api/v1/ingest", {500, std::string(300, 'e')});
  try {
    site_sync_once(ctx);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.what(), "site answered 500 Internal Server Error: " + std::string(200, 'e'));
  }
  // A refused batch writes no marks and leaves the dirty flag set.
  EXPECT_EQ(get("site_heard_mark"), "<none>");
  EXPECT_EQ(get("site_qso_mark"), "<none>");
  EXPECT_EQ(dirty_rows(), 1);
  auto again = collect_site_sync(ctx);
  ASSERT_TRUE(again);
  // Collecting again rebuilds exactly the payload that was refused.
  EXPECT_EQ(again->payload, site.requests().at(0).body);  // the same batch goes again

  // Counted up between the collection and the commit: sent again next time.
  site.set("/api/v1/ingest", {200, "{}"});
  // This row is counted up after the batch was collected, before it is sent.
  hear(heard("2024-01-03 17:06:00", "JA1AAA"));
  // The earlier batch is accepted, but the row changed after collection, so its dirty flag stays
  // set.
  send_site_sync(ctx, *again);
  EXPECT_EQ(dirty_rows(), 1);
  ASSERT_TRUE(site_sync_once(ctx));
  // Both hearings fall in the 17:00 hour, so the resent observation reports a count of 2.
  EXPECT_EQ(posted().back()["observations"].at(0)["count"], 2);
  EXPECT_EQ(dirty_rows(), 0);

  // Nobody listening: the base address and the client's text.
  test::ScopedEnv dead("QUORIN_SITE_URL", "http://127.0.0.1:9");
  // With nothing listening at port 9, the error begins with the base address and ": ".
  hear(heard("2024-01-03 17:07:00", "JA1AAA"));
  try {
    site_sync_once(ctx);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("http://127.0.0.1:9: ", 0), 0u) << e.what();
  }
}

TEST_F(SiteSync, AMarkWithoutItsIdCoversItsWholeSecond) {
  log({qso("K1ABC"), qso("K2ABC")});
  set("site_qso_mark", "2026-03-01T12:00:00Z");  // as older versions left it
  EXPECT_FALSE(collect_site_sync(ctx));
  // A row one second later is past the mark and is the only one collected.
  log({qso("K3ABC")}, "2026-03-01T12:00:01Z");
  auto b = collect_site_sync(ctx);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->qsos, 1u);
}

TEST(SiteReceivers, DirectoryIndex) {
  test::TempDir dir;
  // A missing file and one that is not JSON both yield an empty result.
  EXPECT_FALSE(read_receiver_index(dir.path()));  // missing
  test::write_file(dir.path() / "receivers.json", "not json");
  EXPECT_FALSE(read_receiver_index(dir.path()));
  websdr::KiwiEntry a, b;
  a.url = "http://a.example/";
  a.name = "A";
  a.gps = websdr::LatLon{1, 2};
  b.url = "a.example";
  b.name = "A2";
  b.loc = "L2";
  test::write_file(dir.path() / "receivers.json", websdr::receiver_list_text({a, b}, websdr::unix_seconds_now()));
  auto idx = read_receiver_index(dir.path());
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->size(), 1u);
  // The later entry wins entirely: name and location from b, no position though a had one.
  EXPECT_EQ(idx->at("a.example"), (ReceiverPlace{"A2", "L2", std::nullopt}));  // the later entry wins
  // Both scheme prefixes and all three trailing slashes are removed, leaving host and port.
  EXPECT_EQ(receiver_key("https://http://x.example:8073///"), "x.example:8073");
}
