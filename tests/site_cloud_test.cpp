// The cloud copy against a fake site on loopback: the record readers, the
// packing, the marker, and write, info, restore, link and the scheduler.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/state.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "fakes/http_fake.hpp"
#include "logbook/adif.hpp"
#include "logbook/db.hpp"
#include "logbook/qso_store.hpp"
#include "site/client.hpp"
#include "site/cloud.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::site;
using logbook::Db;
using test::HttpFake;

namespace {

// 25 upper-case letters in five hyphenated groups of five, the form normalize_cloud_code produces.
constexpr const char* kCode = "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY";

// With its default limit check_cloud_copy both validates the gzip data and returns the unpacked
// text, so it serves as the unpacker here.
std::string gunzip(const std::string& z) { return check_cloud_copy(z); }

// Leaves the process-wide marker clean.
void clean_marker() { clear_log_changed(log_change_count()); }

// Every field except call and time_on is fixed, so two contacts built with the same arguments are
// equal records.
logbook::Qso qso(const std::string& call, const std::string& time = "120000") {
  logbook::Qso q;
  q.call = call;
  q.qso_date = "20260301";
  q.time_on = time;
  q.band = "20m";
  q.mode = "FT8";
  q.freq = 14.074;
  return q;
}

std::string adif_of(const std::vector<logbook::Qso>& qs) { return logbook::write_adif_document(qs, "0.4.8"); }

// Members are built in declaration order: the temporary dir exists before the logbook opens in it,
// and the server is running before its URL goes into QUORIN_SITE_URL for the fixture's lifetime.
// Events are appended under ev_mu because the scheduler emits from its own thread.
class Cloud : public ::testing::Test {
 protected:
  test::TempDir dir;
  core::Guarded<Db> db{logbook::open_logbook(dir.path() / "quorin.sqlite")};
  HttpFake site;
  test::ScopedEnv url{"QUORIN_SITE_URL", site.url("").c_str()};
  std::mutex ev_mu;
  std::vector<std::pair<std::string, Json>> events;
  SiteContext ctx;

  // The change marker is process-wide, so a change left by an earlier test would otherwise leak
  // into this one.
  void SetUp() override {
    ctx.db = &db;
    ctx.emit = [this](std::string_view n, const Json& p) {
      std::lock_guard g(ev_mu);
      events.emplace_back(std::string(n), p);
    };
    clean_marker();
  }
  void set(const char* k, const std::string& v) {
    db.with([&](Db& d) { logbook::set_setting(d, k, v); });
  }
  std::string get(const char* k) {
    return db.with([&](Db& d) { return logbook::get_setting(d, k).value_or("<none>"); });
  }
  // With both a token and a code stored, write, info and restore go straight to the site without
  // first asking it for a new code.
  void registered(const std::string& code = kCode) {
    set("site_token", "tok");
    set("cloud_code", code);
  }
  void log(const std::vector<logbook::Qso>& qs) {
    db.with([&](Db& d) { logbook::insert_qsos_bulk(d, qs); });
  }
  size_t log_size() {
    return db.with([](Db& d) { return logbook::all_qsos_in_order(d).size(); });
  }
  // Matches the exact target, query included, against every request the server has recorded.
  std::vector<HttpFake::Request> to(const std::string& method, const std::string& target) {
    std::vector<HttpFake::Request> out;
    for (auto& r : site.requests())
      if (r.method == method && r.target == target) out.push_back(r);
    return out;
  }
  // Locked because the scheduler thread may be emitting at the same moment.
  size_t event_count() {
    std::lock_guard g(ev_mu);
    return events.size();
  }
};

}  // namespace

// Case is folded and spaces, dots, tabs and hyphens are dropped; exactly 25 remaining ASCII
// letters are regrouped into fives. In the É case the É is dropped and the trailing Z makes the
// 25th letter, so the groups shift by one. 24 or 26 letters give nullopt.
TEST(CloudCode, Normalize) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"abcde-fghij-klmno-pqrst-uvwxy", kCode},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", kCode},
      {" abcde fghij.klmno pqrst\tuvwxy ", kCode},
      {"ABCDÉ-FGHIJ-KLMNO-PQRST-UVWXYZ", "ABCDF-GHIJK-LMNOP-QRSTU-VWXYZ"},  // É neither counts nor spoils
      {"ABCDEFGHIJKLMNOPQRSTUVWX", std::nullopt},                             // 24
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", std::nullopt},                           // 26
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_cloud_code(c.in), c.want) << c.in;
}

