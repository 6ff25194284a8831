#pragma once
// The one way to the maker's site: the base address plus a path, checked so
// that the token and the recovery code only ever go to the site itself.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"

namespace quorin::site {

// "Kestrelon/<version>", the network client's.
std::string user_agent();

inline constexpr size_t kMaxSiteAnswer = 16u << 20;  // bytes of an ordinary answer

inline constexpr const char* kBadSitePath = "a site path must begin with \"/\"";
inline constexpr const char* kLeavesSite = "the address leaves the site";
inline constexpr const char* kAnswerTooLarge = "the site's answer is too large";

// An answer body past the request's cap.
struct AnswerTooLarge : core::Error {
  AnswerTooLarge() : core::Error(kAnswerTooLarge) {}
};

struct SiteRequest {
  std::string method = "GET";
  std::string path;  // begins with "/", query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body (a POST then sends an empty one)
  std::chrono::milliseconds timeout{30000};  // the whole request, last byte included
  size_t max_answer = kMaxSiteAnswer;
  std::stop_token stop;  // a stop request ends the transfer (the program is ending)
};

struct SiteAnswer {
  long status = 0;
  std::string reason;  // as the server wrote it
  std::map<std::string, std::string> headers;  // names in lower case; a repeated name keeps the last
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
  const std::string* header(std::string_view lower_name) const;
};

// base + path, refused (kBadSitePath, kLeavesSite) unless the path begins
// with "/" and the result keeps the base's scheme, host and port.
std::string site_url(std::string_view base, std::string_view path);

// One request to core::env::site_base_url() (or `base`). Throws core::Error
// with the client's own text when it cannot be sent or received, and
// AnswerTooLarge past the cap. Redirects to another origin are not followed
// while an `authorization` or `x-cloud` header is set: the 3xx comes back.
SiteAnswer site_request(const SiteRequest& r);
SiteAnswer site_request(std::string_view base, const SiteRequest& r);

// A request to a full address that is not one of the site's paths (an
// update download). It must carry no secret header; redirects are followed
// as the network client follows them. Throws as site_request does.
SiteAnswer fetch_url(const std::string& url, const SiteRequest& r);

// The scheme ("https" or "http") and host of an address, lower case; none
// when it does not parse.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url);
// 127.0.0.0/8, ::1 and "localhost".
bool loopback_host(std::string_view host);

using net::reason_phrase;
using net::status_text;

// "Bearer <token>"
std::string bearer(std::string_view token);

}  // namespace quorin::site
