#include "rig/transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/unicode.hpp"
#include "net/tcp.hpp"

namespace quorin::rig {
namespace {

constexpr size_t kTraceLines = 400;

core::Guarded<std::deque<std::string>>& trace_ring() {
  static core::Guarded<std::deque<std::string>> ring;
  return ring;
}

std::string sys_error(int e) { return std::strerror(e); }

// "host:port" or "[v6]:port" into its two halves.
bool split_address(const std::string& a, std::string& host, std::string& port) {
  auto colon = a.rfind(':');
  if (colon == std::string::npos || colon + 1 == a.size()) return false;
  host = a.substr(0, colon);
  port = a.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

// Resolves and connects; `prefix` leads every error text.
TcpStream open_tcp(const std::string& address, const std::string& prefix, ms timeout) {
  std::string host, port;
  if (!split_address(address, host, port)) throw core::Error(prefix + ": invalid socket address");
  const auto number = core::text::parse_port(port);
  if (!number) throw core::Error(prefix + ": invalid socket address");
  net::ConnectOptions o;
  o.timeout = timeout;
  o.no_delay = true;
  o.blocking = false;
  try {
    return TcpStream(net::tcp_connect(net::resolve(host, *number), o).release());
  } catch (const net::SystemError& e) {
    // The radio's texts carry the system's words without the number.
    throw core::Error(prefix + ": " + sys_error(e.code));
  } catch (const core::Error& e) {
    throw core::Error(prefix + ": " + e.what());
  }
}

int transport_fd(CatTransport& t) {
  if (auto* s = t.serial()) return s->fd();
  if (auto* tcp = std::get_if<TcpStream>(&t.v)) return tcp->fd;
  return -1;
}

bool write_all(int fd, const uint8_t* p, size_t n, bool socket, int* err) {
  while (n > 0) {
    ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLOUT, 0};
      int r = ::poll(&pf, 1, 2000);
      if (r == 0) {
        *err = ETIMEDOUT;
        return false;
      }
      if (r < 0 && errno != EINTR) {
        *err = errno;
        return false;
      }
      continue;
    }
    *err = w < 0 ? errno : EIO;
    return false;
  }
  return true;
}

}  // namespace

const char* family_name(CatFamily f) {
  switch (f) {
    case CatFamily::Icom: return "icom";
    case CatFamily::Kenwood: return "kenwood";
    case CatFamily::Yaesu: return "yaesu";
    case CatFamily::YaesuOld: return "yaesu_old";
    case CatFamily::YaesuVintage: return "yaesu_vintage";
    case CatFamily::Rigctld: return "rigctld";
    case CatFamily::Air: return "air";
  }
  return "?";
}

CatTimings CatTimings::scaled(double f) const {
  CatTimings t = *this;
  for (ms* m : {&t.serial_read, &t.rigctld_read, &t.read_piece, &t.probe, &t.civ_scan, &t.clear_wait, &t.detect_pause,
                &t.poll, &t.data_query, &t.rigctld, &t.vintage_total, &t.vintage_gap, &t.vintage_probe, &t.vintage_poll,
                &t.vintage_slow_poll, &t.ft817_mode_pause, &t.vintage_mode_pause, &t.connect})
    *m = std::max(ms(1), ms(static_cast<int64_t>(static_cast<double>(m->count()) * f)));
  return t;
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd >= 0) ::close(fd);
}

AirTransport& AirTransport::operator=(AirTransport&& o) noexcept {
  if (this != &o) {
    if (link) link->stop();
    link = std::move(o.link);
  }
  return *this;
}

AirTransport::~AirTransport() {
  if (link) link->stop();
}

CatTransport open_cat_transport(const RigConfig& config, uint32_t baud, ms read_timeout, const CatTimings& timings,
                                SerialOps* serial) {
  if (config.protocol == "rigctld") {
    std::string address = core::text::trim(config.host);
    if (address.empty()) address = "127.0.0.1:4532";
    return CatTransport{open_tcp(address, "rigctld " + address, timings.connect), read_timeout};
  }
  std::string port = core::text::trim(config.port);
  if (port.empty()) throw core::Error("no serial port chosen");
  if (port.starts_with("tcp:")) {
    std::string address = port.substr(4);
    return CatTransport{open_tcp(address, address, timings.connect), read_timeout};
  }
  try {
    return CatTransport{SerialPort(port, baud, serial), read_timeout};
  } catch (const core::Error& e) {
    throw core::Error(port + ": " + e.what());
  }
}

CatLink new_cat_link(CatTransport transport, CatFamily family, uint8_t civ_address) {
  CatLink l;
  l.transport = std::move(transport);
  l.family = family;
  l.civ_address = civ_address;
  l.rx_buffer.reserve(256);
  auto now = core::clock().now();
  l.polled_at = now - std::chrono::seconds(10);
  l.meter_read_at = now;
  return l;
}

