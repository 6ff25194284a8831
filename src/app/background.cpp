#include "app/background.hpp"

#include "app/app.hpp"
#include "app/commands/cloud.hpp"
#include "app/commands/receiver.hpp"
#include "app/commands/remote.hpp"
#include "app/state.hpp"
#include "core/env.hpp"
#include "logbook/db.hpp"
#include "remote/access.hpp"
#include "remote/pairing.hpp"
#include "remote/records.hpp"
#include "remote/registry.hpp"
#include "site/cloud.hpp"
#include "site/dxfeed.hpp"
#include "site/ping.hpp"
#include "site/sitesync.hpp"

namespace quorin {

void refresh_receivers_at_start_task(App& app) {
  websdr::refresh_receivers_task(websdr::receiver_directory(), commands::directory_context(app), "kiwi list warm-up");
}

// Each site task lives in its own thread owned by the state, which stops it
// before the state ends.
void run_site_sync(App& app) {
  auto st = app.state();
  if (!st) return;
  st->site_sync_task = std::jthread(
      [ctx = commands::site_context(app, *st)](std::stop_token stop) { site::run_site_sync(ctx, stop); });
}

// The listener and the relay link live with the state, which stops them
// (and waits for every phone link) before the logbook and the receiver go.
void start_remote_access(App& app) {
  auto st = app.state();
  if (!st) return;
  auto ctx = commands::remote_context(app, *st);
  remote::note_phone_code(remote::read_phone_code(ctx));
  // The home-network listener opens only once remote access is used: a phone
  // paired before, or pairing opened on the Remote tab.
  const bool lan_on = st->db.with([](logbook::Db& db) { return logbook::get_setting(db, "phone_lan").value_or("1") != "0"; });
  remote::set_lan_allowed(lan_on);
  remote::load_paired_phones(core::env::data_dir() / "phones.json");
  st->remote = std::make_shared<remote::RemoteAccess>(std::move(ctx), remote::phone_port());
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
