#include "app/background.hpp"

#include "app/app.hpp"
#include "app/commands/cloud.hpp"
#include "app/state.hpp"
#include "site/cloud.hpp"
#include "site/dxfeed.hpp"
#include "site/ping.hpp"
#include "site/sitesync.hpp"

namespace quorin {

void refresh_receivers_at_start_task(App&) {}
void start_remote_access(App&) {}

// Each site task lives in its own thread owned by the state, which stops it
// before the state ends.
void run_site_sync(App& app) {
  auto st = app.state();
  if (!st) return;
  st->site_sync_task = std::jthread(
      [ctx = commands::site_context(app, *st)](std::stop_token stop) { site::run_site_sync(ctx, stop); });
}

void run_cloud_scheduler(App& app) {
  auto st = app.state();
  if (!st) return;
  st->cloud_task = std::jthread(
      [ctx = commands::site_context(app, *st)](std::stop_token stop) { site::run_cloud_scheduler(ctx, stop); });
}

void run_dx_feed(App& app) {
  auto st = app.state();
  if (!st) return;
  st->dx_feed_task = std::jthread(
      [ctx = commands::site_context(app, *st)](std::stop_token stop) { site::run_dx_feed(ctx, stop); });
}

void exit_ping(App& app) {
  if (auto st = app.state()) site::exit_ping(commands::site_context(app, *st));
}

}  // namespace quorin
