// The site client: only paths under the site's own origin, no secret
// carried to another origin by a redirect, answers capped.
#include <gtest/gtest.h>

#include "fakes/http_fake.hpp"
#include "site/client.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::site;
using test::HttpFake;

// Each case either yields exactly `want` or must throw core::Error whose text is exactly `error`.
// Only paths that begin with '/' are accepted, and a leading "//" is kept as part of the path
// under the base rather than read as a new host. Each refused path would otherwise change the
// authority when appended to the base: '@' turns the base host into userinfo, '.' lengthens the
// host name, and ':' changes the port.
TEST(SiteClient, UrlKeepsTheBaseOrigin) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:8080", "/api/v1/x?y=1", "http://127.0.0.1:8080/api/v1/x?y=1", nullptr},
      {"https://site.example", "//api/v1/x", "https://site.example//api/v1/x", nullptr},
      {"http://127.0.0.1:8080", "api/v1/x", nullptr, kBadSitePath},
      {"http://127.0.0.1:8080", "", nullptr, kBadSitePath},
      {"http://127.0.0.1:8080", "@127.0.0.2:8080/x", nullptr, kBadSitePath},
      {"https://site.example", ".evil.example/x", nullptr, kBadSitePath},
      {"https://site.example", ":444/x", nullptr, kBadSitePath},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(site_url(c.base, c.path), c.want);
    } else {
      try {
        site_url(c.base, c.path);
        // Reached only when site_url returned instead of throwing, so the refused case is named by
        // its path.
        ADD_FAILURE() << c.path;
      } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), c.error) << c.path;
      }
    }
  }
}

TEST(SiteClient, AnOtherHostInThePathReachesNobody) {
  HttpFake site;
  HttpFake other("127.0.0.2");
  other.set("/x", {200, "{}"});
  SiteRequest r;
  r.path = "@127.0.0.2:" + std::to_string(other.port()) + "/x";
  r.headers.emplace_back("authorization", "Bearer secret");
  EXPECT_THROW(site_request(site.url(""), r), core::Error);
  EXPECT_EQ(other.hits(), 0u);
  EXPECT_EQ(site.hits(), 0u);
}

TEST(SiteClient, RedirectsToAnotherOriginOnlyWithoutSecrets) {
  HttpFake site;
  HttpFake other("127.0.0.2");
  other.set("/landing", {200, R"({"ok":true})"});
  site.set("/away", {302, "", "text/plain", {{"Location", other.url("/landing")}}});
  site.set("/here", {307, "", "text/plain", {{"Location", site.url("/final")}}});
  site.set("/final", {200, "done"});

  // Either "authorization" or "x-cloud" is enough to stop the client following a redirect to
  // another origin; the 302 itself comes back as the answer.
  for (const char* secret : {"authorization", "x-cloud"}) {
    SiteRequest r;
    r.path = "/away";
    r.headers.emplace_back(secret, "value");
    SiteAnswer a = site_request(site.url(""), r);
    EXPECT_EQ(a.status, 302) << secret;
  }
  // Covers both rounds of the loop above.
  EXPECT_EQ(other.hits(), 0u);

  // The same origin is followed with the secret; a 307 keeps the method and body.
  SiteRequest same;
  same.method = "POST";
  same.path = "/here";
  same.body = "payload";
  same.headers.emplace_back("authorization", "Bearer t");
  SiteAnswer a = site_request(site.url(""), same);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "done");
  // The last request the site saw is the redirected one to /final, so it shows what the 307
  // carried over.
  auto last = site.requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.body, "payload");
  EXPECT_EQ(last.headers["authorization"], "Bearer t");

  // Without a secret header the other origin is reached.
  SiteRequest open;
  open.path = "/away";
  a = site_request(site.url(""), open);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(other.hits(), 1u);
  // The request that followed the redirect to the other origin carries no authorization header.
  EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u);
}

TEST(SiteClient, AnswerCapAndHeaders) {
  HttpFake site;
  site.set("/big", {200, std::string(5000, 'x'), "text/plain", {{"X-Copy-Id", "c7"}}});
  SiteRequest r;
  r.path = "/big";
  SiteAnswer a = site_request(site.url(""), r);
  // Under the default max_answer the 5000-byte body arrives whole.
  EXPECT_EQ(a.body.size(), 5000u);
  // The header is looked up in lower case although the server sent "X-Copy-Id", so the lookup
  // ignores case.
  ASSERT_TRUE(a.header("x-copy-id"));
  EXPECT_EQ(*a.header("x-copy-id"), "c7");
  EXPECT_EQ(site.requests()[0].headers["user-agent"], "Kestrelon/0.4.8");
  // With a cap one byte below the body size the same request throws AnswerTooLarge, so a body
  // longer than max_answer is refused.
  r.max_answer = 4999;
  EXPECT_THROW(site_request(site.url(""), r), AnswerTooLarge);

  // A POST without a body carries no form type of the client's own.
  SiteRequest post;
  post.method = "POST";
  post.path = "/big";
  site_request(site.url(""), post);
  auto seen = site.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers.count("content-type"), 0u);
  EXPECT_EQ(seen.body, "");

  // Nobody listening: the client's own text.
  SiteRequest dead;
  dead.path = "/x";
  // Nothing listens on loopback port 9, so the failed connection surfaces as core::Error.
  EXPECT_THROW(site_request("http://127.0.0.1:9", dead), core::Error);
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  // 299 has no standard phrase, so the result is empty.
  EXPECT_EQ(reason_phrase(299), "");
}
