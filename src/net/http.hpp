#pragma once
// The one HTTP client of the program (libcurl inside http.cpp only). Every
// request has one time-out for the whole exchange, TLS verified against the
// system's trust store (or SSL_CERT_FILE, which the tests set), the program's
// user agent, and one redirect policy: at most 5 redirects, only to http and
// https, never from https down to http, and a request that carries a secret
// header comes back with the redirect rather than take it to another origin.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorin::net {

// "Kestrelon/<version>": the default of every request.
std::string user_agent();

// The agent the lookups, the QSL downloads, the receiver lists and the
// public feeds have always sent, which their services see; kept as it is.
inline constexpr const char* kFixedUserAgent = "Kestrelon/0.2";

inline constexpr int kMaxRedirects = 5;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body (a POST then sends an empty one)
  // The whole request, last byte of the answer included; and the connect alone.
  std::chrono::milliseconds timeout{30000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  size_t max_answer = size_t{16} << 20;
  // Asked while the transfer runs: true ends it (the program is ending).
  std::function<bool()> cancelled;
  // Empty: user_agent(). Some services want words of their own around it.
  std::string user_agent;
  // No user agent at all: the request carries the given headers alone.
  bool anonymous = false;
  // Asks for a compressed answer (Accept-Encoding); the body arrives decoded.
  bool compressed = false;
  // When set, the host is taken to be these IP addresses and no other is
  // connected: a name checked once is not answered anew.
  std::vector<std::string> pinned;
  // The headers carry a secret besides "authorization" (which always counts).
  bool secret = false;
  bool follow_redirects = true;
};

struct HttpAnswer {
  long status = 0;
  std::string reason;                          // as the server wrote it
  std::map<std::string, std::string> headers;  // names in lower case; a repeated name keeps the last
  std::string body;
  std::string peer;  // the IP address that answered
  bool ok() const { return status >= 200 && status <= 299; }
  const std::string* header(std::string_view lower_name) const;
};

inline constexpr const char* kAnswerTooLarge = "the answer is too large";

// An answer body past the request's cap.
struct AnswerTooLarge : core::Error {
  AnswerTooLarge() : core::Error(kAnswerTooLarge) {}
};

// No descriptor was left for a socket (the client's own text).
struct OutOfDescriptors : core::Error {
  using core::Error::Error;
};

// One exchange. Throws core::Error with the client's own text when it cannot
// be sent or received, AnswerTooLarge past the cap and OutOfDescriptors for a
// shortage of descriptors. Any status is an answer.
HttpAnswer http(const HttpRequest& r);

// Scheme and host of an absolute http(s) address in lower case, and the port
// (the scheme's default when absent); none when it does not parse.
struct UrlOrigin {
  std::string scheme, host;
  long port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// The standard reason phrase of a status ("Internal Server Error"); empty
// for a status without one.
std::string_view reason_phrase(long status);

// "404 Not Found"; "599 <unknown status code>" for a status without a phrase.
std::string status_text(long status);

}  // namespace quorin::net
