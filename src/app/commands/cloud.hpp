#pragma once
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "site/context.hpp"

namespace quorin {
struct AppState;
}

namespace quorin::commands {

// What the site services get of the program: the logbook, the country
// table, the page's events and the data folder.
site::SiteContext site_context(App& app, AppState& st);

// cloud_backup_now, cloud_info, cloud_restore, cloud_code, cloud_link
void install_cloud(Dispatcher& d);

}  // namespace quorin::commands
