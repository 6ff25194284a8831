#pragma once
// Background services started at the end of start-up.
#include <filesystem>
#include <optional>

namespace quorin {

class App;

void refresh_receivers_at_start_task(App& app);
void run_site_sync(App& app);
// The phone's two roads: the home-network listener and the site relay link.
void start_remote_access(App& app);
void run_dx_feed(App& app);
void run_cloud_scheduler(App& app);
// Loads the satellite cache and starts its refresh (app/commands/sats.cpp).
void load_sat_cache(App& app);
// Goodbye to the site at exit, at most 2 s; only with a non-empty install_id.
void exit_ping(App& app);

}  // namespace quorin
