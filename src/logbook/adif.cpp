#include "logbook/adif.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "logbook/bands.hpp"
#include "logbook/modes.hpp"

namespace quorin::logbook {

namespace {

using core::ascii::is_ascii;
using core::ascii::iequals;

size_t find_ci(std::string_view hay, std::string_view needle) {
  if (hay.size() < needle.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    i = hay.find('<', i);
    if (i == std::string_view::npos || i + needle.size() > hay.size()) break;
    if (iequals(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Trimmed by Unicode rules; without a copy when the text is plain ASCII.
std::string_view trim_plain(std::string_view v, std::string& scratch) {
  if (is_ascii(v)) return core::ascii::trim(v);
  scratch = core::text::trim(v);
  return scratch;
}

// Tag lengths: unsigned decimal, optional "+", nothing else.
size_t read_length(std::string_view s) {
  std::string t;
  std::string_view v = trim_plain(s, t);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '-' || v.front() == '+') return 0;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n);
}

// Where a value cut at `end` must stop so it does not split a character.
size_t char_boundary(std::string_view text, size_t start, size_t end) {
  size_t i = end;
  int back = 0;
  while (i > start && back < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == start) return end;
  auto lead = static_cast<unsigned char>(text[i - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t have = end - (i - 1);
  return need > have ? i - 1 : end;
}

bool is_blank(std::string_view s) {
  for (char c : s)
    if (!core::ascii::is_space(c)) return false;
  return true;
}

// End of `count` characters from `start`, or npos when the text ends first.
size_t advance_chars(std::string_view text, size_t start, size_t count) {
  size_t i = start;
  for (; count > 0; --count) {
    if (i >= text.size()) return std::string_view::npos;
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + n > text.size()) return std::string_view::npos;
    i += n;
  }
  return i;
}

// Some programs write a field's length in characters, not bytes. When the
// byte reading splits a character or leaves text before the next tag, and
// the character reading ends right at a tag, a blank or the end, the
// character reading is what was meant. Answers the value's end.
size_t value_end(std::string_view text, size_t start, size_t len) {
  const size_t n = text.size();
  if (len > n - start) return n;  // runs past the end either way
  const size_t bytes_end = start + len;
  const bool split = char_boundary(text, start, bytes_end) != bytes_end;
  if (!split) {
    size_t next = text.find('<', bytes_end);
    if (is_blank(text.substr(bytes_end, next == std::string_view::npos ? std::string_view::npos : next - bytes_end)))
      return bytes_end;
  }
  size_t chars_end = advance_chars(text, start, len);
  if (chars_end == std::string_view::npos || chars_end == bytes_end) return bytes_end;
  if (chars_end == n || text[chars_end] == '<' || core::ascii::is_space(text[chars_end]))
    return chars_end;
  return bytes_end;
}

std::optional<int64_t> read_integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Length of the UTF-8 character that starts the text (1 for a stray byte).
size_t first_char_len(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, s.size());
}

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  // The value was trimmed and sanitised, so a byte-wise walk over code points is safe.
  size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    size_t n = first_char_len(s.substr(i));
    char32_t cp = 0;
    auto c = static_cast<unsigned char>(s[i]);
    if (n == 1) cp = c;
    else {
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    bool ws = core::text::is_white_space(cp);
    if (ws && word != std::string_view::npos) {
      out.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!ws && word == std::string_view::npos) {
      word = i;
    }
    i += n;
  }
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

// A plain decimal, or the location form "N040 26.767".
std::optional<double> read_coordinate(std::string_view v) {
  if (auto d = core::text::read_decimal(v)) return d;
  if (v.empty()) return std::nullopt;
  size_t n = first_char_len(v);
  std::string letter = core::text::to_upper(v.substr(0, n));
  auto pieces = split_white(v.substr(n));
  if (pieces.empty()) return std::nullopt;
  auto deg = core::text::read_decimal(pieces[0]);
  auto min = pieces.size() > 1 ? core::text::read_decimal(pieces[1]) : std::optional<double>(0.0);
  if (!deg || !min) return std::nullopt;
  double c = *deg + *min / 60.0;
  if (!std::isfinite(c)) return std::nullopt;
  return letter == "S" || letter == "W" ? -c : c;
}

std::string location_form(double v, char pos, char neg) {
  char letter = v < 0 ? neg : pos;
  double a = std::fabs(v);
  double deg = std::floor(a);
  std::string min = fmt::format("{:06.3f}", (a - deg) * 60.0);
  // Rounding may reach a full minute: carry it into the degrees.
  if (min == "60.000") {
    deg += 1;
    min = "00.000";
  }
  return fmt::format("{}{:03.0f} {}", letter, deg, min);
}

// MHz with as many decimals as the value needs: at least 4 (the form other
// programs expect), at most 6 (1 Hz).
std::string freq_text(double mhz) {
  std::string s = fmt::format("{:.6f}", mhz);
  size_t dot = s.find('.');
  while (s.size() > dot + 5 && s.back() == '0') s.pop_back();
  return s;
}

// Shortest text that reads back the same, never with an exponent.
std::string plain_decimal(double d) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, p);
}

}  // namespace

AdifScanner::AdifScanner(std::string_view text) : text_(text) {
  if (size_t h = find_ci(text, "<eoh>"); h != std::string_view::npos) {
    pos_ = h + 5;
    header_ = true;
  }
  std::fill(std::begin(known_), std::end(known_), -1);
}

void AdifScanner::put(AdifFields& rec, std::string_view name, std::string_view value) {
  // Names are compared as the upper-case texts they stand for; a non-ASCII
  // name is upper-cased once and kept here while the record is read.
  if (!is_ascii(name)) {
    names_.push_back(core::text::to_upper(name));
    name = names_.back();
  }
  const int id = adif_field_id(name);
  if (id >= 0) {
    int& at = known_[id];
    if (at >= 0) rec[static_cast<size_t>(at)].value = value;  // a repeated name: the later value wins
    else {
      at = static_cast<int>(rec.size());
      rec.push_back({name, value, id});
    }
    return;
  }
  // A few other names are compared in place; past that they are indexed.
  constexpr size_t kScan = 16;
  auto key = [](std::string_view n) { return core::ascii::to_upper(n); };
  if (unknown_count_ < kScan) {
    for (AdifField& f : rec)
      if (f.id < 0 && iequals(f.name, name)) {
        f.value = value;
        return;
      }
    rec.push_back({name, value, id});
    if (++unknown_count_ == kScan)
      for (size_t i = 0; i < rec.size(); ++i)
        if (rec[i].id < 0) unknown_.emplace(key(rec[i].name), i);
    return;
  }
  auto [it, fresh] = unknown_.try_emplace(key(name), rec.size());
  if (fresh) rec.push_back({name, value, id});
  else rec[it->second].value = value;
}

bool AdifScanner::next(AdifFields& rec) {
  rec.clear();
  names_.clear();
  std::fill(std::begin(known_), std::end(known_), -1);
  unknown_count_ = 0;
  // A fresh index: clearing keeps the buckets of a wide record, and every
  // later clear would pay for them.
  if (!unknown_.empty()) unknown_ = {};
  const std::string_view text = text_;
  const size_t n = text.size();
  while (pos_ < n) {
    const void* lt = std::memchr(text.data() + pos_, '<', n - pos_);
    if (!lt) break;
    size_t open = static_cast<size_t>(static_cast<const char*>(lt) - text.data());
    const void* gt = std::memchr(text.data() + open + 1, '>', n - open - 1);
    if (!gt) break;
    size_t close = static_cast<size_t>(static_cast<const char*>(gt) - text.data());
    std::string_view tag = text.substr(open + 1, close - open - 1);
    pos_ = close + 1;

    if (iequals(tag, "EOR")) {
      if (!rec.empty()) return true;
      continue;
    }
    size_t c1 = tag.find(':');
    std::string_view name = tag.substr(0, c1);
    if (name.empty()) continue;
    size_t len = 0;
    if (c1 != std::string_view::npos) {
      std::string_view rest = tag.substr(c1 + 1);
      len = read_length(rest.substr(0, rest.find(':')));
    }
    size_t full_end = value_end(text, pos_, len);
    size_t end = char_boundary(text, pos_, full_end);
    put(rec, name, text.substr(pos_, end - pos_));
    pos_ = full_end;
  }
  pos_ = n;
  return !rec.empty();
}

std::vector<AdifRecord> parse_adif(std::string_view text, std::stop_token stop) {
  std::vector<AdifRecord> out;
  AdifScanner scan(text);
  AdifFields rec;
  while (!stop.stop_requested() && scan.next(rec)) {
    AdifRecord& r = out.emplace_back();
    for (const AdifField& f : rec) r.insert_or_assign(core::text::to_upper(f.name), std::string(f.value));
  }
  return out;
}

namespace {



// Upper-case byte order, the order of the record map's names.
bool name_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(core::ascii::upper(a[i])), y = static_cast<unsigned char>(core::ascii::upper(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void set_text(std::optional<std::string>& out, std::optional<std::string_view> v) {
  if (!v) out.reset();
  else if (out) out->assign(*v);
  else out.emplace(*v);
}

}  // namespace

// Each known field is found through its id, so a record is walked once, not
// once per field.
bool adif_fields_into(const AdifFields& r, Qso& q) {
  const AdifField* by_id[kAdifFieldCount] = {};
  for (const AdifField& f : r)
    if (f.id >= 0) by_id[f.id] = &f;
  uint32_t used = 0;  // ids whose value went into the record
  std::string scratch;
  auto view = [&](AdifId id, bool keep = true) -> std::optional<std::string_view> {
    const AdifField* f = by_id[id];
    if (!f) return std::nullopt;
    std::string_view t = trim_plain(f->value, scratch);
    if (t.empty()) return std::nullopt;
    if (keep) used |= 1u << id;
    return t;
  };
  auto text = [&](std::optional<std::string>& out, AdifId id) { set_text(out, view(id)); };
  auto text_upper = [&](std::optional<std::string>& out, AdifId id) {
    auto v = view(id);
    if (v && !is_ascii(*v)) out = core::text::to_upper(*v);
    else {
      set_text(out, v);
      if (out)
        for (char& c : *out) c = core::ascii::upper(c);
    }
  };
  // A number that does not read is not taken: its field stays with the extras.
  auto converted = [&](AdifId id, auto read) {
    auto v = view(id, false);
    decltype(read(std::string_view{})) out;
    if (v) out = read(*v);
    if (out) used |= 1u << id;
    return out;
  };
  auto decimal = [](std::string_view v) { return core::text::read_decimal(v); };

  std::optional<std::string> call, date;
  text_upper(call, kCall);
  if (!call) return false;
  text(date, kQsoDate);
  if (!date) return false;
  q.id.reset();
  q.call = std::move(*call);
  q.qso_date = std::move(*date);
  if (auto t = view(kTimeOn)) {
    q.time_on.assign(*t);
    if (t->size() == 4) q.time_on += "00";
  } else {
    q.time_on = "000000";
  }
  q.freq = converted(kFreq, decimal);
  if (auto b = view(kBand)) q.band = core::text::to_lower(*b);
  else if (q.freq) q.band = band_for_freq(*q.freq).value_or("");
  else q.band.clear();
  std::optional<std::string> mode;
  text_upper(mode, kMode);
  q.mode = mode ? std::move(*mode) : "SSB";
  text(q.submode, kSubmode);
  text(q.rst_sent, kRstSent);
  text(q.rst_rcvd, kRstRcvd);
  text(q.name, kName);
  text(q.qth, kQth);
  text_upper(q.gridsquare, kGridsquare);
  // A value read from the other name stands in for the field; the field
  // itself stays with the extras as the file had it, to be written back.
  q.adif_from.clear();
  auto borrow = [&](std::optional<std::string>& out, AdifId own, AdifId other, std::string_view name) {
    text(out, own);
    if (out) return;
    set_text(out, view(other, false));
    if (!out) return;
    if (!q.adif_from.empty()) q.adif_from += ' ';
    q.adif_from += name;
  };
  borrow(q.comment, kComment, kNotes, "NOTES");
  text(q.country, kCountry);
  q.cqz = converted(kCqz, read_integer);
  q.ituz = converted(kItuz, read_integer);
  text(q.cont, kCont);
  q.lat = converted(kLat, read_coordinate);
  q.lon = converted(kLon, read_coordinate);
  q.tx_pwr = converted(kTxPwr, decimal);
  text(q.my_gridsquare, kMyGridsquare);
  borrow(q.station_callsign, kStationCallsign, kOperator, "OPERATOR");
  text(q.qsl_sent, kQslSent);
  text(q.qsl_rcvd, kQslRcvd);
  text_upper(q.prop_mode, kPropMode);

  // The rest, by name, verbatim; empty values carry nothing.
  q.adif_extra.clear();
  const AdifField* extra[64];
  std::vector<const AdifField*> more;
  size_t n_extra = 0;
  for (const AdifField& f : r) {
    if (f.value.empty() || (f.id >= 0 && (used >> f.id) & 1)) continue;
    if (n_extra < std::size(extra)) extra[n_extra++] = &f;
    else more.push_back(&f);
  }
  if (n_extra) {
    more.insert(more.begin(), extra, extra + n_extra);
    std::sort(more.begin(), more.end(), [](const AdifField* a, const AdifField* b) { return name_less(a->name, b->name); });
    char len[24];
    for (const AdifField* f : more) {
      q.adif_extra += '<';
      for (char c : f->name) q.adif_extra += core::ascii::upper(c);  // a non-ASCII name is upper-cased already
      q.adif_extra += ':';
      q.adif_extra.append(len, std::to_chars(len, len + sizeof len, f->value.size()).ptr);
      q.adif_extra += '>';
      q.adif_extra += f->value;
    }
  }
  return true;
}

int adif_field_id(std::string_view name) {
  static constexpr std::string_view kNames[kAdifFieldCount] = {
      "CALL",    "QSO_DATE", "TIME_ON", "FREQ", "BAND",   "MODE",    "SUBMODE",       "RST_SENT",
      "RST_RCVD", "NAME",    "QTH",     "GRIDSQUARE", "COMMENT", "NOTES", "COUNTRY", "CQZ",
      "ITUZ",    "CONT",     "LAT",     "LON",  "TX_PWR", "MY_GRIDSQUARE", "STATION_CALLSIGN", "OPERATOR",
      "QSL_SENT", "QSL_RCVD", "PROP_MODE",
  };
  for (int i = 0; i < kAdifFieldCount; ++i)
    if (iequals(name, kNames[i])) return i;
  return -1;
}

std::optional<Qso> adif_fields_to_qso(const AdifFields& r) {
  std::optional<Qso> q(std::in_place);
  if (!adif_fields_into(r, *q)) q.reset();
  return q;
}

std::optional<Qso> adif_record_to_qso(const AdifRecord& r) {
  AdifFields fields;
  fields.reserve(r.size());
  for (const auto& [name, value] : r) fields.push_back({name, value, adif_field_id(name)});
  return adif_fields_to_qso(fields);
}

std::vector<std::optional<Qso>> adif_to_qsos(std::string_view text) {
  std::vector<std::optional<Qso>> out;
  // About one record per 200 bytes: one allocation instead of a dozen.
  out.reserve(text.size() / 200 + 16);
  AdifScanner scan(text);
  AdifFields rec;
  while (scan.next(rec)) {
    auto& q = out.emplace_back(std::in_place);
    if (!adif_fields_into(rec, *q)) q.reset();
  }
  return out;
}

void write_adif_field(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out += '<';
  out += name;
  out += ':';
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value.size());
  (void)ec;
  out.append(buf, p);
  out += '>';
  out += value;
}

namespace {

// Calls f(name, value, whole field) for each field of a record's extras,
// which this program wrote as "<NAME:length>value" with byte lengths.
template <class F>
void for_each_extra(std::string_view extras, F f) {
  size_t i = 0;
  while (i < extras.size()) {
    size_t open = extras.find('<', i);
    if (open == std::string_view::npos) return;
    size_t colon = extras.find(':', open), close = extras.find('>', open);
    if (colon == std::string_view::npos || close == std::string_view::npos || colon > close) return;
    size_t len = read_length(extras.substr(colon + 1, close - colon - 1));
    size_t end = std::min(extras.size(), close + 1 + len);
    f(extras.substr(open + 1, colon - open - 1), extras.substr(close + 1, end - close - 1), extras.substr(open, end - open));
    i = end;
  }
}

bool has_word(std::string_view list, std::string_view word) {
  for (size_t i = 0; i <= list.size();) {
    size_t sp = std::min(list.find(' ', i), list.size());
    if (list.substr(i, sp - i) == word) return true;
    i = sp + 1;
  }
  return false;
}

// A field whose value stood in for another one on import (NOTES for the
// comment): while the stand-in still reads the same, only the original is
// written; once it is changed both are; once it is emptied, neither.
struct Borrowed {
  bool own = true;    // write the field under its own name
  bool keep = true;   // keep the original among the extras
};
Borrowed borrowed(const Qso& q, std::string_view from, const std::optional<std::string>& value) {
  Borrowed b;
  if (!has_word(q.adif_from, from)) return b;
  std::optional<std::string_view> original;
  for_each_extra(q.adif_extra, [&](std::string_view name, std::string_view v, std::string_view) {
    if (iequals(name, from)) original = v;
  });
  if (!original) return b;
  if (!value) b.keep = false;
  else if (*value == core::text::trim(*original)) b.own = false;
  return b;
}

}  // namespace

std::string write_adif_record(const Qso& q) {
  std::string out;
  out.reserve(256);
  const Borrowed notes = borrowed(q, "NOTES", q.comment);
  const Borrowed op = borrowed(q, "OPERATOR", q.station_callsign);
  auto text = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v) write_adif_field(out, name, *v);
  };
  // A number that is not finite has no ADIF form; it is left out rather than written as "nan".
  auto finite = [](const std::optional<double>& v) { return v && std::isfinite(*v); };

