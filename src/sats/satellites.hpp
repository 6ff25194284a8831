#pragma once
// The satellite store of the process and everything that reads or refreshes
// it: the element-set cache on disk, the refresh task, pass lists, sky paths,
// ground tracks and the snapshot of all satellites with their next pass.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "sats/elements.hpp"
#include "sats/passes.hpp"

namespace quorin::sats {

// What the subsystem needs of the program.
struct SatConfig {
  // The cache folder, made when missing; none when it cannot be.
  std::function<std::optional<std::filesystem::path>()> tle_dir;
  // Scheme and host of the element-set service, asked at every fetch.
  std::function<std::string()> service_base;
};

struct Observer {
  double lat = 0, lon = 0;
  bool operator==(const Observer&) const = default;
};

struct NextPassCache {
  std::optional<Observer> key;
  std::vector<SatPass> passes;
  std::optional<core::Clock::steady_tp> computed_at;
  uint64_t generation = 0;  // counts the lists stored whole
};

struct SatState {
  NextPassCache next;
  std::vector<SatElements> sets;      // the main groups, merged
  std::vector<SatElements> starlink;  // as the service listed them
  std::optional<double> stamp;        // seconds since 1970 of the last full refresh
};

struct SatPosition {
  uint32_t norad = 0;
  std::string name, group;
  std::vector<std::string> groups;
  double lat = 0, lon = 0, alt_km = 0, speed_kms = 0, footprint_km = 0;
  std::optional<double> az, el, range_km, range_rate;
  std::optional<SatPass> next_pass;
};

struct SatNow {
  double time = 0;
  std::optional<Observer> observer;
  std::optional<double> tle_age_h;
  std::vector<SatPosition> sats;
};

inline constexpr double kFreshSeconds = 8 * 3600.0;
inline constexpr auto kCheckEvery = std::chrono::seconds(3600);
inline constexpr auto kRetryAfter = std::chrono::seconds(300);
inline constexpr double kNextPassValid = 1800.0;  // seconds of monotonic time
inline constexpr size_t kMinStarlink = 100;
// What one group's answer can hold; the rest of a larger answer is cut
// with a warning. The groups are a few hundred sets, starlink thousands.
inline constexpr size_t kMaxGroupSets = 2000;
inline constexpr size_t kMaxStarlinkSets = 12000;
// How long a snapshot waits for the next passes it set off; past that it
// answers with the passes as they stand, and the computation goes on.
inline constexpr auto kNextPassWait = std::chrono::milliseconds(500);

// The sets of one group's text, cut to what a group holds.
std::vector<SatElements> parse_group(std::string_view text, const std::string& group);

class Satellites {
 public:
  explicit Satellites(SatConfig cfg);
  ~Satellites();  // ends the refresh task
  Satellites(const Satellites&) = delete;
  Satellites& operator=(const Satellites&) = delete;

  core::Guarded<std::optional<SatState>>& store() { return store_; }

  // --- element sets and their cache
  std::optional<std::filesystem::path> tle_dir() const;
  // Start-up: the cache into the store when its stamp and a main group are
  // there. Never fails, never touches the network.
  void load_cache();
  // The hourly refresh on a thread of its own, started once.
  void start_refresh_task();
  // The full refresh: three main groups, the stamp, starlink, the store.
  // Answers the number of merged sets; throws Error with the text to show.
  uint64_t refresh_groups();
  // The starlink answer when it holds at least 100 sets; throws Error.
  std::string fetch_starlink();
  std::vector<SatElements> load_starlink_cache() const;

  // --- reading the store
  std::optional<SatElements> find_satellite(uint32_t norad);

  // --- computations
  std::vector<SatPass> passes_for_satellite(uint32_t norad, double lat, double lon, double hours,
                                            std::optional<double> from);
  std::vector<SkyPoint> sky_track(uint32_t norad, double lat, double lon, double from, double to);
  std::optional<SatTrack> ground_track(uint32_t norad, std::optional<double> at);
  SatNow satellites_now(std::optional<Observer> observer, std::optional<double> at, bool starlink);

  // Whether a next-pass computation runs now (tests).
  bool next_passes_running() const { return computing_.load(); }

 private:
  // The next passes for the observer: of every set, or only of those whose
  // cached pass has ended (`ended`). Runs on the computing thread.
  void compute_next_passes(Observer observer, std::optional<std::vector<uint32_t>> ended);
  void start_next_passes(Observer observer, std::optional<std::vector<uint32_t>> ended);
  std::string fetch_group(const std::string& group, long timeout_s);
  void refresh_cycle(bool& retry);
  void task_loop();

  SatConfig cfg_;
  core::Guarded<std::optional<SatState>> store_;
  std::atomic<bool> computing_{false};
  std::mutex next_mu_;
  std::condition_variable next_cv_;
  uint64_t next_runs_ = 0;  // computations finished
  std::thread next_thread_;

  std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  std::thread task_;
};

// Seconds since 1970 of the program's wall clock, with fraction; 0 before 1970.
double wall_now();

}  // namespace quorin::sats
