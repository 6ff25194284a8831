/*
 * Runs the rtl_tcp side of the local SDR, from finding the server program through to the sample
 * stream. A session calls start_local_rtl_tcp when no remote host is named, then connect_rtl_tcp,
 * which takes ownership of the local server, then apply_rtl_tcp_settings, and then runs
 * read_rtl_tcp_samples on its own thread over a duplicate of the socket. Local servers share one
 * process-wide slot: a claim is taken before each start and released only after the previous child
 * is killed and reaped. While a server starts, a console thread forwards its stderr, and the
 * start-up judgement reads that text.
 */
#include "receiver/sdr_rtl_tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/tcp.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quorin::receiver {

namespace {

constexpr const char* kLog = QLOG_TARGET("sdr");
constexpr const char* kSystemRtlTcp = "/usr/bin/rtl_tcp";
// Most bytes one recv of the sample stream fills. Console reads use 512-byte chunks.
constexpr size_t kSamplePiece = 32768;
constexpr size_t kConsolePiece = 512;
using Console = Channel<std::string>;

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// The error_code overload makes a status failure, such as a denied permission, answer false
// instead of throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// Rounds up, so 0.3 ms left gives 1 ms rather than 0. The callers' "0 means expired" test
// therefore fires only once the deadline has actually passed.
std::chrono::milliseconds left_until(core::Clock::steady_tp deadline) {
  const auto d = deadline - core::clock().now();
  return d.count() <= 0 ? 0ms : std::chrono::ceil<std::chrono::milliseconds>(d);
}

// The last line with something on it, trimmed.
std::string last_console_line(std::string_view text) {
  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = core::text::trim(text.substr(start, end - start));
    if (!line.empty()) last = std::move(line);
    start = end + 1;
  }
  return last;
}

// The one local server at a time: a new one waits until the previous one's
// process is reaped, since that process still holds the dongle.
struct ServerSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Count of live ServerClaims. It goes above one only when claim_server stops waiting at its
  // deadline.
  int holders = 0;
};

// A function-local static, built on first use and shared by every session in the process.
ServerSlot& server_slot() {
  static ServerSlot s;
  return s;
}

// Console reader: hands the whole output so far to the session while it
// listens, and keeps draining afterwards, so that a talkative server never
// blocks on a full pipe.
void read_console(core::Fd fd, Channel<std::string>::Sender out, std::shared_ptr<std::atomic<bool>> stop) {
  std::string seen;
  bool listening = true;
  char buf[kConsolePiece];
  while (!stop->load()) {
    pollfd p{fd.get(), POLLIN, 0};
    // The 100 ms poll timeout means the stop flag is checked at least that often, even while the
    // server is quiet.
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // A zero read means the server closed its end of the pipe, usually because it exited.
    if (r <= 0) break;
    // Once the session has dropped its receiver, output is still read but thrown away, so the pipe
    // never fills.
    if (!listening) continue;
    seen.append(buf, static_cast<size_t>(r));
    // Every message carries all the text so far, sanitised, so the receiver can drop older
    // messages and keep only the latest.
    if (!out.send(core::text::sanitize_utf8(seen))) {
      listening = false;
      // Swapping with an empty string frees the accumulated buffer, not just its contents.
      std::string().swap(seen);
    }
  }
}

std::string socket_error_text(int err) {
  // EAGAIN or EWOULDBLOCK here comes from the SO_RCVTIMEO read timeout expiring.
  if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
  return core::os_error_text(err);
}

// "[::1]:1234" gives host "::1" and port "1234". Without brackets, the split is at the last colon,
// so "localhost:1234" gives "localhost" and "1234".
std::vector<net::Address> resolve(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      throw core::Error(address + ": invalid socket address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) throw core::Error(address + ": invalid socket address (host:port)");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  const auto number = core::text::parse_port(port);
  if (!number) throw core::Error(address + ": invalid port number");
  try {
    return net::resolve(host, *number);
  } catch (const core::Error& e) {
    throw core::Error(address + ": " + e.what());
  }
}

// Reads exactly n bytes; answers the failure text, or nothing.
std::optional<std::string> read_exact(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return std::string("the connection closed");
    } else if (errno != EINTR) {
      return socket_error_text(errno);
    }
  }
  return std::nullopt;
}

