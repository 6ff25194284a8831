#pragma once
// The rtl_tcp side of the local SDR: finding the server program, the dongle
// probe, starting a local server and judging its console, the TCP client with
// its command set, and the thread that reads the sample stream. The dongle
// itself is only ever driven by rtl_tcp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/process.hpp"
#include "receiver/channel.hpp"

namespace quorin::receiver {

inline constexpr uint16_t kRtlTcpPort = 52111;
inline constexpr uint32_t kSdrSampleRate = 960000;
inline constexpr int64_t kDirectSamplingBelowHz = 24'000'000;
inline constexpr uint32_t kTunerR820T = 5;
inline constexpr uint32_t kTunerR828D = 6;

// How long the rtl_tcp side waits for things; tests shorten what runs on
// real time (socket reads). Waits and pauses are on the core's clock.
struct SdrTimings {
  std::chrono::milliseconds probe_timeout{5000};
  std::chrono::milliseconds startup_wait{2500};
  std::chrono::milliseconds console_poll{100};
  // For the previous session's server to be reaped.
  std::chrono::milliseconds reap_wait{5000};
  int connect_attempts = 20;
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds connect_pause{150};
  std::chrono::milliseconds read_timeout{3000};
  // No sample piece for this long ends the session.
  std::chrono::milliseconds stall{8000};
};

// The server program: QUORIN_RTL_TCP when set (it alone decides then, and
// must be an absolute path), else <resource folder>/rtl/rtl_tcp, else
// /usr/bin/rtl_tcp. Never the working folder, never a PATH search. Nothing
// when the chosen file is not there.
std::optional<std::filesystem::path> locate_rtl_tcp();

// Whether a dongle is attached: the server program lists the devices for an
// index no dongle has. Never fails: a missing program, a failed start or a
// child still running after `timeout` (killed and reaped) answer false.
bool probe_rtl_dongle(std::chrono::milliseconds timeout = SdrTimings{}.probe_timeout);
// The probe's judgement of the listing.
bool probe_says_present(std::string_view console);

// The start-up judgement of a local server from its console text and, when
// it has exited, its wait status: the failure text, or nothing when it runs.
std::optional<std::string> rtl_tcp_start_failure(std::string_view console, std::optional<int> exit_status);

// A loopback port for a local server: `preferred` when nothing listens
// there, else one the system hands out.
uint16_t pick_local_port(uint16_t preferred = kRtlTcpPort);

struct ServerClaim;

// A locally started server, its console reader and its claim on the one
// dongle. Dropping it kills and reaps the process before the claim goes.
class LocalRtlTcp {
 public:
  ~LocalRtlTcp();
  LocalRtlTcp(const LocalRtlTcp&) = delete;
  LocalRtlTcp& operator=(const LocalRtlTcp&) = delete;
  int pid() const { return child_.pid(); }
  uint16_t port() const { return port_; }

 private:
  friend std::unique_ptr<LocalRtlTcp> start_local_rtl_tcp(const SdrTimings&, const std::atomic<bool>&,
                                                          uint16_t);
  LocalRtlTcp() = default;
  std::shared_ptr<ServerClaim> claim_;
  os::process::Child child_;
  std::thread console_;
  std::shared_ptr<std::atomic<bool>> console_stop_ = std::make_shared<std::atomic<bool>>(false);
  uint16_t port_ = 0;
};

// Waits (up to `reap_wait`) until the previous local server is reaped, picks
// a port, starts the server and waits for its report. Throws core::Error with
// the failure texts. A stop seen during the waits ends them early: the caller
// tests its stop flag next. Answers nothing when stopped before the start.
std::unique_ptr<LocalRtlTcp> start_local_rtl_tcp(const SdrTimings& t, const std::atomic<bool>& stop,
                                                 uint16_t preferred_port = kRtlTcpPort);

struct RtlTcpConnection {
  RtlTcpConnection() = default;
  RtlTcpConnection(RtlTcpConnection&&) noexcept = default;
  RtlTcpConnection& operator=(RtlTcpConnection&&) noexcept;
  ~RtlTcpConnection();
  // Shuts the socket (a reader on a clone sees the end at once), then the
  // local server goes.
  void close();

  core::Fd socket;
  uint32_t tuner = 0;
  std::unique_ptr<LocalRtlTcp> local;
};

// Connects to "host:port" (every resolved address, up to the attempts),
// checks the greeting and answers the connection; the local server, if any,
// moves into it (and is dropped with the failure otherwise). Throws
// core::Error with the failure texts.
RtlTcpConnection connect_rtl_tcp(const std::string& address, std::unique_ptr<LocalRtlTcp> local,
                                 const SdrTimings& t, const std::atomic<bool>* stop = nullptr);

// "E4000" .. "R828D", or "tuner".
std::string tuner_name(uint32_t tuner);

// One 5-byte command. Throws core::Error "rtl_tcp: <system text>".
void send_rtl_tcp_command(int socket, uint8_t code, uint32_t param);

struct RtlSettings {
  std::string gain;  // empty or "auto": automatic; else dB, "db" allowed after
  int32_t ppm = 0;
  bool bias = false;
};

// Tenths of a dB of a manual gain text, or nothing for automatic gain.
std::optional<uint32_t> manual_gain_tenths(std::string_view gain);

// Sample rate, correction, bias tee, gain, direct sampling (which
// `direct_sampling` tracks) and the centre frequency, in that order. The
// first command that cannot be written throws.
void apply_rtl_tcp_settings(int socket, uint32_t tuner, const RtlSettings& s, int64_t centre_hz,
                            bool& direct_sampling);

using SamplePiece = std::vector<uint8_t>;
using SampleChannel = Channel<SamplePiece>;

// Body of the sample reader: pieces of up to 32768 bytes from `socket` (a
// clone, which it closes) until the stop flag, the end of the stream, a read
// error or a gone receiver.
void read_rtl_tcp_samples(core::Fd socket, std::shared_ptr<std::atomic<bool>> stop,
                          SampleChannel::Sender out);

}  // namespace quorin::receiver