size_t cat_read(CatLink& link, uint8_t* buf, size_t max, std::optional<ms> wait) {
  if (link.transport.is_air() || link.gone || max == 0) return 0;
  int fd = transport_fd(link.transport);
  if (fd < 0) return 0;
  ms w = wait ? *wait : link.transport.read_timeout;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, w.count())));
  if (r < 0) {
    if (errno == EINTR) return 0;
    throw core::Error("read: " + sys_error(errno));
  }
  if (r == 0) return 0;
  ssize_t n = ::read(fd, buf, max);
  if (n > 0) {
    cat_trace(Arrow::Read, {buf, static_cast<size_t>(n)});
    return static_cast<size_t>(n);
  }
  if (n == 0) {
    // Readable but empty: the peer closed the stream, or the port hung up.
    link.gone = true;
    return 0;
  }
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ETIMEDOUT) {
    if (p.revents & (POLLHUP | POLLERR)) link.gone = true;
    return 0;
  }
  if (e == EIO || e == ENXIO || e == ENODEV || e == ECONNRESET || e == EPIPE) {
    link.gone = true;
    return 0;
  }
  throw core::Error("read: " + sys_error(e));
}

void cat_write(CatLink& link, std::span<const uint8_t> bytes) {
  if (link.transport.is_air()) return;
  cat_trace(Arrow::Write, bytes);
  int fd = transport_fd(link.transport);
  int err = 0;
  auto* serial = link.transport.serial();
  if (!write_all(fd, bytes.data(), bytes.size(), serial == nullptr, &err)) {
    if (err == EPIPE || err == ECONNRESET || err == EIO || err == ENXIO || err == ENODEV) link.gone = true;
    throw core::Error("write: " + sys_error(err));
  }
  if (serial) serial->drain();
}

void cat_write(CatLink& link, std::string_view text) {
  cat_write(link, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

size_t read_into_buffer(CatLink& link, size_t max, ms wait) {
  uint8_t buf[512];
  max = std::min(max, sizeof buf);
  size_t n = 0;
  try {
    n = cat_read(link, buf, max, wait);
  } catch (const core::Error&) {
    return 0;
  }
  link.rx_buffer.insert(link.rx_buffer.end(), buf, buf + n);
  return n;
}

void discard_pending(CatLink& link) {
  if (auto* s = link.transport.serial()) s->discard();
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

std::optional<std::string> trace_text_form(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b == '\r') out += "\\r";
    else if (b == '\n') out += "\\n";
    else if (b >= 0x20 && b <= 0x7E) out += static_cast<char>(b);
    else return std::nullopt;
  }
  return out;
}

void cat_trace(Arrow arrow, std::span<const uint8_t> bytes) {
  auto text = trace_text_form(bytes);
  auto now = core::clock().wall();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<ms>(now.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} {} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                                 arrow == Arrow::Write ? "\u2192" : "\u2190", text ? *text : hex_bytes(bytes));
  try {
    trace_ring().with([&](std::deque<std::string>& ring) {
      if (ring.size() >= kTraceLines) ring.pop_front();
      ring.push_back(std::move(line));
    });
  } catch (const core::PoisonedLock&) {
    // A former writer failed inside: this line is lost, nothing else.
  }
}

std::vector<std::string> cat_trace_lines() {
  try {
    return trace_ring().with([](const std::deque<std::string>& ring) {
      return std::vector<std::string>(ring.begin(), ring.end());
    });
  } catch (const core::PoisonedLock&) {
    return {};
  }
}

std::string cat_trace_text() {
  std::string out;
  for (const auto& l : cat_trace_lines()) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

namespace {
constexpr auto kGuard = ms(800);
}

void store_reported_frequency(CatLink& link, uint64_t hz) {
  if (link.pending_freq) {
    if (hz != link.pending_freq->first && core::clock().now() - link.pending_freq->second < kGuard) return;
    link.pending_freq.reset();
  }
  if (hz == link.freq_hz) return;
  link.freq_hz = hz;
  rig_dial_hz().store(hz);
  link.changed = true;
}

void set_reported_mode(CatLink& link, const std::string& mode) {
  if (link.pending_mode) {
    if (mode != link.pending_mode->first && core::clock().now() - link.pending_mode->second < kGuard) return;
    link.pending_mode.reset();
  }
  if (mode == link.mode) return;
  link.mode = mode;
  link.changed = true;
}

std::atomic<uint64_t>& rig_dial_hz() {
  static std::atomic<uint64_t> hz{0};
  return hz;
}

}  // namespace quorin::rig