// Big-endian: the bytes 00 00 00 05 give 5.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

struct ServerClaim {
  ServerClaim() = default;
  ServerClaim(const ServerClaim&) = delete;
  ServerClaim& operator=(const ServerClaim&) = delete;
  // Releasing a claim wakes every claim_server waiter. Each waiter then rechecks the holder count
  // itself.
  ~ServerClaim() {
    auto& s = server_slot();
    std::lock_guard g(s.mu);
    --s.holders;
    s.cv.notify_all();
  }
};

namespace {

// Waits for the previous server to be reaped; nothing when stopped meanwhile.
std::shared_ptr<ServerClaim> claim_server(std::chrono::milliseconds wait, const std::atomic<bool>& stop) {
  auto& s = server_slot();
  const auto deadline = core::clock().now() + wait;
  std::unique_lock lk(s.mu);
  // Ends early when the stop flag is set. The answer is then null, even if the slot has meanwhile
  // become free.
  while (s.holders > 0 && !stop.load()) {
    const auto left = left_until(deadline);
    if (left.count() == 0) {
      core::log::warn(kLog, "the previous rtl_tcp is still running after {} ms; starting the new one anyway",
                      wait.count());
      // Past the deadline the new claim is taken anyway, so two holders can exist at once.
      break;
    }
    // Each wait is capped at 50 ms because setting the stop flag does not signal this condition
    // variable.
    core::clock().wait_for(lk, s.cv, std::min(left, 50ms), [&] { return s.holders == 0 || stop.load(); });
  }
  if (stop.load()) return nullptr;
  ++s.holders;
  return std::make_shared<ServerClaim>();
}

}  // namespace

std::optional<fs::path> locate_rtl_tcp() {
  // A non-empty QUORIN_RTL_TCP decides alone. A relative or missing path answers nothing, with no
  // fallback to the other locations.
  if (auto v = core::env::var("QUORIN_RTL_TCP"); v && !v->empty()) {
    fs::path p(*v);
    if (!p.is_absolute()) {
      core::log::warn(kLog, "QUORIN_RTL_TCP must be an absolute path: {}", core::log::quoted(std::string_view(*v)));
      return std::nullopt;
    }
    if (present(p)) return p;
    return std::nullopt;
  }
  // The resource folder is used only when it is absolute, so nothing is looked up relative to the
  // working folder.
  if (auto res = core::env::resource_dir(); res && res->is_absolute()) {
    fs::path p = *res / "rtl" / "rtl_tcp";
    if (present(p)) return p;
  }
  if (present(kSystemRtlTcp)) return fs::path(kSystemRtlTcp);
  return std::nullopt;
}

bool probe_says_present(std::string_view console) {
  // Needs a "Found" listing without the "No supported devices" text. An empty console answers
  // false.
  return contains(console, "Found") && !contains(console, "No supported devices");
}

bool probe_rtl_dongle(std::chrono::milliseconds timeout) {
  const auto program = locate_rtl_tcp();
  if (!program) return false;
  os::process::Options o;
  o.program = *program;
  // Device index 99 is one no dongle has, so the program lists what it found and quits instead of
  // serving.
  o.args = {"-d", "99"};
  o.cwd = program->parent_path();
  o.pipe_stderr = true;
  os::process::Captured cap;
  try {
    cap = os::process::run(o, timeout);
  } catch (const core::Error& e) {
    core::log::warn(kLog, "sdr probe: rtl_tcp: {}", e.what());
    return false;
  }
  if (cap.timed_out) {
    core::log::warn(kLog, "sdr probe: rtl_tcp gave no answer within {} ms and was stopped", timeout.count());
    return false;
  }
  // Only the stderr text is judged; the exit status plays no part.
  return probe_says_present(core::text::sanitize_utf8(cap.err));
}

