// WebSocket addresses and where their redirects lead.
#include <gtest/gtest.h>

#include "net/ws_client.hpp"

using namespace quorin;

TEST(NetWsUrl, AddressesParseWithTheirDefaults) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    uint16_t port;
    const char* target;
  } cases[] = {
      {"wss://relay.example/ws?x=1#frag", true, true, "relay.example", 443, "/ws?x=1"},
      {"ws://[::1]:8080", true, false, "::1", 8080, "/"},
      {"ws://relay.example?q", true, false, "relay.example", 80, "/?q"},
      {"https://relay.example/", false, false, "", 0, ""},
      {"wss://user@relay.example/", false, false, "", 0, ""},
      {"wss://relay.example:0/", false, false, "", 0, ""},
      {"wss://relay.example:99999/", false, false, "", 0, ""},
      {"wss:///path", false, false, "", 0, ""},
      {"ws://[::1/", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto a = net::parse_ws_url(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << c.url;
    if (!a) continue;
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
}

TEST(NetWsUrl, RedirectsLeadInWebSocketTerms) {
  const auto from = *net::parse_ws_url("wss://[::1]:8443/ws");
  EXPECT_EQ(net::ws_redirect_url(from, "https://other.example/x"), "wss://other.example/x");
  EXPECT_EQ(net::ws_redirect_url(from, "http://other.example/x"), "ws://other.example/x");
  EXPECT_EQ(net::ws_redirect_url(from, "ws://other.example/x"), "ws://other.example/x");
  EXPECT_EQ(net::ws_redirect_url(from, "/moved"), "wss://[::1]:8443/moved");
  EXPECT_EQ(net::ws_redirect_url(from, "//other.example/x"), std::nullopt);
  EXPECT_EQ(net::ws_redirect_url(from, "ftp://other.example/x"), std::nullopt);
}
