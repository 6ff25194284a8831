// The diagnostics report: its text piece by piece, what is redacted, the
// log tail, the site's answers, and how often the core lets one go out.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "fakes/http_fake.hpp"
#include "logbook/db.hpp"
#include "site/diag.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::site;
using namespace std::chrono_literals;
using logbook::Db;
using test::HttpFake;
using test::error_of;

namespace {

// Each test gets a fresh logbook in a temporary directory, a fake site whose base address is
// exported through QUORIN_SITE_URL, and a manual clock, so the report's timestamp and the
// limiter's windows move only when a test advances the clock.
class Diag : public ::testing::Test {
 protected:
  // Two directories: one holds the database, the other is what ctx.log_dir hands to the log-tail
  // step, so log files can be written without touching the database folder.
  test::TempDir dir, logs;
  // Members are built in declaration order, so db can use dir.path() only because dir is declared
  // above it; the same holds for url and site.
  core::Guarded<Db> db{logbook::open_logbook(dir.path() / "quorin.sqlite")};
  HttpFake site;
  test::ScopedEnv url{"QUORIN_SITE_URL", site.url("").c_str()};
  core::ManualClock clock;
  // Holds the clock that was active before SetUp so TearDown can put it back; other tests would
  // otherwise keep reading this fixture's manual clock.
  core::Clock* old_clock = nullptr;
  // A fresh limiter for each test, so reports sent in one test do not count against the 30-minute
  // and daily limits of the next.
  DiagLimiter limiter;
  DiagContext ctx;
  // The receiver_status callback captures this and returns the string at call time, so a test can
  // change it between reports, as the clearing in the first test does.
  std::string status = "{\n  \"running\": false\n}";

