#include "net/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace quorin::net {

std::vector<Address> resolve(const std::string& host, uint16_t port, int socktype) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_SYSTEM) throw SystemError(errno);
  if (rc != 0) throw core::Error(::gai_strerror(rc));
  std::vector<Address> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address x;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    x.family = a->ai_family;
    out.push_back(x);
  }
  ::freeaddrinfo(res);
  if (out.empty()) throw core::Error("no address");
  return out;
}

std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text, uint16_t default_port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::make_pair(std::string(text), default_port);
  auto port = core::text::parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, colon)), *port);
}

namespace {

struct Stopped {};

// One address; answers the socket, or an empty one with `err` set.
core::Fd connect_one(const Address& a, const ConnectOptions& o, int& err) {
  core::Fd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = errno;
    return {};
  }
  if (::connect(fd.get(), a.sa(), a.len) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + o.timeout;
    while (true) {
      if (o.stopped && o.stopped()) throw Stopped{};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        return {};
      }
      const auto wait = o.stopped ? std::min(left, o.step) : left;
      pollfd p{fd.get(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (rc < 0 && errno != EINTR) {
        err = errno;
        return {};
      }
      if (rc > 0) break;
    }
    int so = 0;
    socklen_t len = sizeof so;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
    if (so != 0) {
      err = so;
      return {};
    }
  }
  if (o.blocking) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  if (o.no_delay) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

core::Fd tcp_connect(const std::vector<Address>& addresses, const ConnectOptions& options) {
  if (addresses.empty()) throw core::Error("no address");
  int err = 0;
  try {
    for (const auto& a : addresses)
      if (core::Fd fd = connect_one(a, options, err)) return fd;
  } catch (const Stopped&) {
    return {};
  }
  throw SystemError(err);
}

}  // namespace quorin::net
