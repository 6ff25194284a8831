// The directory's records, their written forms, the cache files and the
// readers of the two public lists.
#include "websdr/directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace quorin::websdr {

namespace {

constexpr const char* kLog = "quorin_lib";

// None becomes JSON null, and each half that is not finite becomes null inside the pair, so this
// form can carry [null, x]. The file form avoids that by checking usable_position before calling
// this.
Json gps_json(const std::optional<LatLon>& g) {
  if (!g) return nullptr;
  auto num = [](double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); };
  return Json::array({num(g->first), num(g->second)});
}

// The blanks strip_trailing_commas skips between a comma and a closing bracket.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// An optional "+", then digits only, within 32 bits.
std::optional<uint32_t> read_u32_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Only positions a file can carry and a map can show.
std::optional<LatLon> checked(std::optional<LatLon> p) {
  // Parsers pass read positions through here so that a pair out of range is stored as none rather
  // than kept.
  if (p && !usable_position(*p)) return std::nullopt;
  return p;
}

}  // namespace

// "(a, b)" or "a,b": the pair when both halves read.
std::optional<LatLon> read_position_text(std::string_view t) {
  while (!t.empty() && (t.front() == '(' || t.front() == ')')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '(' || t.back() == ')')) t.remove_suffix(1);
  // Any run of parentheses at either end is stripped first. The text is then split at the first
  // comma, and the rest goes to the second half: "(51.5, -0.1)" gives 51.5 and -0.1. There is no
  // range check here; callers apply checked().
  const size_t comma = t.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto a = core::text::read_decimal(core::text::trim(t.substr(0, comma)));
  auto b = core::text::read_decimal(core::text::trim(t.substr(comma + 1)));
  if (!a || !b) return std::nullopt;
  return LatLon{*a, *b};
}

// NaN and infinities fail isfinite. The bounds are inclusive, so 90 and -180 pass.
bool usable_position(const LatLon& p) {
  return std::isfinite(p.first) && std::isfinite(p.second) && std::fabs(p.first) <= 90 && std::fabs(p.second) <= 180;
}

// The form sent as an answer. Unlike entry_file_json, it keeps a position with non-finite halves
// as nulls inside the pair.
Json entry_answer_json(const KiwiEntry& e) {
  Json j = Json::object();
  j["kind"] = e.kind;
  j["url"] = e.url;
  j["name"] = e.name;
  j["loc"] = e.loc;
  j["users"] = e.users;
  j["users_max"] = e.users_max;
  j["ext_api"] = e.ext_api;
  j["snr"] = e.snr;
  j["bands"] = e.bands;
  j["bands_live"] = e.bands_live;
  j["bands_exact"] = e.bands_exact;
  j["gps"] = gps_json(e.gps);
  j["restricted"] = e.restricted;
  j["restriction"] = e.restriction;
  return j;
}

// Writes all fourteen keys under the names read_entry looks up, so an entry written here reads
// back through the object branch.
Json entry_file_json(const KiwiEntry& e) {
  Json j = Json::object();
  j["bands"] = e.bands;
  j["bands_exact"] = e.bands_exact;
  j["bands_live"] = e.bands_live;
  j["ext_api"] = e.ext_api;
  // The reader refuses null inside the pair: a position the file cannot
  // carry is written as none.
  j["gps"] = e.gps && usable_position(*e.gps) ? gps_json(e.gps) : Json(nullptr);
  j["kind"] = e.kind;
  j["loc"] = e.loc;
  j["name"] = e.name;
  j["restricted"] = e.restricted;
  j["restriction"] = e.restriction;
  j["snr"] = e.snr;
  j["url"] = e.url;
  j["users"] = e.users;
  j["users_max"] = e.users_max;
  return j;
}

// A compact array of answer forms in list order.
std::string entries_answer_text(const std::vector<KiwiEntry>& list) {
  Json a = Json::array();
  for (const auto& e : list) a.push_back(entry_answer_json(e));
  return a.dump();
}

std::string kiwi_info_text(const KiwiInfo& i) {
  Json j = Json::object();
  j["name"] = i.name;
  j["loc"] = i.loc;
  j["gps"] = gps_json(i.gps);
  return j.dump();
}

