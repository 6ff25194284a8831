#pragma once
// The few socket pieces the spot services share: name resolution into a
// list of addresses, "host:port" texts, and a file descriptor that closes.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::spots::net {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Every address of host and port, in the resolver's order. A bracketed host
// ("[::1]") is resolved without its brackets. Throws core::Error with the
// resolver's text, or "no address" when it gives none.
std::vector<Address> resolve(const std::string& host, uint16_t port, int socktype);

// "host:port" split at the last colon (the port read as decimal digits with
// an optional "+"); without a colon the whole text is the host and the port
// is `default_port`. None for an empty or unreadable port.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text, uint16_t default_port);

// The text of an errno value, as the operating system words it.
std::string os_text(int err);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace quorin::spots::net
