#include "http_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace quorin::test {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

HttpFake::HttpFake(const char* address) : address_(address) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) throw std::runtime_error("address");
  a.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  th_ = std::thread([this] { serve(); });
}

HttpFake::~HttpFake() {
  char b = 'x';
  (void)!::write(wake_[1], &b, 1);
  if (th_.joinable()) th_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpFake::url(const std::string& target) const {
  return "http://" + address_ + ":" + std::to_string(port_) + target;
}

void HttpFake::set(const std::string& target, Reply r) {
  std::lock_guard g(mu_);
  replies_[target] = std::move(r);
}

void HttpFake::set_handler(Handler h) {
  std::lock_guard g(mu_);
  handler_ = std::move(h);
}

std::vector<HttpFake::Request> HttpFake::requests() const {
  std::lock_guard g(mu_);
  return seen_;
}

size_t HttpFake::hits() const {
  std::lock_guard g(mu_);
  return seen_.size();
}

void HttpFake::serve() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpFake::handle(int fd) {
  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0 || in.size() > 65536) return;
    in.append(buf, static_cast<size_t>(r));
  }
  Request req;
  size_t line_end = in.find("\r\n");
  std::string line = in.substr(0, line_end);
  size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  for (size_t pos = line_end + 2; pos < end;) {
    size_t e = in.find("\r\n", pos);
    std::string h = in.substr(pos, e - pos);
    pos = e + 2;
    size_t c = h.find(':');
    if (c == std::string::npos) continue;
    size_t v = h.find_first_not_of(' ', c + 1);
    req.headers[lower(h.substr(0, c))] = v == std::string::npos ? "" : h.substr(v);
  }
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    size_t want = std::stoul(it->second);
    std::string body = in.substr(end + 4);
    while (body.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return;
      body.append(buf, static_cast<size_t>(r));
    }
    req.body = body.substr(0, want);
  }
  Reply rep{404, "", "text/plain"};
  Handler h;
  {
    std::lock_guard g(mu_);
    seen_.push_back(req);
    h = handler_;
    if (auto it = replies_.find(req.target); !h && it != replies_.end()) rep = it->second;
  }
  if (h) rep = h(req);
  if (rep.status == 0) return;
  std::string extra;
  for (const auto& [name, value] : rep.headers) extra += name + ": " + value + "\r\n";
  std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + reason(rep.status) + "\r\n" +
                    "Content-Type: " + rep.content_type + "\r\nContent-Length: " + std::to_string(rep.body.size()) +
                    "\r\n" + extra + "Connection: close\r\n\r\n" + rep.body;
  send_all(fd, out);
}

}  // namespace quorin::test
