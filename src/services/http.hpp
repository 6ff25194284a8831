#pragma once
// The HTTP client of the online logbooks and lookups: the network client
// with one time-out for the whole request, and error texts that never carry
// the request address or a secret.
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
  std::string user_agent;  // empty: the network client's, with the running version
  long timeout_s = 60;
  // Answers larger than this end the request with an error.
  size_t max_body = size_t{256} << 20;

  // Transport failures throw core::Error with the client's text, cleaned of
  // the address and of every value in `secrets` (raw and percent-encoded).
  // A GET follows the network client's redirects; a form is posted once.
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

}  // namespace quorin::services
