#pragma once
// WSJT-X's UDP messages: the datagram reader, and the listener that turns
// them into events, heard stations, spot reports and logged QSOs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "logbook/qso.hpp"
#include "receiver/heard_entry.hpp"
#include "spots/pskreporter.hpp"

namespace quorin::spots {

// --- datagrams --------------------------------------------------------------

inline constexpr uint32_t kWsjtxMagic = 0xADBCCBDA;

// Reads big-endian items at a position; a failed read leaves the position.
class DatagramReader {
 public:
  explicit DatagramReader(std::span<const uint8_t> bytes, size_t pos = 0) : b_(bytes), pos_(pos) {}
  std::optional<bool> read_bool();
  std::optional<uint32_t> read_u32();
  std::optional<int32_t> read_i32();
  std::optional<uint64_t> read_u64();
  std::optional<double> read_f64();
  // Null (length 0xFFFFFFFF) reads as empty; invalid UTF-8 becomes U+FFFD.
  std::optional<std::string> read_utf8();
  // "YYYYMMDD HHMMSS" as sent: the time spec and offset are not applied.
  std::optional<std::string> read_datetime();
  size_t pos() const { return pos_; }

 private:
  bool take(size_t n, const uint8_t*& p);
  std::span<const uint8_t> b_;
  size_t pos_;
};

// Julian day and milliseconds since midnight as "YYYYMMDD HHMMSS" (hours
// not reduced). Days far off any calendar give the date "00000000".
std::string wsjtx_datetime_text(int64_t julian_day, uint32_t ms);

struct WsjtxHeartbeat {
  std::string version;
  bool operator==(const WsjtxHeartbeat&) const = default;
};
struct WsjtxStatusMsg {
  uint64_t dial_freq = 0;
  std::string mode, dx_call, report, tx_mode;
  bool tx_enabled = false, transmitting = false, decoding = false;
  uint32_t rx_df = 0, tx_df = 0;
  std::string de_call, de_grid, dx_grid;
  bool operator==(const WsjtxStatusMsg&) const = default;
};
struct WsjtxDecode {
  bool is_new = false;
  uint32_t time_ms = 0;
  int32_t snr = 0;
  double delta_time = 0;
  uint32_t delta_freq = 0;
  std::string mode, message;
  bool low_confidence = false, off_air = false;
  bool operator==(const WsjtxDecode&) const = default;
};
struct WsjtxClear {
  bool operator==(const WsjtxClear&) const = default;
};
struct WsjtxQsoLogged {
  std::string time_off, dx_call, dx_grid;
  uint64_t tx_freq = 0;
  std::string mode, report_sent, report_rcvd, tx_power, comments, name, time_on;
  std::string operator_call, my_call, my_grid, exchange_sent, exchange_rcvd, prop_mode;
  bool operator==(const WsjtxQsoLogged&) const = default;
};
struct WsjtxClose {
  bool operator==(const WsjtxClose&) const = default;
};
struct WsjtxOther {
  uint32_t type = 0;
  bool operator==(const WsjtxOther&) const = default;
};

struct WsjtxMessage {
  std::string id;
  std::variant<WsjtxHeartbeat, WsjtxStatusMsg, WsjtxDecode, WsjtxClear, WsjtxQsoLogged, WsjtxClose, WsjtxOther> kind;
  bool operator==(const WsjtxMessage&) const = default;
};

std::optional<WsjtxMessage> parse_wsjtx_datagram(std::span<const uint8_t> bytes);

// --- listener ---------------------------------------------------------------

struct WsjtxSettings {
  bool enabled = false;
  uint16_t port = 2237;
  std::string addr;
  std::string log_from;  // other computers whose logged QSOs are stored
};

// The stored texts as the listener reads them: on only for exactly "1";
// the port as decimal digits with an optional "+", else 2237.
WsjtxSettings wsjtx_settings_from(const std::optional<std::string>& enabled, const std::optional<std::string>& port,
                                  const std::optional<std::string>& addr,
                                  const std::optional<std::string>& log_from = std::nullopt);

// The group of `wsjtx_addr` when it is a dotted IPv4 multicast address
// (224.0.0.0 to 239.255.255.255), else none.
std::optional<uint32_t> wsjtx_multicast_group(std::string_view text);

// IPv4 addresses in host order.
inline constexpr uint32_t kLoopbackSender = 0x7F000001;

// One allowed sender: an address, or a network as address/prefix.
struct SenderRule {
  uint32_t net = 0, mask = 0xFFFFFFFF;
  bool matches(uint32_t a) const { return (a & mask) == net; }
  bool operator==(const SenderRule&) const = default;
};
// The rules of `wsjtx_log_from`: entries separated by blanks, commas or
// semicolons. Entries that do not read are skipped and named in `bad`.
std::vector<SenderRule> wsjtx_senders_from(std::string_view text, std::vector<std::string>* bad = nullptr);

// Whether the address is one of this computer's own: loopback, or an
// address of one of its interfaces (looked up again when an address is not
// found and the last look is more than a few seconds old).
bool own_ipv4_address(uint32_t a);

// A logged QSO's call as WSJT-X sends it, trimmed: 3 to 24 letters, digits
// and "/", with at least one letter and one digit.
bool wsjtx_call_shaped(std::string_view call);

// What the listener reaches of the application.
struct WsjtxContext {
  std::shared_ptr<const void> keep;  // keeps the pointed-to stores alive
  core::Guarded<logbook::Db>* db = nullptr;
  std::shared_ptr<const logbook::CtyTable> cty;
  std::shared_ptr<PskChannel> psk;  // none: nothing is reported
  // Window events.
  std::function<void(std::string_view name, const Json& payload)> emit;
  // Logged QSOs are stored from this computer, and from these.
  std::vector<SenderRule> log_from;
  std::function<bool(uint32_t)> is_own;  // none: own_ipv4_address
};

// "FT8" for "~" and the other one-character codes; other texts as sent,
// an unknown single character or an empty text by the last status mode.
std::string wsjtx_mode_name(std::string_view mode, std::string_view last_mode);

// The Qso of a logged contact; none when its start time is not a real
// UTC date and time of day.
std::optional<logbook::Qso> qso_from_wsjtx(const WsjtxQsoLogged& m);

// A datagram as received, with its sender.
struct WsjtxDatagram {
  std::vector<uint8_t> bytes;
  uint32_t from = kLoopbackSender;
};

// The datagrams between the socket's reader and the handler, bounded in
// number and bytes. Logged QSOs may go past the number bound by a reserve
// of their own, so that a flood of decodes cannot crowd them out.
class WsjtxQueue {
 public:
  struct Limits {
    size_t count = 20000;
    size_t bytes = size_t{16} << 20;
    size_t qso_reserve = 4096;
  };
  enum class Pushed { Kept, Dropped, QsoLost };
  explicit WsjtxQueue(Limits l) : lim_(l) {}
  WsjtxQueue() : WsjtxQueue(Limits{}) {}
  Pushed push(WsjtxDatagram d);
  // Up to `max` datagrams, oldest first; waits up to `wait` for the first.
  std::vector<WsjtxDatagram> take(size_t max, std::chrono::milliseconds wait);
  size_t size() const;