// A string "error" field is used as the text. Otherwise the raw body is cut to 120 characters: the
// 130 two-byte Cyrillic letters become 240 bytes, i.e. 120 characters. A non-string "error" leaves
// the whole body. The reason phrase never appears; only the status number does.
TEST(CloudRecords, SiteErrorText) {
  std::string html = "<html>" + std::string(294, 'x');
  std::string cyrillic;
  for (int i = 0; i < 130; ++i) cyrillic += "ж";
  struct Case {
    long status;
    std::string body, want;
  } cases[] = {
      {500, R"({"error":"busy"})", "site answered 500: busy"},
      {403, html, "site answered 403: " + html.substr(0, 120)},
      {502, cyrillic, "site answered 502: " + cyrillic.substr(0, 240)},  // characters, not bytes
      {400, R"({"error":7})", R"(site answered 400: {"error":7})"},
      {401, "", "site answered 401: "},
  };
  for (const auto& c : cases) {
    SiteAnswer a;
    a.status = c.status;
    a.reason = "Whatever";
    a.body = c.body;
    EXPECT_EQ(read_site_error(a), c.want) << c.body;
  }
}

// A field of the wrong JSON type, or a negative number, reads as zero or empty: bytes -5, qsos
// "7", count 3.5 or 1e3, and id 17 all become 0 or "". bytes 5.0 also reads as 0, so only integer
// literals count. A non-object gives all defaults. The second argument fills code, error stays
// empty, and unknown keys are ignored.
TEST(CloudRecords, InfoFromJsonAndItsText) {
  struct Case {
    const char* json;
    CloudInfo want;
  } cases[] = {
      {R"({"at":"2026-10-23 05:11","bytes":-5,"qsos":"7","count":3.5,"id":17})",
       {"2026-10-23 05:11", 0, 0, 0, "", "C", ""}},
      {R"({"at":"x","bytes":5,"qsos":7,"count":1e3,"id":"c9","extra":1})", {"x", 5, 7, 0, "c9", "C", ""}},
      {R"({"bytes":5.0,"qsos":0})", {"", 0, 0, 0, "", "C", ""}},
      {R"([1,2])", {"", 0, 0, 0, "", "C", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_info_from_json(Json::parse(c.json), "C"), c.want) << c.json;
  // Fixes the field order of the JSON text: at, bytes, qsos, count, id, code, error.
  EXPECT_EQ(to_json_text(CloudInfo{}), R"({"at":"","bytes":0,"qsos":0,"count":0,"id":"","code":"","error":""})");
  EXPECT_EQ(to_json(CloudInfo{}), Json::parse(to_json_text(CloudInfo{})));
}

TEST(CloudRecords, CheckCopy) {
  const std::string adif = adif_of({qso("K1ABC"), qso("DL1XYZ")});
  const std::string z = gzip_cloud_copy(adif);
  ASSERT_GE(z.size(), 10u);
  // 0x1f 0x8b are the two gzip magic bytes.
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
  EXPECT_EQ(static_cast<unsigned char>(z[8]), 2);  // the header's mark of the best compression
  EXPECT_EQ(check_cloud_copy(z), adif);

  // Each input must be refused. kNotCopy covers data without the gzip magic: empty, one byte, or
  // plain ADIF. A damaged or truncated stream must fail with the decompressor's own text, not with
  // ours.
  struct Case {
    std::string data;
    size_t limit;
    std::string want;  // empty: some decompressor text other than ours
  } cases[] = {
      {"", kMaxCopyUnpacked, kNotCopy},
      {"\x1f", kMaxCopyUnpacked, kNotCopy},
      {adif, kMaxCopyUnpacked, kNotCopy},
      {"\x1f\x8bgarbage that is no deflate stream", kMaxCopyUnpacked, ""},
      {z.substr(0, z.size() / 2), kMaxCopyUnpacked, ""},
      {z, adif.size() - 1, kCopyTooLarge},
  };
  for (const auto& c : cases) {
    try {
      check_cloud_copy(c.data, c.limit);
      ADD_FAILURE() << "accepted " << c.data.size() << " bytes";
    } catch (const core::Error& e) {
      if (c.want.empty()) {
        EXPECT_STRNE(e.what(), kNotCopy);
        EXPECT_STRNE(e.what(), kCopyTooLarge);
      } else {
        EXPECT_EQ(e.what(), c.want);
      }
    }
  }
  // Exactly at the limit is still a copy.
  EXPECT_EQ(check_cloud_copy(z, adif.size()), adif);
}

TEST(CloudMarker, FirstMomentStaysAndACountedChangeKeepsItSet) {
  core::ManualClock clock;
  // set_clock returns the previous clock, which is put back at the end so the manual clock does
  // not outlive this test.
  core::Clock* old = core::set_clock(&clock);
  clean_marker();
  EXPECT_FALSE(log_changed());
  mark_log_changed();
  auto first = log_changed_since();
  ASSERT_TRUE(first);
  clock.advance(std::chrono::minutes(10));
  mark_log_changed();
  // A second mark while already set keeps the first moment, not the one ten minutes later.
  EXPECT_EQ(log_changed_since(), first);

  uint64_t seen = log_change_count();
  mark_log_changed();  // after the export was read
  // clear_log_changed clears only when the count it is given still matches the current one. A
  // change counted after the snapshot makes it refuse and keeps the marker set.
  EXPECT_FALSE(clear_log_changed(seen));
  EXPECT_TRUE(log_changed());
  EXPECT_TRUE(clear_log_changed(log_change_count()));
  EXPECT_FALSE(log_changed());
  // Clean again: the next change records a new moment.
  clock.advance(std::chrono::minutes(1));
  mark_log_changed();
  EXPECT_EQ(log_changed_since(), clock.now());
  clean_marker();
  core::set_clock(old);
}

// Boundaries are inclusive: "auto" and "" are due at 300 s, "hour" at 3600 s and "day" at 86400 s,
// one tick earlier is not due, and the schedule name ignores case ("Hour"). "manual" is not due
// even after 1000 hours.
TEST(CloudScheduler, DueBySchedule) {
  using namespace std::chrono;
  const SchedulerTimes t{seconds(90), seconds(60), seconds(300), seconds(1800), seconds(600), seconds(3600),
                         seconds(86400)};
  struct Case {
    const char* sched;
    steady_clock::duration age;
    bool due;
  } cases[] = {
      {"auto", seconds(299), false}, {"auto", seconds(300), true},    {"", seconds(300), true},
      {"Hour", seconds(300), true},  {"hour", milliseconds(3599999), false}, {"hour", seconds(3600), true},
      {"day", seconds(86399), false}, {"day", seconds(86400), true},  {"manual", hours(1000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_due(c.sched, c.age, t), c.due) << c.sched;
  // Only the value "1" switches to the short times. The later "true" shadows it while both are in
  // scope and gives the normal 90 s first wait back.
  test::ScopedEnv fast("QUORIN_CLOUD_FAST", "1");
  auto f = scheduler_times();
  EXPECT_EQ(f.first_wait, seconds(3));
  EXPECT_EQ(f.pause, seconds(2));
  EXPECT_EQ(f.info_every, seconds(4));
  test::ScopedEnv not_fast("QUORIN_CLOUD_FAST", "true");
  EXPECT_EQ(scheduler_times().first_wait, seconds(90));
}

// A stored code is returned trimmed but not normalised, and no request is made even without a
// token. With no code and a blank token it fails as not registered before contacting the site.
// With a token, the site's answer must carry a string code of the right form, or kNoCloudCode is
// thrown and nothing is stored.
TEST_F(Cloud, CodeIsReadOrMadeOnTheSite) {
  // Stored: sent trimmed, no request, even without a token.
  set("cloud_code", "  abcde-FGHIJ-klmno-PQRST-uvwxy \n");
  EXPECT_EQ(get_cloud_code(ctx), "abcde-FGHIJ-klmno-PQRST-uvwxy");
  EXPECT_EQ(site.hits(), 0u);

  set("cloud_code", "");
  set("site_token", "   ");
  try {
    get_cloud_code(ctx);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.what(), not_registered_text());
  }
  EXPECT_EQ(site.hits(), 0u);

  set("site_token", " tok ");
  for (const char* bad : {R"({"code":12345})", R"({"code":"short"})", R"({})"}) {
    site.set("/api/v1/cloud/new", {200, bad});
    try {
      get_cloud_code(ctx);
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), kNoCloudCode) << bad;
    }
    EXPECT_EQ(get("cloud_code"), "");
  }
  site.set("/api/v1/cloud/new", {500, R"({"error":"busy"})"});
  // The inner catch checks the text and rethrows, so EXPECT_THROW checks both the message and the
  // type.
  EXPECT_THROW(
      try { get_cloud_code(ctx); } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "site answered 500: busy");
        throw;
      },
      core::Error);

  site.set("/api/v1/cloud/new", {200, R"({"code":"abcdefghijklmnopqrstuvwxy"})"});
  EXPECT_EQ(get_cloud_code(ctx), "abcdefghijklmnopqrstuvwxy");
  // The code is stored exactly as the site sent it, in lower case, and is not normalised.
  EXPECT_EQ(get("cloud_code"), "abcdefghijklmnopqrstuvwxy");  // as the site sent it
  auto r = to("POST", "/api/v1/cloud/new").back();
  // The stored token " tok " is trimmed before it goes into the bearer header.
  EXPECT_EQ(r.headers["authorization"], "Bearer tok");
  // No x-cloud header, since no code exists yet when a new one is requested.
  EXPECT_EQ(r.headers.count("x-cloud"), 0u);
  EXPECT_EQ(r.headers["user-agent"], "Kestrelon/0.4.8");
}

