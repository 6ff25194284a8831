/*
 * Keeps process-wide PTT totals in one guarded record: key-downs, failures and keyed time.
 * count_ptt_change updates the record after each PTT result. take_tx_counters hands out the totals
 * and clears them, keeping the sub-second remainder of keyed time. A poisoned lock is swallowed:
 * changes are dropped and reads return zeros.
 */
#include "audio/txcounters.hpp"

#include <chrono>
#include <optional>

#include "core/clock.hpp"
#include "core/guarded.hpp"

namespace quorin::audio {
namespace {

struct Counters {
  uint32_t count = 0;
  uint64_t keyed_ms = 0;  // whole seconds go out at a read, the rest stays
  uint32_t errors = 0;
  std::optional<core::Clock::steady_tp> keyed_since;
};

core::Guarded<Counters>& counters() {
  static core::Guarded<Counters> c;
  return c;
}

uint64_t ms_since(core::Clock::steady_tp t, core::Clock::steady_tp now) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
  // A clock that appears to run backwards adds nothing.
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

}  // namespace

void count_ptt_change(bool key_down, bool succeeded) {
  const auto now = core::clock().now();
  try {
    counters().with([&](Counters& c) {
      if (!succeeded) {
        c.errors += 1;
        // A failed change ends any open keying period without counting it.
        c.keyed_since.reset();
      } else if (key_down) {
        c.count += 1;
        c.keyed_since = now;
      } else if (c.keyed_since) {
        // A key-up with no recorded key-down adds no time.
        c.keyed_ms += ms_since(*c.keyed_since, now);
        c.keyed_since.reset();
      }
    });
  } catch (const core::PoisonedLock&) {
  }
}

TxCountersRead take_tx_counters() {
  const auto now = core::clock().now();
  try {
    return counters().with([&](Counters& c) {
      uint64_t ms = c.keyed_ms;
      if (c.keyed_since) {
        ms += ms_since(*c.keyed_since, now);
        // Ongoing keying is split at the read: time so far counts now, and the rest counts at a
        // later read. For example, 2500 ms reports 2 s and keeps 500 ms.
        c.keyed_since = now;
      }
      TxCountersRead r{c.count, static_cast<uint32_t>(ms / 1000), c.errors};
      c.count = 0;
      c.errors = 0;
      c.keyed_ms = ms % 1000;
      return r;
    });
  } catch (const core::PoisonedLock&) {
    return {};
  }
}

void reset_tx_counters_for_test() {
  auto& g = counters();
  // Rebuilds the record in place, so references that counters() already returned stay valid.
  g.~Guarded<Counters>();
  new (&g) core::Guarded<Counters>();
}

void poison_tx_counters_for_test() { counters().poison_for_test(); }

}  // namespace quorin::audio
