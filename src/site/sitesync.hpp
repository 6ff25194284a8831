#pragma once
// Site sync: heard stations (summed per station, receiver and clock hour) and
// new or changed QSOs go to the site's ingest endpoint in one JSON POST per
// cycle. Keyset marks in the settings table and the heard rows' dirty flag
// make each cycle send only what the site has not accepted yet.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "logbook/qso_store.hpp"
#include "site/context.hpp"

namespace quorin::site {

inline constexpr int64_t kSyncHeardLimit = 6000;
inline constexpr int64_t kSyncQsoLimit = 1000;
inline constexpr auto kSyncTimeout = std::chrono::seconds(30);

struct SiteSyncBatch {
  std::string base, token;
  std::string payload;  // compact JSON: {"observations":[...],"qsos":[...]}
  size_t observations = 0, qsos = 0;
  logbook::ChangeMark heard_mark, qso_mark;
  std::vector<std::pair<int64_t, int64_t>> clear;  // (heard id, count)
};

// One collection under the database lock; none when sharing is off, the
// program is not registered, or nothing is new. Throws core::Error.
std::optional<SiteSyncBatch> collect_site_sync(const SiteContext& ctx);
// Posts the batch and, once the site accepts it, clears the dirty flags and
// moves the marks. Throws core::Error with the cycle's error text.
void send_site_sync(const SiteContext& ctx, const SiteSyncBatch& b);
// Collection and sending; answers whether a batch was accepted.
bool site_sync_once(const SiteContext& ctx);

struct SyncTimes {
  std::chrono::seconds first_wait, pause;
};
// 60 s then every 300 s; with QUORIN_SYNC_FAST exactly "1", 3 s then 5 s.
SyncTimes sync_times();
void run_site_sync(const SiteContext& ctx, std::stop_token stop);

}  // namespace quorin::site