TEST_F(Cloud, WriteUploadsTheWholeLogAndRecordsIt) {
  registered(std::string(" ") + kCode + " ");
  std::vector<logbook::Qso> qs;
  for (int i = 0; i < 37; ++i) qs.push_back(qso("K" + std::to_string(i) + "AB"));
  qs[3].prop_mode = "INTERNET";  // the copy is the whole log
  log(qs);
  mark_log_changed();
  // The site's "qsos":0 is ignored: info.qsos comes from the local count of 37, while id and count
  // come from the answer.
  site.set("/api/v1/backup", {200, R"({"id":"c17","bytes":900,"count":4,"qsos":0})"});
  CloudInfo info = write_cloud_copy(ctx);
  EXPECT_EQ(info.qsos, 37u);
  EXPECT_EQ(info.id, "c17");
  EXPECT_EQ(info.count, 4u);
  EXPECT_EQ(info.code, kCode);
  EXPECT_EQ(info.at.size(), 16u);  // "%Y-%m-%d %H:%M" of the write
  EXPECT_EQ(get("cloud_last_n"), "37");
  EXPECT_EQ(get("cloud_last_id"), "c17");
  EXPECT_EQ(get("cloud_last"), info.at);
  EXPECT_FALSE(log_changed());
  ASSERT_EQ(event_count(), 1u);
  EXPECT_EQ(events[0].first, "cloud:info");
  EXPECT_EQ(events[0].second, to_json(info));

  // The stored code had surrounding spaces; the x-cloud header carries it trimmed.
  auto r = to("POST", "/api/v1/backup").at(0);
  EXPECT_EQ(r.headers["authorization"], "Bearer tok");
  EXPECT_EQ(r.headers["x-cloud"], kCode);
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(r.headers["x-qsos"], "37");
  std::string doc = gunzip(r.body);
  EXPECT_EQ(logbook::parse_adif(doc).size(), 37u);
  EXPECT_NE(doc.find("INTERNET"), std::string::npos);

  // An empty 200 answer still counts as accepted.
  mark_log_changed();
  site.set("/api/v1/backup", {200, ""});
  info = write_cloud_copy(ctx);
  EXPECT_EQ(info.id, "");
  EXPECT_EQ(get("cloud_last_id"), "");
  EXPECT_FALSE(log_changed());

  // Refused: nothing recorded, the marker stays, no event.
  mark_log_changed();
  site.set("/api/v1/backup", {500, R"({"error":"disk full"})"});
  const size_t before = event_count();
  // The site's refusal is thrown. cloud_last_n keeps the earlier 37 and no cloud:info event is
  // emitted.
  EXPECT_THROW(write_cloud_copy(ctx), core::Error);
  EXPECT_TRUE(log_changed());
  EXPECT_EQ(get("cloud_last_n"), "37");
  EXPECT_EQ(event_count(), before);
  clean_marker();
}

