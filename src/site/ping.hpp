#pragma once
// The last word to the site at exit: {"bye":true,"install_id":...}, waited
// for at most 2 s, name resolution included; the answer is not read.
#include <chrono>
#include <string>
#include <string_view>

#include "site/context.hpp"

namespace quorin::site {

inline constexpr auto kExitPingBound = std::chrono::seconds(2);

std::string exit_ping_body(std::string_view install_id);
// Posts `body` to the full address; the request runs on a thread of its own
// and is left behind after `bound`. Answers whether the site answered
// (any status) in time.
bool post_json(const std::string& url, const std::string& body,
               std::chrono::milliseconds bound = kExitPingBound);
// Only with a non-empty install_id; never logs, never throws.
void exit_ping(const SiteContext& ctx);

}  // namespace quorin::site
