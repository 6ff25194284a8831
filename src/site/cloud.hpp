#pragma once
// The log-changed marker the cloud copy watches.
namespace quorin::site {

// Notes that the logbook changed since the last cloud copy. Never fails; safe
// to call with the database lock held.
void mark_log_changed();
// Answers whether the log changed and clears the marker.
bool take_log_changed();

}  // namespace quorin::site
