#pragma once
// The spot-sharing queue: spots of heard stations waiting for the sharing
// task, which takes the whole queue each time it runs and decides there
// whether to send. One entry per call, band and mode; the strongest wins.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "site/context.hpp"
#include "site/receivers.hpp"

namespace quorin::site {

inline constexpr size_t kFeedQueueCap = 500;

struct FeedSpot {
  std::string call{}, band{}, mode{};
  double khz = 0;  // radio frequency of the signal
  int32_t snr = 0;
  std::string grid{};
  std::string receiver{};
  // Completed by the sharing task.
  std::string rx_name{}, rx_loc{};
  std::optional<double> rx_lat{}, rx_lon{};
  bool operator==(const FeedSpot&) const = default;
};

Json to_json(const FeedSpot& s);

class FeedQueue {
 public:
  // A spot for a queued call, band and mode replaces it only with a strictly
  // greater snr; a new one is dropped once the queue is full. Answers whether
  // the spot was kept. An unusable lock drops the spot.
  bool offer(FeedSpot s);
  // Empties the queue; answers its entries in queue order.
  std::vector<FeedSpot> take_all();
  size_t size() const;

 private:
  core::Guarded<std::vector<FeedSpot>> q_;
};

// The process-wide queue.
FeedQueue& feed_queue();

// The sharing task: every 3 s the whole queue goes to the site in one POST,
// completed with the web receivers' names and places, when site_share is
// "1", dx_share is not "0" and the program is registered. Spots are never
// kept for a second try.
inline constexpr auto kDxFeedPause = std::chrono::seconds(3);
inline constexpr auto kDxFeedTimeout = std::chrono::seconds(10);
inline constexpr auto kDxFeedIndexAge = std::chrono::seconds(600);
inline constexpr auto kDxFeedWarnGap = std::chrono::seconds(60);

// The members in the byte order of their names.
Json share_json(const FeedSpot& s);
// {"spots":[...]}, compact.
std::string dx_feed_body(const std::vector<FeedSpot>& spots);

struct DxFeedState {
  ReceiverIndex index;  // keys in lower case
  std::optional<core::Clock::steady_tp> built, last_warning;
};
// One cycle (without its pause) over `queue`; answers how many spots were
// sent to a site that accepted them.
size_t dx_feed_once(const SiteContext& ctx, DxFeedState& st, FeedQueue& queue = feed_queue());
void run_dx_feed(const SiteContext& ctx, std::stop_token stop);

}  // namespace quorin::site
