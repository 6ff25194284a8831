// Place index over the built-in city table (derived from GeoNames,
// geonames.org, CC BY). Every lookup is a few hash probes and one pass over
// one short position list; nothing scans the place list.
#include "logbook/geocode.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace quorin::logbook {

namespace {

using core::ascii::is_ascii;
using core::ascii::is_space;
using core::text::to_upper;

// Plain letter for the marked lower-case Latin letters that place names
// commonly carry; 0 for every other character.
char fold_latin(char32_t c) {
  if (c >= 0xE0 && c <= 0xE5) return 'a';
  if (c >= 0xE8 && c <= 0xEB) return 'e';
  if (c >= 0xEC && c <= 0xEF) return 'i';
  if (c >= 0xF2 && c <= 0xF6) return 'o';
  if (c >= 0xF9 && c <= 0xFC) return 'u';
  switch (c) {
    case 0x101: case 0x105: return 'a';
    case 0xE7: case 0x107: case 0x10D: return 'c';
    case 0x10F: return 'd';
    case 0x113: case 0x119: case 0x11B: return 'e';
    case 0x11F: return 'g';
    case 0x12B: case 0x131: return 'i';
    case 0x142: return 'l';
    case 0xF1: case 0x144: case 0x148: return 'n';
    case 0xF8: case 0x151: return 'o';
    case 0x159: return 'r';
    case 0xDF: case 0x15B: case 0x15F: case 0x161: return 's';
    case 0x165: return 't';
    case 0x16B: case 0x16F: case 0x171: return 'u';
    case 0xFD: case 0xFF: return 'y';
    case 0x17A: case 0x17C: case 0x17E: return 'z';
    default: return 0;
  }
}

// Words joined by single spaces, appended after what `out` already holds:
// a blank is only written before the next word.
struct WordWriter {
  std::string& out;
  size_t base = out.size();
  bool gap = false;
  void space() { gap = true; }
  void put(std::string_view bytes) {
    if (gap && out.size() > base) out += ' ';
    gap = false;
    out += bytes;
  }
  void put(char c) {
    if (gap && out.size() > base) out += ' ';
    gap = false;
    out += c;
  }
};

void append_ascii(std::string& out, std::string_view s) {
  WordWriter w{out};
  for (char c : s) {
    if (is_space(c) || c == '-') w.space();
    else if (c != '\'') w.put(core::ascii::lower(c));
  }
}

// Steps 3 and 4 of normalising, for one lower-case character; `bytes` is its
// UTF-8 form when the caller has it at hand.
void put_char(WordWriter& w, char32_t c, std::string_view bytes) {
  if (c == '-' || core::text::is_white_space(c)) {
    w.space();
  } else if (c == '\'' || c == 0x2019) {
    return;
  } else if (char f = fold_latin(c)) {
    w.put(f);
  } else if (!bytes.empty()) {
    w.put(bytes);
  } else {
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), err);
    w.put(std::string_view(buf, err ? 0 : static_cast<size_t>(len)));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The same steps over text that is already lower case.
void append_lowered(std::string& out, std::string_view low) {
  WordWriter w{out};
  const auto* p = reinterpret_cast<const uint8_t*>(low.data());
  const auto n = static_cast<int32_t>(low.size());
  for (int32_t i = 0; i < n;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) put_char(w, 0xFFFD, kReplacement);
    else put_char(w, static_cast<char32_t>(c), low.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
  }
}

// normalize_place_name, appended to `out`.
void append_normalized(std::string& out, std::string_view s) {
  if (is_ascii(s)) return append_ascii(out, s);
  // Trimming is implied: blanks only ever separate words. Per character,
  // the simple lower-case mapping equals the full one except for U+0130 and
  // the context-dependent capital sigma; texts with those take ICU's full path.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c == 0x130 || c == 0x3A3) return append_lowered(out, core::text::to_lower(s));
  }
  WordWriter w{out};
  for (int32_t i = 0; i < n;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      w.put(kReplacement);  // invalid bytes read as U+FFFD, as everywhere else
      continue;
    }
    UChar32 l = u_tolower(c);
    if (l == c) put_char(w, static_cast<char32_t>(c), s.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
    else put_char(w, static_cast<char32_t>(l), {});
  }
}

