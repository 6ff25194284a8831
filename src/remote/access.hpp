#pragma once
// The two roads of a phone: the listener on the home network and the link to
// the site's relay, each running the one phone session. Everything stops
// when the context's stop token is asked to.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "remote/context.hpp"

namespace quorin::remote {

// Listens on 0.0.0.0:port until stopped and runs a session per connection
// on a thread of its own; logs and returns when the port cannot be opened.
void run_phone_listener(const RemoteContext& ctx, uint16_t port);
// Keeps the host side of the relay link open until stopped.
void run_site_link(const RemoteContext& ctx);

// Connection threads still running (the owner waits for none before the
// state they use goes away).
int live_phone_links();
bool wait_phone_links_idle(std::chrono::milliseconds timeout);

// Wrong pairing codes: five from one address within 10 min lock it for 60 s,
// doubling with every repeat up to an hour.
class AttemptLimiter {
 public:
  bool locked(const std::string& who);
  void failed(const std::string& who);
  void succeeded(const std::string& who);
  static AttemptLimiter& process();
  void reset();

 private:
  struct Record;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Record>> records_;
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
