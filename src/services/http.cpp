#include "services/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"

namespace quorin::services {
namespace {

struct Body {
  std::string data;
  size_t limit = 0;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  if (b->data.size() + len > b->limit) {
    b->too_large = true;
    return 0;
  }
  b->data.append(data, len);
  return len;
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) throw core::Error(curl_easy_strerror(rc));
}

HttpResponse perform(const HttpClient& c, const std::string& url, const std::string* form,
                     std::vector<std::string> secrets) {
  global_init();
  Easy e;
  e.h = curl_easy_init();
  if (!e.h) throw core::Error("the HTTP client could not be made");
  Body body;
  body.limit = c.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, c.user_agent.c_str());
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT, c.timeout_s);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  if (form) {
    e.headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    // The body goes at once, without waiting for "100 Continue".
    e.headers = curl_slist_append(e.headers, "Expect:");
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  } else {
    // A GET may be sent on (the services move their pages), never from
    // https down to plain http.
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  CURLcode rc = curl_easy_perform(e.h);
  secrets.push_back(url);
  if (auto q = url.find('?'); q != std::string::npos) secrets.push_back(url.substr(q + 1));
  if (body.too_large) throw core::Error("the answer is larger than " + std::to_string(c.max_body >> 20) + " MiB");
  if (rc != CURLE_OK) throw core::Error(scrub(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc), secrets));
  HttpResponse r;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(body.data);
  return r;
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
  auto fold = [](std::string v) {
    for (char& c : v)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v;
  };
  auto replace_all = [&](const std::string& s) {
    if (s.size() < 3) return;
    const std::string want = fold(s);
    std::string seen = fold(text);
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

std::optional<UrlOrigin> url_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlOrigin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlOrigin o;
      o.scheme = core::text::to_lower(scheme);
      o.host = core::text::to_lower(host);
      o.port = std::strtol(port, nullptr, 10);
      if (o.scheme == "http" || o.scheme == "https") out = o;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace quorin::services
