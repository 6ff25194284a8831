#pragma once
// Running counters of this program's own transmissions since they were last
// read: keyings, keyed seconds and failed keying changes. Time is kept in
// milliseconds and handed out in whole seconds; the rest carries to the next
// read, so short keyings add up instead of vanishing.
#include <cstdint>

namespace quorin::audio {

struct TxCountersRead {
  uint32_t count = 0;
  uint32_t seconds = 0;
  uint32_t errors = 0;
};

// Every keying change ends here (the CAT layer's PTT counting hook).
void count_ptt_change(bool key_down, bool succeeded);
// Hands the counters out and starts them afresh; a poisoned lock gives zeros.
TxCountersRead take_tx_counters();
// Tests: back to the program's start, or a poisoned lock.
void reset_tx_counters_for_test();
void poison_tx_counters_for_test();

}  // namespace quorin::audio
