// The one TCP connect: every address in turn, the system's text of the
// last failure, and "host:port" texts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/error.hpp"
#include "net/tcp.hpp"

using namespace quorin;

namespace {

// A port on 127.0.0.1 that nobody listens on (bound, never listening).
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  explicit ClosedPort(bool listening = false) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) ::listen(fd, 4);
  }
  ~ClosedPort() { ::close(fd); }
};

std::string connect_error(const std::vector<net::Address>& a) {
  try {
    net::tcp_connect(a);
  } catch (const core::Error& e) {
    return e.what();
  }
  return "connected";
}

}  // namespace

TEST(NetTcp, TriesEveryAddressAndTellsTheLastFailure) {
  ClosedPort closed, open(true);
  auto refused = net::resolve("127.0.0.1", closed.port);
  auto listening = net::resolve("127.0.0.1", open.port);
  EXPECT_EQ(connect_error(refused), core::os_error_text(ECONNREFUSED));
  EXPECT_EQ(connect_error({}), "no address");

  std::vector<net::Address> both = refused;
  both.insert(both.end(), listening.begin(), listening.end());
  core::Fd fd = net::tcp_connect(both);
  ASSERT_TRUE(fd);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), open.port);
}

TEST(NetTcp, HostPortTextsAndBracketedHosts) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, uint16_t>> want;
  } cases[] = {
      {"cluster.example:7300", std::pair<std::string, uint16_t>{"cluster.example", 7300}},
      {"cluster.example", std::pair<std::string, uint16_t>{"cluster.example", 23}},
      {"[::1]:+8000", std::pair<std::string, uint16_t>{"[::1]", 8000}},
      {"host:", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:7x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::split_host_port(c.text, 23), c.want) << c.text;
  auto v6 = net::resolve("[::1]", 80);
  ASSERT_FALSE(v6.empty());
  EXPECT_EQ(v6[0].family, AF_INET6);
}
