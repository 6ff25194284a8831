#pragma once
// The call-sign lookup client: its user agent and time-out are fixed at start.
#include <chrono>
#include <string>

namespace quorin::services {

struct LookupClient {
  std::string user_agent = "Kestrelon/0.2";
  std::chrono::seconds timeout{12};
};

}  // namespace quorin::services