// An empty log still uploads a valid gzip ADIF document with x-qsos "0". An empty token then makes
// the write fail as not registered.
TEST_F(Cloud, WriteOfAnEmptyLogAndWithoutToken) {
  registered();
  site.set("/api/v1/backup", {200, "{}"});
  EXPECT_EQ(write_cloud_copy(ctx).qsos, 0u);
  auto r = to("POST", "/api/v1/backup").at(0);
  EXPECT_EQ(r.headers["x-qsos"], "0");
  EXPECT_TRUE(logbook::parse_adif(gunzip(r.body)).empty());
  set("site_token", "");
  try {
    write_cloud_copy(ctx);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.what(), not_registered_text());
  }
}

// The handler holds the first POST until `release` is set. A second write meanwhile fails at once
// with kWriteBusy instead of waiting. A change counted after the first write's export moves the
// count, so the first write's clear is refused and the marker stays set.
TEST_F(Cloud, TwoWritesAtOnceAndAChangeWhileTheAnswerIsHeld) {
  registered();
  log({qso("K1ABC")});
  mark_log_changed();
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> held{false};
  std::atomic<int> posts{0};
  site.set_handler([&](const HttpFake::Request& r) -> HttpFake::Reply {
    if (r.target != "/api/v1/backup") return {404, ""};
    if (posts++ == 0) {
      held = true;
      go.wait();
    }
    return {200, R"({"id":"c1"})"};
  });
  auto first = std::async(std::launch::async, [&] { return write_cloud_copy(ctx); });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  try {
    write_cloud_copy(ctx);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), kWriteBusy);
  }
  // Logged after the export, before the site's answer: not in this copy.
  log({qso("DL2NEW")});
  mark_log_changed();
  release.set_value();
  // The held write carried only the one contact it exported before DL2NEW was logged.
  EXPECT_EQ(first.get().qsos, 1u);
  EXPECT_TRUE(log_changed());
  // The next write carries it and clears the marker.
  EXPECT_EQ(write_cloud_copy(ctx).qsos, 2u);
  EXPECT_FALSE(log_changed());
  // Only two POSTs reached the site: the busy write sent none.
  EXPECT_EQ(posts.load(), 2);
}

