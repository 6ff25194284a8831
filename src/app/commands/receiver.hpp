#pragma once
// rx_start, rx_stop, rx_status, rx_command.
#include "app/dispatcher.hpp"
#include "receiver/records.hpp"

namespace quorin {

namespace commands {
void install_receiver(Dispatcher& d);
}  // namespace commands

namespace receiver {
// The EventEmitter of rx_start: the receiver's events to the window. (The
// phone's forwarding joins here once remote access exists.)
EventEmitter make_rx_emitter(App& app);
}  // namespace receiver

}  // namespace quorin
