#pragma once
// rx_start, rx_stop, rx_status, rx_command; the receiver directory's
// kiwi_list, kiwi_list_limited and kiwi_info.
#include "app/dispatcher.hpp"
#include "receiver/decode_sink.hpp"
#include "receiver/records.hpp"
#include "websdr/directory.hpp"

namespace quorin::commands {

void install_receiver(Dispatcher& d);

// The EventEmitter of rx_start: the receiver's events to the paired phones,
// then to the window.
core::EventEmitter make_rx_emitter(App& app);

// The decode sink's view of the application: its stores and both emitters.
receiver::DecodeSinkContext decode_sink_context(App& app);

// The directory's view of the application: data folder, window events, the
// running KiwiSDR session (none before the state exists) and the pool.
websdr::DirectoryContext directory_context(App& app);

}  // namespace quorin::commands
