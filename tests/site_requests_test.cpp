// The page's site requests against a fake site: answers, error texts, the
// upload's token, Base64 rules and metadata header, and paths that would
// leave the site.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "fakes/http_fake.hpp"
#include "logbook/db.hpp"
#include "site/client.hpp"
#include "site/requests.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::site;
using logbook::Db;
using test::HttpFake;
using test::error_of;

namespace {

// No QUORIN_SITE_URL here: every call gets the base address explicitly, so the fake is reached
// through base.
class SiteRequests : public ::testing::Test {
 protected:
  test::TempDir dir;
  core::Guarded<Db> db{logbook::open_logbook(dir.path() / "quorin.sqlite")};
  HttpFake site;
  SiteContext ctx;
  // Initialized after site, which is declared above it, so the fake's address is already known.
  std::string base = site.url("");

  void SetUp() override { ctx.db = &db; }
  void set(const char* k, const std::string& v) {
    db.with([&](Db& d) { logbook::set_setting(d, k, v); });
  }
  // The media type is fixed and the path defaults to the recordings endpoint; an empty meta means
  // no metadata header.
  Json upload(const std::string& b64, const std::string& meta = "", const std::string& path = "/api/v1/recordings") {
    return site_upload(ctx, base, path, b64, "audio/mpeg", meta);
  }
};

// Any 2xx answer counts, and a body that is empty or not JSON yields null; a failure reads "<code>
// <reason>: <body as JSON or null>".
TEST_F(SiteRequests, PostAnswersJsonOrNullAndNamesFailedStatuses) {
  struct Case {
    int status;
    const char* body;
    const char* want;  // the answer as JSON text, or the error text
    bool ok;
  } cases[] = {
      {200, R"({"token":"t1","swl_id":7})", R"({"token":"t1","swl_id":7})", true},
      {200, "", "null", true},
      {201, "not json", "null", true},
      {200, " [1,2] ", "[1,2]", true},
      {404, "<html>gone</html>", "404 Not Found: null", false},
      {400, R"({"error":"bad"})", R"(400 Bad Request: {"error":"bad"})", false},
      {599, "", "599 <unknown status code>: null", false},
  };
  // Each case replaces the fake's answer for the same path before posting.
  for (const auto& c : cases) {
    site.set("/api/v1/app/ping", {c.status, c.body});
    if (c.ok) {
      EXPECT_EQ(site_post(base, "/api/v1/app/ping", Json{{"install_id", "abc"}}).dump(), c.want) << c.body;
    } else {
      EXPECT_EQ(error_of([&] { site_post(base, "/api/v1/app/ping", Json{{"install_id", "abc"}}); }), c.want);
    }
  }
  // Headers are the same in every case, so the last request is enough: JSON body, a user-agent
  // naming the app and its version, and no authorization.
  auto seen = site.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"install_id":"abc"})");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.headers["user-agent"], "Kestrelon/0.4.8");
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
}

TEST_F(SiteRequests, GetNeedsJsonAndShowsOnlyTheStatus) {
  // The fake matches the whole target, query string included.
  site.set("/api/v1/dx?since=0&limit=500&hours=24", {200, R"({"rows":[{"id":1,"ts":2}]})"});
  EXPECT_EQ(site_get(base, "/api/v1/dx?since=0&limit=500&hours=24")["rows"][0]["id"], 1);
  EXPECT_EQ(site.requests().back().method, "GET");

  site.set("/x", {500, R"({"error":"secret detail"})"});
  // Only the status line is shown: the body's "secret detail" is left out of the error text.
  EXPECT_EQ(error_of([&] { site_get(base, "/x"); }), "500 Internal Server Error");
  site.set("/x", {503, ""});
  EXPECT_EQ(error_of([&] { site_get(base, "/x"); }), "503 Service Unavailable");
  // For GET, a 200 whose body is not JSON is an error, and its text does not name the status.
  for (const char* body : {"", "<html>", "{\"a\":"}) {
    site.set("/x", {200, body});
    std::string e = error_of([&] { site_get(base, "/x"); });
    EXPECT_NE(e, "ok") << body;
    EXPECT_EQ(e.find("200"), std::string::npos) << e;
  }
}

