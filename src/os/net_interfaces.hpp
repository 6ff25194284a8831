#pragma once
// The computer's network interfaces with their addresses, and its name.
#include <optional>
#include <string>
#include <vector>

namespace quorin::os {

struct InterfaceAddress {
  std::string name;     // "eth0", "lo", "docker0"
  bool ipv6 = false;
  std::string address;  // dotted decimal, or the IPv6 text form
};

// Every IPv4 and IPv6 address in the system's listing order; none when the
// listing fails.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

// What `hostname` prints; empty when the system cannot tell.
std::string host_name();

}  // namespace quorin::os
