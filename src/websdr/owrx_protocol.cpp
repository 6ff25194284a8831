// OpenWebRX: addresses, the connection, and the server's JSON messages.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "websdr/owrx.hpp"

namespace quorin::websdr {

namespace {

// Turns a user-typed OpenWebRX address into a WebSocket target and opens it, then folds the
// server's JSON messages into an OwrxState and the shared receiver status. handle_owrx_message
// dispatches on the message "type". A config is range-checked before apply_config writes it, and
// both config and profiles messages end in update_ranges, which republishes owrx_known_ranges into
// the status. A profile keeps its known range by id across profile lists, or borrows one from
// status_ranges by name. owrx_profile_candidates then orders profiles for a frequency, and
// outgoing JSON is re-serialised by owrx_compact before sending.
constexpr const char* kLog = QLOG_TARGET("openwebrx");

// Runs fn under the status lock and reports whether it ran: false for an empty handle, and a
// poisoned lock is turned into false instead of propagating out of message handling.
template <class F>
bool with_status(const StatusHandle& st, F&& fn) {
  if (!st) return false;
  try {
    st->with(std::forward<F>(fn));
    return true;
  } catch (const core::PoisonedLock&) {
    return false;
  }
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool all_digits(std::string_view s) {
  // An empty tail counts as no digits, so an address ending in ":" keeps the default port and
  // keeps the colon in the host.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both edges must lie within 1 kHz, so 7000.4–7200 and 7000–7200.9 count as one range; this is how
// seen_ranges and owrx_known_ranges drop repeats.
bool near(const OwrxRange& a, const OwrxRange& b) {
  return std::fabs(a.low_khz - b.low_khz) < 1.0 && std::fabs(a.high_khz - b.high_khz) < 1.0;
}

// The first n code points of valid UTF-8.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, e.g. 0xC3 is 2 bytes and 0xE2 is 3; the clamp below
    // keeps a cut-off final sequence inside the string.
    i += b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

bool letter_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Any byte of 0x80 or above counts as a letter, so a multibyte letter right before or after
  // "ban" keeps it from being a separate word.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}

// An absent key or a non-object yields a reference to one static null, so callers can test the
// type directly without checking presence first.
const Json& member(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

std::string string_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Computes the ranges before taking the status lock and replaces the whole list each time.
void update_ranges(const OwrxState& st, const StatusHandle& status) {
  auto ranges = owrx_known_ranges(st);
  with_status(status, [&](receiver::RxStatus& s) {
    double top = 30000.0;
    s.ranges_khz.clear();
    for (const auto& r : ranges) {
      s.ranges_khz.emplace_back(r.low_khz, r.high_khz);
      top = std::max(top, r.high_khz);
    }
    // samp_rate and center_freq are in Hz, hence the /1000; e.g. 14.1e6 and 2.4e6 give (14.1e6 +
    // 1.2e6)/1000 = 15300 kHz, below the 30000 floor, so 30000 stays unless a range reaches
    // higher.
    s.max_freq_khz = std::max(top, (st.center_freq + st.samp_rate / 2) / 1000);
  });
}

// What a config may carry: a waterfall line of at most this many bins,
// rates and frequencies of real radios. Anything else would make the
// frame decoders divide by zero or allocate without bound.
constexpr uint64_t kMaxFftSize = uint64_t{1} << 20;
constexpr double kMaxRateHz = 1e9;
constexpr double kMaxFreqHz = 1e12;

// Returns a description of the first offending field. fft_size is checked only when it is an
// unsigned integer, which is also the only form apply_config accepts. Negative, non-finite or
// too-large rates and frequencies are rejected.
std::optional<std::string> config_out_of_range(const Json& v) {
  if (const Json& f = member(v, "fft_size"); f.is_number_unsigned() && f.get<uint64_t>() > kMaxFftSize)
    return fmt::format("fft_size {}", f.get<uint64_t>());
  for (auto [key, top] : {std::pair{"samp_rate", kMaxRateHz}, {"center_freq", kMaxFreqHz}}) {
    const Json& n = member(v, key);
    if (!n.is_number()) continue;
    const double d = n.get<double>();
    if (!std::isfinite(d) || d < 0 || d > top) return fmt::format("{} {}", key, n.dump());
  }
  return std::nullopt;
}

// Only fields that are present with the expected type overwrite state, so a partial config keeps
// earlier values. The key is "sdr|profile", e.g. sdr_id "a" and profile_id "b" give "a|b". It is
// left unchanged when both ids are missing.
void apply_config(OwrxState& st, const Json& v) {
  if (const Json& c = member(v, "center_freq"); c.is_number()) st.center_freq = c.get<double>();
  if (const Json& r = member(v, "samp_rate"); r.is_number()) st.samp_rate = r.get<double>();
  if (const Json& f = member(v, "fft_size"); f.is_number_unsigned()) st.fft_size = f.get<uint64_t>();
  if (const Json& a = member(v, "audio_compression"); a.is_string()) st.audio_adpcm = a.get<std::string>() == "adpcm";
  if (const Json& a = member(v, "fft_compression"); a.is_string()) st.fft_adpcm = a.get<std::string>() == "adpcm";
  const std::string sdr = string_member(v, "sdr_id"), prof = string_member(v, "profile_id");
  if (!sdr.empty() || !prof.empty()) st.profile_key = sdr + "|" + prof;
  // With a known rate, the current band is written onto the profile whose id equals the key. It is
  // also remembered in seen_ranges unless it is near a stored range or the cap is reached.
  if (st.samp_rate > 0) {
    const OwrxRange band = st.band();
    for (auto& p : st.profiles)
      if (p.id == st.profile_key) {
        p.range = band;
        break;
      }
    if (st.seen_ranges.size() < kOwrxMaxSeenRanges &&
        std::none_of(st.seen_ranges.begin(), st.seen_ranges.end(), [&](const OwrxRange& r) { return near(r, band); }))
      st.seen_ranges.push_back(band);
  }
}

// Replaces the profile list as a whole: ids absent from the new list lose their ranges, and ranges
// already known for a surviving id are kept over name matches.
void apply_profiles(OwrxState& st, const Json& v) {
  // Both lookups by hash: a server may list many profiles, and the session
  // must not spend minutes (and its stop) on one message.
  std::unordered_map<std::string_view, const OwrxProfile*> old;
  for (const auto& o : st.profiles) old.emplace(o.id, &o);
  std::unordered_map<std::string_view, size_t> by_name;
  for (size_t i = 0; i < st.status_ranges.size(); ++i) by_name.emplace(st.status_ranges[i].name, i);
  std::vector<OwrxProfile> fresh;
  if (v.is_array()) {
    // Entries past kOwrxMaxProfiles are dropped after one warning; the break below enforces the
    // cap.
    if (v.size() > kOwrxMaxProfiles)
      core::log::warn(kLog, "openwebrx: the receiver lists {} profiles; the first {} are kept", v.size(),
                      kOwrxMaxProfiles);
    fresh.reserve(std::min(v.size(), kOwrxMaxProfiles));
    for (const Json& e : v) {
      if (fresh.size() >= kOwrxMaxProfiles) break;
      OwrxProfile p;
      p.id = string_member(e, "id");
      p.name = string_member(e, "name");
      if (auto o = old.find(p.id); o != old.end() && o->second->range) {
        p.range = o->second->range;
      } else {
        // The status name equal to the whole name, or to its tail after a blank; the first listed wins.
        std::optional<size_t> best;
        auto consider = [&](std::string_view name) {
          if (auto it = by_name.find(name); it != by_name.end() && (!best || it->second < *best)) best = it->second;
        };
        consider(p.name);
        for (size_t k = 0; k < p.name.size(); ++k)
          if (p.name[k] == ' ') consider(std::string_view(p.name).substr(k + 1));
        if (best) p.range = OwrxRange{st.status_ranges[*best].low_khz, st.status_ranges[*best].high_khz};
      }
      fresh.push_back(std::move(p));
    }
  }
  st.profiles = std::move(fresh);
  // Logged only when status.json supplied ranges, since otherwise no range could come from names.
  if (!st.status_ranges.empty()) {
    const auto known = std::count_if(st.profiles.begin(), st.profiles.end(), [](const OwrxProfile& p) { return p.range.has_value(); });
    core::log::info(kLog, "openwebrx: {} profiles, {} with a known range ({} from status.json)", st.profiles.size(),
                    known, st.status_ranges.size());
  }
}

}  // namespace

// --- address and connection ------------------------------------------------------

std::variant<OwrxAddress, std::string> owrx_ws_url(std::string_view address) {
  // The scheme prefixes are compared case-sensitively. Without a recognised prefix the address is
  // taken as plain, not TLS, with port 80.
  const std::string text = core::text::trim(address);
  std::string_view s(text);
  bool tls = false;
  for (auto [prefix, enc] : {std::pair{"https://", true}, {"wss://", true}, {"http://", false}, {"ws://", false}}) {
    if (starts_with(s, prefix)) {
      s.remove_prefix(std::string_view(prefix).size());
      tls = enc;
      break;
    }
  }
  const size_t slash = s.find('/');
  std::string_view auth = s.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string("/") : std::string(s.substr(slash));
  const uint16_t def = tls ? 443 : 80;
  OwrxAddress a;
  a.tls = tls;
  a.port = def;
  a.host = std::string(auth);
  // The last colon is used, and only when all characters after it are digits. A value over 65535
  // keeps the default port, though the host still loses the ":digits" tail.
  if (const size_t colon = auth.rfind(':'); colon != std::string_view::npos && all_digits(auth.substr(colon + 1))) {
    a.host = std::string(auth.substr(0, colon));
    const std::string_view digits = auth.substr(colon + 1);
    uint64_t v = 0;
    bool big = false;
    for (char c : digits) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Stopping at the first value above 65535 also keeps v from overflowing on a long digit run.
      if (v > 65535) {
        big = true;
        break;
      }
    }
    if (!big) a.port = static_cast<uint16_t>(v);
  }
  if (a.host.empty()) return std::string("empty host");
  // Query and fragment are dropped and a trailing slash is ensured, so with path "/sdr?x=1" the
  // target becomes "/sdr/ws/".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.back() != '/') path += '/';
  a.url = fmt::format("{}://{}:{}{}ws/", tls ? "wss" : "ws", a.host, a.port, path);
  // The default port is left out of the authority, which names the receiver in errors and in the
  // status.
  a.authority = a.port == def ? a.host : fmt::format("{}:{}", a.host, a.port);
  return a;
}

std::variant<OwrxConnection, std::string> connect_owrx(std::string_view address, std::chrono::milliseconds timeout,
                                                       const std::vector<std::string>& addresses) {
  auto conv = owrx_ws_url(address);
  if (auto* e = std::get_if<std::string>(&conv)) return *e;
  const auto& a = std::get<OwrxAddress>(conv);
  WsAddress w;
  w.tls = a.tls;
  w.host = a.host;
  w.port = a.port;
  w.addresses = addresses;
  // The path of the WebSocket address after "scheme://host:port".
  const size_t path_at = a.url.find('/', a.url.find("://") + 3);
  w.target = a.url.substr(path_at);
  WsOptions opt;
  opt.connect_timeout = timeout;
  // Reads get two seconds more than connecting, and polling starts with the same limit until
  // owrx_set_poll_timeout shortens it.
  opt.io_timeout = timeout + std::chrono::seconds(2);
  opt.poll = opt.io_timeout;
  WsOpen o = WsConnection::open(w, opt);
  if (!o.connection) return fmt::format("OpenWebRX {}: {}", a.authority, o.error);
  return OwrxConnection{std::move(o.connection), a.authority};
}

void owrx_set_poll_timeout(OwrxConnection& c) {
  if (c.ws) c.ws->set_poll(kOwrxPoll);
}

// Needs c.ws set; unlike owrx_set_poll_timeout, it dereferences without checking.
WsRead read_owrx_message(OwrxConnection& c) {
  WsRead r = c.ws->read();
  if (r.error) r.error = "OpenWebRX connection lost: " + *r.error;
  return r;
}

std::string owrx_compact(const Json& value) {
  // nlohmann::json keeps object members in a std::map, that is in byte order.
  return nlohmann::json::parse(value.dump()).dump();
}

std::optional<std::string> send_owrx_json(OwrxConnection& c, const Json& value) {
  const std::string text = owrx_compact(value);
  // With OWRX_DEBUG set, every outgoing message is echoed to stderr.
  if (core::env::var("OWRX_DEBUG")) std::fprintf(stderr, "owrx -> %s\n", text.c_str());
  return c.ws->send_text(text);
}

std::string close_frame_suffix(const WsMessage& close) {
  // A close frame without a code is shown as 0.
  return fmt::format(" ({} {})", close.close_code.value_or(0), close.close_reason);
}

// --- server messages ---------------------------------------------------------------

bool owrx_refusal_word(std::string_view text) {
  const std::string low = core::text::to_lower(text);
  const std::string_view s(low);
  for (std::string_view stem : {"prohib", "sperr", "interd", "bloq", "block", "запре", "forbid"})
    if (s.find(stem) != std::string_view::npos) return true;
  // "ban" alone would make every "Band changed" and "bandwidth" a refusal.
  auto word_end = [&](size_t i) { return i >= s.size() || !letter_byte(s[i]); };
  for (size_t i = s.find("ban"); i != std::string_view::npos; i = s.find("ban", i + 1)) {
    if (i > 0 && letter_byte(s[i - 1])) continue;
    const size_t e = i + 3;
    // Accepts "ban", "bans" and "banned" as whole words: "Banned by admin" matches at 0 via "ned",
    // while "bandwidth" fails because "d" follows, and "urban" is skipped by the check on the
    // letter before.
    if (word_end(e) || (s.substr(e, 1) == "s" && word_end(e + 1)) || (s.substr(e, 3) == "ned" && word_end(e + 3)))
      return true;
  }
  return false;
}

// Returns true only for a config that carries center_freq, which the session takes as a completed
// retune. A string ends the session, and false means nothing more to do.
std::variant<bool, std::string> handle_owrx_message(OwrxState& st, const Json& msg, const StatusHandle& status,
                                                    const EventEmitter& emitter) {
  const std::string type = string_member(msg, "type");
  if (core::env::var("OWRX_DEBUG") && type != "smeter" && type != "cpuusage")
    std::fprintf(stderr, "owrx <- %s\n", first_chars(owrx_compact(msg), 300).c_str());
  const Json& value = member(msg, "value");
  if (type == "config") {
    if (auto bad = config_out_of_range(value)) return "OpenWebRX: the receiver announced an unusable " + *bad;
    apply_config(st, value);
    update_ranges(st, status);
    return member(value, "center_freq").is_number();
  }
  if (type == "smeter") {
    if (value.is_number()) {
      const double v = value.get<double>();
      // The reading is treated as linear power: 0.001 gives -30 dB, zero or negative gives -127,
      // and anything above 1 is clamped to 0.
      const double db = std::clamp(v > 0 ? 10.0 * std::log10(v) : -127.0, -127.0, 0.0);
      with_status(status, [&](receiver::RxStatus& s) { s.smeter_db = static_cast<float>(db); });
    }
    return false;
  }
  if (type == "profiles") {
    apply_profiles(st, value);
    update_ranges(st, status);
    return false;
  }
  if (type == "receiver_details") {
    st.receiver_name = string_member(value, "receiver_name");
    st.receiver_location = string_member(value, "receiver_location");
    if (st.receiver_location.empty()) st.receiver_location = string_member(value, "locator");
    return false;
  }
  const bool fatal = type == "sdr_error" || type == "backoff";
  if (fatal || type == "demodulator_error" || type == "log_message") {
    std::string text;
    // A present but non-string "value" gives empty text, and "reason" is read only when there is
    // no "value".
    if (msg.is_object() && msg.contains("value"))
      text = value.is_string() ? value.get<std::string>() : std::string();
    else
      text = string_member(msg, "reason");
    if (emitter) emitter("rx:msg", Json(text));
    // A refusal word makes any of the four types fatal; sdr_error and backoff are fatal even
    // without one.
    if (owrx_refusal_word(text)) return "OpenWebRX refused: " + text;
    if (fatal) return "OpenWebRX: " + text;
    return false;
  }
  return false;
}

// Gathers profile ranges, seen ranges and the current band, then sorts them stably by low edge. A
// range is dropped when it is near the last kept one, so on ties the earlier source wins.
std::vector<OwrxRange> owrx_known_ranges(const OwrxState& st) {
  std::vector<OwrxRange> all;
  for (const auto& p : st.profiles)
    if (p.range) all.push_back(*p.range);
  all.insert(all.end(), st.seen_ranges.begin(), st.seen_ranges.end());
  if (st.samp_rate > 0) all.push_back(st.band());
  std::stable_sort(all.begin(), all.end(), [](const OwrxRange& a, const OwrxRange& b) { return a.low_khz < b.low_khz; });
  std::vector<OwrxRange> out;
  for (const auto& r : all)
    if (out.empty() || !near(out.back(), r)) out.push_back(r);
  return out;
}

// First come profiles whose known range holds f_khz, in list order. After them come profiles
// without a range, ordered by name coverage from best to worst, with list order kept among equals.
std::vector<std::string> owrx_profile_candidates(const std::vector<OwrxProfile>& profiles, double f_khz) {
  std::vector<std::string> out;
  for (const auto& p : profiles)
    if (p.range && p.range->low_khz <= f_khz && f_khz <= p.range->high_khz) out.push_back(p.id);
  std::vector<std::pair<ProfileCoverage, std::string>> named;
  for (const auto& p : profiles) {
    // A rangeless profile whose id already appears above, as with duplicate ids, is not listed
    // twice.
    if (p.range || std::find(out.begin(), out.end(), p.id) != out.end()) continue;
    const auto c = owrx_profile_coverage(owrx_name_tokens(p.name), f_khz);
    if (c != ProfileCoverage::None) named.emplace_back(c, p.id);
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [c, id] : named) out.push_back(std::move(id));
  return out;
}

}  // namespace quorin::websdr