// Without a token, or without a code, the reason comes back in the error field instead of being
// thrown, and no request is sent. A non-JSON answer does throw.
TEST_F(Cloud, Info) {
  EXPECT_EQ(fetch_cloud_info(ctx).error, "not registered");
  set("site_token", "tok");
  CloudInfo none = fetch_cloud_info(ctx);
  EXPECT_EQ(none.error, "no cloud yet");
  EXPECT_EQ(none.code, "");
  EXPECT_EQ(site.hits(), 0u);
  set("cloud_code", kCode);
  site.set("/api/v1/backup/info", {200, R"({"at":"2026-12-01 10:00","bytes":1234,"qsos":5,"count":2,"id":"c2"})"});
  EXPECT_EQ(fetch_cloud_info(ctx), (CloudInfo{"2026-12-01 10:00", 1234, 5, 2, "c2", kCode, ""}));
  EXPECT_EQ(to("GET", "/api/v1/backup/info").at(0).headers["x-cloud"], kCode);
  site.set("/api/v1/backup/info", {200, "not json"});
  EXPECT_THROW(fetch_cloud_info(ctx), core::Error);
}

TEST_F(Cloud, RestoreAddsWhatTheLogLacks) {
  registered();
  log({qso("K1OLD")});
  std::string doc = adif_of({qso("K1OLD"), qso("DL2NEW"), qso("DL2NEW"), qso("R3XX", "1300")});
  doc += "<QSO_DATE:8>20260301<EOR>\n";  // no call: skipped, the reading goes on
  doc += logbook::write_adif_record(qso("JA1ZZ", "1400"));
  // The copy id comes from the x-copy-id answer header and is stored as cloud_seen_id.
  site.set("/api/v1/backup", {200, gzip_cloud_copy(doc), "application/octet-stream", {{"x-copy-id", "c5"}}});
  auto res = restore_cloud_copy(ctx);
  // K1OLD is already in the log, the record without a call is skipped, and the other four records
  // are added.
  EXPECT_EQ(res, (logbook::ImportResult{4, 1, 1}));  // the two equal records both go in
  EXPECT_EQ(log_size(), 5u);
  EXPECT_EQ(get("cloud_seen_id"), "c5");
  EXPECT_TRUE(log_changed());
  clean_marker();

  // All already here: the marker stays clean; no id header empties the seen id.
  site.set("/api/v1/backup", {200, gzip_cloud_copy(doc), "application/octet-stream"});
  res = restore_cloud_copy(ctx);
  // All five records now match the log, and the callless record is still counted as skipped.
  EXPECT_EQ(res, (logbook::ImportResult{0, 5, 1}));
  EXPECT_FALSE(log_changed());
  EXPECT_EQ(get("cloud_seen_id"), "");
  auto r = to("GET", "/api/v1/backup").at(0);
  EXPECT_EQ(r.headers["authorization"], "Bearer tok");
  EXPECT_EQ(r.headers["x-cloud"], kCode);
}

