#pragma once
// The decode sink: where a decode becomes the decode counter, "rx:decode",
// a heard row with "log:heard", a spot report and "wsjtx:decode". The
// latest decodes are also kept for the tests and the status.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "app/json.hpp"
#include "logbook/cty.hpp"
#include "receiver/records.hpp"

namespace quorin {
class App;
}

namespace quorin::receiver {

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

// The DecodeSink of rx_start: looks the application state up on every call.
// Safe on any thread; emits only while it holds no lock.
DecodeSink make_decode_sink(App& app, std::shared_ptr<DecodeLog> log);

// The "rx:decode" payload of one decode.
Json decode_event(const SlotDecode& d, const logbook::CtyTable* cty);

// Receiver events go to connected phones first, then to the window.
void emit_rx_event(App& app, std::string_view name, const Json& payload);

}  // namespace quorin::receiver
