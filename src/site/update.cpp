#include "site/update.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "core/base64.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "site/client.hpp"

namespace quorin::site {
namespace {

constexpr const char* kLogTarget = "kestrelon_update";
constexpr const char* kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";

std::string updater_agent() { return std::string("kestrelon-update/") + core::env::kVersion; }

// https, or plain http to a loopback host (the tests' fake site).
void check_address(const std::string& url) {
  if (url.find("://") == std::string::npos) throw core::Error("relative URL without a base");
  auto sh = scheme_and_host(url);
  if (!sh) throw core::Error("invalid URL: " + url);
  if (sh->first == "https") return;
  if (sh->first == "http" && loopback_host(sh->second)) return;
  throw core::Error(kInsecure);
}

// --- semantic versions -----------------------------------------------------

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

uint64_t number(std::string_view s, std::string_view whole) {
  uint64_t v = 0;
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') ||
      std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc())
    throw core::Error("not a semantic version: " + std::string(whole));
  return v;
}

SemVer parse_semver(std::string_view text) {
  std::string_view s = text;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (size_t i = 0; i <= build.size();) {
      size_t dot = std::min(build.find('.', i), build.size());
      if (!ident_ok(build.substr(i, dot - i))) throw core::Error("not a semantic version: " + std::string(text));
      i = dot + 1;
    }
    s = s.substr(0, plus);
  }
  SemVer v;
  std::string_view core_part = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core_part = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    for (size_t i = 0; i <= pre.size();) {
      size_t dot = std::min(pre.find('.', i), pre.size());
      std::string_view id = pre.substr(i, dot - i);
      if (!ident_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        throw core::Error("not a semantic version: " + std::string(text));
      v.pre.emplace_back(id);
      i = dot + 1;
    }
  }
  size_t d1 = core_part.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core_part.find('.', d1 + 1);
  if (d2 == std::string_view::npos) throw core::Error("not a semantic version: " + std::string(text));
  v.major = number(core_part.substr(0, d1), text);
  v.minor = number(core_part.substr(d1 + 1, d2 - d1 - 1), text);
  v.patch = number(core_part.substr(d2 + 1), text);
  return v;
}

int cmp_ident(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numbers sort before words
  return a < b ? -1 : a > b ? 1 : 0;
}

// --- RFC 3339 --------------------------------------------------------------

[[noreturn]] void bad_date(const std::string& why) { throw core::Error(why); }

int digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) bad_date("premature end of input");
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) bad_date("invalid character in the date-time");
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

void expect(std::string_view s, size_t at, std::string_view any) {
  if (at >= s.size()) bad_date("premature end of input");
  if (any.find(s[at]) == std::string_view::npos) bad_date("invalid separator in the date-time");
}

int month_days(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : d[m - 1];
}

std::string two(int v) {
  std::string s = std::to_string(v);
  return v < 10 ? "0" + s : s;
}

// --- minisign --------------------------------------------------------------

void ensure_sodium() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = sodium_init(); });
  if (rc < 0) throw core::Error("the signature library could not start");
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t nl = s.find('\n', i);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(i, nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    i = nl + 1;
  }
  return out;
}

core::Bytes decode_line(std::string_view line, size_t want, const char* what) {
  auto b = core::base64_decode_strict(line);
  if (!b) throw core::Error(std::string("invalid Base64 in the ") + what);
  if (b->size() != want) throw core::Error(std::string("the ") + what + " has the wrong length");
  return *b;
}

// The value of "version:" in a trusted comment, when it names one.
std::optional<std::string> signed_version(std::string_view comment) {
  for (size_t at = comment.find("version:"); at != std::string_view::npos; at = comment.find("version:", at + 1)) {
    if (at > 0 && !core::text::is_white_space(static_cast<unsigned char>(comment[at - 1]))) continue;
    size_t begin = at + 8, end = begin;
    while (end < comment.size() && !core::text::is_white_space(static_cast<unsigned char>(comment[end]))) ++end;
    return std::string(comment.substr(begin, end - begin));
  }
  return std::nullopt;
}

// The download's file name: the last segment of the address's path.
std::string file_name_of(const std::string& url) {
  std::string_view u = url;
  u = u.substr(0, std::min(u.find('?'), u.find('#')));
  size_t scheme = u.find("://");
  std::string_view path = scheme == std::string_view::npos ? u : u.substr(scheme + 3);
  size_t slash = path.find('/');
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  std::string_view name = path.substr(path.rfind('/') + 1);
  bool ok = !name.empty() && name.front() != '.';
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') ok = false;
  if (!ok) throw core::Error("the download address has no usable file name");
  return std::string(name);
}

[[noreturn]] void fail_errno(const std::string& what) {
  throw core::Error(what + ": " + core::os_error_text(errno));
}

