/*
 * Sends received spots to the PSK Reporter collector as IPFIX datagrams over UDP. Producers push
 * settings changes and spots through a shared queue (PskChannel to PskReceiver). One detached
 * thread runs run_pskreporter_loop, which gives each message to PskUploader::handle and calls tick
 * after every message or five-second timeout. handle filters spots into pending_, flush batches
 * them into messages from build_ipfix_report, and PskSocket sends each one. The thread ends once
 * every sender is gone and the queue is empty.
 */
#include "spots/pskreporter.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/tcp.hpp"

namespace quorin::spots {

constexpr const char* kTarget = "quorin_lib::pskreporter";

// --- channel ----------------------------------------------------------------

namespace detail {
// Shared by both ends: the two flags record which side has gone, and the mutex guards every field.
struct PskQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PskMessage> items;
  bool senders_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

PskChannel::PskChannel() = default;

// Runs when the last shared owner of the channel lets go; the flag wakes the receiver, so it
// reports Closed once the queue is drained.
PskChannel::~PskChannel() {
  if (!q_) return;
  {
    std::lock_guard g(q_->mu);
    q_->senders_gone = true;
  }
  q_->cv.notify_all();
}

bool PskChannel::send(PskMessage m) {
  if (!q_) return false;
  {
    std::lock_guard g(q_->mu);
    if (q_->receiver_gone) return false;
    q_->items.push_back(std::move(m));
  }
  q_->cv.notify_one();
  return true;
}

size_t PskChannel::pending() const {
  if (!q_) return 0;
  std::lock_guard g(q_->mu);
  return q_->items.size();
}

// Marks the receiver gone and drops what is queued, so later sends are refused instead of piling
// up; move assignment and the destructor both call this.
void PskReceiver::release() {
  if (!q_) return;
  std::lock_guard g(q_->mu);
  q_->receiver_gone = true;
  q_->items.clear();
}

PskReceiver& PskReceiver::operator=(PskReceiver&& o) noexcept {
  if (this != &o) {
    release();
    q_ = std::move(o.q_);
  }
  return *this;
}

PskReceiver::~PskReceiver() { release(); }

PskReceiver::Result PskReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(q_->mu);
  // Queued items are handed out before Closed, so messages sent just before the last sender went
  // are still delivered.
  core::clock().wait_for(lk, q_->cv, timeout, [&] { return !q_->items.empty() || q_->senders_gone; });
  if (!q_->items.empty()) {
    PskMessage m = std::move(q_->items.front());
    q_->items.pop_front();
    return m;
  }
  if (q_->senders_gone) return Closed{};
  return TimedOut{};
}

std::optional<PskMessage> PskReceiver::try_recv() {
  std::lock_guard g(q_->mu);
  if (q_->items.empty()) return std::nullopt;
  PskMessage m = std::move(q_->items.front());
  q_->items.pop_front();
  return m;
}

std::pair<std::shared_ptr<PskChannel>, PskReceiver> make_psk_channel() {
  auto q = std::make_shared<detail::PskQueue>();
  return {std::shared_ptr<PskChannel>(new PskChannel(q)), PskReceiver(q)};
}

// --- the IPFIX message ------------------------------------------------------

namespace {

class Writer {
 public:
  Writer() { b_.reserve(512); }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Writes a one-byte length and then the bytes, cut to kMaxFieldText at a UTF-8 character
  // boundary.
  void text(std::string_view s) {
    std::string_view cut = utf8_prefix(s, kMaxFieldText);
    u8(static_cast<uint8_t>(cut.size()));
    b_.insert(b_.end(), cut.begin(), cut.end());
  }
  // An enterprise field specifier: id with the top bit, length, enterprise.
  void field(uint16_t id, uint16_t len) {
    // The top bit marks an enterprise-specific element, which is why each field specifier takes
    // eight bytes instead of four.
    u16(static_cast<uint16_t>(0x8000 | id));
    u16(len);
    u32(kPskEnterprise);
  }
  void pad4() {
    while (b_.size() % 4) u8(0);
  }
  void put_u16(size_t at, uint16_t v) {
    b_[at] = static_cast<uint8_t>(v >> 8);
    b_[at + 1] = static_cast<uint8_t>(v);
  }
  size_t size() const { return b_.size(); }
  std::vector<uint8_t> take() { return std::move(b_); }

