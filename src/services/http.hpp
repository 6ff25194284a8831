#pragma once
// The HTTP client of the online logbooks and lookups: libcurl with TLS
// verified, one time-out for the whole request, and error texts that never
// carry the request address or a secret.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::services {

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpClient {
  std::string user_agent;
  long timeout_s = 60;
  // Answers larger than this end the request with an error.
  size_t max_body = size_t{256} << 20;

  // Transport failures throw core::Error with libcurl's text, cleaned of the
  // address and of every value in `secrets` (raw and percent-encoded).
  HttpResponse get(const std::string& url, const std::vector<std::string>& secrets = {}) const;
  HttpResponse post_form(const std::string& url, const FormFields& fields,
                         const std::vector<std::string>& secrets = {}) const;
};

// application/x-www-form-urlencoded, fields in their given order.
std::string form_encode(const FormFields& fields);

// `text` with every occurrence of each secret (raw and percent-encoded)
// replaced by "***", in any ASCII case; values shorter than three
// characters are left alone.
std::string scrub(std::string text, const std::vector<std::string>& secrets);

// Scheme, host (lower case) and port (the scheme's default when absent) of
// an absolute http(s) address; none when it does not parse.
struct UrlOrigin {
  std::string scheme, host;
  long port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(const std::string& url);

}  // namespace quorin::services
