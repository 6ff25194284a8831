#pragma once
// Element sets over HTTP(S): one GET with a time-out for the whole request.
#include <atomic>
#include <string>

#include "net/http.hpp"

namespace quorin::sats {

inline const std::string kUserAgent = std::string(net::kFixedUserAgent) + " (ham radio desktop; satellites)";
inline constexpr const char* kDefaultServiceBase = "https://celestrak.org";
// Element-set answers are a few MiB at most; anything far larger is refused.
inline constexpr size_t kMaxAnswerBytes = 32u << 20;

// The address of one group under a base of scheme and host.
std::string group_url(const std::string& base, const std::string& group);

// The body of a GET; throws Error with the client's text for a failed
// transfer and for a status from 400 to 599. `abort` ends a transfer early.
std::string http_get(const std::string& url, long timeout_s, const std::atomic<bool>* abort = nullptr);

}  // namespace quorin::sats
