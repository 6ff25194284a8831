#pragma once
// The radio's byte channel (serial port, TCP stream, or the online band link
// that carries no CAT bytes), the connected-radio record every engine shares,
// the guarded updates of what the radio reports, and the process-wide trace.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "receiver/start_params.hpp"
#include "rig/serial.hpp"

namespace quorin::rig {

using receiver::RigConfig;
using ms = std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

enum class CatFamily : uint8_t { Icom = 0, Kenwood = 1, Yaesu = 2, YaesuOld = 3, YaesuVintage = 4, Rigctld = 5, Air = 6 };
const char* family_name(CatFamily f);

// Every wait of the CAT layer. The defaults are the radios' own pace; tests
// hand in shorter ones.
struct CatTimings {
  ms serial_read{60};     // read time-out of serial and "tcp:" links
  ms rigctld_read{300};   // read time-out of rigctld links
  ms read_piece{60};      // longest single read inside an exchange
  ms probe{250};          // identification requests
  ms civ_scan{120};       // each address of the CI-V scan
  ms clear_wait{80};      // the ";" that clears the radio's input
  ms detect_pause{150};   // after the vintage probe of automatic detection
  ms poll{300};           // frequency and mode polls
  ms data_query{200};     // "DA;"
  ms rigctld{600};        // every rigctld exchange
  ms vintage_total{1400}; // a status block, counted from the request
  ms vintage_gap{200};    // a pause that ends a status block
  ms vintage_probe{400};  // 00 00 00 00 F7
  ms vintage_poll{400};
  ms vintage_slow_poll{1500};  // FT-747GX, FT-757GX II
  ms ft817_mode_pause{30};
  ms vintage_mode_pause{50};
  ms connect{3000};       // TCP connect

  // Every wait times f (at least 1 ms each).
  CatTimings scaled(double f) const;
};

// What the CAT layer reaches of the online band link; the link itself lives
// elsewhere. Dropping the transport calls stop().
struct AirChannel {
  virtual ~AirChannel() = default;
  virtual void stop() = 0;
  virtual void send_tune(double khz, const std::string& mode) = 0;
  virtual void set_ptt(bool on) = 0;  // the link's flag and its PTT message
};

struct TcpStream {
  int fd = -1;
  TcpStream() = default;
  explicit TcpStream(int f) : fd(f) {}
  TcpStream(TcpStream&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  TcpStream& operator=(TcpStream&& o) noexcept;
  ~TcpStream();
};

struct AirTransport {
  std::shared_ptr<AirChannel> link;
  AirTransport() = default;
  explicit AirTransport(std::shared_ptr<AirChannel> l) : link(std::move(l)) {}
  AirTransport(AirTransport&&) noexcept = default;
  AirTransport& operator=(AirTransport&& o) noexcept;
  ~AirTransport();
};

struct CatTransport {
  std::variant<TcpStream, SerialPort, AirTransport> v;  // a default one is a closed stream
  ms read_timeout{60};

  SerialPort* serial() { return std::get_if<SerialPort>(&v); }
  bool is_air() const { return std::holds_alternative<AirTransport>(v); }
  AirChannel* air() {
    auto* a = std::get_if<AirTransport>(&v);
    return a ? a->link.get() : nullptr;
  }
};

// Opens the channel a configuration names: rigctld at `host`, "tcp:" ports,
// else the serial port at `baud`. Throws core::Error with the texts
// "no serial port chosen", "{port}: {error}", "rigctld {address}: {error}".
CatTransport open_cat_transport(const RigConfig& config, uint32_t baud, ms read_timeout,
                                const CatTimings& timings = {}, SerialOps* serial = nullptr);

using Clock = std::chrono::steady_clock;

struct CatLink {
  CatTransport transport;
  CatFamily family = CatFamily::Icom;
  uint8_t civ_address = 0;
  std::string name;
  std::string mode;
  uint64_t freq_hz = 0;
  std::optional<std::pair<std::string, Clock::time_point>> pending_mode;
  std::optional<std::pair<uint64_t, Clock::time_point>> pending_freq;
  Bytes rx_buffer;
  std::optional<float> smeter;
  Clock::time_point polled_at;
  Clock::time_point meter_read_at;
  size_t civ_freq_bytes = 5;
  size_t fa_digits = 11;
  uint32_t poll_count = 0;
  bool md6_is_data = false;
  bool receiver = false;
  bool ptt = false;
  bool no_data_mode = false;
  bool changed = false;
  bool short_meter_request = false;
  uint8_t vintage_model = 0;
  uint8_t vintage_hint = 255;
  // The peer closed the stream or the port hung up (unplugged): reads get
  // nothing from now on and the next poll fails.
  bool gone = false;
  CatTimings timings;
};

// polled_at and meter_read_at come from the program's clock (core::clock()).
CatLink new_cat_link(CatTransport transport, CatFamily family, uint8_t civ_address);

// Up to `max` bytes into `buf`, waiting at most `wait` (the transport's read
// time-out when absent). 0 when nothing came. Throws core::Error "read: {error}".
size_t cat_read(CatLink& link, uint8_t* buf, size_t max, std::optional<ms> wait = std::nullopt);
// Traces first, then writes everything (serial: and waits until sent).
// Throws core::Error "write: {error}".
void cat_write(CatLink& link, std::span<const uint8_t> bytes);
void cat_write(CatLink& link, std::string_view text);
// Reads on, appending to rx_buffer; a read error counts as nothing.
size_t read_into_buffer(CatLink& link, size_t max, ms wait);
// What is left of a wait until `deadline` (never negative).
inline ms time_left(Clock::time_point deadline) {
  return std::max(ms(0), std::chrono::duration_cast<ms>(deadline - Clock::now()));
}
// On a serial transport: drops what waits in both directions.
void discard_pending(CatLink& link);

// One trace line for bytes written ('>') or read ('<').
enum class Arrow { Write, Read };
void cat_trace(Arrow arrow, std::span<const uint8_t> bytes);
std::string hex_bytes(std::span<const uint8_t> bytes);  // "FE FE 94"
// The text form of bytes when all are printable, \r and \n written out.
std::optional<std::string> trace_text_form(std::span<const uint8_t> bytes);
std::string cat_trace_text();
// Tests: the lines kept (at most 400).
std::vector<std::string> cat_trace_lines();

void store_reported_frequency(CatLink& link, uint64_t hz);
void set_reported_mode(CatLink& link, const std::string& mode);

// The last dial frequency of the connected radio, process-wide.
std::atomic<uint64_t>& rig_dial_hz();

inline constexpr uint64_t kMinHz = 30'000;
inline constexpr uint64_t kMaxHz = 6'000'000'000;
inline bool plausible_hz(uint64_t hz) { return hz >= kMinHz && hz <= kMaxHz; }

}  // namespace quorin::rig
