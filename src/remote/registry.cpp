/*
 * Tracks the phones now connected and hands outgoing messages to each phone's queue. The list
 * lives in a Guarded vector; when a queue reports Closed, offer_all drops that phone from the
 * list, while a full queue just misses that message. Status events are held to one per 400 ms
 * unless running or message changed, and waterfall and audio go only to phones whose flags ask for
 * them. A PoisonedLock is swallowed, leaving the call with no effect or an empty answer. A
 * separate counter changes whenever the normalized pairing code changes.
 */
#include "remote/registry.hpp"

#include <optional>

#include "core/guarded.hpp"
#include "remote/records.hpp"

namespace quorin::remote {

namespace {

constexpr auto kStatusEvery = std::chrono::milliseconds(400);

core::Guarded<std::vector<PhoneEntry>>& registry() {
  static core::Guarded<std::vector<PhoneEntry>> r;
  return r;
}

// Starts at 1, so the first id handed out is 1.
std::atomic<uint64_t> g_next_session{1};

// The last forwarded status: when, and the two fields whose change is never
// held back (a stop inside the window must still reach the phone).
struct LastStatus {
  std::optional<core::Clock::steady_tp> at;
  Json running;
  Json message;
};
core::Guarded<LastStatus>& last_status() {
  static core::Guarded<LastStatus> s;
  return s;
}

std::mutex g_code_mu;
// Empty until the first note_phone_code.
std::optional<std::string> g_code;
std::atomic<uint64_t> g_code_generation{0};

template <class Skip>
void offer_all(const OutMessage& m, Skip&& skip) {
  try {
    registry().with([&](std::vector<PhoneEntry>& list) {
      // erase returns the next iterator; advancing after an erase as well would skip an entry.
      for (auto it = list.begin(); it != list.end();) {
        if (skip(*it)) {
          ++it;
          continue;
        }
        // Full is neither removed nor retried; that phone just misses this message.
        if (it->sender->offer(m) == PhoneQueue::Offer::Closed)
          it = list.erase(it);
        else
          ++it;
      }
    });
  } catch (const core::PoisonedLock&) {
  }
}

template <class Pred>
bool any_entry(Pred&& p) {
  try {
    return registry().with([&](const std::vector<PhoneEntry>& list) {
      for (const auto& e : list)
        if (p(e)) return true;
      return false;
    });
  } catch (const core::PoisonedLock&) {
    return false;
  }
}

// A missing key and a non-object status both give null, so a field absent twice counts as
// unchanged.
Json field(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? Json(nullptr) : *it;
}

// Whether this status goes out now; stores it as the last forwarded one.
bool take_status(const Json& status) {
  try {
    return last_status().with([&](LastStatus& s) {
      const auto now = core::clock().now();
      Json running = field(status, "running"), message = field(status, "message");
      // The first status always goes out, since at is empty. With the same running and message at
      // 0, 100 and 500 ms, only the first and third go out; a change at 100 ms would go out at
      // once and restart the 400 ms.
      const bool changed = s.at && (running != s.running || message != s.message);
      if (s.at && now - *s.at < kStatusEvery && !changed) return false;
      s.at = now;
      s.running = std::move(running);
      s.message = std::move(message);
      return true;
    });
  } catch (const core::PoisonedLock&) {
    return false;
  }
}

}  // namespace

PhoneQueue::Offer PhoneQueue::offer(const OutMessage& m) {
  std::lock_guard g(mu_);
  if (closed_) return Offer::Closed;
  // A full queue keeps its older items and refuses the new one.
  if (items_.size() >= kPhoneQueue) return Offer::Full;
  items_.push_back(m);
  return Offer::Accepted;
}

std::deque<OutMessage> PhoneQueue::take_all() {
  std::lock_guard g(mu_);
  // Swapping in an empty deque keeps the lock for the exchange only, not while the items are sent.
  return std::exchange(items_, {});
}

void PhoneQueue::close() {
  std::lock_guard g(mu_);
  closed_ = true;
  // After close, queued items are dropped and every later offer reports Closed, so the next
  // offer_all drops the entry.
  items_.clear();
}

size_t PhoneQueue::size() const {
  std::lock_guard g(mu_);
  return items_.size();
}

uint64_t take_session_id() { return g_next_session.fetch_add(1); }

bool any_phone_connected() {
  try {
    return registry().with([](const std::vector<PhoneEntry>& list) { return !list.empty(); });
  } catch (const core::PoisonedLock&) {
    return false;
  }
}

void add_phone(PhoneEntry e) {
  try {
    registry().with([&](std::vector<PhoneEntry>& list) {
      // An entry with the same session id is replaced, so ids stay unique in the list.
      std::erase_if(list, [&](const PhoneEntry& x) { return x.session_id == e.session_id; });
      list.push_back(std::move(e));
    });
  } catch (const core::PoisonedLock&) {
  }
}

void remove_phone(uint64_t session_id) {
  try {
    registry().with([&](std::vector<PhoneEntry>& list) {
      std::erase_if(list, [&](const PhoneEntry& x) { return x.session_id == session_id; });
    });
  } catch (const core::PoisonedLock&) {
  }
}

Json list_phones() {
  Json out = Json::array();
  try {
    registry().with([&](const std::vector<PhoneEntry>& list) {
      const auto now = core::clock().now();
      for (const auto& e : list) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - e.connected_at).count();
        Json p = Json::object();
        p["name"] = e.client;
        // A connected_at later than now reports 0 rather than a negative count.
        p["secs"] = static_cast<uint64_t>(std::max<int64_t>(0, secs));
        p["via"] = e.via;
        out.push_back(std::move(p));
      }
    });
  } catch (const core::PoisonedLock&) {
    return Json::array();
  }
  return out;
}

