// OpenWebRX profile bands: the receiver's status.json, and what a profile's
// name says about the frequencies it covers.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <unicode/uchar.h>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "logbook/bands.hpp"
#include "websdr/owrx.hpp"

namespace quorin::websdr {

namespace {

constexpr const char* kLog = QLOG_TARGET("openwebrx");
constexpr long kStatusTimeoutS = 5;
// A status.json lists a few dozen profiles; anything far larger is no status page.
constexpr size_t kStatusBodyCap = size_t{4} << 20;

struct Body {
  std::string data;
  bool too_large = false;
};

size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  // Returning less than size*n makes curl abort the transfer; too_large tells this case apart from
  // other failures.
  if (b->data.size() + size * n > kStatusBodyCap) {
    b->too_large = true;
    return 0;
  }
  b->data.append(p, size * n);
  return size * n;
}

// An address in inet_ntop's form; none when it is no IP address.
std::optional<std::string> canonical_ip(std::string_view text) {
  std::string t(text);
  // The brackets are removed so that a bracketed IPv6 literal parses.
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  char buf[INET6_ADDRSTRLEN] = {0};
  in_addr v4{};
  in6_addr v6{};
  // inet_ntop's form lets a listed address be compared with curl's as a string.
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof buf));
  return std::nullopt;
}

// curl's socket opener: a socket only towards one of the pinned addresses,
// whatever curl's resolver may have answered.
curl_socket_t open_pinned(void* user, curlsocktype purpose, curl_sockaddr* a) {
  const auto* pinned = static_cast<const std::vector<std::string>*>(user);
  char buf[INET6_ADDRSTRLEN] = {0};
  const char* ip = nullptr;
  if (a->family == AF_INET)
    ip = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
  else if (a->family == AF_INET6)
    ip = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
  // Only the connection socket itself, towards a listed address, is opened; any other request gets
  // CURL_SOCKET_BAD.
  if (purpose != CURLSOCKTYPE_IPCXN || !ip || std::find(pinned->begin(), pinned->end(), ip) == pinned->end())
    return CURL_SOCKET_BAD;
  return socket(a->family, a->socktype, a->protocol);
}