uint64_t read_population(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return n;
}

// `key` is scratch space, kept by the caller so that no name costs an allocation.
void add(PlaceMap& m, std::string& key, std::string_view country, std::string_view name, uint32_t pos) {
  key.assign(country);
  key += '\t';
  append_normalized(key, name);
  m.add(key, pos);
}

uint64_t hash_key(std::string_view k) { return std::hash<std::string_view>{}(k); }

std::vector<std::string> candidates(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t cut = text.find_first_of(",/;", start);
    if (cut == std::string_view::npos) cut = text.size();
    std::string piece;
    for (char c : text.substr(start, cut - start))
      if (c < '0' || c > '9') piece += c;
    std::string norm = normalize_place_name(piece);
    if (norm.size() >= 2) {
      out.push_back(norm);
      // Then shorter and shorter leading runs of words: "rio de", "rio".
      for (size_t sp = norm.rfind(' '); sp != std::string::npos && sp > 0; sp = norm.rfind(' ', sp - 1))
        out.push_back(norm.substr(0, sp));
    }
    start = cut + 1;
  }
  return out;
}

}  // namespace

size_t PlaceMap::slot_of(uint64_t h, std::string_view key) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint32_t e = table_[i];
    if (e == 0) return i;
    const Entry& en = entries_[e - 1];
    if (en.hash == h && std::string_view(keys_).substr(en.key_off, en.key_len) == key) return i;
  }
}

void PlaceMap::grow() {
  std::vector<uint32_t> t(std::max<size_t>(1024, table_.size() * 2), 0);
  const size_t mask = t.size() - 1;
  for (size_t e = 0; e < entries_.size(); ++e) {
    size_t i = entries_[e].hash & mask;
    while (t[i]) i = (i + 1) & mask;
    t[i] = static_cast<uint32_t>(e + 1);
  }
  table_ = std::move(t);
}

void PlaceMap::add(std::string_view key, uint32_t pos) {
  if (finished_) {
    // Adding after finish(): the laid-out lists become pending adds again.
    for (uint32_t e = 0; e < entries_.size(); ++e)
      for (uint32_t k = 0; k < entries_[e].count; ++k) pending_.emplace_back(e, positions_[entries_[e].first + k]);
    positions_.clear();
    finished_ = false;
  }
  if ((entries_.size() + 1) * 2 > table_.size()) grow();
  const uint64_t h = hash_key(key);
  const size_t s = slot_of(h, key);
  if (table_[s] == 0) {
    entries_.push_back(Entry{h, static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size()), 0, 0});
    keys_ += key;
    table_[s] = static_cast<uint32_t>(entries_.size());
  }
  uint32_t e = table_[s] - 1;
  ++entries_[e].count;
  pending_.emplace_back(e, pos);
}

void PlaceMap::finish() {
  // A counting sort by entry: each list keeps the order of its adds.
  uint32_t off = 0;
  for (Entry& e : entries_) {
    e.first = off;
    off += e.count;
  }
  positions_.assign(off, 0);
  std::vector<uint32_t> fill(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) fill[i] = entries_[i].first;
  for (auto [e, pos] : pending_) positions_[fill[e]++] = pos;
  std::vector<std::pair<uint32_t, uint32_t>>().swap(pending_);
  keys_.shrink_to_fit();
  finished_ = true;
}

std::span<const uint32_t> PlaceMap::find(std::string_view key) const {
  if (!finished_ || table_.empty()) return {};
  uint32_t e = table_[slot_of(hash_key(key), key)];
  if (e == 0) return {};
  const Entry& en = entries_[e - 1];
  return {positions_.data() + en.first, en.count};
}

std::string place_key(std::string_view country, std::string_view normalized_name) {
  std::string k;
  k.reserve(country.size() + 1 + normalized_name.size());
  k += country;
  k += '\t';
  k += normalized_name;
  return k;
}

