#include "services/http.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace quorin::services {
namespace {

HttpResponse perform(const HttpClient& c, const std::string& url, const std::string* form,
                     std::vector<std::string> secrets) {
  net::HttpRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(c.timeout_s);
  r.max_answer = c.max_body;
  r.user_agent = c.user_agent;
  r.compressed = true;
  if (form) {
    r.method = "POST";
    r.follow_redirects = false;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = *form;
  }
  secrets.push_back(url);
  if (auto q = url.find('?'); q != std::string::npos) secrets.push_back(url.substr(q + 1));
  net::HttpAnswer a;
  try {
    a = net::http(r);
  } catch (const net::AnswerTooLarge&) {
    throw core::Error("the answer is larger than " + std::to_string(c.max_body >> 20) + " MiB");
  } catch (const core::Error& e) {
    throw core::Error(scrub(e.what(), secrets));
  }
  return HttpResponse{a.status, std::move(a.body)};
}

}  // namespace

HttpResponse HttpClient::get(const std::string& url, const std::vector<std::string>& secrets) const {
  return perform(*this, url, nullptr, secrets);
}

HttpResponse HttpClient::post_form(const std::string& url, const FormFields& fields,
                                   const std::vector<std::string>& secrets) const {
  std::string form = form_encode(fields);
  return perform(*this, url, &form, secrets);
}

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += core::env::percent_encode(k);
    out += '=';
    out += core::env::percent_encode(v);
  }
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  // Services echo a login in their own letter case (a call sign upper-cased),
  // so values match in any ASCII case. One or two characters cannot be told
  // from the words around them and are left alone.
  auto replace_all = [&](const std::string& s) {
    if (s.size() < 3) return;
    const std::string want = core::ascii::to_lower(s);
    std::string seen = core::ascii::to_lower(text);
    for (size_t p = seen.find(want); p != std::string::npos; p = seen.find(want, p + 3)) {
      text.replace(p, s.size(), "***");
      seen.replace(p, s.size(), "***");
    }
  };
  // Longest first, so a password inside the address goes with the address.
  std::vector<std::string> all;
  for (const auto& s : secrets) {
    all.push_back(s);
    all.push_back(core::env::percent_encode(s));
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : all) replace_all(s);
  return text;
}

}  // namespace quorin::services