// Takes either an object keyed by name or an array in kKeys order. A field that is missing keeps
// the KiwiEntry default, and a field of the wrong JSON type refuses the whole entry.
std::optional<KiwiEntry> read_entry(const Json& v) {
  static constexpr const char* kKeys[] = {"kind",  "url",        "name",        "loc", "users",      "users_max", "ext_api",
                                          "snr",   "bands",      "bands_live",  "bands_exact", "gps", "restricted",
                                          "restriction"};
  // Which fields may be missing.
  static constexpr bool kOptional[] = {true,  false, false, false, false, false, false,
                                       false, false, true,  true,  true,  true,  true};
  // Pointers into v, one per key. A null pointer means the field is absent.
  const Json* f[14] = {};
  if (v.is_object()) {
    for (size_t i = 0; i < 14; ++i)
      if (auto it = v.find(kKeys[i]); it != v.end()) f[i] = &*it;
  } else if (v.is_array()) {
    // Twelve items fill positions 0 to 11, through gps. Only restricted and restriction may then
    // be left off the end.
    if (v.size() < 12 || v.size() > 14) return std::nullopt;
    for (size_t i = 0; i < v.size(); ++i) f[i] = &v[i];
  } else {
    return std::nullopt;
  }
  // Required fields must be present. After this check, count() can dereference its fields, because
  // positions 4 to 6 are all required.
  for (size_t i = 0; i < 14; ++i)
    if (!f[i] && !kOptional[i]) return std::nullopt;
  KiwiEntry e;
  // Absent leaves the default, and present but not a string refuses the entry.
  auto text = [&](size_t i, std::string& out) {
    if (!f[i]) return true;
    if (!f[i]->is_string()) return false;
    out = f[i]->get<std::string>();
    return true;
  };
  // Accepts integers from 0 to 2^32-1 in either signed or unsigned storage. A float such as 3.0
  // fails is_number_integer and is refused.
  auto count = [&](size_t i, uint32_t& out) {
    if (!f[i]->is_number_integer()) return false;
    if (f[i]->is_number_unsigned()) {
      const uint64_t u = f[i]->get<uint64_t>();
      if (u > 0xFFFFFFFFull) return false;
      out = static_cast<uint32_t>(u);
      return true;
    }
    const int64_t s = f[i]->get<int64_t>();
    if (s < 0 || s > 0xFFFFFFFFll) return false;
    out = static_cast<uint32_t>(s);
    return true;
  };
  auto flag = [&](size_t i, bool& out) {
    if (!f[i]) return true;
    if (!f[i]->is_boolean()) return false;
    out = f[i]->get<bool>();
    return true;
  };
  if (!text(0, e.kind) || !text(1, e.url) || !text(2, e.name) || !text(3, e.loc)) return std::nullopt;
  if (!count(4, e.users) || !count(5, e.users_max) || !count(6, e.ext_api)) return std::nullopt;
  if (!text(7, e.snr) || !text(8, e.bands) || !text(9, e.bands_live) || !flag(10, e.bands_exact)) return std::nullopt;
  // Absent or null gps leaves none. Anything else must be exactly two numbers, and their range is
  // not checked here.
  if (f[11] && !f[11]->is_null()) {
    const Json& g = *f[11];
    if (!g.is_array() || g.size() != 2 || !g[0].is_number() || !g[1].is_number()) return std::nullopt;
    e.gps = LatLon{g[0].get<double>(), g[1].get<double>()};
  }
  if (!flag(12, e.restricted) || !text(13, e.restriction)) return std::nullopt;
  return e;
}

