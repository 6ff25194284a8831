#pragma once
// remote_push, remote_info.
#include "app/dispatcher.hpp"
#include "remote/context.hpp"

namespace quorin {
class App;
struct AppState;
}  // namespace quorin

namespace quorin::commands {

void install_remote(Dispatcher& d);
// The logbook, the receiver, the window's events and the worker pool.
remote::RemoteContext remote_context(App& app, AppState& st);

}  // namespace quorin::commands