// Every failure must leave the log empty, cloud_seen_id at "before" and the marker clean. Each
// case returns a distinct reason: a 404 means no copy yet, data without gzip magic means not a
// copy, and the download and unpacked limits are each exceeded by the 6000-byte copy.
TEST_F(Cloud, RestoreFailuresChangeNothing) {
  std::string doc = adif_of({qso("DL2NEW"), qso("R3XX", "1300")});
  std::string big(6000, 'x');
  struct Case {
    HttpFake::Reply reply;
    CopyLimits limits;
    std::string want;
  } cases[] = {
      {{404, "{}"}, {}, kNoCopyYet},
      {{503, R"({"error":"later"})"}, {}, "site answered 503: later"},
      {{200, doc, "application/octet-stream"}, {}, kNotCopy},
      {{200, gzip_cloud_copy(big), "application/octet-stream"}, {.download = 40}, kCopyTooLarge},
      {{200, gzip_cloud_copy(big), "application/octet-stream"}, {.unpacked = 5999}, kCopyTooLarge},
  };
  registered();
  set("cloud_seen_id", "before");
  for (const auto& c : cases) {
    site.set("/api/v1/backup", c.reply);
    try {
      restore_cloud_copy(ctx, c.limits);
      ADD_FAILURE() << c.want;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
    EXPECT_EQ(log_size(), 0u);
    EXPECT_EQ(get("cloud_seen_id"), "before");
  }
  EXPECT_FALSE(log_changed());
  set("cloud_code", "");
  // Without a code, restore fails with kNoCloudYet.
  EXPECT_THROW(
      try { restore_cloud_copy(ctx); } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), kNoCloudYet);
        throw;
      },
      core::Error);
}

TEST_F(Cloud, LinkJoinsACloud) {
  set("site_token", "tok");
  set("cloud_code", "OLDOL-DOLDO-LDOLD-OLDOL-DOLDO");
  set("cloud_last", "2026-01-01 00:00");
  set("cloud_last_id", "old");
  set("cloud_on", "0");
  // Refused before any request.
  for (const char* bad : {"abcde-fghij-klmno-pqrst-uvwx", "abcde-fghij-klmno-pqrst-uvwxyz"}) {
    try {
      cloud_link(ctx, bad);
      ADD_FAILURE();
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), kBadCode);
    }
  }
  EXPECT_EQ(site.hits(), 0u);

  // A 404 from the check becomes kNoSuchCloud, other statuses become the site error text, and an
  // empty 200 fails in the JSON reader. In every case the old code and cloud_on stay as they were.
  struct Fail {
    HttpFake::Reply reply;
    std::string want;  // empty: the JSON reader's text
  } fails[] = {
      {{404, R"({"error":"whatever"})"}, kNoSuchCloud},
      {{500, R"({"error":"busy"})"}, "site answered 500: busy"},
      {{200, ""}, ""},
  };
  for (const auto& f : fails) {
    site.set("/api/v1/cloud/check", f.reply);
    try {
      cloud_link(ctx, "abcde fghij klmno pqrst uvwxy");
      ADD_FAILURE();
    } catch (const core::Error& e) {
      if (!f.want.empty()) {
        EXPECT_EQ(e.what(), f.want);
      }
    }
    EXPECT_EQ(get("cloud_code"), "OLDOL-DOLDO-LDOLD-OLDOL-DOLDO");
    EXPECT_EQ(get("cloud_on"), "0");
  }
  // The check request carries the spaced input already normalised into kCode.
  EXPECT_EQ(to("GET", "/api/v1/cloud/check").at(0).headers["x-cloud"], kCode);

  // Counts that do not count: no download.
  site.set("/api/v1/backup/info", {200, R"({"id":"c3","qsos":1})"});
  // A count that is not a positive JSON integer means nothing to download. The link still succeeds
  // with an empty import, sets the marker and emits one event built from /backup/info.
  for (const char* answer : {R"({"count":0})", R"({"count":"3"})", R"({"count":2.0})", R"({"count":-1})"}) {
    site.set("/api/v1/cloud/check", {200, answer});
    clean_marker();
    events.clear();
    EXPECT_EQ(cloud_link(ctx, "abcde-fghij-klmno-pqrst-uvwxy"), logbook::ImportResult{}) << answer;
    EXPECT_TRUE(log_changed());
    ASSERT_EQ(event_count(), 1u);
    EXPECT_EQ(events[0].second["id"], "c3");
  }
  EXPECT_TRUE(to("GET", "/api/v1/backup").empty());
  // After linking, the new code is stored, copies are switched on, and the last-write and seen ids
  // are emptied.
  EXPECT_EQ(get("cloud_code"), kCode);
  EXPECT_EQ(get("cloud_on"), "1");
  EXPECT_EQ(get("cloud_last"), "");
  EXPECT_EQ(get("cloud_last_id"), "");
  EXPECT_EQ(get("cloud_seen_id"), "");

  site.set("/api/v1/cloud/check", {200, R"({"count":3})"});
  site.set("/api/v1/backup",
           {200, gzip_cloud_copy(adif_of({qso("DL2NEW")})), "application/octet-stream", {{"x-copy-id", "c3"}}});
  // A positive count downloads the copy and merges it, and its x-copy-id becomes cloud_seen_id.
  EXPECT_EQ(cloud_link(ctx, "ABCDEFGHIJKLMNOPQRSTUVWXY"), (logbook::ImportResult{1, 0, 0}));
  EXPECT_EQ(get("cloud_seen_id"), "c3");
  clean_marker();
}

