#include "app/background.hpp"

#include <mutex>

namespace quorin {

void refresh_receivers_at_start_task(App&) {}
void run_site_sync(App&) {}
void start_remote_access(App&) {}
void run_dx_feed(App&) {}
void run_cloud_scheduler(App&) {}
void load_sat_cache(App&) {}
void exit_ping(App&) {}

namespace {
std::mutex g_mu;
std::optional<std::filesystem::path> g_resource_dir;
}  // namespace

void set_resource_dir(const std::filesystem::path& p) {
  std::lock_guard g(g_mu);
  if (!g_resource_dir) g_resource_dir = p;
}

std::optional<std::filesystem::path> resource_dir() {
  std::lock_guard g(g_mu);
  return g_resource_dir;
}

}  // namespace quorin
