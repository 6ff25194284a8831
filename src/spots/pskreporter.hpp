#pragma once
// Spot reports: the channel that carries settings and heard stations to the
// "pskreporter" thread, the IPFIX message it sends, and the uploader that
// batches, thins out and sends them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorin::spots {

struct PskReporterSettings {
  std::string call;
  std::string grid;
  std::string antenna;
  bool enabled = false;
  bool operator==(const PskReporterSettings&) const = default;
};

// One heard station to report.
struct PskSpot {
  std::string call, mode;
  std::optional<std::string> grid;
  uint64_t freq_hz = 0;  // the transmitting station's frequency
  int64_t time = 0;      // Unix seconds, UTC (sent as 0 when negative)
  int8_t snr = 0;        // dB
  bool operator==(const PskSpot&) const = default;
};

using PskMessage = std::variant<PskReporterSettings, PskSpot>;

namespace detail {
struct PskQueue;
}

class PskReceiver;

// The sending end, shared by every sender. Unbounded: sending never blocks.
// When the last reference goes, the receiving end sees the channel closed.
class PskChannel {
 public:
  PskChannel();  // a channel nobody receives from: every send answers false
  ~PskChannel();
  PskChannel(const PskChannel&) = delete;
  PskChannel& operator=(const PskChannel&) = delete;

  // Answers false when the receiving end is gone.
  bool send(PskMessage m);
  // Messages waiting to be received.
  size_t pending() const;

 private:
  friend std::pair<std::shared_ptr<PskChannel>, PskReceiver> make_psk_channel();
  explicit PskChannel(std::shared_ptr<detail::PskQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::PskQueue> q_;
};

// The one receiving end.
class PskReceiver {
 public:
  PskReceiver(PskReceiver&&) noexcept = default;
  PskReceiver& operator=(PskReceiver&&) noexcept;
  ~PskReceiver();

  struct Closed {};
  struct TimedOut {};
  using Result = std::variant<PskMessage, TimedOut, Closed>;
  // Waits on the program's clock; queued messages come before Closed.
  Result recv_for(std::chrono::milliseconds timeout);
  std::optional<PskMessage> try_recv();

 private:
  friend std::pair<std::shared_ptr<PskChannel>, PskReceiver> make_psk_channel();
  explicit PskReceiver(std::shared_ptr<detail::PskQueue> q) : q_(std::move(q)) {}
  void release();
  std::shared_ptr<detail::PskQueue> q_;
};

std::pair<std::shared_ptr<PskChannel>, PskReceiver> make_psk_channel();

// --- the IPFIX message ------------------------------------------------------

inline constexpr uint32_t kPskEnterprise = 30351;
inline constexpr uint16_t kReceiverTemplate = 0x9992;
inline constexpr uint16_t kSenderTemplate = 0x9993;
inline constexpr const char* kDecoderSoftware = "Kestrelon 0.2";
// Length byte of a text field: the long form (255) is never written.
inline constexpr size_t kMaxFieldText = 254;

// The UTF-8 bytes of `s` cut to at most `max` bytes, never inside a character.
std::string_view utf8_prefix(std::string_view s, size_t max);

// One message, byte for byte; the export time is the clock's wall time.
std::vector<uint8_t> build_ipfix_report(const PskReporterSettings& settings, std::span<const PskSpot> spots,
                                        uint32_t sequence, uint32_t domain_id, bool with_templates);

// --- the uploader -----------------------------------------------------------

inline constexpr const char* kDefaultCollector = "report.pskreporter.info:4739";

// Where the datagrams go and the socket they leave by: every address the
// collector's name resolves to is tried in turn, each from a socket of its
// own family (made when first needed and kept).
class PskSocket {
 public:
  PskSocket() = default;
  ~PskSocket();
  PskSocket(const PskSocket&) = delete;
  PskSocket& operator=(const PskSocket&) = delete;
  bool is_open() const { return v4_ >= 0; }
  // Binds 0.0.0.0:0. Answers the error text on failure.
  std::optional<std::string> open();
  // Resolves `collector` ("host:port", "[v6]:port", or a host for port
  // 4739) and sends; answers the error text when no address took it.
  std::optional<std::string> send(const std::string& collector, std::span<const uint8_t> bytes);
  void close();

 private:
  int v4_ = -1, v6_ = -1;
};

class PskUploader {
 public:
  static constexpr std::chrono::seconds kFirstFlush{60};
  static constexpr std::chrono::seconds kFlushEvery{300};
  static constexpr int64_t kReportGap = 300;     // s between two reports of a call in one MHz
  static constexpr size_t kSpotsPerDatagram = 60;
  static constexpr int64_t kTemplatesEvery = 3600;  // s
  static constexpr int64_t kRememberFor = 7200;     // s

  // The observation domain id is fixed here; the first flush is due 60 s
  // after this moment (of the program's clock).
  PskUploader(PskReporterSettings settings, std::string collector);

  void handle(PskMessage m);
  // Flushes when the flush is due.
  void tick();
  void flush();

  // For tests and the log.
  uint32_t domain_id() const { return domain_id_; }
  uint32_t sequence() const { return sequence_; }
  uint32_t datagrams() const { return datagrams_; }
  size_t pending() const { return pending_.size(); }
  size_t remembered() const { return last_reports_.size(); }

 private:
  using Key = std::pair<std::string, uint64_t>;  // call, whole MHz
  PskReporterSettings settings_;
  std::string collector_;
  std::vector<PskSpot> pending_;
  std::map<Key, int64_t> last_reports_;
  PskSocket socket_;
  uint32_t sequence_ = 0;
  uint32_t datagrams_ = 0;
  std::chrono::steady_clock::time_point last_templates_{};
  uint32_t domain_id_;
  std::chrono::steady_clock::time_point next_flush_;
};

// The observation domain id: process id shifted left by 8, xor the
// nanoseconds of the wall clock; never 0.
uint32_t make_domain_id(uint32_t pid, std::chrono::system_clock::time_point now);

// Runs until every sending end is gone.
void run_pskreporter_loop(PskReceiver rx, PskReporterSettings settings, std::string collector);

// Starts the "pskreporter" thread and answers the sending end. Throws
// core::Error("pskreporter thread") when the thread cannot be started.
std::shared_ptr<PskChannel> spawn_pskreporter_thread(const PskReporterSettings& first, std::string collector);

}  // namespace quorin::spots
