#pragma once
// dx_start, dx_stop, dx_running, pota_spots; and what the spot services of
// start-up are handed: the WSJT-X listener's context and the addresses.
#include <string>

#include "app/dispatcher.hpp"
#include "spots/cluster.hpp"
#include "spots/wsjtx.hpp"

namespace quorin::commands {

void install_spots(Dispatcher& d);

// The cluster's events to the window, "dx:spot" with the spotted call's country.
spots::ClusterSink make_cluster_sink(App& app);

// The listener's view of the application (which must be set up), with the
// senders allowed to log besides this computer.
spots::WsjtxContext wsjtx_context(App& app, const spots::WsjtxSettings& settings);

// QUORIN_POTA_BASE, else the POTA service; QUORIN_PSK_COLLECTOR, else the
// PSK Reporter collector.
std::string pota_base();
std::string psk_collector();

}  // namespace quorin::commands
