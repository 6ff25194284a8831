/*
 * Plays an rtl_tcp server on loopback: an optional 12-byte greeting, then 5-byte commands read
 * from the client, then 8-bit IQ samples of synthesized tones. One thread polls the listening
 * socket, each connection gets a reader thread that records every command under mu_, and that
 * connection's first frequency command starts a writer thread streaming at kRate. The centre
 * frequency is an atomic that the writer reads for each piece, so a retune changes the pieces that
 * follow. The destructor stops the accept thread first, then wakes and joins each connection's
 * threads.
 */
#include "rtl_tcp_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace quorin::test {

namespace {

constexpr double kRate = 960000.0;

// Maps -1..1 onto 0..255 around 127.5: 0 rounds to 128, 1 gives 255 and -1 gives 0. Sums of tones
// and noise beyond that range are clamped.
uint8_t to_byte(double v) {
  const double b = std::round(127.5 + 127.5 * v);
  return static_cast<uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE.
bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// Samples are indexed by their absolute number first+n, so successive pieces continue each tone's
// phase, and the noise is reproducible for a given first.
std::vector<uint8_t> make_iq(const std::vector<IqTone>& tones, int64_t centre_hz, size_t pairs, uint64_t first,
                             float noise) {
  std::vector<uint8_t> out(2 * pairs);
  uint64_t seed = 0x9E3779B97F4A7C15ull ^ first;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 53 bits and divides by 2^53 for [0,1), then scales to [-1,1).
    return static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  };
  for (size_t n = 0; n < pairs; ++n) {
    const double t = static_cast<double>(first + n) / kRate;
    double i = noise * rnd(), q = noise * rnd();
    for (const auto& tone : tones) {
      // A tone at 100,100,000 Hz with the centre at 100,000,000 Hz sits at +100 kHz, advancing its
      // phase by 2π·100000/960000 per sample. FM adds dev/fm times a sine to the phase, and AM
      // scales the amplitude by 1+depth·cos.
      const double off = tone.freq_hz - static_cast<double>(centre_hz);
      double phase = 2.0 * std::numbers::pi * off * t;
      if (tone.fm_hz > 0) phase += tone.fm_dev_hz / tone.fm_hz * std::sin(2.0 * std::numbers::pi * tone.fm_hz * t);
      double a = tone.amplitude;
      if (tone.am_hz > 0) a *= 1.0 + tone.am_depth * std::cos(2.0 * std::numbers::pi * tone.am_hz * t);
      i += a * std::cos(phase);
      q += a * std::sin(phase);
    }
    out[2 * n] = to_byte(i);
    out[2 * n + 1] = to_byte(q);
  }
  return out;
}

struct RtlTcpFake::Conn {
  int fd = -1;
  int index = 0;
  // -1 means no frequency command yet. done tells both threads to stop.
  std::atomic<int64_t> centre{-1};
  std::atomic<bool> done{false};
  std::thread reader, writer;
};

RtlTcpFake::RtlTcpFake(Options o) : opt_(std::move(o)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Any failure of socket, bind, listen or getsockname throws; binding port 0 lets the OS pick,
  // and getsockname reads the chosen port back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("rtl_tcp fake: cannot listen");
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] { accept_loop(); });
}

RtlTcpFake::~RtlTcpFake() {
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard g(mu_);
    conns = conns_;
  }
  for (auto& c : conns) {
    c->done = true;
    ::shutdown(c->fd, SHUT_RDWR);
    if (c->reader.joinable()) c->reader.join();
    if (c->writer.joinable()) c->writer.join();
    ::close(c->fd);
  }
  ::close(listen_fd_);
}

void RtlTcpFake::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop notice stop_ without a pending connection.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->index = connections_.fetch_add(1);
    {
      std::lock_guard g(mu_);
      conns_.push_back(c);
    }
    c->reader = std::thread([this, c] { serve(c); });
  }
}

void RtlTcpFake::serve(const std::shared_ptr<Conn>& c) {
  if (opt_.greeting != Greeting::None) {
    uint8_t hello[12];
    // Any greeting other than None and Normal sends "HTTP" in place of "RTL0".
    std::memcpy(hello, opt_.greeting == Greeting::Normal ? "RTL0" : "HTTP", 4);
    put_be32(hello + 4, opt_.tuner);
    put_be32(hello + 8, opt_.gains);
    send_all(c->fd, hello, sizeof hello);
  }
  uint8_t cmd[5];
  size_t have = 0;
  while (!c->done) {
    const ssize_t r = ::recv(c->fd, cmd + have, sizeof cmd - have, 0);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
    // Partial reads build up in cmd until all 5 bytes are in; the parameter is big-endian.
    if (have < sizeof cmd) continue;
    have = 0;
    Cmd k;
    k.code = cmd[0];
    k.param = (uint32_t{cmd[1]} << 24) | (uint32_t{cmd[2]} << 16) | (uint32_t{cmd[3]} << 8) | cmd[4];
    k.connection = c->index;
    {
      std::lock_guard g(mu_);
      cmds_.push_back(k);
    }
    if (k.code == 0x01) {
      // exchange stores the new centre and returns the old one, so only the first 0x01 command on
      // a connection, and only with stream on and a normal greeting, starts the writer.
      const bool first = c->centre.exchange(k.param) < 0;
      if (first && opt_.stream && opt_.greeting == Greeting::Normal)
        c->writer = std::thread([this, c] { stream(c); });
    }
  }
  // Set when the peer closes, so the writer stops too.
  c->done = true;
}

void RtlTcpFake::stream(const std::shared_ptr<Conn>& c) {
  const size_t pairs = opt_.piece / 2;
  uint64_t pos = 0;
  int64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!c->done && (opt_.stream_bytes < 0 || sent < opt_.stream_bytes)) {
    auto bytes = make_iq(opt_.tones, c->centre.load(), pairs, pos);
    // With stream_bytes 1000 and piece 384, the pieces are 384, 384 and then 232, for exactly 1000
    // bytes.
    if (opt_.stream_bytes >= 0 && sent + static_cast<int64_t>(bytes.size()) > opt_.stream_bytes)
      bytes.resize(static_cast<size_t>(opt_.stream_bytes - sent));
    if (!send_all(c->fd, bytes.data(), bytes.size())) return;
    sent += static_cast<int64_t>(bytes.size());
    sent_ += bytes.size();
    pos += pairs;
    // As fast as the dongle would deliver, no faster.
    const auto due = start + std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(pos) / kRate * 1e6));
    while (!c->done && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (opt_.close && !c->done) ::shutdown(c->fd, SHUT_RDWR);
}

std::vector<RtlTcpFake::Cmd> RtlTcpFake::commands() const {
  std::lock_guard g(mu_);
  return cmds_;
}

std::vector<RtlTcpFake::Cmd> RtlTcpFake::commands_of(int connection) const {
  std::lock_guard g(mu_);
  std::vector<Cmd> out;
  for (const auto& k : cmds_)
    if (k.connection == connection) out.push_back(k);
  return out;
}

// Polls every 2 ms, counting commands with this code across all connections.
bool RtlTcpFake::wait_command(uint8_t code, size_t count, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t n = 0;
    for (const auto& k : commands())
      if (k.code == code) ++n;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace quorin::test