// The checks run in order: missing-device texts first, then USB open errors, then any exit at all.
// A running server with none of these texts answers nothing. An exit with no known text gives
// "rtl_tcp quit at once (<exit text>): <last console line>".
std::optional<std::string> rtl_tcp_start_failure(std::string_view console, std::optional<int> exit_status) {
  if (contains(console, "No supported devices") || contains(console, "no devices"))
    return std::string("no SDR dongle found on USB");
  if (contains(console, "usb_open") || contains(console, "usb_claim") || contains(console, "LIBUSB_ERROR"))
    return std::string(
        "the dongle could not be opened (Linux: blacklist the DVB-T driver dvb_usb_rtl28xxu and replug; your user "
        "needs the plugdev group of the rtl-sdr udev rule)");
  if (exit_status)
    return "rtl_tcp quit at once (" + os::process::exit_text(*exit_status) + "): " + last_console_line(console);
  return std::nullopt;
}

uint16_t pick_local_port(uint16_t preferred) {
  // Binds a throwaway loopback socket, reads back the port it got, and closes it when the lambda
  // returns.
  auto try_bind = [](uint16_t port) -> std::optional<uint16_t> {
    core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    socklen_t len = sizeof a;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    return ntohs(a.sin_port);
  };
  if (preferred != 0)
    if (auto p = try_bind(preferred)) return *p;
  // Port 0 lets the system choose one, and getsockname reports which.
  if (auto p = try_bind(0)) return *p;
  // If both binds fail, `preferred` comes back unchecked, which is 0 when 0 was asked for.
  return preferred;
}

LocalRtlTcp::~LocalRtlTcp() {
  // The process is killed and reaped first, so the dongle is free before the claim goes. Its
  // closed pipe or the stop flag then ends the console thread.
  child_.kill_and_reap();
  console_stop_->store(true);
  if (console_.joinable()) console_.join();
  // Reset explicitly, after the join, so the next waiting claim_server wakes only once this server
  // is fully gone.
  claim_.reset();
}

std::unique_ptr<LocalRtlTcp> start_local_rtl_tcp(const SdrTimings& t, const std::atomic<bool>& stop,
                                                 uint16_t preferred_port) {
  // The claim comes before anything else. On any later throw, it is released as `claim` or `srv`
  // is dropped.
  auto claim = claim_server(t.reap_wait, stop);
  if (!claim) return nullptr;
  const auto program = locate_rtl_tcp();
  if (!program) throw core::Error("the bundled rtl_tcp is missing from this build");

  // Built with new because the constructor is private; this friend function is the only builder.
  std::unique_ptr<LocalRtlTcp> srv(new LocalRtlTcp());
  srv->claim_ = std::move(claim);
  srv->port_ = pick_local_port(preferred_port);
  os::process::Options o;
  o.program = *program;
  o.args = {"-a", "127.0.0.1", "-p", std::to_string(srv->port_), "-s", std::to_string(kSdrSampleRate), "-n", "4"};
  o.cwd = program->parent_path();
  o.pipe_stderr = true;
  try {
    srv->child_ = os::process::Child::start(o);
  } catch (const core::Error& e) {
    throw core::Error(std::string("rtl_tcp: ") + e.what());
  }

  auto [tx, rx] = Console::make();
  try {
    // The reader thread takes ownership of the child's stderr pipe. If the thread cannot start,
    // the throw drops `srv`, which kills the child.
    srv->console_ = std::thread(read_console, std::move(srv->child_.stderr_pipe()), std::move(tx), srv->console_stop_);
  } catch (const std::system_error& e) {
    throw core::Error(std::string("rtl_tcp: its console cannot be read: ") + e.what());
  }

  // Each console message holds all the output so far.
  std::string kept;
  bool reader_gone = false;
  const auto deadline = core::clock().now() + t.startup_wait;
  while (!stop.load()) {
    const auto left = left_until(deadline);
    if (left.count() == 0) break;
    const auto step = std::min(left, t.console_poll);
    if (!reader_gone) {
      std::string msg;
      const auto w = rx.recv_for(step, msg);
      if (w == Console::Receiver::Wait::Value) {
        kept = std::move(msg);
        while (auto more = rx.try_recv()) kept = std::move(*more);
      } else if (w == Console::Receiver::Wait::Disconnected) {
        reader_gone = true;
      }
    } else {
      // With no console left to wait on, waiting on the child paces the loop instead.
      srv->child_.wait_for(step);
    }
    // Either text means the server is up, so the start-up wait ends early.
    if (contains(kept, "listening") || contains(kept, "Tuned to")) break;
    if (srv->child_.try_wait()) break;
  }
  // When the loop ended on the deadline or a stop and the child still runs, this is empty. The
  // judgement then rests on the text alone, and no text means success.
  const auto status = srv->child_.try_wait();
  if (status && !reader_gone) {
    // It has gone: take the rest of what it wrote before judging.
    std::string msg;
    while (rx.recv_for(t.console_poll, msg) == Console::Receiver::Wait::Value) kept = std::move(msg);
  }
  { auto gone = std::move(rx); }
  if (auto fail = rtl_tcp_start_failure(kept, status)) {
    core::log::warn(kLog, "rtl_tcp: {}", core::text::trim(kept));
    throw core::Error(*fail);
  }
  return srv;
}

