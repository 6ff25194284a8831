#pragma once
// The DX-cluster client: spot lines, the telnet session, and the worker
// that keeps one session going; and the POTA spot cache's slot.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "logbook/cty.hpp"

namespace quorin::spots {

struct ClusterSpot {
  std::string spotter;
  double freq_khz = 0;
  std::string call, comment, time, band, mode;
  bool operator==(const ClusterSpot&) const = default;
};

// Telnet negotiation taken out of a byte stream: IAC commands, option
// requests and subnegotiations are dropped (nothing is answered), an escaped
// 255 stays. A sequence cut between two reads is carried over.
class TelnetStrip {
 public:
  std::string feed(std::string_view bytes);

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };
  State state_ = State::Data;
};

// A "DX de " line (line end removed), or none: also for a spotter or call
// with control characters. Control characters in the comment are dropped.
std::optional<ClusterSpot> parse_cluster_spot(std::string_view line);
// The mode a spotter's comment names: FT8, FT4, CW, RTTY, PSK31, SSTV, SSB.
std::string cluster_mode_guess(std::string_view comment);
Json to_json(const ClusterSpot& s);

// Adds "entity", "cont", "cqz", "lat", "lon" of the spotted call to a
// "dx:spot" payload; any other event, or a call without a country, is left.
void add_cluster_country(const logbook::CtyTable& cty, std::string_view name, Json& payload);

// Where the client's events go ("dx:spot", "dx:status").
using ClusterSink = std::function<void(std::string_view name, const Json& payload)>;

struct ClusterTimings {
  std::chrono::milliseconds read_timeout{1000};
  std::chrono::milliseconds connect_timeout{15000};
  // How often a connect, and a pause between sessions, look at the stop flag.
  std::chrono::milliseconds step{100};
  std::chrono::milliseconds pause{30000};
  uint32_t login_after = 3;       // quiet read time-outs before an unasked login
  uint32_t keepalive_every = 600; // read time-outs between two bare line ends
};

// The longest line kept; a longer one is handed on in pieces of this size.
inline constexpr size_t kClusterLineMax = 8192;

// One connection: resolves, connects (every address in turn), logs in, and
// reads lines until the stop flag is set (answers none) or the connection
// ends (answers the reason).
std::optional<std::string> run_cluster_session(const std::string& host, uint16_t port, const std::string& call,
                                               const ClusterSink& sink, const std::atomic<bool>& stop,
                                               const ClusterTimings& timings = {});

// The worker's stop flag together with the lock its events pass under: once
// stop() returned, the worker sends nothing more.
class ClusterGate {
 public:
  void stop();
  bool stopped() const { return flag_.load(); }
  const std::atomic<bool>& flag() const { return flag_; }
  // Sends through `sink` unless stopped.
  void emit(const ClusterSink& sink, std::string_view name, const Json& payload);
  // Sleeps up to `d`; answers false when stopped.
  bool pause(std::chrono::milliseconds d);
  void mark_ended() { ended_ = true; }
  bool ended() const { return ended_.load(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> flag_{false};
  std::atomic<bool> ended_{false};
};

// Session after session, a warning and "dx:status" after each one that
// ended by itself, and a pause before the next.
void run_cluster_thread(std::string host, uint16_t port, std::string call, ClusterSink sink,
                        std::shared_ptr<ClusterGate> gate, ClusterTimings timings = {});

// At most one running worker. Stopping never waits for the worker: it is
// set aside and joined once it has ended (or when the control goes).
class ClusterControl {
 public:
  ClusterControl() = default;
  ~ClusterControl();
  ClusterControl(const ClusterControl&) = delete;
  ClusterControl& operator=(const ClusterControl&) = delete;

  // Stops the current worker and starts a new one. Throws core::Error when
  // the thread cannot be started.
  void restart(std::string host, uint16_t port, std::string call, ClusterSink sink, ClusterTimings timings = {});
  void stop();
  bool running() const { return handle_.has_value(); }
  // Workers stopped but not yet ended.
  size_t stopping() const;

 private:
  struct Worker {
    std::shared_ptr<ClusterGate> gate;
    std::thread thread;
  };
  void retire();
  void reap();
  std::shared_ptr<ClusterGate> gate_;
  std::optional<std::thread> handle_;
  std::vector<Worker> retired_;
};

// "dx_start"'s argument: trimmed, split at its last colon; the host alone
// gives port 23. None for an empty or unreadable port.
std::optional<std::pair<std::string, uint16_t>> parse_cluster_address(std::string_view text);

}  // namespace quorin::spots