// Temporary name, then rename: a half-written file never carries the final
// name. Owner-only and not executable.
void write_private(const std::filesystem::path& path, std::string_view data) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) fail_errno(path.parent_path().string());
  std::string tmp(buf.data());
  try {
    if (::fchmod(fd, 0600) != 0) fail_errno(tmp);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail_errno(tmp);
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail_errno(tmp);
    if (::close(fd) != 0) {
      fd = -1;
      fail_errno(tmp);
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail_errno(path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace

std::string update_target() { return std::string("linux-") + core::env::arch(); }

int compare_versions(std::string_view a, std::string_view b) {
  SemVer x = parse_semver(a), y = parse_semver(b);
  if (x.major != y.major) return x.major < y.major ? -1 : 1;
  if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
  if (x.patch != y.patch) return x.patch < y.patch ? -1 : 1;
  if (x.pre.empty() || y.pre.empty()) return x.pre.empty() == y.pre.empty() ? 0 : x.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i)
    if (int c = cmp_ident(x.pre[i], y.pre[i])) return c;
  return x.pre.size() == y.pre.size() ? 0 : x.pre.size() < y.pre.size() ? -1 : 1;
}

std::string format_pub_date(std::string_view s) {
  int year = digits(s, 0, 4);
  expect(s, 4, "-");
  int month = digits(s, 5, 2);
  expect(s, 7, "-");
  int day = digits(s, 8, 2);
  expect(s, 10, "Tt ");
  int hour = digits(s, 11, 2);
  expect(s, 13, ":");
  int minute = digits(s, 14, 2);
  expect(s, 16, ":");
  int second = digits(s, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    bad_date("input is out of range");
  size_t i = 19;
  std::string fraction;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) fraction += s[i++];
    if (fraction.empty()) bad_date("invalid fraction of a second");
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  if (i >= s.size()) bad_date("premature end of input");
  std::string offset;
  if (s[i] == 'Z' || s[i] == 'z') {
    offset = "+00:00:00";
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    char sign = s[i];
    int oh = digits(s, i + 1, 2);
    expect(s, i + 3, ":");
    int om = digits(s, i + 4, 2);
    if (oh > 23 || om > 59) bad_date("input is out of range");
    offset = std::string(1, sign) + two(oh) + ":" + two(om) + ":00";
    i += 6;
  } else {
    bad_date("invalid time zone offset");
  }
  if (i != s.size()) bad_date("trailing input");
  std::string y = std::to_string(year);
  while (y.size() < 4) y = "0" + y;
  return y + "-" + two(month) + "-" + two(day) + " " + std::to_string(hour) + ":" + two(minute) + ":" +
         two(second) + "." + fraction + " " + offset;
}

std::optional<Release> read_manifest(const Json& m, std::string_view running_version) {
  auto text = [&](const Json& obj, const char* key, bool required) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      if (required) throw core::json::ReadError(std::string("missing field `") + key + "`");
      return std::nullopt;
    }
    return core::json::read<std::string>(*it);
  };
  std::optional<Release> out;
  try {
    if (!m.is_object()) core::json::invalid_type(m, "a map");
    Release r;
    r.version = *text(m, "version", true);
    r.notes = text(m, "notes", false).value_or("");
    r.pub_date = text(m, "pub_date", false);
    auto platforms = m.find("platforms");
    if (platforms != m.end() && !platforms->is_null()) {
      if (!platforms->is_object()) core::json::invalid_type(*platforms, "a map");
      std::string target = update_target();
      auto entry = platforms->find(target);
      if (entry == platforms->end())
        throw core::Error("None of the fallback platforms `[\"" + target +
                          "\"]` were found in the response `platforms` object");
      if (!entry->is_object()) core::json::invalid_type(*entry, "a map");
      r.url = *text(*entry, "url", true);
      r.signature = *text(*entry, "signature", true);
    } else {
      auto url = text(m, "url", false);
      if (!url) throw core::Error("the `url` field was not set on the updater response");
      auto sig = text(m, "signature", false);
      if (!sig) throw core::Error("the `signature` field was not set on the updater response");
      r.url = *url;
      r.signature = *sig;
    }
    if (r.pub_date) {
      try {
        (void)format_pub_date(*r.pub_date);
      } catch (const core::Error& e) {
        throw core::Error(std::string("invalid value for `pub_date`: ") + e.what());
      }
    }
    if (compare_versions(r.version, running_version) > 0) out = std::move(r);
  } catch (const core::json::ReadError& e) {
    core::log::error(kLogTarget, "failed to deserialize update response: {}", e.what());
    throw;
  }
  return out;
}

std::optional<Release> check_for_update(std::string_view lang) {
  std::string url = core::env::update_endpoint_url(lang);
  check_address(url);
  SiteRequest r;
  r.timeout = kUpdateTimeout;
  r.headers = {{"accept", "application/json"}, {"user-agent", updater_agent()}};
  SiteAnswer a;
  try {
    a = fetch_url(url, r);
  } catch (const core::Error& e) {
    core::log::error(kLogTarget, "failed to check for updates: {}", e.what());
    throw;
  }
  if (a.status == 204) return std::nullopt;
  if (!a.ok()) {
    core::log::error(kLogTarget, "update endpoint did not respond with a successful status code");
    throw core::Error("Could not fetch a valid release JSON from the remote");
  }
  Json m;
  try {
    m = core::json::parse(a.body);
  } catch (const core::Error& e) {
    throw core::Error(std::string("error decoding response body: ") + e.what());
  }
  return read_manifest(m, core::env::kVersion);
}

