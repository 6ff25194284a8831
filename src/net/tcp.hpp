#pragma once
// Addresses and the one TCP connect of the program: name resolution into a
// list of addresses, "host:port" texts, and a connect that tries every
// address in turn within a time-out and can be stopped.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace quorin::net {

// A failure the system numbered: the text is core::os_error_text's, the
// number is kept for a caller that words it its own way.
struct SystemError : core::Error {
  explicit SystemError(int err) : core::Error(core::os_error_text(err)), code(err) {}
  int code;
};

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Every address of host and port, in the resolver's order. A bracketed host
// ("[::1]") is resolved without its brackets. Throws core::Error with the
// resolver's text (SystemError when the resolver names a system error), or
// "no address" when it gives none.
std::vector<Address> resolve(const std::string& host, uint16_t port, int socktype = SOCK_STREAM);

// "host:port" split at the last colon (the port read as decimal digits with
// an optional "+"); without a colon the whole text is the host and the port
// is `default_port`. None for an empty or unreadable port.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text, uint16_t default_port);

struct ConnectOptions {
  std::chrono::milliseconds timeout{3000};  // for each address
  // When set, asked every `step` while a connect waits: true ends it.
  std::function<bool()> stopped;
  std::chrono::milliseconds step{200};
  bool no_delay = false;  // TCP_NODELAY on the connected socket
  bool blocking = true;   // false: the socket stays non-blocking
};

// Connects to each address in turn. Throws SystemError with the last
// failure (core::Error "no address" for an empty list); answers an
// empty descriptor when `stopped` ended it.
core::Fd tcp_connect(const std::vector<Address>& addresses, const ConnectOptions& options = {});

}  // namespace quorin::net