  write_adif_field(out, "CALL", q.call);
  write_adif_field(out, "QSO_DATE", q.qso_date);
  write_adif_field(out, "TIME_ON", q.time_on);
  write_adif_field(out, "BAND", q.band);
  if (finite(q.freq)) write_adif_field(out, "FREQ", freq_text(*q.freq));
  // A submode written as the mode (USB, FT4) goes out as its mode with that
  // submode, as the standard lists them.
  const auto parent = adif_parent_mode(q.mode);
  if (parent && (!q.submode || q.submode->empty() || iequals(*q.submode, q.mode))) {
    write_adif_field(out, "MODE", *parent);
    write_adif_field(out, "SUBMODE", q.mode);
  } else {
    write_adif_field(out, "MODE", q.mode);
    text("SUBMODE", q.submode);
  }
  text("RST_SENT", q.rst_sent);
  text("RST_RCVD", q.rst_rcvd);
  text("NAME", q.name);
  text("QTH", q.qth);
  text("GRIDSQUARE", q.gridsquare);
  if (notes.own) text("COMMENT", q.comment);
  text("COUNTRY", q.country);
  if (q.cqz) write_adif_field(out, "CQZ", fmt::format("{}", *q.cqz));
  if (q.ituz) write_adif_field(out, "ITUZ", fmt::format("{}", *q.ituz));
  text("CONT", q.cont);
  if (finite(q.lat)) write_adif_field(out, "LAT", location_form(*q.lat, 'N', 'S'));
  if (finite(q.lon)) write_adif_field(out, "LON", location_form(*q.lon, 'E', 'W'));
  if (finite(q.tx_pwr)) write_adif_field(out, "TX_PWR", plain_decimal(*q.tx_pwr));
  text("MY_GRIDSQUARE", q.my_gridsquare);
  if (op.own) text("STATION_CALLSIGN", q.station_callsign);
  text("QSL_SENT", q.qsl_sent);
  text("QSL_RCVD", q.qsl_rcvd);
  text("PROP_MODE", q.prop_mode);
  if (notes.keep && op.keep) out += q.adif_extra;
  else
    for_each_extra(q.adif_extra, [&](std::string_view name, std::string_view, std::string_view whole) {
      if ((!notes.keep && iequals(name, "NOTES")) || (!op.keep && iequals(name, "OPERATOR"))) return;
      out += whole;
    });
  out += "<EOR>\n";
  return out;
}

