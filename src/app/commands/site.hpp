#pragma once
#include "app/dispatcher.hpp"
#include "site/diag.hpp"

namespace quorin {
struct AppState;
}

namespace quorin::commands {

// What the diagnostics report reads of the program.
site::DiagContext diag_context(AppState& st);

// site_post, site_get, site_upload, update_check, update_install, diag_send
void install_site(Dispatcher& d);

}  // namespace quorin::commands
