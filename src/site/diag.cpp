/*
 * Builds a plain-text diagnostics report and posts it to the site's /api/v1/diag with the stored
 * site token. build_diag_report drives the work: under one db lock it reads the token, the
 * settings and the receiver status, then checks the rate limiter, gathers the facts, CAT trace and
 * log tail, and runs the text through the redaction passes before sending. redact_settings removes
 * secret and account pairs and returns their values, which redact_values then blanks anywhere in
 * the report. Failures other than the limit go through fail, which logs them and keeps the text in
 * last_diag_error.
 */
#include "site/diag.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <set>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "site/client.hpp"

namespace quorin::site {
namespace {

using namespace std::chrono_literals;

constexpr auto kDiagTimeout = 30s;
constexpr auto kDiagGap = 30min;
constexpr auto kDiagWindow = 24h;
constexpr size_t kDiagPerWindow = 4;
constexpr size_t kMinSecretLength = 4;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `what` is not matched
// again.
void replace_all(std::string& text, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool ends_value(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ',' || c == ';' || c == ')' || c == ']' || c == '}';
}

// Replaces the value after each case-insensitive `marker` (a word of its
// own: not preceded by a letter or digit).
void redact_after(std::string& text, std::string_view marker) {
  // The marker is searched in a lower-cased copy; ASCII tolower keeps each byte in place, so
  // positions found in `low` index `text` too. The marker stays and only the value after it is
  // replaced, e.g. "Bearer abc123\n" becomes "Bearer [redacted]\n".
  std::string low = lower_ascii(text);
  std::string out;
  size_t i = 0;
  for (size_t at = low.find(marker); at != std::string::npos; at = low.find(marker, at + 1)) {
    // A marker found inside a value already redacted is skipped.
    if (at < i) continue;
    if (at > 0 && std::isalnum(static_cast<unsigned char>(low[at - 1]))) continue;
    size_t begin = at + marker.size(), end = begin;
    while (end < text.size() && !ends_value(text[end])) ++end;
    // A marker with no value after it is left as it is.
    if (end == begin) continue;
    out.append(text, i, begin - i);
    out += kRedacted;
    i = end;
  }
  out.append(text, i, std::string::npos);
  text = std::move(out);
}

std::string utc_line(core::Clock::wall_tp t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Logs the failure and stores its text as the latest error before throwing it; an error from the
// guard while storing is swallowed so that the original text is still the one thrown.
[[noreturn]] void fail(const std::string& text) {
  core::log::warn(core::log::target_for("lib"), "diagnostics not sent: {}", text);
  try {
    last_diag_error().with([&](std::string& s) { s = text; });
  } catch (const core::Error&) {
  }
  throw core::Error(text);
}

}  // namespace

// Keys match by substring in any case; the three named keys match only in exactly this case.
bool secret_setting(std::string_view key) {
  std::string k = lower_ascii(key);
  for (const char* w : {"pass", "token", "key", "secret", "login"})
    if (k.find(w) != std::string::npos) return true;
  return key == "clublog_api" || key == "cloud_code" || key == "phone_code";
}

// Suffixes and the named keys are compared after lower-casing, so they match in any case.
bool account_setting(std::string_view key) {
  std::string k = lower_ascii(key);
  for (const char* end : {"_user", "_email", "_mail"})
    if (k.ends_with(end)) return true;
  return k == "install_id" || k == "swl_id" || k == "site_reg" || k == "lotw_location";
}

std::vector<std::string> redact_settings(SettingPairs& pairs) {
  // The station's call, trimmed and lower-cased; with several my_call pairs the last one counts.
  std::string call;
  for (const auto& [k, v] : pairs)
    if (k == "my_call") call = lower_ascii(core::text::trim(v));
  std::vector<std::string> removed;
  std::erase_if(pairs, [&](const auto& p) {
    if (secret_setting(p.first)) {
      removed.push_back(p.second);
      return true;
    }
    if (!account_setting(p.first)) return false;
    // A login that is the call sign: the call is on the air and in the report already.
    if (call.empty() || lower_ascii(core::text::trim(p.second)) != call) removed.push_back(p.second);
    return true;
  });
  return removed;
}

std::string redact_emails(std::string text) {
  auto local = [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; };
  auto domain = [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; };
  std::string out;
  size_t done = 0;
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    if (at < done) continue;
    size_t b = at;
    while (b > done && local(static_cast<unsigned char>(text[b - 1]))) --b;
    size_t e = at + 1;
    while (e < text.size() && domain(static_cast<unsigned char>(text[e]))) ++e;
    while (e > at + 1 && (text[e - 1] == '.' || text[e - 1] == '-')) --e;  // a sentence's full stop
    std::string_view host(text.data() + at + 1, e - at - 1);
    size_t dot = host.rfind('.');
    bool tld = dot != std::string_view::npos && dot > 0 && host.size() - dot > 2;
    for (size_t i = dot + 1; tld && i < host.size(); ++i) tld = std::isalpha(static_cast<unsigned char>(host[i]));
    if (b == at || !tld) continue;
    out.append(text, done, b - done);
    out += kRedacted;
    done = e;
  }
  out.append(text, done, std::string::npos);
  return out;
}

std::string redact_values(std::string text, const std::vector<std::string>& values) {
  std::set<std::string> forms;
  for (const auto& v : values) {
    // Values under 4 characters are not blanked, so short settings do not wipe common text.
    if (v.size() < kMinSecretLength) continue;
    forms.insert(v);
    forms.insert(core::env::percent_encode(v));
    // A second percent-encoded form with the two hex characters after each '%' lower-cased, so
    // either case of encoding is caught.
    std::string lower_hex = core::env::percent_encode(v);
    for (size_t i = 0; i + 2 < lower_hex.size() + 0; ++i)
      if (lower_hex[i] == '%') {
        lower_hex[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_hex[i + 1])));
        lower_hex[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_hex[i + 2])));
      }
    forms.insert(lower_hex);
    // The JSON-escaped forms, plain and with ensure_ascii set, have their surrounding quotes
    // stripped so they match inside a larger JSON string; the set drops duplicate forms.
    std::string j = Json(core::text::sanitize_utf8(v)).dump();
    forms.insert(j.substr(1, j.size() - 2));
    std::string a = Json(core::text::sanitize_utf8(v)).dump(-1, ' ', true);
    forms.insert(a.substr(1, a.size() - 2));
  }
  // Longest first, so a secret inside another is not left half shown.
  std::vector<std::string> order(forms.begin(), forms.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& f : order) replace_all(text, f, kRedacted);
  return text;
}

