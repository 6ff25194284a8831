#pragma once
// A plain-socket HTTP and WebSocket client for 127.0.0.1, written by hand so
// the tests see the wire exactly as a page would and so that "not reading"
// really leaves the bytes in the kernel. Header-only: the benchmarks use it
// too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorin::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

namespace wire {

// `from`: the source address, one of 127.0.0.0/8 (empty: the kernel's choice).
inline int connect_loopback(uint16_t port, int recv_buffer = 0, const std::string& from = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // A fixed size turns off the kernel's growing of the buffer, so a client
  // that stops reading backs up the server soon.
  if (recv_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof recv_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The local port of a socket; 0 when it has none.
inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

// This process's socket bound to `port` and connected from `peer_port` on
// loopback, -1 when there is none: the server's end of a link whose server
// runs in the test itself.
inline int socket_between(uint16_t port, uint16_t peer_port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (local_port(fd) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == peer_port)
      return fd;
  }
  return -1;
}

inline bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

enum class Got { Data, Timeout, End };

// Appends what arrives within the deadline.
inline Got recv_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return Got::Timeout;
  char buf[65536];
  ssize_t k = ::recv(fd, buf, sizeof buf, 0);
  if (k <= 0) return Got::End;
  into.append(buf, static_cast<size_t>(k));
  return Got::Data;
}

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Head {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
};

inline Head parse_head(const std::string& text) {
  Head h;
  size_t eol = text.find("\r\n");
  std::string first = text.substr(0, eol);
  if (first.size() >= 12) h.status = std::atoi(first.c_str() + 9);
  size_t pos = eol == std::string::npos ? text.size() : eol + 2;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      h.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  return h;
}

}  // namespace wire

struct HttpReply {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(wire::lower(name));
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(wire::lower(name)) > 0; }
};

// One request on a fresh connection; Host is 127.0.0.1:PORT unless given.
inline HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                              const Headers& extra = {}) {
  HttpReply r;
  int fd = wire::connect_loopback(port);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : extra) host |= wire::lower(k) == "host";
  if (!host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : extra) req += k + ": " + v + "\r\n";
  req += "Connection: close\r\n\r\n";
  wire::send_all(fd, req.data(), req.size());
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (wire::recv_some(fd, in, deadline) == wire::Got::Data) {
  }
  ::close(fd);
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  auto h = wire::parse_head(in.substr(0, end));
  r.status = h.status;
  r.headers = std::move(h.headers);
  r.body = in.substr(end + 4);
  return r;
}

struct WsFrame {
  bool binary = false;
  std::string data;
};

struct WsOptions {
  std::string host;                   // empty: 127.0.0.1:PORT
  std::optional<std::string> origin;  // none: no Origin header
  int recv_buffer = 0;                // bytes; 0: the kernel's default
  std::string from;                   // source address on loopback; empty: the kernel's choice
};

class WsClient {
 public:
  WsClient() = default;
  ~WsClient() { close_socket(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // 101 when the server upgraded, else the status of its refusal (0: none).
  int connect(uint16_t port, const std::string& target, const WsOptions& o = {}) {
    close_socket();
    fd_ = wire::connect_loopback(port, o.recv_buffer, o.from);
    if (fd_ < 0) return 0;
    std::string req = "GET " + target + " HTTP/1.1\r\n";
    req += "Host: " + (o.host.empty() ? "127.0.0.1:" + std::to_string(port) : o.host) + "\r\n";
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    req += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (o.origin) req += "Origin: " + *o.origin + "\r\n";
    req += "\r\n";
    if (!wire::send_all(fd_, req.data(), req.size())) return 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (wire::recv_some(fd_, in_, deadline) != wire::Got::Data) return 0;
    auto h = wire::parse_head(in_.substr(0, end));
    in_.erase(0, end + 4);
    if (h.status != 101) close_socket();
    return h.status;
  }

  bool send_text(const std::string& s) { return send_frame(0x1, s); }
  bool send_binary(const std::string& s) { return send_frame(0x2, s); }

  // The next data frame; nullopt on timeout, close or end of stream.
  std::optional<WsFrame> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0) {
      if (auto f = take_frame()) return f;
      if (closed_) return std::nullopt;
      auto got = wire::recv_some(fd_, in_, deadline);
      if (got == wire::Got::End) closed_ = true;
      if (got != wire::Got::Data) return std::nullopt;
    }
    return std::nullopt;
  }

  // Reads (and discards) until the server closes the connection.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline)
      next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    return closed_;
  }

  bool closed() const { return closed_; }
  uint16_t local_port() const { return wire::local_port(fd_); }
  // What the server's close frame said; 0 and empty when none came.
  int close_code() const {
    if (close_payload_.size() < 2) return 0;
    return static_cast<uint8_t>(close_payload_[0]) << 8 | static_cast<uint8_t>(close_payload_[1]);
  }
  std::string close_reason() const { return close_payload_.size() > 2 ? close_payload_.substr(2) : ""; }

 private:
  bool send_frame(uint8_t opcode, const std::string& payload) {
    if (fd_ < 0) return false;
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
    }
    const uint8_t mask[4] = {0x3a, 0x91, 0x5c, 0x07};
    f.append(reinterpret_cast<const char*>(mask), 4);
    size_t at = f.size();
    f += payload;
    for (size_t i = 0; i < n; ++i) f[at + i] = static_cast<char>(f[at + i] ^ mask[i & 3]);
    return wire::send_all(fd_, f.data(), f.size());
  }

  // One whole frame from the buffer, answering pings and noting a close.
  std::optional<WsFrame> take_frame() {
    while (true) {
      if (in_.size() < 2) return std::nullopt;
      auto b = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
      bool fin = b(0) & 0x80;
      uint8_t op = b(0) & 0x0f;
      uint64_t len = b(1) & 0x7f;
      size_t at = 2;
      if (len == 126) {
        if (in_.size() < 4) return std::nullopt;
        len = (uint64_t{b(2)} << 8) | b(3);
        at = 4;
      } else if (len == 127) {
        if (in_.size() < 10) return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
        at = 10;
      }
      if (in_.size() < at + len) return std::nullopt;
      std::string payload = in_.substr(at, len);
      in_.erase(0, at + len);
      if (op == 0x8) {
        closed_ = true;
        close_payload_ = payload;
        send_frame(0x8, payload.substr(0, 2));
        return std::nullopt;
      }
      if (op == 0x9) {
        send_frame(0xA, payload);
        continue;
      }
      if (op == 0xA) continue;
      if (op != 0) partial_ = WsFrame{op == 0x2, {}};
      partial_.data += payload;
      if (fin) return std::exchange(partial_, WsFrame{});
    }
  }

  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    closed_ = false;
    close_payload_.clear();
  }

  int fd_ = -1;
  std::string in_;
  WsFrame partial_;
  bool closed_ = false;
  std::string close_payload_;
};

}  // namespace quorin::test
