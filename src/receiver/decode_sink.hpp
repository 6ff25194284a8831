#pragma once
// The decode sink: where a decode becomes the decode counter, "rx:decode",
// a heard row with "log:heard", a spot report and "wsjtx:decode". The
// latest decodes are also kept for the tests and the status.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "logbook/cty.hpp"
#include "logbook/db.hpp"
#include "receiver/heard_entry.hpp"
#include "receiver/records.hpp"

namespace quorin::receiver {

struct ReceiverState;

class DecodeLog {
 public:
  static constexpr size_t kKeep = 500;
  void add(SlotDecode d);
  std::vector<SlotDecode> recent() const;
  uint64_t total() const;

 private:
  mutable std::mutex mu_;
  std::deque<SlotDecode> recent_;
  uint64_t total_ = 0;
};

// What a decode reaches of the application at the moment it arrives.
struct DecodeStores {
  std::shared_ptr<const void> keep;  // keeps the pointed-to stores alive
  core::Guarded<logbook::Db>* db = nullptr;
  core::Guarded<ReceiverState>* rx = nullptr;
  std::shared_ptr<const logbook::CtyTable> cty;
  HeardSpots spots;
};

// What the application hands the decode sink.
struct DecodeSinkContext {
  // Asked on every decode; none while start-up has not finished.
  std::function<std::optional<DecodeStores>()> stores;
  EventEmitter emit_rx;      // receiver events: phones, then the window
  EventEmitter emit_window;  // the window only
};

// The DecodeSink of rx_start. Safe on any thread; emits only while it holds
// no lock.
DecodeSink make_decode_sink(DecodeSinkContext ctx, std::shared_ptr<DecodeLog> log);

// The "rx:decode" payload of one decode.
Json decode_event(const SlotDecode& d, const logbook::CtyTable* cty);

}  // namespace quorin::receiver