std::string redact_credentials(std::string text) {
  redact_after(text, "bearer ");
  redact_after(text, "token=");
  redact_after(text, "password=");
  return text;
}

std::string diag_log_tail(const std::filesystem::path& dir) {
  std::string out;
  std::error_code ec;
  // Any directory error ends the walk and returns what was gathered so far; files come in the
  // iterator's order, which the standard leaves unspecified.
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& name = it->path().filename();
    // Only files with valid UTF-8 names, a ".log" extension and a non-empty stem are read.
    if (!core::text::valid_utf8(name.string()) || name.extension() != ".log" || name.stem().empty()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) continue;
    // For a file of 1,000,000 bytes reading starts at 600,000 and takes the last 400,000 bytes; a
    // smaller file is read whole. A failed read skips the file.
    std::streamoff from = size > static_cast<std::streamoff>(kDiagLogTail) ? size - kDiagLogTail : 0;
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) continue;
    out += "--- " + core::text::sanitize_utf8(name.string()) + " ---\n" + core::text::sanitize_utf8(tail) + "\n";
  }
  return out;
}

std::string diag_report_text(const DiagPieces& p, core::Clock::wall_tp now) {
  std::string t = std::string(core::env::kProductName) + " diagnostics " + utc_line(now) + "\n";
  // A reason that is empty after trimming adds no line.
  if (p.reason) {
    std::string r = core::text::trim(*p.reason);
    if (!r.empty()) t += "reason: " + r + "\n";
  }
  for (const auto& [k, v] : p.facts) t += k + ": " + v + "\n";
  t += "\n== settings (no passwords, keys or logins) ==\n";
  for (const auto& [k, v] : p.settings) t += k + " = " + v + "\n";
  t += "\n== receiver ==\n" + p.receiver;
  t += "\n\n== radio exchange (latest) ==\n" + p.cat;
  t += "\n\n== log (tail) ==\n" + p.log;
  return t;
}

