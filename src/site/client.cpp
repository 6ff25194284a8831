/*
 * Sends the program's requests to its site, and to other addresses, through the network client.
 * site_request joins a base and a path and refuses any result whose scheme, host or port differ
 * from the base's. exchange then copies the request fields across, wires the stop token to
 * cancellation, and flags a request as secret when it carries an authorization or x-cloud header.
 * Answers come back with their status, reason, headers and body, and the network client's
 * too-large error is rethrown as this client's own.
 */
#include "site/client.hpp"

#include "core/ascii.hpp"
#include "core/env.hpp"
#include "net/http.hpp"

namespace quorin::site {
namespace {

// Header names are compared without regard to case, so "Authorization" counts as well.
bool carries_secret(const SiteRequest& r) {
  for (const auto& [name, value] : r.headers)
    if (core::ascii::iequals(name, "authorization") || core::ascii::iequals(name, "x-cloud")) return true;
  return false;
}

SiteAnswer exchange(const std::string& url, const SiteRequest& r) {
  net::HttpRequest q;
  q.method = r.method;
  q.url = url;
  q.headers = r.headers;
  q.body = r.body;
  q.timeout = r.timeout;
  q.max_answer = r.max_answer;
  // A default stop token installs no cancel check at all.
  if (r.stop.stop_possible()) q.cancelled = [stop = r.stop] { return stop.stop_requested(); };
  q.secret = carries_secret(r);
  net::HttpAnswer a;
  try {
    a = net::http(q);
  } catch (const net::AnswerTooLarge&) {
    throw AnswerTooLarge();
  }
  SiteAnswer out;
  out.status = a.status;
  out.reason = std::move(a.reason);
  out.headers = std::move(a.headers);
  out.body = std::move(a.body);
  return out;
}

}  // namespace

std::string user_agent() { return net::user_agent(); }

const std::string* SiteAnswer::header(std::string_view lower_name) const {
  // The name must already be in lower case; no case folding happens here.
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

std::string site_url(std::string_view base, std::string_view path) {
  if (!path.starts_with('/')) throw core::Error(kBadSitePath);
  std::string url = std::string(base) + std::string(path);
  auto want = net::url_origin(base);
  auto got = net::url_origin(url);
  // An address whose origin, or whose base's origin, does not parse is refused just like one that
  // leaves the site.
  if (!want || !got || *want != *got) throw core::Error(kLeavesSite);
  return url;
}

SiteAnswer site_request(const SiteRequest& r) { return site_request(core::env::site_base_url(), r); }

SiteAnswer site_request(std::string_view base, const SiteRequest& r) { return exchange(site_url(base, r.path), r); }

SiteAnswer fetch_url(const std::string& url, const SiteRequest& r) { return exchange(url, r); }

std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  auto o = net::url_origin(url);
  if (!o) return std::nullopt;
  return std::pair{o->scheme, o->host};
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  for (char c : host)
    if (c != '.' && !core::ascii::is_digit(c)) return false;
  return true;
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

}  // namespace quorin::site