// "host:port:addr,addr" for CURLOPT_RESOLVE; none for an address literal,
// which is never looked up.
std::optional<std::string> resolve_entry(const std::string& url, const std::vector<std::string>& pinned) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && !canonical_ip(host)) {
    std::string e = std::string(host) + ":" + port + ":";
    for (size_t i = 0; i < pinned.size(); ++i)
      e += (i ? "," : "") + (pinned[i].find(':') != std::string::npos ? "[" + pinned[i] + "]" : pinned[i]);
    out = std::move(e);
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// One code point of valid UTF-8 at `i`; moves `i` on.
char32_t next_cp(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte; a sequence that runs past the end is read as one byte.
  int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  if (i + static_cast<size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += static_cast<size_t>(len);
  return cp;
}

// Letters and numerals of any script.
bool alnum_cp(char32_t c) {
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_number_piece(std::string_view p) {
  for (char c : p)
    if (!((c >= '0' && c <= '9') || c == '.' || c == ',')) return false;
  return true;
}

bool is_unit(std::string_view p) {
  for (std::string_view u : {"m", "cm", "м", "см", "khz", "mhz", "ghz", "кгц", "мгц"})
    if (p == u) return true;
  return false;
}

// The number part and the unit of a token.
std::pair<std::string_view, std::string_view> split_number(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    // The number part ends at the first ASCII letter or any non-ASCII byte, so "7.1mhz" splits
    // into "7.1" and "mhz", and "40см" into "40" and "см".
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
    ++i;
  }
  return {t.substr(0, i), t.substr(i)};
}

// Digits with at most one point, at least one digit; commas count as points.
std::optional<double> read_number(std::string_view s) {
  std::string n(s);
  int digits = 0, points = 0;
  for (char& c : n) {
    if (c == ',') c = '.';
    if (c == '.')
      ++points;
    else if (c >= '0' && c <= '9')
      ++digits;
    else
      return std::nullopt;
  }
  // "7.1.2" and "." are refused; "7,1" reads as 7.1.
  if (digits == 0 || points > 1) return std::nullopt;
  return std::strtod(n.c_str(), nullptr);
}

std::optional<double> to_khz(double v, std::string_view unit) {
  // Without a unit, the size decides: below 1000 is MHz, below 1,000,000 is kHz, else Hz. So "7"
  // gives 7000, "14200" gives 14200 and "7100000" gives 7100. Wavelength units give none.
  if (unit.empty()) return v < 1000 ? v * 1000 : v < 1000000 ? v : v / 1000;
  if (unit == "khz" || unit == "кгц") return v;
  if (unit == "mhz" || unit == "мгц") return v * 1000;
  if (unit == "ghz") return v * 1000000;
  return std::nullopt;
}

bool digits_then(std::string_view t, std::string_view unit) {
  // Only ASCII digits may come before the unit, so "40m" and "70cm" pass.
  if (t.size() < unit.size() || t.substr(t.size() - unit.size()) != unit) return false;
  for (char c : t.substr(0, t.size() - unit.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

OwrxHttpAnswer owrx_http_get(const std::string& url, const std::vector<std::string>& addresses) {
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  // curl_global_init runs once per process, and its result is kept for every later call.
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  OwrxHttpAnswer out;
  if (init_rc != CURLE_OK) {
    out.error = curl_easy_strerror(init_rc);
    return out;
  }
  CURL* h = curl_easy_init();
  if (!h) {
    out.error = "the HTTP client could not be made";
    return out;
  }
  std::vector<std::string> pinned;
  for (const auto& a : addresses)
    if (auto ip = canonical_ip(a)) pinned.push_back(*ip);
  curl_slist* resolve = nullptr;
  if (!addresses.empty()) {
    if (pinned.size() < addresses.size()) {
      curl_easy_cleanup(h);
      out.error = "not an IP address";
      return out;
    }
    // The entry maps the URL's host to the pinned addresses so curl does not look it up, and
    // open_pinned refuses any socket elsewhere. pinned stays in scope until curl_easy_perform
    // returns.
    if (auto entry = resolve_entry(url, pinned)) resolve = curl_slist_append(nullptr, entry->c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_pinned);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &pinned);
  }
  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto ca = core::env::var("SSL_CERT_FILE");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kStatusTimeoutS);
  // Timeouts must not rely on signals when the program has several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only http and https URLs are allowed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca && !ca->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  curl_slist_free_all(resolve);
  // An oversized body is reported as such, not as curl's write error.
  if (body.too_large) {
    out.error = "the answer is too large";
  } else if (rc != CURLE_OK) {
    // errbuf holds curl's detailed message when curl filled it; otherwise the result code's
    // generic text is used.
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  } else {
    // A body is kept whatever the HTTP status.
    out.body = core::text::sanitize_utf8(body.data);
  }
  return out;
}

std::optional<std::string> owrx_status_url(std::string_view address) {
  auto conv = owrx_ws_url(address);
  auto* a = std::get_if<OwrxAddress>(&conv);
  if (!a) return std::nullopt;
  std::string u = a->url;
  if (u.rfind("wss://", 0) == 0)
    u = "https://" + u.substr(6);
  else if (u.rfind("ws://", 0) == 0)
    u = "http://" + u.substr(5);
  if (u.size() >= 3 && u.compare(u.size() - 3, 3, "ws/") == 0) u.resize(u.size() - 3);
  return u + "status.json";
}

std::vector<OwrxStatusRange> fetch_owrx_profiles(std::string_view address, const std::vector<std::string>& addresses) {
  std::vector<OwrxStatusRange> out;
  const auto url = owrx_status_url(address);
  if (!url) return out;
  const OwrxHttpAnswer got = owrx_http_get(*url, addresses);
  if (!got.body) return out;
  const Json doc = Json::parse(*got.body, nullptr, false);
  if (doc.is_discarded()) return out;
  if (doc.is_object() && doc.contains("sdrs") && doc["sdrs"].is_array()) {
    for (const Json& sdr : doc["sdrs"]) {
      if (!sdr.is_object() || !sdr.contains("profiles") || !sdr["profiles"].is_array()) continue;
      for (const Json& p : sdr["profiles"]) {
        if (!p.is_object()) continue;
        auto name = p.find("name");
        auto cf = p.find("center_freq");
        auto sr = p.find("sample_rate");
        if (name == p.end() || !name->is_string() || cf == p.end() || !cf->is_number() || sr == p.end() ||
            !sr->is_number())
          continue;
        const double c = cf->get<double>(), r = sr->get<double>();
        // A sample rate that is not positive, NaN included, is skipped.
        if (!(r > 0)) continue;
        // The cap counts across all SDRs; once it is reached, each later profile list breaks at
        // its first entry.
        if (out.size() >= kOwrxMaxProfiles) break;
        // A kHz band around the centre: center 7,100,000 and rate 2,400,000 give 5900..8300.
        out.push_back({name->get<std::string>(), (c - r / 2) / 1000, (c + r / 2) / 1000});
      }
    }
  }
  const auto conv = owrx_ws_url(address);
  // owrx_status_url succeeded, so the address converts and std::get holds.
  core::log::info(kLog, "openwebrx {}: status.json lists {} profile ranges", std::get<OwrxAddress>(conv).authority,
                  out.size());
  return out;
}

std::vector<std::string> owrx_name_tokens(std::string_view name) {
  const std::string low = core::text::to_lower(name);
  std::vector<std::string> pieces;
  std::string cur;
  for (size_t i = 0; i < low.size();) {
    const size_t at = i;
    const char32_t c = next_cp(low, i);
    // Letters and numerals of any script, plus points and commas, stay in a piece; anything else
    // ends it.
    if (c == '.' || c == ',' || alnum_cp(c)) {
      cur.append(low, at, i - at);
    } else if (!cur.empty()) {
      pieces.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  std::vector<std::string> tokens;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // A number piece followed by a unit piece is joined to it: "7.0 MHz" gives "7.0mhz" and "40 m"
    // gives "40m".
    if (is_number_piece(pieces[i]) && i + 1 < pieces.size() && is_unit(pieces[i + 1])) {
      tokens.push_back(pieces[i] + pieces[i + 1]);
      ++i;
    } else {
      tokens.push_back(pieces[i]);
    }
  }
  return tokens;
}

std::optional<double> parse_owrx_freq_token(std::string_view token) {
  // "7.1mhz" gives 7100 kHz; "40m" gives none, since metres are no frequency unit.
  auto [num, unit] = split_number(token);
  if (num.empty()) return std::nullopt;
  const auto v = read_number(num);
  if (!v) return std::nullopt;
  return to_khz(*v, unit);
}

ProfileCoverage owrx_profile_coverage(const std::vector<std::string>& tokens, double f_khz) {
  if (tokens.empty()) return ProfileCoverage::None;
  const auto band = logbook::band_for_freq(f_khz / 1000.0);
  bool names = false, general = false;
  // Adjacent tokens form a range when the second is larger and either the low end is at most 2000
  // kHz or the high end is under four times it. "7000 7300" covers 6700..7600 kHz; "3 30" (3000
  // and 30000 kHz) is rejected.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto a = parse_owrx_freq_token(tokens[i]);
    const auto b = parse_owrx_freq_token(tokens[i + 1]);
    if (a && b && *b > *a && (*a <= 2000 || *b / *a < 4)) {
      names = true;
      if (*a - 300 <= f_khz && f_khz <= *b + 300) return ProfileCoverage::Explicit;
    }
  }
  for (const auto& t : tokens) {
    // A token equal to the band name that logbook::band_for_freq gives for f is explicit.
    if (band && t == *band) return ProfileCoverage::Explicit;
    // Wavelengths such as "40m" or "70cm" count as specific names even when they do not match.
    if (digits_then(t, "m") || digits_then(t, "cm")) names = true;
    // Broad words count only inside their own ranges: under 30 MHz, 118..137 MHz, or 26..28 MHz.
    if (f_khz < 30000 && (t == "shortwave" || t == "hf" || t == "kw" || t == "кв")) general = true;
    if (f_khz >= 118000 && f_khz < 137000 && (t == "air" || t == "avia" || t == "airband" || t == "авиа"))
      general = true;
    if (f_khz >= 26000 && f_khz < 28000 && t == "cb") general = true;
    auto [num, unit] = split_number(t);
    if (num.empty()) continue;
    const auto v = read_number(num);
    // Unitless numbers below 10 are skipped here, though the range pass above still reads them.
    if (!v || (unit.empty() && *v < 10)) continue;
    const auto g = to_khz(*v, unit);
    if (!g) continue;
    names = true;
    // A single frequency covers 2% plus 300 kHz on each side, so "14mhz" covers 13420..14580 kHz.
    if (std::fabs(*g - f_khz) <= 0.02 * *g + 300) return ProfileCoverage::Explicit;
  }
  // A broad word counts only when the name holds no frequency, range or wavelength.
  return general && !names ? ProfileCoverage::General : ProfileCoverage::None;
}

}  // namespace quorin::websdr