// All or nothing: one entry that fails to read refuses the whole list.
std::optional<std::vector<KiwiEntry>> read_entries(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<KiwiEntry> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto r = read_entry(e);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// Keeps the entries without restrictions, in their original order.
std::vector<KiwiEntry> drop_limited_receivers(std::vector<KiwiEntry> list) {
  std::erase_if(list, [](const KiwiEntry& e) { return e.restricted; });
  return list;
}

// The complement of drop_limited_receivers.
std::vector<KiwiEntry> keep_limited_receivers(std::vector<KiwiEntry> list) {
  std::erase_if(list, [](const KiwiEntry& e) { return !e.restricted; });
  return list;
}

// --- store --------------------------------------------------------------------

uint64_t unix_seconds_now() {
  // A wall clock before 1970 gives 0, not a wrapped value.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(core::clock().wall().time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// The shape is {"at": seconds, "list": [file forms]}, which is what parse_receiver_list reads.
std::string receiver_list_text(const std::vector<KiwiEntry>& list, uint64_t at) {
  Json j = Json::object();
  j["at"] = at;
  Json a = Json::array();
  for (const auto& e : list) a.push_back(entry_file_json(e));
  j["list"] = std::move(a);
  return j.dump();
}

// Parses without exceptions, so bad text is discarded and refused. A missing or non-unsigned "at"
// counts as 0, which makes the age equal now_s and refuses the file once now_s exceeds
// kFileLimitS. A stamp in the future counts as age 0. Example: now 1000 and at 400 give age 600,
// which is kept. An empty list is refused as well.
std::optional<std::pair<std::vector<KiwiEntry>, uint64_t>> parse_receiver_list(std::string_view text,
                                                                                 uint64_t now_s) {
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  uint64_t at = 0;
  if (auto it = doc.find("at"); it != doc.end() && it->is_number_unsigned()) at = it->get<uint64_t>();
  const uint64_t age = at > now_s ? 0 : now_s - at;
  if (age > kFileLimitS) return std::nullopt;
  auto list = doc.find("list");
  if (list == doc.end()) return std::nullopt;
  auto entries = read_entries(*list);
  if (!entries || entries->empty()) return std::nullopt;
  return std::pair{std::move(*entries), age};
}

// Only restricted entries appear, indented by two. The restriction text goes under "why".
std::string limited_list_text(const std::vector<KiwiEntry>& list) {
  Json a = Json::array();
  for (const auto& e : list) {
    if (!e.restricted) continue;
    Json o = Json::object();
    o["loc"] = e.loc;
    o["name"] = e.name;
    o["url"] = e.url;
    o["why"] = e.restriction;
    a.push_back(std::move(o));
  }
  return a.dump(2);
}

// The temporary file sits beside the target as a hidden ".name.XXXXXX" file, so rename stays on
// one filesystem and replaces the target in one step.
void write_private_file(const std::filesystem::path& path, std::string_view text) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());  // mode 0600
  if (fd < 0) throw core::Error(std::strerror(errno));
  // Used only while fd is open: it closes the file, removes the temporary and throws.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(buf.data());
    throw core::Error(std::strerror(err));
  };
  // A short write advances done and loops, and EINTR retries the same write.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before rename, so the new name never points at contents that are not yet on disk.
  if (::fsync(fd) != 0) fail(errno);
  // This failure is handled apart from fail() because the descriptor is already released, and
  // fail() would close it a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(buf.data());
    throw core::Error(std::strerror(err));
  }
  if (::rename(buf.data(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(buf.data());
    throw core::Error(std::strerror(err));
  }
}

// The read is capped at 256 MiB. Any read error gives none, as does parse_receiver_list refusing
// the text. The logged age is in whole minutes, since integer division is used.
std::optional<std::pair<std::vector<KiwiEntry>, uint64_t>> read_receiver_list(const std::filesystem::path& data_dir) {
  std::string text;
  try {
    text = core::files::read_regular_file((data_dir / "receivers.json").string(), uint64_t{256} << 20);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  auto r = parse_receiver_list(text, unix_seconds_now());
  if (r) core::log::info(kLog, "receiver list from disk: {} entries, {} min old", r->first.size(), r->second / 60);
  return r;
}

// Stamps the file with the current time. Failures are logged, not thrown, so a cache write never
// stops the caller.
void write_receiver_list(const std::filesystem::path& data_dir, const std::vector<KiwiEntry>& list) {
  const auto path = data_dir / "receivers.json";
  try {
    write_private_file(path, receiver_list_text(list, unix_seconds_now()));
  } catch (const core::Error& e) {
    core::log::warn(kLog, "receiver list cache {}: {}", path.string(), e.what());
  }
}

// --- public lists -------------------------------------------------------------

std::string strip_trailing_commas(std::string_view s) {
  // Drops a comma when the next non-blank character is ']' or '}'. The blanks themselves are kept:
  // "[1, 2, ]" becomes "[1, 2 ]".
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      size_t j = i + 1;
      while (j < s.size() && is_blank(s[j])) ++j;
      if (j < s.size() && (s[j] == ']' || s[j] == '}')) continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// A non-object, a missing key or a non-string value each give "".
std::string json_text_or_empty(const Json& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads only numbers written as text. A JSON number, a missing key or unreadable text gives 0.
uint32_t json_text_as_u32(const Json& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return 0;
  return read_u32_text(it->get_ref<const std::string&>()).value_or(0);
}

namespace {

constexpr std::string_view kProxyDomain = "proxy.kiwisdr.com";

// Callers pass objects only. The match is exact and case-sensitive.
bool string_is(const Json& v, const char* key, std::string_view want) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

// Takes the span from the first '[' to the last ']', so any text around the array is ignored.
// Trailing commas are stripped, then the span is parsed strictly. A document that is not an array
// gives an empty list, not an error.
std::variant<std::vector<KiwiEntry>, std::string> parse_kiwi_list(std::string_view text) {
  const size_t open = text.find('[');
  if (open == std::string_view::npos) return std::string("bad list");
  const size_t close = text.rfind(']');
  if (close == std::string_view::npos || close < open) return std::string("bad list");
  const std::string cut = strip_trailing_commas(text.substr(open, close - open + 1));
  Json doc;
  try {
    doc = core::json::parse(cut);
  } catch (const core::Error& e) {
    return "list parse: " + std::string(e.what());
  }
  std::vector<KiwiEntry> out;
  if (!doc.is_array()) return out;
  for (const Json& el : doc) {
    // Kept only when "offline" is exactly "no", "status" is exactly "active", and ext_api reads as
    // a nonzero count.
    if (!el.is_object() || !string_is(el, "offline", "no") || !string_is(el, "status", "active")) continue;
    auto api = el.find("ext_api");
    if (api == el.end() || !api->is_string()) continue;
    auto n = read_u32_text(api->get_ref<const std::string&>());
    if (!n || *n == 0) continue;
    std::string url = json_text_or_empty(el, "url");
    if (url.compare(0, 8, "https://") == 0) continue;
    // For proxy addresses without a port in the last path segment, ":8073" is appended. With no
    // '/', the whole URL counts as the last segment.
    if (url.find(kProxyDomain) != std::string::npos) {
      const size_t slash = url.rfind('/');
      const std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
      if (last.find(':') == std::string::npos) url += ":8073";
    }
    KiwiEntry e;
    e.kind = "kiwi";
    e.url = std::move(url);
    e.name = json_text_or_empty(el, "name");
    e.loc = json_text_or_empty(el, "loc");
    e.users = json_text_as_u32(el, "users");
    e.users_max = json_text_as_u32(el, "users_max");
    e.ext_api = *n;
    e.snr = json_text_or_empty(el, "snr");
    e.bands = json_text_or_empty(el, "bands");
    // Entries from this list always have bands_exact set.
    e.bands_exact = true;
    e.gps = checked(read_position_text(json_text_or_empty(el, "gps")));
    const std::string hw = json_text_or_empty(el, "sdr_hw");
    std::vector<std::string> why;
    // Each marker character found in sdr_hw adds one reason. With both, restriction reads "time
    // limit (minutes per day or inactivity); some bands masked", and restricted follows whether
    // any were found.
    if (hw.find("\u23F3") != std::string::npos) why.push_back("time limit (minutes per day or inactivity)");
    if (hw.find("\U0001F6AB") != std::string::npos) why.push_back("some bands masked");
    e.restricted = !why.empty();
    for (size_t i = 0; i < why.size(); ++i) e.restriction += (i ? "; " : "") + why[i];
    out.push_back(std::move(e));
  }
  return out;
}

// open points at the marker's own '['. The list ends at the first "];" after it, and the text
// between is parsed.
std::variant<std::vector<OwrxCandidate>, std::string> parse_owrx_map(std::string_view text) {
  static constexpr std::string_view kMarker = "receivers = [";
  const size_t m = text.find(kMarker);
  if (m == std::string_view::npos) return std::string("receiverbook: list not found");
  const size_t open = m + kMarker.size() - 1;
  const size_t end = text.find("];", open);
  if (end == std::string_view::npos) return std::string("receiverbook: list end not found");
  Json doc;
  try {
    doc = core::json::parse(text.substr(open, end - open + 1));
  } catch (const core::Error& e) {
    return "receiverbook parse: " + std::string(e.what());
  }
  std::vector<OwrxCandidate> out;
  if (!doc.is_array()) return out;
  for (const Json& site : doc) {
    if (!site.is_object()) continue;
    std::optional<LatLon> pos;
    if (auto loc = site.find("location"); loc != site.end() && loc->is_object()) {
      auto c = loc->find("coordinates");
      // Stored with the second coordinate first, so the ±90 bound of usable_position applies to
      // coordinates[1]. All receivers of a site share this position.
      if (c != loc->end() && c->is_array() && c->size() >= 2 && (*c)[0].is_number() && (*c)[1].is_number())
        pos = checked(LatLon{(*c)[1].get<double>(), (*c)[0].get<double>()});
    }
    const std::string label = json_text_or_empty(site, "label");
    const std::string site_url = json_text_or_empty(site, "url");
    auto rx = site.find("receivers");
    if (rx == site.end() || !rx->is_array()) continue;
    for (const Json& r : *rx) {
      if (!r.is_object() || !string_is(r, "type", "OpenWebRX")) continue;
      std::string url = json_text_or_empty(r, "url");
      if (url.empty()) url = site_url;
      if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) continue;
      std::string name = json_text_or_empty(r, "label");
      if (name.empty()) name = label;
      if (std::any_of(out.begin(), out.end(), [&](const OwrxCandidate& c) { return c.url == url; })) continue;
      out.push_back({pos, std::move(url), std::move(name)});
    }
  }
  return out;
}

// --- addresses and coverage -----------------------------------------------------

HostPort split_receiver_address(std::string_view address) {
  std::string t = core::text::trim(address);
  std::string_view s = t;
  while (s.starts_with("http://")) s.remove_prefix(7);
  while (s.starts_with("https://")) s.remove_prefix(8);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  HostPort hp{std::string(s), 8073};
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return hp;
  const std::string_view digits = s.substr(colon + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return hp;
  hp.host = std::string(s.substr(0, colon));
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Stopping past 65535 keeps a long run of digits from overflowing v. Such a port falls back to
    // 8073 below.
    if (v > 65535) break;
  }
  hp.port = v > 65535 ? 8073 : static_cast<uint16_t>(v);
  return hp;
}

// NaN fails hz > 0 and gives 0, as do zero and negatives. Values from 2^64 up clamp to the
// maximum. Fractions are truncated, so 7.0005 kHz gives 7000 Hz.
uint64_t khz_to_hz(double khz) {
  const double hz = khz * 1000.0;
  if (!(hz > 0)) return 0;
  if (hz >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(hz);
}

namespace {

using Range = std::pair<uint64_t, uint64_t>;

// Produces "lo-hi" pairs joined by commas, such as "7000000-7200000,14000000-14350000". An empty
// vector gives "".
std::string range_text(const std::vector<Range>& v) {
  std::string out;
  for (const auto& [lo, hi] : v) {
    if (!out.empty()) out += ',';
    out += std::to_string(lo) + "-" + std::to_string(hi);
  }
  return out;
}

// A centre in kHz tested against profile names, and the range in Hz added when it matches.
struct BandRow {
  double centre_khz;
  uint64_t low, high;
};

constexpr BandRow kBandCentres[] = {
    {1900, 1800000, 2000000},         {3700, 3500000, 3800000},       {5360, 5351000, 5367000},
    {7100, 7000000, 7200000},         {10120, 10100000, 10150000},    {14150, 14000000, 14350000},
    {18100, 18068000, 18168000},      {21200, 21000000, 21450000},    {24930, 24890000, 24990000},
    {28500, 28000000, 29700000},      {27000, 26000000, 28000000},    {50150, 50000000, 52000000},
    {70200, 70000000, 70500000},      {127000, 118000000, 137000000}, {145000, 144000000, 146000000},
    {435000, 430000000, 440000000},   {1296000, 1240000000, 1300000000},
};

}  // namespace

// A range is kept only when low < high, so empty and inverted ranges and NaN bounds are dropped.
std::vector<Range> profile_ranges_hz(const std::vector<OwrxStatusRange>& ranges) {
  std::vector<Range> out;
  for (const auto& r : ranges)
    if (r.low_khz < r.high_khz) out.emplace_back(khz_to_hz(r.low_khz), khz_to_hz(r.high_khz));
  return out;
}

// Adds the overall span, then sorts and merges ranges that overlap or lie within 1000 Hz of each
// other. For example, 7000000-7100000 and 7100500-7200000 merge, because 7100500 ≤ 7101000.
std::string coverage_from_profiles(const std::vector<OwrxStatusRange>& ranges, double low_khz, double high_khz) {
  auto v = profile_ranges_hz(ranges);
  if (low_khz < high_khz) v.emplace_back(khz_to_hz(low_khz), khz_to_hz(high_khz));
  std::sort(v.begin(), v.end());
  std::vector<Range> merged;
  for (const auto& r : v) {
    if (!merged.empty() && r.first <= merged.back().second + 1000)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  return range_text(merged);
}

// The span comes first. Then each table row whose centre the joined profile names cover in any
// degree adds its range, unless an equal range is already present. There is no sorting or merging,
// so the output follows table order.
std::string coverage_from_names(double low_khz, double high_khz, const std::vector<std::string>& names) {
  std::vector<Range> v;
  if (low_khz < high_khz) v.emplace_back(khz_to_hz(low_khz), khz_to_hz(high_khz));
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? " " : "") + names[i];
  const auto tokens = owrx_name_tokens(joined);
  for (const auto& row : kBandCentres) {
    if (owrx_profile_coverage(tokens, row.centre_khz) == ProfileCoverage::None) continue;
    const Range r{row.low, row.high};
    if (std::find(v.begin(), v.end(), r) == v.end()) v.push_back(r);
  }
  return range_text(v);
}

}  // namespace quorin::websdr