 private:
  Limits lim_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsjtxDatagram> q_;
  size_t bytes_ = 0;
};

// The message type of a datagram with the right magic number, read without
// parsing the rest.
std::optional<uint32_t> wsjtx_datagram_type(std::span<const uint8_t> bytes);

struct WsjtxReceived {
  WsjtxMessage msg;
  uint32_t from = kLoopbackSender;
};

// The listener's state and its handling of messages.
class WsjtxListener {
 public:
  explicit WsjtxListener(WsjtxContext ctx) : ctx_(std::move(ctx)) {}
  void handle(const WsjtxMessage& m, uint32_t from = kLoopbackSender);
  // Messages in arrival order. Runs of decodes and of logged QSOs are each
  // written in one transaction; events keep the order of the messages.
  void handle_batch(std::span<const WsjtxReceived> ms);
  uint64_t last_dial() const { return dial_; }
  const std::string& last_band() const { return band_; }
  const std::string& last_mode() const { return mode_; }

 private:
  struct PendingDecode {
    receiver::HeardWrite write;
    uint32_t delta_freq;
    uint64_t dial;
  };
  struct PendingQso {
    const WsjtxQsoLogged* m;
    uint32_t from;
  };
  void other(const WsjtxMessage& m);
  void queue_decode(const WsjtxDecode& d);
  void flush_decodes();
  void flush_qsos();
  bool allowed_sender(uint32_t from) const;
  WsjtxContext ctx_;
  uint64_t dial_ = 0;
  std::string band_, mode_;
  std::vector<PendingDecode> decodes_;
  std::vector<PendingQso> qsos_;
};

// Body of the "wsjtx-udp" thread: binds 127.0.0.1:port, or the multicast
// group of `addr` (joined on the default interface) at that port. A reader
// thread of its own takes the datagrams off the socket into a WsjtxQueue;
// this one handles them in batches. Returns when the port cannot be bound
// (after "wsjtx:error"), or when `stop` is requested.
void run_wsjtx_listener(WsjtxContext ctx, const std::string& addr, uint16_t port, std::stop_token stop = {},
                        WsjtxQueue::Limits limits = {});

}  // namespace quorin::spots
