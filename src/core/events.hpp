#pragma once
// Events from the core to the page. emit() never blocks for long and never
// throws: whoever carries events (the page bridge) queues them itself.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin::core {

// What a subsystem is handed to send events through (to the page, the
// phones, or a test).
using EventEmitter = std::function<void(std::string_view name, const Json& payload)>;

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void event(std::string_view name, const Json& payload) = 0;
};

class Events {
 public:
  void emit(std::string_view name, const Json& payload = nullptr) const;
  // nullptr: events are dropped (no page connected).
  void set_sink(std::shared_ptr<EventSink> s);
  std::shared_ptr<EventSink> sink() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<EventSink> sink_;
};

}  // namespace quorin::core