// Entries 24 hours old or older are dropped first. With sends at 0h, 1h, 2h and 3h, a take at 4h
// is refused (four in the window), while one at 24h succeeds: the 0h entry is gone and the last
// send is over 30 minutes back. A refused take records nothing.
bool DiagLimiter::take(core::Clock::steady_tp now) {
  return sent_.with([&](std::deque<core::Clock::steady_tp>& sent) {
    while (!sent.empty() && now - sent.front() >= kDiagWindow) sent.pop_front();
    if (!sent.empty() && now - sent.back() < kDiagGap) return false;
    if (sent.size() >= kDiagPerWindow) return false;
    sent.push_back(now);
    return true;
  });
}

// Function-local statics: C++ initialises them once, even with several threads.
DiagLimiter& diag_limiter() {
  static DiagLimiter l;
  return l;
}

core::Guarded<std::string>& last_diag_error() {
  static core::Guarded<std::string> g;
  return g;
}

void build_diag_report(const DiagContext& ctx, const std::optional<std::string>& reason) {
  DiagPieces p;
  p.reason = reason;
  std::string token;
  std::vector<std::string> secrets;
  try {
    ctx.db->with([&](logbook::Db& db) {
      try {
        // A failed read leaves the token empty, which ends in "no site key" below.
        token = logbook::get_setting(db, "site_token").value_or("");
      } catch (const core::Error&) {
        token.clear();
      }
      p.settings = logbook::all_settings(db);
      secrets = redact_settings(p.settings);
      std::stable_sort(p.settings.begin(), p.settings.end());
      try {
        if (ctx.receiver_status) p.receiver = ctx.receiver_status();
      } catch (const core::Error&) {
        p.receiver.clear();
      }
    });
  } catch (const core::Error& e) {
    fail(e.what());
  }
  token = core::text::trim(token);
  // The key is checked before the limiter, so a report that cannot be sent takes no slot.
  if (token.empty()) fail(kNoSiteKey);
  // The site can ask for reports at will; the core bounds how often.
  DiagLimiter& limiter = ctx.limiter ? *ctx.limiter : diag_limiter();
  // The slot is taken before sending, so a failed send still counts. This error is thrown
  // directly, so it is neither logged nor stored as the latest error.
  if (!limiter.take(core::clock().now())) throw core::Error(kDiagTooSoon);

  // These three are called outside the db lock.
  if (ctx.facts) p.facts = ctx.facts();
  if (ctx.cat_trace) p.cat = ctx.cat_trace();
  if (ctx.log_dir)
    if (auto dir = ctx.log_dir()) p.log = redact_credentials(diag_log_tail(*dir));
  // Stored values are blanked before e-mail addresses, across the whole report including facts,
  // receiver status, CAT lines and the log tail.
  std::string body = redact_emails(redact_values(diag_report_text(p, core::clock().wall()), secrets));

  SiteRequest r;
  r.method = "POST";
  r.path = "/api/v1/diag";
  r.timeout = kDiagTimeout;
  r.headers.emplace_back("authorization", bearer(token));
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  SiteAnswer a;
  try {
    a = site_request(r);
  } catch (const core::Error& e) {
    fail(e.what());
  }
  // A non-success status is a failure too, logged and kept like a network error.
  if (!a.ok()) fail("site answered " + status_text(a.status));
  core::log::info(core::log::target_for("lib"), "diagnostics sent to the site ({})",
                  reason ? *reason : std::string("on its request"));
}

}  // namespace quorin::site