TEST_F(SiteRequests, UploadChecksTokenThenBase64BeforeAnyRequest) {
  // The token is checked first: input that is not Base64 still yields kNoSiteKeyYet when no token
  // exists.
  EXPECT_EQ(error_of([&] { upload("not base64!"); }), kNoSiteKeyYet);
  set("site_token", "");
  EXPECT_EQ(error_of([&] { upload("AAAA"); }), kNoSiteKeyYet);
  set("site_token", " tok ");
  // A space, a hyphen or a tab inside the data is rejected as "bad base64" and no request is made.
  for (const char* bad : {"QUJD RA", "QUJD-RA", "QUJD\tRA"}) EXPECT_EQ(error_of([&] { upload(bad); }), "bad base64");
  EXPECT_EQ(site.hits(), 0u);

  site.set("/api/v1/recordings", {200, R"({"id":"r1","url":"https://x/r1"})"});
  // CR and LF are accepted between groups, unlike the space and tab above; the decoded bytes
  // become the raw request body.
  EXPECT_EQ(upload("QUJD\r\nRE=VG").dump(), R"({"id":"r1","url":"https://x/r1"})");
  auto seen = site.requests().back();
  EXPECT_EQ(seen.body, "ABCDEF");
  EXPECT_EQ(seen.headers["authorization"], "Bearer  tok ");  // as stored
  EXPECT_EQ(seen.headers["content-type"], "audio/mpeg");
  // No metadata header is sent when meta is empty.
  EXPECT_EQ(seen.headers.count("x-kestrelon-meta"), 0u);
}

TEST_F(SiteRequests, UploadMetadataTravelsAsAsciiAndErrorsCarryTheSitesText) {
  set("site_token", "tok");
  // The metadata holds non-ASCII text, so the header must carry it Base64-encoded.
  const std::string meta = R"({"title":"Приём на 40 м"})";
  // A 200 answer that is not JSON yields null for uploads too.
  site.set("/api/v1/recordings", {200, "<html>ok</html>"});
  EXPECT_TRUE(upload("QUJD", meta).is_null());
  std::string header = site.requests().back().headers["x-kestrelon-meta"];
  for (char c : header) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << header;
  auto decoded = core::base64_decode_strict(header);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), meta);

  // Upload errors put the site's "error" string after the status with a space; a non-string error
  // or a body that is not JSON leaves just the status and that space.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"error":"too large"})", "400 Bad Request too large"},
      {R"({"error":7})", "400 Bad Request "},
      {"nope", "400 Bad Request "},
  };
  for (const auto& c : cases) {
    site.set("/api/v1/recordings", {400, c.body});
    EXPECT_EQ(error_of([&] { upload("QUJD"); }), c.want) << c.body;
  }
}

TEST_F(SiteRequests, APathThatWouldLeaveTheSiteIsRefused) {
  set("site_token", "tok");
  // A second fake on another loopback address shows whether a request would escape there.
  HttpFake other("127.0.0.2");
  other.set("/x", {200, "{}"});
  // Appended to the base address this makes everything before "@" the userinfo part of a URL whose
  // host is the other fake.
  const std::string away = "@127.0.0.2:" + std::to_string(other.port()) + "/x";
  // A path without a leading slash and an empty path are refused as well, by all three calls.
  for (const std::string& path : {away, std::string("api/v1/x"), std::string()}) {
    EXPECT_EQ(error_of([&] { site_post(base, path, nullptr); }), kBadPath) << path;
    EXPECT_EQ(error_of([&] { site_get(base, path); }), kBadPath) << path;
    EXPECT_EQ(error_of([&] { upload("QUJD", "", path); }), kBadPath) << path;
  }
  // Neither fake saw a request, so the path is checked before anything is sent.
  EXPECT_EQ(other.hits(), 0u);
  EXPECT_EQ(site.hits(), 0u);
}

TEST_F(SiteRequests, AnswersPastTheCapAreRefused) {
  // The two quotes make this answer two bytes longer than kMaxSiteAnswer.
  site.set("/big", {200, "\"" + std::string(kMaxSiteAnswer, 'a') + "\""});
  EXPECT_EQ(error_of([&] { site_get(base, "/big"); }), kAnswerTooLarge);
}

}  // namespace
