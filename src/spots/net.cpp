/*
 * Wraps the system resolver and host:port splitting for the spot services; resolve hands back its
 * own copy of each address, so no addrinfo outlives the call, and Fd owns one descriptor.
 */
#include "spots/net.hpp"

#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace quorin::spots::net {

std::vector<Address> resolve(const std::string& host, uint16_t port, int socktype) {
  std::string name = host;
  // Brackets are removed only when both ends have one, so "[::1]" is looked up as "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? os_text(errno) : std::string(gai_strerror(rc));
    throw core::Error(text);
  }
  std::vector<Address> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    // An entry too long for sockaddr_storage is skipped rather than copied; if every entry is
    // skipped, the list is empty and "no address" is thrown.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address x;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    x.family = a->ai_family;
    out.push_back(x);
  }
  freeaddrinfo(res);
  if (out.empty()) throw core::Error("no address");
  return out;
}

std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text, uint16_t default_port) {
  // Splitting at the last colon makes "[::1]:4739" give host "[::1]" and port 4739, while a bare
  // "::1" gives host ":" and port 1.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::make_pair(std::string(text), default_port);
  auto port = core::text::parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, colon)), *port);
}

std::string os_text(int err) { return core::os_error_text(err); }

// Setting -1 after closing makes a second reset, or the destructor after a move, do nothing.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quorin::spots::net
