/*
 * Runs a loopback TCP server whose thread accepts clients one after another and runs the test's
 * script on each to completion before closing it. Conn gives the script buffered line reads and
 * whole-buffer writes on the socket. The destructor wakes the thread through the pipe. That wake
 * is only seen between connections, so the destructor waits for a running script to return.
 */
#include "line_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorin::test {

void LineServer::Conn::send(std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    // A failed or zero-byte send drops the rest of the bytes without a report.
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// The deadline is fixed once, so the timeout bounds the whole wait across several reads, not each
// poll. Bytes after the returned line stay in buf_ for the next call.
std::optional<std::string> LineServer::Conn::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto lf = buf_.find('\n'); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf + 1);
      buf_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char b[1024];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return std::nullopt;
    buf_.append(b, static_cast<size_t>(n));
  }
}

LineServer::LineServer(Script script, int family) : script_(std::move(script)) {
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("bind/listen");
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  th_ = std::thread([this] { serve(); });
}

LineServer::~LineServer() {
  char b = 'x';
  (void)!::write(wake_[1], &b, 1);
  th_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LineServer::serve() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted at accept, before the script runs, so connections() already includes a client whose
    // script is still going.
    ++connections_;
    Conn c(fd);
    script_(c);
    ::close(fd);
  }
}

}  // namespace quorin::test
