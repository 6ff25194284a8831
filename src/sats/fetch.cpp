#include "sats/fetch.hpp"

#include "core/error.hpp"
#include "net/http.hpp"

namespace quorin::sats {

std::string group_url(const std::string& base, const std::string& group) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/NORAD/elements/gp.php?GROUP=" + group + "&FORMAT=tle";
}

std::string http_get(const std::string& url, long timeout_s, const std::atomic<bool>* abort) {
  net::HttpRequest r;
  r.url = url;
  r.user_agent = kUserAgent;
  r.timeout = std::chrono::seconds(timeout_s);
  r.max_answer = kMaxAnswerBytes;
  r.compressed = true;
  if (abort) r.cancelled = [abort] { return abort->load(); };
  net::HttpAnswer a;
  try {
    a = net::http(r);
  } catch (const net::AnswerTooLarge&) {
    throw core::Error("the answer is larger than 32 MiB");
  }
  if (a.status >= 400 && a.status <= 599) throw core::Error("HTTP status " + std::to_string(a.status) + " for " + url);
  return std::move(a.body);
}

}  // namespace quorin::sats