Json update_info_json(const Release& r) {
  Json j = Json::object();
  j["version"] = r.version;
  j["notes"] = r.notes;
  j["date"] = r.pub_date ? format_pub_date(*r.pub_date) : std::string();
  return j;
}

MinisignKey parse_public_key(std::string_view text) {
  std::string_view line;
  for (std::string_view l : lines_of(text)) {
    std::string t = core::text::trim(l);
    if (!t.empty() && !l.starts_with("untrusted comment:")) line = l;
  }
  core::Bytes b = decode_line(core::text::trim(line), 42, "public key");
  if (b[0] != 'E' || b[1] != 'd') throw core::Error("unsupported public key algorithm");
  MinisignKey k;
  std::copy(b.begin() + 2, b.begin() + 10, k.id.begin());
  std::copy(b.begin() + 10, b.end(), k.pk.begin());
  return k;
}

MinisignKey update_public_key() {
  // The test seam works only against a fake site on this machine.
  if (auto seam = core::env::var("QUORIN_UPDATE_PUBKEY"); seam && !seam->empty()) {
    auto sh = scheme_and_host(core::env::site_base_url());
    if (sh && loopback_host(sh->second)) return parse_public_key(*seam);
  }
  return parse_public_key(kReleasePublicKey);
}

void verify_minisign(std::string_view data, std::string_view signature, const MinisignKey& key,
                     std::string_view version) {
  ensure_sodium();
  std::string text(signature);
  if (!core::text::trim(text).starts_with("untrusted comment:")) {
    auto b = core::base64_decode_strict(core::text::trim(text));
    if (!b) throw core::Error("the signature is neither a minisign text nor its Base64");
    text.assign(b->begin(), b->end());
  }
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    throw core::Error("the signature is not in the minisign format");
  core::Bytes sig = decode_line(lines[1], 74, "signature");
  core::Bytes global = decode_line(lines[3], 64, "global signature");
  std::string_view comment = lines[2].substr(17);

  bool prehashed;
  if (sig[0] == 'E' && sig[1] == 'D') prehashed = true;
  else if (sig[0] == 'E' && sig[1] == 'd') prehashed = false;
  else throw core::Error("unsupported signature algorithm");
  if (!std::equal(key.id.begin(), key.id.end(), sig.begin() + 2))
    throw core::Error("The signature was created with a different key than the one provided");

  const unsigned char* s = sig.data() + 10;
  int rc;
  if (prehashed) {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(s, h, sizeof h, key.pk.data());
  } else {
    rc = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.pk.data());
  }
  if (rc != 0) throw core::Error("The signature verification failed");

  // The trusted comment is signed together with the file's signature.
  std::string both(reinterpret_cast<const char*>(s), 64);
  both.append(comment);
  if (crypto_sign_verify_detached(global.data(), reinterpret_cast<const unsigned char*>(both.data()), both.size(),
                                  key.pk.data()) != 0)
    throw core::Error("The signature verification failed");

  if (auto v = signed_version(comment); v && *v != version)
    throw core::Error("The update was signed for version " + *v + " but the update endpoint announced version " +
                      std::string(version) +
                      ". The endpoint response may have been tampered with to force installing a different release.");
}

Installed install_update(std::string_view lang, const std::filesystem::path& data_dir) {
  auto release = check_for_update(lang);
  if (!release) throw core::Error(kNoUpdate);
  check_address(release->url);
  std::string name = file_name_of(release->url);
  MinisignKey key = update_public_key();

  SiteRequest r;
  r.timeout = kUpdateTimeout;
  r.max_answer = kMaxUpdateDownload;
  r.headers = {{"accept", "application/octet-stream"}, {"user-agent", updater_agent()}};
  SiteAnswer a;
  try {
    a = fetch_url(release->url, r);
  } catch (const AnswerTooLarge&) {
    throw core::Error("the download is larger than 512 MiB");
  }
  if (!a.ok()) throw core::Error("`Download request failed with status: " + status_text(a.status) + "`");

  // Checked in memory: nothing unverified reaches the disk.
  verify_minisign(a.body, release->signature, key, release->version);

  std::filesystem::path dir = data_dir / "updates";
  core::env::make_private_dir(dir);
  std::filesystem::path path = dir / name;
  write_private(path, a.body);
  core::log::info(core::log::target_for("lib"), "update {} checked and kept at {}", release->version,
                  core::log::quoted(path));
  return {release->version, path};
}

Json to_json(const Installed& i) {
  Json j = Json::object();
  j["version"] = i.version;
  j["path"] = i.path.string();
  return j;
}

}  // namespace quorin::site
