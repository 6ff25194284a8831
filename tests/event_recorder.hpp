#pragma once
// The events a test saw, in arrival order, from any thread: the core's event
// sink (core::Events::set_sink) or a receiver session's emitter (emitter()).
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"

namespace quorin::test {

class EventRecorder : public core::EventSink {
 public:
  using Event = std::pair<std::string, core::Json>;

  void event(std::string_view name, const core::Json& payload) override {
    std::lock_guard g(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  // For a session that takes an emitter rather than a sink; the recorder
  // must outlive it.
  std::function<void(std::string_view, const core::Json&)> emitter() {
    return [this](std::string_view name, const core::Json& payload) { event(name, payload); };
  }

  std::vector<Event> all() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // Everything so far, leaving the recorder empty.
  std::vector<Event> take() {
    std::lock_guard g(mu_);
    return std::exchange(events_, {});
  }
  void clear() { take(); }
  std::vector<std::string> names() const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  // The payloads of the events of one name.
  std::vector<core::Json> named(const std::string& name) const {
    std::lock_guard g(mu_);
    std::vector<core::Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  size_t count(const std::string& name) const {
    std::lock_guard g(mu_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.first == name; }));
  }
  // Whether an "rx:status" carried this message.
  bool has_status(const std::string& message) const {
    for (const auto& s : named("rx:status"))
      if (s["message"] == message) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace quorin::test