  // The token is stored below with spaces around it; the "Bearer tok" header the first test
  // expects shows the report trims it before use.
  void SetUp() override {
    old_clock = core::set_clock(&clock);
    clock.set_wall(std::chrono::system_clock::from_time_t(1792732260));  // 2026-10-23 05:11:00 UTC
    ctx.db = &db;
    // These pairs come out right after the reason line, one "key: value" per line, in the order
    // given here rather than sorted.
    ctx.facts = [] { return SettingPairs{{"app_version", "0.4.8"}, {"os", "linux"}}; };
    ctx.receiver_status = [this] { return status; };
    ctx.cat_trace = [] { return std::string("> FA;\n< FA00014074000;"); };
    ctx.log_dir = [this] { return std::optional(logs.path()); };
    ctx.limiter = &limiter;
    // Without a 2xx answer here every report would fail, so each test starts from a site that
    // accepts diagnostics.
    site.set("/api/v1/diag", {200, "ok"});
    set("site_token", " tok ");
  }
  void TearDown() override { core::set_clock(old_clock); }
  void set(const char* k, const std::string& v) {
    db.with([&](Db& d) { logbook::set_setting(d, k, v); });
  }
  // Body of the most recent request the fake received; only meaningful after a report has actually
  // gone out.
  std::string sent() { return site.requests().back().body; }
  // last_diag_error() is guarded shared state that outlives a single report; this copies its text
  // out under the guard.
  std::string last_error() {
    return last_diag_error().with([](std::string& s) { return s; });
  }
};

// "Zed" is listed before "my_call" because the settings are sorted by bytes: 'Z' (0x5A) comes
// before 'm' (0x6D), so uppercase keys all precede lowercase ones.
TEST_F(Diag, TheReportsPiecesInOrder) {
  set("my_call", "DL1ABC");
  set("Zed", "1");
  test::write_file(logs.path() / "kestrelon.log", "line one\nline two\n");
  // The reason has spaces on both sides; the expected "reason: rig went away" line shows both ends
  // are trimmed.
  build_diag_report(ctx, std::string("  rig went away "));
  EXPECT_EQ(sent(),
            "Kestrelon diagnostics 2026-10-23 05:11:00 UTC\n"
            "reason: rig went away\n"
            "app_version: 0.4.8\nos: linux\n"
            "\n== settings (no passwords, keys or logins) ==\n"
            "Zed = 1\nmy_call = DL1ABC\n"
            "\n== receiver ==\n{\n  \"running\": false\n}"
            "\n\n== radio exchange (latest) ==\n> FA;\n< FA00014074000;"
            "\n\n== log (tail) ==\n--- kestrelon.log ---\nline one\nline two\n\n");
  auto r = site.requests().back();
  EXPECT_EQ(r.target, "/api/v1/diag");
  // The stored " tok " becomes "Bearer tok", so the token is trimmed before it goes into the
  // header.
  EXPECT_EQ(r.headers["authorization"], "Bearer tok");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");

  // No reason (the site asked), a blank one, and an unusable receiver lock.
  status.clear();
  // A missing reason and one that is only spaces both drop the "reason:" line entirely instead of
  // printing an empty one.
  for (std::optional<std::string> reason : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    // Each pass moves 31 minutes, just past the limiter's 30-minute spacing; with the first report
    // that makes three in about an hour, still under four a day.
    clock.advance(31min);
    build_diag_report(ctx, reason);
    EXPECT_EQ(sent().find("reason:"), std::string::npos);
    // With an empty status the receiver section keeps its header and separators, so the report's
    // layout stays the same whatever the receiver returns.
    EXPECT_NE(sent().find("== receiver ==\n\n\n== radio exchange (latest) ==\n"), std::string::npos);
  }
}

TEST_F(Diag, SecretsNeverReachTheSite) {
  // A space and a double quote make the password look different once JSON-escaped or
  // percent-encoded, so the list below can check that those forms are scrubbed too.
  const std::string pass = "p@ss w\"rd";
  set("qrz_pass", pass);
  set("site_token", "tok-secret-1");
  set("qrzlog_key", "k3y-value");
  set("QRZ_LOGIN_NAME", "mylogin");
  set("Lotw_Cert_PASS", "certpw");
  set("clublog_api", "cl-api-1");
  set("cloud_code", "ABCD-EFGH");
  set("phone_code", "123456");
  set("eqsl_pass", "abc");  // too short to look for elsewhere
  set("qrz_user", "DL1ABC");
  set("rig_config", R"({"token":"tok-secret-1","pass":"p@ss w\"rd"})");
  test::write_file(logs.path() / "kestrelon.log",
                   "GET /x?user=me&password=pw-in-url&b=1\n"
                   "authorization: Bearer abc.def-ghi\n"
                   "wss://site/remote?token=live-token-9 opened\n"
                   "login with p%40ss%20w%22rd and ABCD-EFGH\n");
  build_diag_report(ctx, std::nullopt);
  std::string body = sent();
  // Both the secret keys and their values must vanish, including a value only seen inside another
  // setting or the log, and its percent-encoded and JSON-escaped forms.
  for (const char* gone : {"qrz_pass", "site_token", "qrzlog_key", "QRZ_LOGIN_NAME", "Lotw_Cert_PASS", "clublog_api",
                           "cloud_code", "phone_code", "eqsl_pass", "tok-secret-1", "p@ss", "p%40ss", "w\\\"rd",
                           "k3y-value", "pw-in-url", "abc.def-ghi", "live-token-9", "ABCD-EFGH"})
    EXPECT_EQ(body.find(gone), std::string::npos) << gone;
  // rig_config itself is kept, but the values under its "token" and "pass" fields are replaced
  // while the field names and JSON shape stay.
  EXPECT_NE(body.find("\nrig_config = {\"token\":\"[redacted]\",\"pass\":\"[redacted]\"}\n"), std::string::npos)
      << body;
  // Only the password parameter's value is replaced; the following "&b=1" shows the rest of the
  // query string is kept.
  EXPECT_NE(body.find("password=[redacted]&b=1"), std::string::npos);
  EXPECT_NE(body.find("Bearer [redacted]\n"), std::string::npos);
  EXPECT_NE(body.find("token=[redacted] opened"), std::string::npos);
  // Free text is scrubbed by value as well: the percent-encoded password and the cloud_code value
  // are each replaced where they appear.
  EXPECT_NE(body.find("login with [redacted] and [redacted]"), std::string::npos);
}