void send_to_phones(const OutMessage& m, bool audio_only) {
  // With audio_only false no phone is skipped.
  offer_all(m, [&](const PhoneEntry& e) { return audio_only && !e.audio_on->load(); });
}

void push_remote_event(std::string_view name, const Json& payload) {
  if (!any_phone_connected()) return;
  // Audio reaches phones only as binary frames through push_remote_audio, never as a JSON event.
  if (name == "rx:audio") return;
  // take_status stores only statuses it lets through, so the window runs from the last one sent.
  if (name == "rx:status" && !take_status(payload)) return;
  if (name == "rx:wf") {
    // Checked first, so no text is built when no phone wants the waterfall.
    if (!any_entry([](const PhoneEntry& e) { return e.wf_on->load(); })) return;
    // Built once; every queue gets the same shared string.
    OutMessage m{false, std::make_shared<const std::string>(event_message(name, payload))};
    offer_all(m, [](const PhoneEntry& e) { return !e.wf_on->load(); });
    return;
  }
  send_to_phones(OutMessage{false, std::make_shared<const std::string>(event_message(name, payload))}, false);
}

void push_remote_audio(uint32_t rate, std::span<const float> samples) {
  if (!any_entry([](const PhoneEntry& e) { return e.audio_on->load(); })) return;
  send_to_phones(OutMessage{true, std::make_shared<const std::string>(audio_frame(rate, samples))}, true);
}

void note_phone_code(std::string_view code) {
  std::string c = normalize_code(code);
  std::lock_guard g(g_code_mu);
  // The same code after normalizing leaves the counter alone: " abc" then "ABC" count as one code.
  if (g_code && *g_code == c) return;
  g_code = c;
  g_code_generation.fetch_add(1);
}

uint64_t phone_code_generation() { return g_code_generation.load(); }

void reset_registry_for_test() {
  registry().with([](std::vector<PhoneEntry>& list) { list.clear(); });
  // Clearing the stored status lets the next status go out at once.
  last_status().with([](LastStatus& s) { s = LastStatus{}; });
}

}  // namespace quorin::remote