namespace {

// Runs the scheduler with the short times for `secs` seconds.
void run_scheduler_for(const SiteContext& ctx, int secs) {
  // When the function returns, the jthread's destructor requests stop and joins, so the scheduler
  // runs for about `secs` seconds.
  std::jthread t([&](std::stop_token st) { run_cloud_scheduler(ctx, st); });
  std::this_thread::sleep_for(std::chrono::seconds(secs));
}

}  // namespace

TEST_F(Cloud, SchedulerMakesTheCloudMergesAForeignCopyOnceAndWritesAfterwards) {
  test::ScopedEnv fast("QUORIN_CLOUD_FAST", "1");
  set("site_token", "tok");
  set("cloud_on", "1");
  set("cloud_sched", "auto");
  site.set_handler([&](const HttpFake::Request& r) -> HttpFake::Reply {
    if (r.target == "/api/v1/cloud/new") return {200, R"({"code":"ABCDEFGHIJKLMNOPQRSTUVWXY"})"};
    if (r.target == "/api/v1/backup/info") return {200, R"({"id":"other1","qsos":1})"};
    if (r.target == "/api/v1/backup" && r.method == "GET")
      return {200, gzip_cloud_copy(adif_of({qso("DL2NEW")})), "application/octet-stream", {{"x-copy-id", "other1"}}};
    if (r.target == "/api/v1/backup" && r.method == "POST") return {200, R"({"id":"mine1"})"};
    return {404, ""};
  });
  // Cycles at 3, 5, 7, 9 s: the cloud and the merge at 3 s, the copy of
  // the merged contact once its change is 3 s old.
  run_scheduler_for(ctx, 10);
  EXPECT_EQ(to("POST", "/api/v1/cloud/new").size(), 1u);
  EXPECT_EQ(get("cloud_code"), "ABCDEFGHIJKLMNOPQRSTUVWXY");
  // After the merge the seen id equals the id that /backup/info reports, so later cycles do not
  // download again.
  EXPECT_EQ(to("GET", "/api/v1/backup").size(), 1u);  // merged once
  EXPECT_EQ(get("cloud_seen_id"), "other1");
  EXPECT_EQ(log_size(), 1u);
  auto posts = to("POST", "/api/v1/backup");
  ASSERT_EQ(posts.size(), 1u);
  // The upload holds the single merged contact, so the merge set the marker and a write followed.
  EXPECT_EQ(logbook::parse_adif(gunzip(posts[0].body)).size(), 1u);
  EXPECT_EQ(get("cloud_last_id"), "mine1");
  EXPECT_FALSE(log_changed());
}