// Account names, install identifiers and mail addresses are removed, while my_call and my_qth stay
// readable.
TEST_F(Diag, AccountNamesAndMailAddressesNeverReachTheSite) {
  set("my_call", "DL1ABC");
  set("clublog_email", "op@example.org");
  set("eqsl_user", "dl1abc");  // the call itself stays readable as my_call
  set("lotw_user", "lotwname");
  set("qrz_user", "qrzname");
  set("hamqth_user", "hamname");
  set("install_id", "0f9e-install-42");
  set("site_reg", "0f9e-install-42|DL1ABC|0|b7");
  set("lotw_location", "Home QTH");
  set("my_qth", "Berlin");
  // The log mixes a stored user name, a real-looking address with a plus sign and several dots,
  // three strings that are not addresses, and two stored values, one containing a space.
  test::write_file(logs.path() / "kestrelon.log",
                   "lookup as qrzname failed\n"
                   "mail to Some.One+ham@mail.example.co.uk, please.\n"
                   "not an address: a@b, x@y.z1, @example.org\n"
                   "install 0f9e-install-42 at Home QTH\n");
  build_diag_report(ctx, std::nullopt);
  std::string body = sent();
  for (const char* gone : {"clublog_email", "eqsl_user", "lotw_user", "qrz_user", "hamqth_user", "install_id",
                           "site_reg", "lotw_location", "op@example.org", "lotwname", "qrzname", "hamname",
                           "0f9e-install-42", "Home QTH", "Some.One", "mail.example"})
    EXPECT_EQ(body.find(gone), std::string::npos) << gone << " in\n" << body;
  // The kept keys still sit next to each other in byte order, showing that the dropped keys
  // between them left no gap lines.
  EXPECT_NE(body.find("my_call = DL1ABC\nmy_qth = Berlin\n"), std::string::npos) << body;
  EXPECT_NE(body.find("lookup as [redacted] failed\nmail to [redacted], please.\n"
                      "not an address: a@b, x@y.z1, @example.org\ninstall [redacted] at [redacted]\n"),
            std::string::npos)
      << body;
}

TEST(DiagSettings, KeyRuleAndByteOrder) {
  SettingPairs pairs;
  // i % 7 yields keys k0 to k6 several times each, with values counting down from 25, so duplicate
  // keys meet the sort below.
  for (int i = 25; i > 0; --i) pairs.emplace_back("k" + std::to_string(i % 7), std::to_string(i));
  pairs.emplace_back("SECRET_X", "s");
  pairs.emplace_back("Alpha", "a");
  // The result lists the values of the pairs treated as secret; here only SECRET_X's value, so an
  // uppercase key is matched too.
  auto removed = redact_settings(pairs);
  EXPECT_EQ(removed, std::vector<std::string>{"s"});
  // Pairs compare by key and then by value, byte by byte, so "Alpha" comes first because 'A' is
  // below 'k' and 'S'.
  std::stable_sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{"Alpha", "a"}));
  EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
  // monkey_business counts as secret while my_call and the *_user keys do not; the user names are
  // dropped from the report by a separate rule seen in the previous test.
  for (const char* k : {"my_call", "qrz_user", "eqsl_user", "monkey_business"})
    EXPECT_EQ(secret_setting(k), std::string(k) == "monkey_business") << k;
}

TEST(DiagLogTail, OnlyLogFilesAndTheirLastBytes) {
  test::TempDir logs;
  // The tail keeps the last 400,000 bytes, so of this 500,000-byte file reading starts at offset
  // 100,000.
  std::string big(500000, 'a');
  // The two-byte sequence sits at offsets 99,999 and 100,000, so the kept part begins with its
  // second byte alone.
  big.replace(100000 - 1, 2, "\xC3\xA9");  // a character cut by the 400,000-byte tail
  big.replace(big.size() - 4, 4, "END\n");
  test::write_file(logs.path() / "big.log", big);
  test::write_file(logs.path() / "small.log", std::string(100, 'b'));
  // Only lowercase ".log" names are read: "LOUD.LOG" and "notes.txt" must not appear in the tail
  // at all.
  test::write_file(logs.path() / "LOUD.LOG", "no");
  test::write_file(logs.path() / "notes.txt", "no");
  std::string tail = diag_log_tail(logs.path());
  EXPECT_EQ(tail.find("LOUD"), std::string::npos);
  EXPECT_EQ(tail.find("notes"), std::string::npos);
  // A file under the limit is included whole, after a "--- name ---" line and followed by one
  // extra newline.
  EXPECT_NE(tail.find("--- small.log ---\n" + std::string(100, 'b') + "\n"), std::string::npos);
  size_t at = tail.find("--- big.log ---\n");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "--- big.log ---\n"; the block runs from just after it through "END\n".
  std::string block = tail.substr(at + 16, tail.find("END\n", at) + 4 - at - 16);
  EXPECT_EQ(block.substr(0, 3), "\xEF\xBF\xBD");  // U+FFFD
  // 400,000 kept bytes minus the one stray byte, plus the three bytes of the replacement
  // character: 399,999 + 3 = 400,002.
  EXPECT_EQ(block.size(), 400000u - 1 + 3);
}

