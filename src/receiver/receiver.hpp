#pragma once
// The receiver state: sessions started by rx_start live here.
namespace quorin::receiver {

struct ReceiverState {
  unsigned generation = 0;
};

inline ReceiverState new_receiver_state() { return {}; }

}  // namespace quorin::receiver
