#include "site/client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "core/ascii.hpp"
#include "core/env.hpp"

namespace quorin::site {
namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0), port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{core::ascii::to_lower(*scheme), core::ascii::to_lower(*host), *port};
}

void ensure_curl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) throw core::Error(curl_easy_strerror(rc));
}

struct Received {
  SiteAnswer answer;
  size_t cap = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t len = size * n;
  if (r->answer.body.size() + len > r->cap) {
    r->too_large = true;
    return 0;  // ends the transfer
  }
  r->answer.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue): forget the earlier one's headers.
    r->answer.headers.clear();
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    r->answer.reason = s2 == std::string_view::npos ? std::string() : std::string(line.substr(s2 + 1));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  r->answer.headers[core::ascii::to_lower(line.substr(0, colon))] = std::string(value);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

bool carries_secret(const SiteRequest& r) {
  for (const auto& [name, value] : r.headers) {
    std::string n = core::ascii::to_lower(name);
    if (n == "authorization" || n == "x-cloud") return true;
  }
  return false;
}

SiteAnswer perform(const std::string& url, const SiteRequest& r, const std::string& method, bool with_body) {
  Easy e;
  if (!e.h) throw core::Error("the HTTP client could not be made");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Received got;
  got.cap = r.max_answer;
  bool has_type = false;
  for (const auto& [name, value] : r.headers) {
    if (core::ascii::to_lower(name) == "content-type") has_type = true;
    e.headers = curl_slist_append(e.headers, (name + ": " + value).c_str());
  }
  // No form type of curl's own on a body we did not type, and no wait for a
  // 100 Continue before a large one.
  if (!has_type) e.headers = curl_slist_append(e.headers, "Content-Type:");
  e.headers = curl_slist_append(e.headers, "Expect:");
  std::string ua = user_agent();
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, origin checked
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &r.stop);
  static const std::string kEmpty;
  const std::string& body = with_body && r.body ? *r.body : kEmpty;
  if (method == "GET") {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST" || with_body) {
      curl_easy_setopt(e.h, CURLOPT_POST, 1L);
      curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (method != "POST") curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(e.h);
  if (got.too_large) throw AnswerTooLarge();
  if (rc != CURLE_OK) throw core::Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &got.answer.status);
  char* location = nullptr;
  if (got.answer.status >= 300 && got.answer.status <= 399 &&
      curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    got.answer.headers["location"] = location;  // absolute
  return std::move(got.answer);
}

}  // namespace

std::string user_agent() { return std::string(core::env::kProductName) + "/" + core::env::kVersion; }

const std::string* SiteAnswer::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

std::string site_url(std::string_view base, std::string_view path) {
  if (!path.starts_with('/')) throw core::Error(kBadSitePath);
  std::string url = std::string(base) + std::string(path);
  auto want = origin_of(std::string(base));
  auto got = origin_of(url);
  if (!want || !got || *want != *got) throw core::Error(kLeavesSite);
  return url;
}

SiteAnswer site_request(const SiteRequest& r) { return site_request(core::env::site_base_url(), r); }

namespace {

// Follows redirects by hand: a secret goes nowhere but its own origin.
SiteAnswer follow(std::string url, const SiteRequest& r) {
  ensure_curl();
  const auto home = origin_of(url);
  const bool secret = carries_secret(r);
  std::string method = r.method;
  bool with_body = r.body.has_value();
  for (int hop = 0;; ++hop) {
    SiteAnswer a = perform(url, r, method, with_body);
    const std::string* next = a.header("location");
    if (!next || hop >= 5) return a;
    auto there = origin_of(*next);
    if (!there || (there->scheme != "http" && there->scheme != "https")) return a;
    if (secret && there != home) return a;
    // 303, and 301/302 after a POST, go on as a GET without the body.
    if (a.status == 303 || ((a.status == 301 || a.status == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
    } else if (a.status != 301 && a.status != 302 && a.status != 307 && a.status != 308) {
      return a;
    }
    url = *next;
  }
}

}  // namespace

SiteAnswer site_request(std::string_view base, const SiteRequest& r) { return follow(site_url(base, r.path), r); }

SiteAnswer fetch_url(const std::string& url, const SiteRequest& r) { return follow(url, r); }

std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  auto o = origin_of(std::string(url));
  if (!o) return std::nullopt;
  return std::pair{o->scheme, o->host};
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  for (char c : host)
    if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string status_text(long status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

}  // namespace quorin::site