RtlTcpConnection& RtlTcpConnection::operator=(RtlTcpConnection&& o) noexcept {
  if (this != &o) {
    // Closes this connection first, so its own local server goes before the other's is taken over.
    close();
    socket = std::move(o.socket);
    tuner = o.tuner;
    local = std::move(o.local);
  }
  return *this;
}

RtlTcpConnection::~RtlTcpConnection() { close(); }

void RtlTcpConnection::close() {
  // The socket first: the server's port is then free again at once, with
  // no lingering connection of its own on it.
  if (socket) ::shutdown(socket.get(), SHUT_RDWR);
  socket.reset();
  local.reset();
}

RtlTcpConnection connect_rtl_tcp(const std::string& address, std::unique_ptr<LocalRtlTcp> local,
                                 const SdrTimings& t, const std::atomic<bool>* stop) {
  RtlTcpConnection c;
  // The local server moves in first. Any throw below drops `c`, and with it the server.
  c.local = std::move(local);
  const auto addrs = resolve(address);
  std::string last = "no attempt was made";
  net::ConnectOptions o;
  o.timeout = t.connect_timeout;
  // Each attempt tries every resolved address. Retries stop at the first socket, when the attempts
  // run out, or at a set stop flag.
  for (int i = 0; i < t.connect_attempts && !c.socket; ++i) {
    try {
      c.socket = net::tcp_connect(addrs, o);
    } catch (const core::Error& e) {
      last = e.what();
    }
    if (c.socket || (stop && stop->load())) break;
    // There is no pause after the final attempt.
    if (i + 1 < t.connect_attempts) core::clock().sleep_for(t.connect_pause);
  }
  if (!c.socket) throw core::Error("rtl_tcp at " + address + ": " + last);

  timeval tv{};
  // For example, 2500 ms becomes 2 s and 500000 µs. The timeout is set on the socket itself, so
  // the sample reader's duplicate shares it.
  tv.tv_sec = static_cast<time_t>(t.read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.read_timeout.count() % 1000) * 1000);
  ::setsockopt(c.socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(c.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // The greeting is 12 bytes: "RTL0", the tuner type as big-endian bytes 4 to 7, then 4 bytes left
  // unread.
  uint8_t hello[12];
  if (auto err = read_exact(c.socket.get(), hello, sizeof hello))
    throw core::Error("rtl_tcp at " + address + " sent no greeting: " + *err);
  if (std::memcmp(hello, "RTL0", 4) != 0) throw core::Error(address + " is not an rtl_tcp server");
  c.tuner = be32(hello + 4);
  return c;
}

std::string tuner_name(uint32_t tuner) {
  switch (tuner) {
    case 1: return "E4000";
    case 2: return "FC0012";
    case 3: return "FC0013";
    case 4: return "FC2580";
    case 5: return "R820T";
    case 6: return "R828D";
    // Any code outside 1 to 6, including 0, gives the generic word.
    default: return "tuner";
  }
}

void send_rtl_tcp_command(int socket, uint8_t code, uint32_t param) {
  // One code byte, then the parameter big-endian. Code 0x01 with 7000000 (0x6ACFC0) sends 01 00 6A
  // CF C0.
  const uint8_t b[5] = {code, static_cast<uint8_t>(param >> 24), static_cast<uint8_t>(param >> 16),
                        static_cast<uint8_t>(param >> 8), static_cast<uint8_t>(param)};
  size_t sent = 0;
  while (sent < sizeof b) {
    // MSG_NOSIGNAL makes a closed peer give an EPIPE error instead of raising SIGPIPE.
    const ssize_t r = ::send(socket, b + sent, sizeof b - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    // A send that writes nothing is reported as EPIPE.
    if (r <= 0) throw core::Error("rtl_tcp: " + core::os_error_text(r < 0 ? errno : EPIPE));
    sent += static_cast<size_t>(r);
  }
}

std::optional<uint32_t> manual_gain_tenths(std::string_view gain) {
  // For example, "  38.6 dB " becomes "38.6 db", then "38.6", which gives 386.
  std::string g = core::text::to_lower(core::text::trim(gain));
  if (g.empty() || g == "auto") return std::nullopt;
  while (g.size() >= 2 && g.compare(g.size() - 2, 2, "db") == 0) g.resize(g.size() - 2);
  const auto v = core::text::read_decimal(core::text::trim(g));
  // Text that is not a number, such as "high", falls back to 300, which is 30 dB.
  if (!v) return 300;
  const double tenths = std::round(*v * 10.0);
  // Negative or zero values give 0. Values at or above 2^32-1 tenths saturate.
  if (tenths <= 0) return 0;
  if (tenths >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(tenths);
}

void apply_rtl_tcp_settings(int socket, uint32_t tuner, const RtlSettings& s, int64_t centre_hz,
                            bool& direct_sampling) {
  send_rtl_tcp_command(socket, 0x02, kSdrSampleRate);
  // A negative correction wraps to two's complement, so -2 is sent as 0xFFFFFFFE.
  send_rtl_tcp_command(socket, 0x05, static_cast<uint32_t>(s.ppm));
  send_rtl_tcp_command(socket, 0x0E, s.bias ? 1 : 0);
  // A manual gain sends three commands ending with the tenths value. Automatic gain sends two, in
  // the reverse order.
  if (auto tenths = manual_gain_tenths(s.gain)) {
    send_rtl_tcp_command(socket, 0x08, 0);
    send_rtl_tcp_command(socket, 0x03, 1);
    send_rtl_tcp_command(socket, 0x04, *tenths);
  } else {
    send_rtl_tcp_command(socket, 0x03, 0);
    send_rtl_tcp_command(socket, 0x08, 1);
  }
  // Tuners other than R828D switch direct sampling on below 24 MHz and off at or above it. A
  // command goes out only when the wanted state differs from the tracked one.
  if (tuner != kTunerR828D) {
    const bool want = centre_hz < kDirectSamplingBelowHz;
    if (want != direct_sampling) {
      send_rtl_tcp_command(socket, 0x09, want ? 2 : 0);
      direct_sampling = want;
    }
  } else if (direct_sampling) {
    send_rtl_tcp_command(socket, 0x09, 0);
    direct_sampling = false;
  }
  // Clamps to the 32-bit range: negative gives 0, and 5000000000 Hz gives 4294967295.
  const uint32_t f = centre_hz < 1 ? 0 : centre_hz >= 4294967295 ? 4294967295u : static_cast<uint32_t>(centre_hz);
  send_rtl_tcp_command(socket, 0x01, f);
}

void read_rtl_tcp_samples(core::Fd socket, std::shared_ptr<std::atomic<bool>> stop,
                          SampleChannel::Sender out) {
  std::vector<uint8_t> buf(kSamplePiece);
  while (!stop->load()) {
    // The read timeout set in connect_rtl_tcp makes recv return regularly, so the stop flag is
    // seen.
    const ssize_t r = ::recv(socket.get(), buf.data(), buf.size(), 0);
    if (r < 0) {
      // The read time-out only lets the stop flag be seen.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (r == 0) break;
    // Copies just the r bytes read. A failed send means the session dropped its receiver.
    if (!out.send(SamplePiece(buf.begin(), buf.begin() + r))) break;
  }
}

}  // namespace quorin::receiver