TEST_F(Cloud, SchedulerSendsNothingUntilCopiesAreTurnedOn) {
  test::ScopedEnv fast("QUORIN_CLOUD_FAST", "1");
  set("site_token", "tok");  // registered, changes waiting, no cloud yet
  mark_log_changed();
  std::jthread t([&](std::stop_token st) { run_cloud_scheduler(ctx, st); });
  // A missing setting, "", "true" and "0" all count as off: not even the code request is sent. The
  // first wait of 5.5 s covers the 3 s first cycle and one 2 s pause; each later wait covers at
  // least one more pause.
  for (const char* value : {"<missing>", "", "true", "0"}) {
    if (std::string(value) != "<missing>") set("cloud_on", value);
    std::this_thread::sleep_for(std::chrono::milliseconds(value[0] == '<' ? 5500 : 2500));
    EXPECT_EQ(site.hits(), 0u) << value;
  }
  set("cloud_on", "1");
  // Polls for up to 5 s for the first request once copies are on.
  for (int i = 0; i < 50 && to("POST", "/api/v1/cloud/new").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(to("POST", "/api/v1/cloud/new").empty());
  t.request_stop();
  t.join();
  clean_marker();
}

TEST_F(Cloud, SchedulerKeepsTheMarkerWhileTheSiteRefuses) {
  test::ScopedEnv fast("QUORIN_CLOUD_FAST", "1");
  registered();
  set("cloud_on", "1");
  site.set("/api/v1/backup/info", {200, "{}"});
  site.set("/api/v1/backup", {503, R"({"error":"down"})"});
  mark_log_changed();
  // Each failed write emits cloud:info carrying the site's error. At least two POSTs show a retry
  // on later cycles while the marker stays set and cloud_last stays unset.
  run_scheduler_for(ctx, 8);  // cycles at 3, 5, 7
  std::lock_guard g(ev_mu);
  ASSERT_GE(events.size(), 2u);
  for (const auto& [name, p] : events) {
    EXPECT_EQ(name, "cloud:info");
    EXPECT_EQ(p["error"], "site answered 503: down");
  }
  EXPECT_GE(to("POST", "/api/v1/backup").size(), 2u);
  EXPECT_TRUE(log_changed());
  EXPECT_EQ(get("cloud_last"), "<none>");
  clean_marker();
}

// Under "manual" the foreign copy is still merged but nothing is uploaded. Once cloud_on is "0",
// no request reaches the site at all.
TEST_F(Cloud, SchedulerManualStillMergesAndOffSendsNothing) {
  test::ScopedEnv fast("QUORIN_CLOUD_FAST", "1");
  registered();
  set("cloud_on", "1");
  set("cloud_sched", "manual");
  site.set("/api/v1/backup/info", {200, R"({"id":"other2"})"});
  site.set("/api/v1/backup",
           {200, gzip_cloud_copy(adif_of({qso("DL2NEW")})), "application/octet-stream", {{"x-copy-id", "other2"}}});
  mark_log_changed();
  {
    std::jthread t([&](std::stop_token st) { run_cloud_scheduler(ctx, st); });
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(to("GET", "/api/v1/backup").size(), 1u);
    EXPECT_TRUE(to("POST", "/api/v1/backup").empty());
    // Switched off: the next cycles send nothing at all.
    set("cloud_on", "0");
    // Lets any cycle already running finish before counting hits.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const size_t seen = site.hits();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(site.hits(), seen);
  }
  EXPECT_TRUE(log_changed());
  clean_marker();
}


// The app uses its own logbook in app.sqlite, so settings are written through st->db, not the
// fixture's db. cloud_info answers ok with the reason in its error field. cloud_link and
// cloud_restore fail with their reason as the answer value.
TEST_F(Cloud, CommandsAnswerTheOperationsRecords) {
  App app;
  auto st = std::make_shared<AppState>(logbook::open_logbook(dir.path() / "app.sqlite"));
  app.manage(st);
  Answer a = test::call(app, "cloud_info");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, Json::parse(R"({"at":"","bytes":0,"qsos":0,"count":0,"id":"","code":"","error":"not registered"})"));
  EXPECT_FALSE(test::call(app, "cloud_link").ok);  // no code argument
  a = test::call(app, "cloud_link", Json{{"code", "short"}});
  EXPECT_EQ(a.value, kBadCode);
  st->db.with([](Db& d) {
    logbook::set_setting(d, "site_token", "tok");
    logbook::set_setting(d, "cloud_code", kCode);
  });
  a = test::call(app, "cloud_code");
  EXPECT_EQ(a.value, kCode);
  site.set("/api/v1/backup", {404, ""});
  a = test::call(app, "cloud_restore");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, kNoCopyYet);
}