std::string normalize_place_name(std::string_view s) {
  std::string out;
  append_normalized(out, s);
  return out;
}

PlaceIndex build_place_index(std::string_view table) {
  struct Row {
    std::string country;
    std::string_view name, ascii, alts;
  };
  PlaceIndex idx;
  std::vector<Row> rows;
  std::string_view f[8];
  size_t line_start = 0;
  while (line_start < table.size()) {
    size_t nl = table.find('\n', line_start);
    if (nl == std::string_view::npos) nl = table.size();
    std::string_view line = table.substr(line_start, nl - line_start);
    line_start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t nf = 0, p = 0;
    while (nf < 8) {
      size_t tab = line.find('\t', p);
      f[nf++] = line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p);
      if (tab == std::string_view::npos) break;
      p = tab + 1;
    }
    if (nf < 8) continue;
    auto lat = core::text::read_decimal(f[2]);
    auto lon = core::text::read_decimal(f[3]);
    if (!lat || !lon) continue;
    idx.list.push_back(Place{std::string(f[5]), to_upper(f[1]), *lat, *lon, read_population(f[4])});
    rows.push_back(Row{to_upper(f[0]), f[5], f[6], f[7]});
  }

  // The alternate names are most of the work: they get a thread of their own.
  std::exception_ptr alt_error;
  auto index_alts = [&]() noexcept {
    try {
      std::string key;
      for (size_t pos = 0; pos < rows.size(); ++pos) {
        std::string_view alts = rows[pos].alts;
        for (size_t a = 0; a <= alts.size();) {
          size_t bar = std::min(alts.find('|', a), alts.size());
          if (bar > a) add(idx.by_alt_name, key, rows[pos].country, alts.substr(a, bar - a), static_cast<uint32_t>(pos));
          a = bar + 1;
        }
      }
      idx.by_alt_name.finish();
    } catch (...) {
      alt_error = std::current_exception();
    }
  };
  std::jthread worker;  // joins on every way out, an exception below included
  try {
    worker = std::jthread(index_alts);
  } catch (const std::system_error&) {
    index_alts();  // no thread to be had: same work, one after the other
  }
  std::string key;
  for (size_t pos = 0; pos < rows.size(); ++pos) {
    add(idx.by_name, key, rows[pos].country, rows[pos].name, static_cast<uint32_t>(pos));
    add(idx.by_name, key, rows[pos].country, rows[pos].ascii, static_cast<uint32_t>(pos));
  }
  idx.by_name.finish();
  if (worker.joinable()) worker.join();
  if (alt_error) std::rethrow_exception(alt_error);
  return idx;
}

const Place* find_place(const PlaceIndex& idx, std::string_view text, std::string_view cc,
                        const std::optional<std::string>& admin1) {
  std::string country = to_upper(cc);
  country.resize(std::min(country.size(), country.find('-')));
  if (country.empty()) return nullptr;
  std::string filter = admin1 ? to_upper(core::text::trim(*admin1)) : std::string();

  auto names = candidates(text);
  std::span<const uint32_t> hits;
  for (const PlaceMap* map : {&idx.by_name, &idx.by_alt_name}) {
    for (const auto& c : names)
      if (!(hits = map->find(place_key(country, c))).empty()) break;
    if (!hits.empty()) break;
  }

  const Place* best = nullptr;
  bool best_in = false;
  for (uint32_t pos : hits) {
    const Place& p = idx.list[pos];
    bool in = !filter.empty() && p.admin1 == filter;
    if (!best || (in && !best_in) || (in == best_in && p.population > best->population)) {
      best = &p;
      best_in = in;
    }
  }
  return best;
}

std::optional<GeoHit> geocode_query(const PlaceIndex& idx, std::string_view text, std::string_view cc,
                                    const std::optional<std::string>& admin1) {
  const Place* p = find_place(idx, text, cc, admin1);
  if (!p) return std::nullopt;
  return GeoHit{p->lat, p->lon, p->name};
}

}  // namespace quorin::logbook
