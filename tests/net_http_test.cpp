// The one HTTP client: its user agent, where its redirects may go, pinned
// addresses and a stop asked mid-transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/env.hpp"
#include "fakes/http_fake.hpp"
#include "net/http.hpp"

using namespace quorin;
using test::HttpFake;

TEST(NetHttp, UserAgentIsTheRunningVersionUnlessGivenOrLeftOut) {
  HttpFake www;
  www.set("/x", {200, "x"});
  net::HttpRequest r;
  r.url = www.url("/x");
  net::http(r);
  r.user_agent = "Mozilla/5.0 Kestrelon/0.2";
  net::http(r);
  r.anonymous = true;
  net::http(r);
  const auto seen = www.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.at("user-agent"), std::string("Kestrelon/") + core::env::kVersion);
  EXPECT_EQ(seen[1].headers.at("user-agent"), "Mozilla/5.0 Kestrelon/0.2");
  EXPECT_EQ(seen[2].headers.count("user-agent"), 0u);
}

TEST(NetHttp, RedirectsStopAtTheLimitAndWhereTheyMayNotGo) {
  HttpFake www;
  HttpFake other("127.0.0.2");
  other.set("/there", {200, "there"});
  // /hop0 -> /hop1 -> ... one more hop than the client follows.
  for (int i = 0; i <= net::kMaxRedirects; ++i)
    www.set("/hop" + std::to_string(i), {302, "", "text/plain", {{"Location", www.url("/hop" + std::to_string(i + 1))}}});
  www.set("/hop" + std::to_string(net::kMaxRedirects + 1), {200, "end"});
  www.set("/away", {302, "", "text/plain", {{"Location", other.url("/there")}}});
  www.set("/ftp", {302, "", "text/plain", {{"Location", "ftp://127.0.0.1/file"}}});
  www.set("/post", {302, "", "text/plain", {{"Location", www.url("/landing")}}});
  www.set("/landing", {200, "landed"});

  struct Case {
    const char* path;
    bool secret;
    bool follow;
    long status;
    const char* body;
  } cases[] = {
      {"/hop1", false, true, 200, "end"},  // exactly the limit
      {"/hop0", false, true, 302, ""},     // one past it
      {"/away", false, true, 200, "there"},
      {"/away", true, true, 302, ""},  // a secret stays on its own origin
      {"/away", false, false, 302, ""},
      {"/ftp", false, true, 302, ""},
  };
  for (const auto& c : cases) {
    net::HttpRequest r;
    r.url = www.url(c.path);
    r.secret = c.secret;
    r.follow_redirects = c.follow;
    const auto a = net::http(r);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }

  // A posted form goes on as a GET without its body.
  net::HttpRequest post;
  post.method = "POST";
  post.url = www.url("/post");
  post.body = "a=1";
  EXPECT_EQ(net::http(post).body, "landed");
  const auto seen = www.requests();
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().body, "");
}

TEST(NetHttp, APinnedNameReachesThePinnedAddressAlone) {
  HttpFake www;
  www.set("/status.json", {200, "{}"});
  HttpFake other("127.0.0.2");
  other.set("/x", {200, "x"});
  www.set("/away", {302, "", "text/plain", {{"Location", other.url("/x")}}});
  const std::string host = "receiver.example:" + std::to_string(www.port());

  net::HttpRequest r;
  r.url = "http://" + host + "/status.json";
  r.pinned = {"127.0.0.1"};
  const auto a = net::http(r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.peer, "127.0.0.1");
  EXPECT_EQ(www.requests().at(0).headers.at("host"), host);

  // Nothing else is contacted: not another address, not another origin.
  r.pinned = {"127.0.0.3"};
  EXPECT_THROW(net::http(r), core::Error);
  r.url = "http://" + host + "/away";
  r.pinned = {"127.0.0.1"};
  EXPECT_EQ(net::http(r).status, 302);
  EXPECT_EQ(other.hits(), 0u);

  r.pinned = {"receiver.example"};
  try {
    net::http(r);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "not an IP address");
  }
}

TEST(NetHttp, AStopEndsARunningTransferAndACapEndsALargeOne) {
  HttpFake www;
  std::atomic<bool> stop{false};
  www.set_handler([&](const HttpFake::Request& q) {
    if (q.path() == "/large") return HttpFake::Reply{200, std::string(2048, 'x')};
    for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return HttpFake::Reply{200, "late"};
  });
  net::HttpRequest r;
  r.url = www.url("/slow");
  r.cancelled = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  EXPECT_THROW(net::http(r), core::Error);
  stopper.join();

  net::HttpRequest big;
  big.url = www.url("/large");
  big.max_answer = 1024;
  EXPECT_THROW(net::http(big), net::AnswerTooLarge);
}