TEST_F(Diag, FailuresAreKeptAndSuccessLeavesThem) {
  set("site_token", "   ");
  EXPECT_EQ(error_of([&] { build_diag_report(ctx, std::nullopt); }), kNoSiteKey);
  EXPECT_EQ(last_error(), kNoSiteKey);
  EXPECT_EQ(site.hits(), 0u);

  set("site_token", "tok");
  // That first refusal did not use up the 30-minute window: this attempt, right after it, still
  // reaches the site and gets the 500.
  site.set("/api/v1/diag", {500, "oops"});
  EXPECT_EQ(error_of([&] { build_diag_report(ctx, std::nullopt); }), "site answered 500 Internal Server Error");
  EXPECT_EQ(last_error(), "site answered 500 Internal Server Error");

  // The 500 attempt went out, so the clock moves past the 30-minute spacing before the next
  // report.
  clock.advance(31min);
  site.set("/api/v1/diag", {202, "anything"});
  EXPECT_NO_THROW(build_diag_report(ctx, std::string("on request")));
  EXPECT_NE(sent().find("reason: on request\n"), std::string::npos);
  // A successful report leaves the previous error text in place instead of clearing it.
  EXPECT_EQ(last_error(), "site answered 500 Internal Server Error");

  // The report just sent is less than 30 minutes old, yet the poisoned logbook is what gets
  // reported and stored, not kDiagTooSoon.
  db.poison_for_test();
  EXPECT_EQ(error_of([&] { build_diag_report(ctx, std::nullopt); }), core::kPoisoned);
  EXPECT_EQ(last_error(), core::kPoisoned);
}

TEST_F(Diag, AtMostOneInThirtyMinutesAndFourADay) {
  // error_of gives "ok" when the report returns normally, otherwise the error text.
  auto send = [&] { return error_of([&] { build_diag_report(ctx, std::nullopt); }); };
  // Seeding the stored error shows that a refusal by the limiter does not overwrite it.
  last_diag_error().with([](std::string& s) { s = "earlier"; });
  EXPECT_EQ(send(), "ok");
  // 29 minutes is inside the 30-minute spacing, so this one is refused and no request is made.
  clock.advance(29min);
  EXPECT_EQ(send(), kDiagTooSoon);
  EXPECT_EQ(last_error(), "earlier");
  EXPECT_EQ(site.hits(), 1u);
  // Sends at minutes 60, 91 and 122 join the one at minute 0: four in total, the refused attempt
  // at minute 29 not counting.
  for (int i = 0; i < 3; ++i) {
    clock.advance(31min);
    EXPECT_EQ(send(), "ok") << i;
  }
  // Now at minute 422, all four sends fall inside the last 24 hours, so the daily cap refuses this
  // one.
  clock.advance(5h);
  EXPECT_EQ(send(), kDiagTooSoon);  // four in the last 24 hours
  EXPECT_EQ(site.hits(), 4u);
  // At minute 1,502 the sends from minutes 0 and 60 are over 1,440 minutes old, leaving only two
  // in the window.
  clock.advance(18h);  // the first one is more than a day old
  EXPECT_EQ(send(), "ok");
  EXPECT_EQ(site.hits(), 5u);
}

}  // namespace