 private:
  std::vector<uint8_t> b_;
};

constexpr uint16_t kVariable = 0xFFFF;

void write_templates(Writer& w) {
  // Set ID 2 is an IPFIX template set. Its length counts the 4-byte set header, the 4-byte
  // template header (ID and field count) and 8 bytes per enterprise field: 4 + 4 + 4 × 8 = 40.
  w.u16(2);
  w.u16(40);
  w.u16(kReceiverTemplate);
  w.u16(4);
  w.field(2, kVariable);  // receiver call
  w.field(4, kVariable);  // receiver locator
  w.field(8, kVariable);  // decoding software
  w.field(9, kVariable);  // antenna

  w.u16(2);
  // Seven enterprise fields plus one standard 4-byte specifier: 4 + 4 + 7 × 8 + 4 = 68.
  w.u16(68);
  w.u16(kSenderTemplate);
  w.u16(8);
  w.field(1, kVariable);  // sender call
  w.field(5, 4);          // frequency
  w.field(6, 1);          // SNR
  w.field(7, 1);          // always 0
  w.field(10, kVariable); // mode
  w.field(11, 1);         // information source
  w.u16(150);             // flowStartSeconds (IANA)
  w.u16(4);
  w.field(3, kVariable);  // sender locator
}

uint32_t unix_low32(int64_t t) { return t < 0 ? 0u : static_cast<uint32_t>(static_cast<uint64_t>(t)); }

int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(core::clock().wall().time_since_epoch()).count();
}

}  // namespace

std::string_view utf8_prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // For "é" (bytes C3 A9) with max 1, s[1] is a continuation byte, so n drops to 0 and the prefix
  // is empty.
  size_t n = max;
  // Back off over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::vector<uint8_t> build_ipfix_report(const PskReporterSettings& settings, std::span<const PskSpot> spots,
                                        uint32_t sequence, uint32_t domain_id, bool with_templates) {
  Writer w;
  // The message header holds version 10, a length filled in at the end, export time, sequence and
  // domain ID, 16 bytes in all.
  w.u16(10);
  w.u16(0);
  w.u32(unix_low32(wall_seconds()));
  w.u32(sequence);
  w.u32(domain_id);
  if (with_templates) write_templates(w);

  // The receiver set is always written; its length goes in as 0 and is filled in after padding to
  // a multiple of four.
  size_t set = w.size();
  w.u16(kReceiverTemplate);
  w.u16(0);
  w.text(settings.call);
  w.text(settings.grid);
  w.text(kDecoderSoftware);
  w.text(settings.antenna.empty() ? std::string_view("unknown") : std::string_view(settings.antenna));
  w.pad4();
  w.put_u16(set + 2, static_cast<uint16_t>(w.size() - set));

  // The sender set is written only when there are spots; each record follows the sender template's
  // field order, the SNR takes one byte and a missing grid is sent as an empty text.
  if (!spots.empty()) {
    set = w.size();
    w.u16(kSenderTemplate);
    w.u16(0);
    for (const PskSpot& s : spots) {
      w.text(s.call);
      w.u32(static_cast<uint32_t>(s.freq_hz));
      w.u8(static_cast<uint8_t>(s.snr));
      w.u8(0);
      w.text(s.mode);
      w.u8(1);
      w.u32(unix_low32(s.time));
      w.text(s.grid.value_or(""));
    }
    w.pad4();
    w.put_u16(set + 2, static_cast<uint16_t>(w.size() - set));
  }
  // Offset 2 is the header's length field, filled in last so that it covers the whole message.
  w.put_u16(2, static_cast<uint16_t>(w.size()));
  return w.take();
}

