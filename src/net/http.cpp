#include "net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/ascii.hpp"
#include "core/env.hpp"

namespace quorin::net {
namespace {

void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) throw core::Error(curl_easy_strerror(rc));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An address in inet_ntop's form; none when it is no IP address.
std::optional<std::string> canonical_ip(std::string_view text) {
  std::string t(text);
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  char buf[INET6_ADDRSTRLEN] = {0};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof buf));
  return std::nullopt;
}

struct Received {
  HttpAnswer answer;
  size_t cap = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  const size_t len = size * n;
  if (r->answer.body.size() + len > r->cap) {
    r->too_large = true;
    return 0;  // ends the transfer
  }
  r->answer.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue): forget the earlier one's headers.
    r->answer.headers.clear();
    const size_t s1 = line.find(' ');
    const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    r->answer.reason = s2 == std::string_view::npos ? std::string() : std::string(line.substr(s2 + 1));
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  r->answer.headers[core::ascii::to_lower(line.substr(0, colon))] = std::string(value);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return *cancelled && (*cancelled)() ? 1 : 0;
}

// Sockets as curl opens them, keeping the error (curl words a shortage of
// descriptors as a failed connection) and, when pinned, only towards one of
// the pinned addresses, whatever a resolver may have answered.
struct Opener {
  const std::vector<std::string>* pinned = nullptr;
  int error = 0;
};

curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* o = static_cast<Opener*>(user);
  if (o->pinned && !o->pinned->empty()) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const char* ip = nullptr;
    if (a->family == AF_INET)
      ip = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
    else if (a->family == AF_INET6)
      ip = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
    if (purpose != CURLSOCKTYPE_IPCXN || !ip || std::find(o->pinned->begin(), o->pinned->end(), ip) == o->pinned->end())
      return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) o->error = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (h) curl_easy_cleanup(h);
  }
};

// "host:port:addr,addr" for CURLOPT_RESOLVE; none for an address literal,
// which is never looked up.
std::optional<std::string> resolve_entry(const std::string& url, const std::vector<std::string>& pinned) {
  auto o = url_origin(url);
  if (!o || canonical_ip(o->host)) return std::nullopt;
  std::string e = o->host + ":" + std::to_string(o->port) + ":";
  for (size_t i = 0; i < pinned.size(); ++i)
    e += (i ? "," : "") + (pinned[i].find(':') != std::string::npos ? "[" + pinned[i] + "]" : pinned[i]);
  return e;
}

bool carries_secret(const HttpRequest& r) {
  if (r.secret) return true;
  for (const auto& [name, value] : r.headers)
    if (core::ascii::iequals(name, "authorization")) return true;
  return false;
}

HttpAnswer perform(const HttpRequest& r, const std::string& url, const std::string& method, bool with_body,
                   const std::vector<std::string>& pinned) {
  Easy e;
  if (!e.h) throw OutOfDescriptors("the HTTP client could not be made");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Received got;
  got.cap = r.max_answer;
  bool has_type = false;
  for (const auto& [name, value] : r.headers) {
    if (core::ascii::iequals(name, "content-type")) has_type = true;
    e.headers = curl_slist_append(e.headers, (name + ": " + value).c_str());
  }
  // No form type of curl's own on a body we did not type, and no wait for a
  // 100 Continue before a large one.
  if (!has_type) e.headers = curl_slist_append(e.headers, "Content-Type:");
  e.headers = curl_slist_append(e.headers, "Expect:");
  const std::string ua = r.user_agent.empty() ? user_agent() : r.user_agent;
  const auto ca = core::env::var("SSL_CERT_FILE");
  Opener opener{&pinned, 0};
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  if (!r.anonymous) curl_easy_setopt(e.h, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  if (r.connect_timeout) curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout->count()));
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, origin checked
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca && !ca->empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, ca->c_str());
  if (r.compressed) curl_easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(e.h, CURLOPT_OPENSOCKETDATA, &opener);
  if (r.cancelled) {
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &r.cancelled);
  }
  if (!pinned.empty()) {
    if (auto entry = resolve_entry(url, pinned)) e.resolve = curl_slist_append(nullptr, entry->c_str());
    curl_easy_setopt(e.h, CURLOPT_RESOLVE, e.resolve);
  }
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
  const CURLcode rc = curl_easy_perform(e.h);
  if (got.too_large) throw AnswerTooLarge();
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (opener.error == EMFILE || opener.error == ENFILE) throw OutOfDescriptors(text);
    throw core::Error(text);
  }
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &got.answer.status);
  char* ip = nullptr;
  if (curl_easy_getinfo(e.h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) got.answer.peer = ip;
  char* location = nullptr;
  if (got.answer.status >= 300 && got.answer.status <= 399 &&
      curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    got.answer.headers["location"] = location;  // absolute
  return std::move(got.answer);
}

}  // namespace

std::string user_agent() { return std::string(core::env::kProductName) + "/" + core::env::kVersion; }

const std::string* HttpAnswer::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

HttpAnswer http(const HttpRequest& r) {
  global_init();
  std::vector<std::string> pinned;
  for (const auto& a : r.pinned) {
    auto ip = canonical_ip(a);
    if (!ip) throw core::Error("not an IP address");
    pinned.push_back(*ip);
  }
  const auto home = url_origin(r.url);
  const bool secret = carries_secret(r);
  std::string url = r.url;
  std::string method = r.method;
  bool with_body = r.body.has_value();
  for (int hop = 0;; ++hop) {
    HttpAnswer a = perform(r, url, method, with_body, pinned);
    const std::string* next = a.header("location");
    if (!r.follow_redirects || !next || hop >= kMaxRedirects) return a;
    const auto from = url_origin(url);
    const auto there = url_origin(*next);
    if (!there || !from) return a;
    if (from->scheme == "https" && there->scheme == "http") return a;
    // A secret goes nowhere but its own origin; pinned addresses are the
    // first host's alone.
    if ((secret || !pinned.empty()) && there != home) return a;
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

std::optional<UrlOrigin> url_origin(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  UrlOrigin o{core::ascii::to_lower(*scheme), core::ascii::to_lower(*host), std::strtol(port->c_str(), nullptr, 10)};
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  return o;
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

}  // namespace quorin::net
