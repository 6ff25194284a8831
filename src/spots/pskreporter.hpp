#pragma once
// The channel to the spot-report thread. Until that thread exists the
// channel only records what it is sent.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  int64_t time = 0;      // Unix seconds, UTC
  int8_t snr = 0;        // dB
  bool operator==(const PskSpot&) const = default;
};

using PskMessage = std::variant<PskReporterSettings, PskSpot>;

class PskChannel {
 public:
  // Never blocks; answers false when the receiving thread has ended.
  bool send(PskMessage m) {
    std::lock_guard g(mu_);
    sent_.push_back(std::move(m));
    return true;
  }
  std::vector<PskMessage> sent() const {
    std::lock_guard g(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<PskMessage> sent_;
};

}  // namespace quorin::spots

namespace quorin::spots {

// Starts the spot-report thread with its first settings and answers the
// sending end of its channel. Until the uploader exists the channel only
// records what it is sent.
std::shared_ptr<PskChannel> spawn_pskreporter_thread(const PskReporterSettings& first);

}  // namespace quorin::spots