// --- socket -----------------------------------------------------------------

PskSocket::~PskSocket() { close(); }

void PskSocket::close() {
  for (int* fd : {&v4_, &v6_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

namespace {

// A UDP socket of the family bound to its any-address and port 0.
int bound_udp(int family, std::string& err) {
  // Binding to port 0 lets the system choose the source port; close-on-exec keeps the socket out
  // of child processes.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = core::os_error_text(errno);
    return -1;
  }
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    err = core::os_error_text(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Opens only the IPv4 socket, and only once; the IPv6 socket is opened by send when it first meets
// an IPv6 address.
std::optional<std::string> PskSocket::open() {
  if (v4_ >= 0) return std::nullopt;
  std::string err;
  v4_ = bound_udp(AF_INET, err);
  if (v4_ < 0) return err;
  return std::nullopt;
}

std::optional<std::string> PskSocket::send(const std::string& collector, std::span<const uint8_t> bytes) {
  // The collector is resolved again on every send; 4739 is used when its text gives no port.
  auto hp = net::split_host_port(collector, 4739);
  if (!hp) return "bad collector address " + collector;
  std::vector<net::Address> addrs;
  try {
    addrs = net::resolve(hp->first, hp->second, SOCK_DGRAM);
  } catch (const core::Error& e) {
    return std::string(e.what());
  }
  std::string err;
  // Addresses are tried in order and the first complete send wins; a failed bind or send moves on
  // to the next address, and its error is kept for the answer.
  for (const auto& a : addrs) {
    int fd;
    if (a.family == AF_INET6) {
      if (v6_ < 0) v6_ = bound_udp(AF_INET6, err);
      fd = v6_;
    } else if (a.family == AF_INET) {
      fd = v4_;
      if (fd < 0) fd = v4_ = bound_udp(AF_INET, err);
    } else {
      continue;
    }
    if (fd < 0) continue;
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, a.sa(), a.len);
    if (n == static_cast<ssize_t>(bytes.size())) return std::nullopt;
    err = n < 0 ? core::os_error_text(errno) : "short send";
  }
  return err.empty() ? std::string("no address") : err;
}

// --- uploader ---------------------------------------------------------------

uint32_t make_domain_id(uint32_t pid, std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // Before the epoch the nanosecond part is fixed at 7. For pid 1000 and a nanosecond part of 500:
  // 1000 << 8 is 256000, and 256000 ^ 500 is 256500. A result of 0 becomes 1.
  uint32_t nanos = 7;
  if (since.count() >= 0)
    nanos = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
  uint32_t id = (pid << 8) ^ nanos;
  return id == 0 ? 1 : id;
}

PskUploader::PskUploader(PskReporterSettings settings, std::string collector)
    : settings_(std::move(settings)),
      collector_(std::move(collector)),
      domain_id_(make_domain_id(static_cast<uint32_t>(::getpid()), core::clock().wall())),
      next_flush_(core::clock().now() + kFirstFlush) {}

void PskUploader::handle(PskMessage m) {
  if (auto* s = std::get_if<PskReporterSettings>(&m)) {
    // Turning uploads off drops spots that have not been sent yet.
    if (!s->enabled) pending_.clear();
    settings_ = std::move(*s);
    return;
  }
  PskSpot& spot = std::get<PskSpot>(m);
  if (!settings_.enabled) return;
  Key key{spot.call, spot.freq_hz / 1000000};
  int64_t last = 0;
  if (auto it = last_reports_.find(key); it != last_reports_.end()) last = it->second;
  const int64_t t = std::max<int64_t>(spot.time, 0);
  // A spot time no later than the last report gives a gap of 0; with a last report at 1000 and a
  // spot time of 1300, the gap is 300, which is then compared with kReportGap.
  const int64_t since = t > last ? t - last : 0;
  if (since < kReportGap) return;
  // A second spot for the same call and key frequency is dropped while the first is still pending;
  // the first one stays.
  for (const auto& p : pending_)
    if (p.call == spot.call && p.freq_hz / 1000000 == key.second) return;
  pending_.push_back(std::move(spot));
}

void PskUploader::tick() {
  if (core::clock().now() >= next_flush_) flush();
}

void PskUploader::flush() {
  const auto now = core::clock().now();
  // The next flush is scheduled before the checks, so a flush that sends nothing still waits a
  // full interval.
  next_flush_ = now + kFlushEvery;
  if (!settings_.enabled || settings_.call.empty() || settings_.grid.empty() || pending_.empty()) return;
  if (auto err = socket_.open()) {
    core::log::warn(kTarget, "pskreporter: socket: {}", *err);
    return;
  }
  // Decided once per flush: every datagram of this flush carries the templates while fewer than
  // three datagrams have been sent, or once the template interval has passed.
  const bool templates = datagrams_ < 3 || now - last_templates_ > std::chrono::seconds(kTemplatesEvery);
  std::vector<PskSpot> spots = std::move(pending_);
  pending_.clear();
  for (size_t at = 0; at < spots.size(); at += kSpotsPerDatagram) {
    std::span<const PskSpot> group(spots.data() + at, std::min(kSpotsPerDatagram, spots.size() - at));
    std::vector<uint8_t> bytes = build_ipfix_report(settings_, group, sequence_, domain_id_, templates);
    if (auto err = socket_.send(collector_, bytes)) {
      // The spots are lost; the counters stay, so the collector sees no gap
      // and the first three datagrams it receives carry the templates.
      core::log::warn(kTarget, "pskreporter: send: {}", *err);
      continue;
    }
    if (templates) last_templates_ = now;
    const int64_t t = std::max<int64_t>(wall_seconds(), 0);
    // The time remembered is when the report went out, not the spot's own time; the sequence below
    // advances by the spots sent, and only on success.
    for (const auto& s : group) last_reports_[{s.call, s.freq_hz / 1000000}] = t;
    core::log::info(kTarget, "pskreporter: sent {} reports ({} bytes)", group.size(), bytes.size());
    sequence_ += static_cast<uint32_t>(group.size());
    datagrams_ += 1;
  }
  // Entries whose report is kRememberFor seconds old or older are forgotten, so that call and
  // frequency may be reported again.
  const int64_t cutoff = std::max<int64_t>(wall_seconds() - kRememberFor, 0);
  std::erase_if(last_reports_, [&](const auto& e) { return e.second <= cutoff; });
}

void run_pskreporter_loop(PskReceiver rx, PskReporterSettings settings, std::string collector) {
  PskUploader up(std::move(settings), std::move(collector));
  while (true) {
    // A timeout still reaches tick, so with no traffic a flush runs at most about five seconds
    // late; spots still pending when the channel closes are not sent.
    auto r = rx.recv_for(std::chrono::seconds(5));
    if (std::holds_alternative<PskReceiver::Closed>(r)) return;
    if (auto* m = std::get_if<PskMessage>(&r)) up.handle(std::move(*m));
    up.tick();
  }
}

std::shared_ptr<PskChannel> spawn_pskreporter_thread(const PskReporterSettings& first, std::string collector) {
  auto [tx, rx] = make_psk_channel();
  try {
    // The thread owns the receiver and is detached: nothing joins it, and it ends only when the
    // channel closes.
    std::thread t([rx = std::move(rx), first, collector = std::move(collector)]() mutable {
      pthread_setname_np(pthread_self(), "pskreporter");
      run_pskreporter_loop(std::move(rx), std::move(first), std::move(collector));
    });
    t.detach();
  } catch (const std::system_error&) {
    throw core::Error("pskreporter thread");
  }
  return tx;
}

}  // namespace quorin::spots
