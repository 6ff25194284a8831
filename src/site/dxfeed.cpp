/*
 * Collects decoded spots and shares them with the site as a DX feed. Decode threads call offer on
 * the process-wide FeedQueue, which keeps one spot per call, band and mode (the strongest) up to a
 * cap. run_dx_feed wakes every kDxFeedPause and calls dx_feed_once, which empties the queue,
 * checks the sharing settings and the token, adds receiver names and positions from a cached
 * receivers.json index, and posts the batch as JSON to /api/v1/dx. DxFeedState carries the index,
 * its build time and the last warning time from one cycle to the next.
 */
#include "site/dxfeed.hpp"

#include <utility>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/db.hpp"
#include "site/client.hpp"
#include "site/wait.hpp"

namespace quorin::site {

Json to_json(const FeedSpot& s) {
  Json o = Json::object();
  o["call"] = s.call;
  o["band"] = s.band;
  o["mode"] = s.mode;
  o["khz"] = s.khz;
  o["snr"] = s.snr;
  o["grid"] = s.grid;
  o["receiver"] = s.receiver;
  o["rx_name"] = s.rx_name;
  o["rx_loc"] = s.rx_loc;
  // A missing coordinate becomes JSON null.
  o["rx_lat"] = s.rx_lat ? Json(*s.rx_lat) : Json(nullptr);
  o["rx_lon"] = s.rx_lon ? Json(*s.rx_lon) : Json(nullptr);
  return o;
}

// For the same call, band and mode only a strictly stronger SNR replaces the kept spot: with K1ABC
// 20m FT8 at -12 kept, -8 replaces it and returns true, while -12 returns false. When full, new
// keys are refused but upgrades still go in. A guard error also answers false.
bool FeedQueue::offer(FeedSpot s) {
  try {
    return q_.with([&](std::vector<FeedSpot>& q) {
      // Linear scan: the cap bounds it, and decode threads only pass through.
      for (FeedSpot& old : q) {
        if (old.call == s.call && old.band == s.band && old.mode == s.mode) {
          if (s.snr <= old.snr) return false;
          old = std::move(s);
          return true;
        }
      }
      if (q.size() >= kFeedQueueCap) return false;
      q.push_back(std::move(s));
      return true;
    });
  } catch (const core::Error&) {
    return false;
  }
}

std::vector<FeedSpot> FeedQueue::take_all() {
  // Swaps in an empty vector, so the lock is held only for the swap and later offers go into the
  // next batch.
  return q_.with([](std::vector<FeedSpot>& q) { return std::exchange(q, {}); });
}

size_t FeedQueue::size() const {
  return q_.with([](const std::vector<FeedSpot>& q) { return q.size(); });
}

FeedQueue& feed_queue() {
  static FeedQueue q;
  return q;
}

}  // namespace quorin::site

// --- the sharing task ------------------------------------------------------

