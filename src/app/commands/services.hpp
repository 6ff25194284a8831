#pragma once
// logup_run, qsl_sync, online_lookup; the upload after add_qso and the
// lookup behind own_grid_guess.
#include "app/dispatcher.hpp"
#include "services/logup.hpp"
#include "services/lookup.hpp"
#include "services/qsl.hpp"

namespace quorin {

class App;
struct AppState;

// Starts the background upload that follows a new contact.
void spawn_logup_after_add(App& app);

namespace commands {
void install_services(Dispatcher& d);

// The upload run's view of the application: the logbook, "logup:state" to
// the window, the exit as its stop.
services::LogupContext logup_context(App& app, const std::shared_ptr<AppState>& st);

Json to_json(const services::UploadStatus& s);
Json to_json(const services::LookupResult& r);
Json to_json(const services::QslSyncResult& r);
}  // namespace commands

}  // namespace quorin
