#pragma once
// The two roads of a phone: the listener on the home network and the link to
// the site's relay, each running the one phone session. Everything stops
// when the context's stop token is asked to.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "remote/context.hpp"

namespace quorin::remote {

// Until stopped: listens on 0.0.0.0:port while the listener is wanted (see
// pairing.hpp) and runs a session per connection on a thread of its own. A
// port that cannot be opened is logged and tried again only once the
// listener has been unwanted in between.
void run_phone_listener(const RemoteContext& ctx, uint16_t port);
// Keeps the host side of the relay link open until stopped.
void run_site_link(const RemoteContext& ctx);

// Connection threads still running (the owner waits for none before the
// state they use goes away).
int live_phone_links();
bool wait_phone_links_idle(std::chrono::milliseconds timeout);

// Pairing attempts, counted before they are checked so that links guessing
// at the same instant cannot slip past the count: five from one address
// within 10 min lock it for 60 s, doubling with every repeat up to an hour;
// and code attempts from all addresses together are held to 30 a minute.
// The table keeps at most kMaxAddresses addresses, forgetting the quiet ones
// first.
class AttemptLimiter {
 public:
  static constexpr size_t kMaxAddresses = 4096;
  static constexpr size_t kCodesPerMinute = 30;
  // Takes one attempt for `who`; false when it may not try now. Attempts
  // with the pairing code (`code`) also count against the global limit.
  bool attempt(const std::string& who, bool code = true);
  // The attempt was right: the address starts afresh, and a code attempt
  // is given back to the global limit.
  void succeeded(const std::string& who, bool code = true);
  size_t addresses();
  static AttemptLimiter& process();
  void reset();

 private:
  struct Record;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Record>> records_;
  std::deque<core::Clock::steady_tp> codes_;  // code attempts of the last minute
  std::optional<core::Clock::steady_tp> last_sweep_;
};

// Starts both threads (port 0: no listener); the destructor stops them and
// waits for every link.
class RemoteAccess {
 public:
  RemoteAccess(RemoteContext ctx, uint16_t port, bool site_link = true);
  ~RemoteAccess();
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

 private:
  std::stop_source stop_;
  std::jthread lan_, site_;
};

}  // namespace quorin::remote
