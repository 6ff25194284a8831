#pragma once
// The paired phones of the process and the forwarding of receiver events and
// audio to them. Forwarding never waits for a phone: each has a queue of 64
// messages, and what does not fit is dropped for that phone.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quorin::remote {

inline constexpr size_t kPhoneQueue = 64;

struct OutMessage {
  bool binary = false;
  std::shared_ptr<const std::string> data;
};

// Many producers, one consumer (the session), never blocking.
class PhoneQueue {
 public:
  enum class Offer { Accepted, Full, Closed };
  Offer offer(const OutMessage& m);
  std::deque<OutMessage> take_all();
  void close();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<OutMessage> items_;
  bool closed_ = false;
};

struct PhoneEntry {
  std::shared_ptr<PhoneQueue> sender;
  std::string client;
  core::Clock::steady_tp connected_at;
  std::shared_ptr<std::atomic<bool>> audio_on;
  std::shared_ptr<std::atomic<bool>> wf_on;
  std::string via;  // "site" or "lan"
  uint64_t session_id = 0;
};

// The next session's id: 1, 2, 3 …
uint64_t take_session_id();

bool any_phone_connected();
// Replaces the entry of the same session, or appends.
void add_phone(PhoneEntry e);
void remove_phone(uint64_t session_id);
// [{name, secs, via}] in pairing order.
Json list_phones();
void send_to_phones(const OutMessage& m, bool audio_only);

void push_remote_event(std::string_view name, const Json& payload);
void push_remote_audio(uint32_t rate, std::span<const float> samples);

// The pairing code changed: every link ends (the site link reopens with the
// new code). Sessions compare the generation they began with.
void note_phone_code(std::string_view code);
uint64_t phone_code_generation();

// Empties the registry and the status throttle (tests only).
void reset_registry_for_test();

}  // namespace quorin::remote