std::optional<std::string> adif_extra_text(std::string_view extras, std::string_view name) {
  std::optional<std::string> out;
  for_each_extra(extras, [&](std::string_view n, std::string_view v, std::string_view) {
    if (iequals(n, name)) {
      std::string scratch;
      out = std::string(trim_plain(v, scratch));
    }
  });
  return out;
}

std::string with_adif_extra(std::string_view extras, std::string_view name, const std::optional<std::string>& value) {
  std::string out, field;
  if (value) write_adif_field(field, name, *value);
  bool placed = false;
  for_each_extra(extras, [&](std::string_view n, std::string_view, std::string_view whole) {
    if (!iequals(n, name)) {
      out += whole;
    } else if (!placed) {
      out += field;
      placed = true;
    }
  });
  if (!placed) out += field;
  return out;
}

std::string write_adif_document(const std::vector<Qso>& qsos, std::string_view version) {
  std::string out = "Kestrelon ADIF export\n";
  write_adif_field(out, "ADIF_VER", "3.1.4");
  write_adif_field(out, "PROGRAMID", "Kestrelon");
  write_adif_field(out, "PROGRAMVERSION", version);
  out += "<EOH>\n";
  out.reserve(out.size() + qsos.size() * 160);
  for (const Qso& q : qsos) out += write_adif_record(q);
  return out;
}

std::vector<Qso> drop_internet_qsos(std::vector<Qso> qsos) {
  std::erase_if(qsos, [](const Qso& q) { return is_internet(q); });
  return qsos;
}

}  // namespace quorin::logbook