namespace quorin::site {
namespace {

const std::string& feed_target() {
  static const std::string t = core::log::target_for("dxfeed");
  return t;
}

std::string setting_or_empty(logbook::Db& db, std::string_view key) {
  try {
    return logbook::get_setting(db, key).value_or("");
  } catch (const core::Error&) {
    return "";
  }
}

// Limited to one warning a minute; only a written one restarts the minute.
void warn_limited(DxFeedState& st, const std::string& msg) {
  auto now = core::clock().now();
  // A suppressed warning does not move the time, so one is written at most once per
  // kDxFeedWarnGap.
  if (st.last_warning && now - *st.last_warning <= kDxFeedWarnGap) return;
  st.last_warning = now;
  core::log::warn(feed_target(), "{}", msg);
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Same keys as to_json, set in alphabetical order.
Json share_json(const FeedSpot& s) {
  Json o = Json::object();
  o["band"] = s.band;
  o["call"] = s.call;
  o["grid"] = s.grid;
  o["khz"] = s.khz;
  o["mode"] = s.mode;
  o["receiver"] = s.receiver;
  o["rx_lat"] = opt(s.rx_lat);
  o["rx_loc"] = s.rx_loc;
  o["rx_lon"] = opt(s.rx_lon);
  o["rx_name"] = s.rx_name;
  o["snr"] = s.snr;
  return o;
}

std::string dx_feed_body(const std::vector<FeedSpot>& spots) {
  Json list = Json::array();
  for (const auto& s : spots) list.push_back(share_json(s));
  Json body = Json::object();
  body["spots"] = std::move(list);
  // Invalid UTF-8 is replaced rather than making dump throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

size_t dx_feed_once(const SiteContext& ctx, DxFeedState& st, FeedQueue& queue) {
  std::vector<FeedSpot> spots;
  try {
    spots = queue.take_all();
  } catch (const core::Error&) {
    return 0;
  }
  // The batch is already out of the queue: on every early return below, including a failed send,
  // its spots are not put back.
  if (spots.empty()) return 0;

  bool share = false;
  std::string token;
  try {
    ctx.db->with([&](logbook::Db& db) {
      // Sharing needs site_share set to "1"; a missing dx_share counts as on.
      share = setting_or_empty(db, "site_share") == "1" && setting_or_empty(db, "dx_share") != "0";
      token = core::text::trim(setting_or_empty(db, "site_token"));
    });
  } catch (const core::Error&) {
    return 0;
  }
  std::string base = core::env::site_base_url();
  if (!share || token.empty() || base.empty()) return 0;

  auto now = core::clock().now();
  // The index is rebuilt when never built or older than kDxFeedIndexAge. The build time is set
  // even when reading fails, so a missing file is not read again each cycle.
  if (!st.built || now - *st.built > kDxFeedIndexAge) {
    st.index.clear();
    if (ctx.data_dir) {
      if (auto dir = ctx.data_dir()) {
        double now_s = std::chrono::duration<double>(core::clock().wall().time_since_epoch()).count();
        if (auto idx = read_receiver_index(*dir / "receivers.json", now_s, true)) st.index = std::move(*idx);
      }
    }
    st.built = now;
  }
  for (FeedSpot& s : spots) {
    // Spots from "rig" get no receiver details; others are looked up by their lower-cased receiver
    // name.
    if (s.receiver == "rig") continue;
    auto it = st.index.find(core::text::to_lower(s.receiver));
    if (it == st.index.end()) continue;
    s.rx_name = it->second.name;
    s.rx_loc = it->second.loc;
    s.rx_lat = it->second.gps ? std::optional(it->second.gps->first) : std::nullopt;
    s.rx_lon = it->second.gps ? std::optional(it->second.gps->second) : std::nullopt;
  }

  SiteRequest r;
  r.method = "POST";
  r.path = "/api/v1/dx";
  r.timeout = kDxFeedTimeout;
  r.stop = ctx.stop;
  r.headers.emplace_back("authorization", bearer(token));
  r.headers.emplace_back("content-type", "application/json");
  r.body = dx_feed_body(spots);
  try {
    SiteAnswer a = site_request(base, r);
    if (!a.ok()) {
      warn_limited(st, "dx cluster: site answered " + status_text(a.status));
      return 0;
    }
  } catch (const core::Error& e) {
    warn_limited(st, std::string("dx cluster: ") + e.what());
    return 0;
  }
  core::log::debug(feed_target(), "dx cluster: sent {} spots", spots.size());
  // Answers the number of spots posted; 0 means nothing was sent this cycle.
  return spots.size();
}

void run_dx_feed(const SiteContext& ctx, std::stop_token stop) {
  // The copy carries the task's stop token, so a request in flight ends when the task is stopped.
  SiteContext c = ctx;
  c.stop = stop;
  DxFeedState st;
  while (wait_or_stop(stop, kDxFeedPause)) dx_feed_once(c, st);
}

}  // namespace quorin::site
