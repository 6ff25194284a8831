#include "core/unicode.hpp"

#include <charconv>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include "core/ascii.hpp"

namespace quorin::core::text {
namespace {

template <class F>
void each_code_point(std::string_view s, F&& f) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    f(c, start, i);
  }
}

std::string from_unistr(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString to_unistr(std::string_view s) {
  std::string clean = sanitize_utf8(s);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
}

}  // namespace

bool valid_utf8(std::string_view s) {
  bool ok = true;
  each_code_point(s, [&](UChar32 c, int32_t, int32_t) {
    if (c < 0) ok = false;
  });
  return ok;
}

std::string sanitize_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  each_code_point(s, [&](UChar32 c, int32_t a, int32_t b) {
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
  });
  return out;
}

// Plain ASCII, nearly every call, locator and field name, takes the short
// way to the same answer in each of these.
std::string to_upper(std::string_view s) {
  if (ascii::is_ascii(s)) return ascii::to_upper(s);
  auto u = to_unistr(s);
  u.toUpper(icu::Locale::getRoot());
  return from_unistr(u);
}

std::string to_lower(std::string_view s) {
  if (ascii::is_ascii(s)) return ascii::to_lower(s);
  auto u = to_unistr(s);
  u.toLower(icu::Locale::getRoot());
  return from_unistr(u);
}

std::string fold_case(std::string_view s) {
  if (ascii::is_ascii(s)) return ascii::to_lower(s);
  auto u = to_unistr(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_unistr(u);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool has_white_space(std::string_view s) {
  bool found = false;
  each_code_point(s, [&](UChar32 c, int32_t, int32_t) {
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) found = true;
  });
  return found;
}

std::string trim(std::string_view s) {
  // With plain ASCII at both ends only those ends can be white space.
  const std::string_view t = ascii::trim(s);
  if (t.empty()) return {};
  if (static_cast<unsigned char>(t.front()) < 0x80 && static_cast<unsigned char>(t.back()) < 0x80 &&
      (ascii::is_ascii(t) || valid_utf8(t)))
    return std::string(t);
  std::string clean = sanitize_utf8(s);
  int32_t first = -1, last_end = 0;
  each_code_point(clean, [&](UChar32 c, int32_t a, int32_t b) {
    if (!is_white_space(static_cast<char32_t>(c))) {
      if (first < 0) first = a;
      last_end = b;
    }
  });
  if (first < 0) return {};
  return clean.substr(static_cast<size_t>(first), static_cast<size_t>(last_end - first));
}

std::optional<double> read_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace quorin::core::text
