#include "logbook/cty.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace quorin::logbook {
namespace {


std::optional<uint8_t> parse_zone(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::optional<double> parse_number(std::string_view s) {
  // from_chars refuses a leading "+", which the file may well write.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A position is never infinite; treat such text as unreadable.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The file writes west positive; 0.0 - x keeps a zero from turning into -0.
double east_positive(double west) { return 0.0 - west; }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

void read_item(std::string_view item, size_t entity, CtyTable& t) {
  bool exact = false;
  if (item.front() == '=') {
    exact = true;
    item.remove_prefix(1);
  }
  CtyPrefixEntry e;
  e.entity = entity;
  std::string key;
  key.reserve(item.size());
  size_t i = 0;
  while (i < item.size()) {
    char c = item[i];
    char close = 0;
    switch (c) {
      case '(': close = ')'; break;
      case '[': close = ']'; break;
      case '<': close = '>'; break;
      case '{': close = '}'; break;
      case '~': close = '~'; break;
      default: break;
    }
    if (!close) {
      key += core::ascii::upper(c);
      ++i;
      continue;
    }
    size_t end = item.find(close, i + 1);
    std::string_view content = item.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
    i = end == std::string_view::npos ? item.size() : end + 1;
    switch (c) {
      case '(':
        if (auto z = parse_zone(content)) e.cqz = z;
        break;
      case '[':
        if (auto z = parse_zone(content)) e.ituz = z;
        break;
      case '<': {
        size_t slash = content.find('/');
        if (auto la = parse_number(content.substr(0, slash))) e.lat = la;
        if (slash != std::string_view::npos) {
          std::string_view rest = content.substr(slash + 1);
          if (auto lo = parse_number(rest.substr(0, rest.find('/')))) e.lon = east_positive(*lo);
        }
        break;
      }
      case '{': e.cont = std::string(content); break;
      default: break;  // UTC offset: not used
    }
  }
  // An item of overrides only names nothing a lookup could ever ask for.
  if (key.empty()) return;
  auto& map = exact ? t.exact_calls : t.prefixes;
  map.insert_or_assign(std::move(key), std::move(e));
}

CtyMatch make_match(const CtyTable& t, const CtyPrefixEntry& e, std::string_view key) {
  const CtyEntity& en = t.entities[e.entity];
  CtyMatch m;
  m.entity = en.name;
  m.primary_prefix = en.primary_prefix;
  m.cqz = e.cqz.value_or(en.cqz);
  m.ituz = e.ituz.value_or(en.ituz);
  m.cont = e.cont.value_or(en.cont);
  m.lat = e.lat.value_or(en.lat);
  m.lon = e.lon.value_or(en.lon);
  m.matched_prefix = std::string(key);
  return m;
}

// 0..36 for A-Z, 0-9 and "/"; 37 for anything else.
size_t char_slot(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<size_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<size_t>(26 + c - '0');
  return c == '/' ? 36 : 37;
}

// Slot of a key's first two characters in CtyTable::longest_prefix, or the
// table's size when they hold another character.
size_t start_slot(std::string_view key) {
  size_t a = char_slot(key[0]), b = char_slot(key[1]);
  return a > 36 || b > 36 ? 37 * 37 : a * 37 + b;
}

bool call_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
}

// The part of a portable call that carries its country.
std::string_view base_call(std::string_view call) {
  if (call.find('/') == std::string_view::npos) return call;
  std::vector<std::string_view> parts = split(call, '/');
  std::vector<std::string_view> cand;
  for (auto p : parts)
    if (is_call_part(p)) cand.push_back(p);
  if (cand.empty()) return parts.front();
  if (cand.size() == 1) return cand.front();
  std::stable_sort(cand.begin(), cand.end(), [](auto a, auto b) { return a.size() < b.size(); });
  // Equal lengths or two long parts give no hint which one is the prefix.
  if (cand.front().size() > 4 || cand.front().size() == cand.back().size()) return parts.front();
  return cand.front();
}

}  // namespace

CtyTable parse_cty_dat(std::string_view text) {
  CtyTable t;
  for (std::string_view rec : split(text, ';')) {
    rec = core::ascii::trim(rec);
    if (rec.empty()) continue;
    std::vector<std::string_view> pieces = split(rec, ':');
    if (pieces.size() < 9) continue;
    CtyEntity en;
    en.name = std::string(core::ascii::trim(pieces[0]));
    en.cqz = parse_zone(core::ascii::trim(pieces[1])).value_or(0);
    en.ituz = parse_zone(core::ascii::trim(pieces[2])).value_or(0);
    en.cont = std::string(core::ascii::trim(pieces[3]));
    en.lat = parse_number(core::ascii::trim(pieces[4])).value_or(0.0);
    en.lon = east_positive(parse_number(core::ascii::trim(pieces[5])).value_or(0.0));
    std::string_view pp = core::ascii::trim(pieces[7]);
    while (!pp.empty() && pp.front() == '*') pp.remove_prefix(1);
    en.primary_prefix = std::string(pp);
    size_t entity = t.entities.size();
    t.entities.push_back(std::move(en));
    for (std::string_view item : split(pieces[8], ',')) {
      item = core::ascii::trim(item);
      if (!item.empty()) read_item(item, entity, t);
    }
  }
  for (const auto& [key, e] : t.prefixes) {
    if (key.size() < 2) continue;
    uint8_t& m = t.longest_prefix[start_slot(key)];
    m = static_cast<uint8_t>(std::min<size_t>(255, std::max<size_t>(m, key.size())));
  }
  return t;
}

bool is_call_part(std::string_view p) {
  switch (p.size()) {
    case 0: return false;
    case 1: return !(p == "P" || p == "M" || p == "A" || p == "B" || p == "R" || (p[0] >= '0' && p[0] <= '9'));
    case 2: return !(p == "MM" || p == "AM" || p == "LH");
    case 3: return p != "QRP";
    default: return true;
  }
}

std::optional<CtyMatch> lookup_call(const CtyTable& t, std::string_view raw) {
  // Every prefix of the call is hashed below: the cut keeps that cost bounded.
  std::string call = core::text::trim(raw);
  if (call.size() > kLongestCall) call.resize(kLongestCall);
  if (call.empty()) return std::nullopt;
  for (char& c : call) {
    if (!call_char(c)) return std::nullopt;
    c = core::ascii::upper(c);
  }
  if (auto it = t.exact_calls.find(std::string_view(call)); it != t.exact_calls.end())
    return make_match(t, it->second, call);
  std::string_view base = base_call(call);
  if (base != call)
    if (auto it = t.exact_calls.find(base); it != t.exact_calls.end()) return make_match(t, it->second, base);
  // Only lengths some prefix with the same start has; one character always.
  size_t longest = 1;
  if (base.size() >= 2) {
    size_t slot = start_slot(base);
    longest = slot < t.longest_prefix.size() ? std::max<size_t>(1, t.longest_prefix[slot]) : base.size();
  }
  for (size_t n = std::min(base.size(), longest); n >= 1; --n) {
    std::string_view pre = base.substr(0, n);
    if (auto it = t.prefixes.find(pre); it != t.prefixes.end()) return make_match(t, it->second, pre);
  }
  return std::nullopt;
}

Json to_json(const CtyMatch& m) {
  Json j = Json::object();
  j["entity"] = m.entity;
  j["primary_prefix"] = m.primary_prefix;
  j["cqz"] = m.cqz;
  j["ituz"] = m.ituz;
  j["cont"] = m.cont;
  j["lat"] = m.lat;
  j["lon"] = m.lon;
  j["matched_prefix"] = m.matched_prefix;
  return j;
}

Json to_json(const std::optional<CtyMatch>& m) { return m ? to_json(*m) : Json(nullptr); }

}  // namespace quorin::logbook
