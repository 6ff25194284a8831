/*
 * Runs a loopback TCP peer on its own thread that splits what one client sends into lines, records
 * each line and sends back the reply scripted for an exact match. The constructor binds port 0 and
 * starts serve. on, hang_up and lines reach the thread's state through mu_. The pipe wake_ carries
 * 'q' to end serve and any other byte to drop the client.
 */
#include "line_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <chrono>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quorin::test {

LinePeer::LinePeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel choose the port, which getsockname then reads
  // back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0)
    throw std::runtime_error("line peer: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  th_ = std::thread([this] { serve(); });
}

LinePeer::~LinePeer() {
  char c = 'q';
  (void)!::write(wake_[1], &c, 1);
  th_.join();
  if (client_ >= 0) ::close(client_);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LinePeer::on(const std::string& line, const std::string& reply) {
  std::lock_guard g(mu_);
  script_[line] = reply;
}

void LinePeer::hang_up() {
  char c = 'h';
  (void)!::write(wake_[1], &c, 1);
  // Waits up to 200 rounds of 5 ms, about one second, and returns early once serve has set
  // hang_up_.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard g(mu_);
      if (hang_up_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> LinePeer::lines() const {
  std::lock_guard g(mu_);
  return seen_;
}

void LinePeer::serve() {
  std::string pending;
  for (;;) {
    // Only one socket is watched at a time: the client while there is one, else the listener. A
    // second client waits in the backlog until the first closes.
    pollfd p[2] = {{client_ >= 0 ? client_ : listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) {
      char c = 0;
      (void)!::read(wake_[0], &c, 1);
      if (c == 'q') return;
      // A connection still waiting in the backlog is hung up on too.
      pollfd l{listen_fd_, POLLIN, 0};
      if (client_ < 0 && ::poll(&l, 1, 0) > 0) client_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client_ >= 0) ::close(client_);
      client_ = -1;
      std::lock_guard g(mu_);
      hang_up_ = true;
      continue;
    }
    if (client_ < 0) {
      client_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      pending.clear();
      continue;
    }
    char buf[512];
    ssize_t n = ::read(client_, buf, sizeof buf);
    if (n <= 0) {
      ::close(client_);
      client_ = -1;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    // Each complete line is handled in turn, and a tail without a line feed stays in pending. For
    // example, "f\nm" records "f", answers it if scripted, and keeps "m" until more arrives. Only
    // the line feed is stripped, so a carriage return stays part of the line.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string reply;
      {
        std::lock_guard g(mu_);
        seen_.push_back(line);
        auto it = script_.find(line);
        if (it == script_.end()) continue;
        reply = it->second;
      }
      (void)!::send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
}

}  // namespace quorin::test
