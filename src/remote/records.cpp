/*
 * Builds what the phone link sends and checks what it receives: compact JSON with sorted keys,
 * event envelopes, little-endian 16-bit audio frames and their inverse, bounds on log searches,
 * and checks of the upgrade path and Origin. It also assembles the host and info records, reading
 * settings from the logbook database through ctx.db->with. There, a poisoned lock or failed read
 * becomes an empty value rather than an error. remote_info_record combines pairing state with the
 * phone registry's list.
 */
#include "remote/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "remote/pairing.hpp"
#include "remote/registry.hpp"

namespace quorin::remote {

namespace {

constexpr const char* kLog = "quorin_lib::remote";

// Recursive walk: true as soon as any object's keys are not strictly ascending under std::string
// comparison, or any nested value is so; array order itself never counts.
bool needs_sort(const Json& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_structured() && needs_sort(e)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  const std::string* prev = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (prev && !(*prev < it.key())) return true;
    prev = &it.key();
    if (it.value().is_structured() && needs_sort(it.value())) return true;
  }
  return false;
}

// An indent of -1 gives compact output; replace substitutes invalid UTF-8 instead of throwing.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A missing setting and a core::Error from the database both give an empty string.
std::string setting(const RemoteContext& ctx, logbook::Db& db, const char* key) {
  (void)ctx;
  try {
    return logbook::get_setting(db, key).value_or("");
  } catch (const core::Error&) {
    return {};
  }
}

}  // namespace

uint16_t phone_port() {
  // A value that does not parse, or parses as 0, falls back: "0" or "abc" gives 7889.
  if (auto v = core::env::var("QUORIN_PHONE_PORT"))
    if (auto p = core::text::parse_port(*v); p && *p != 0) return *p;
  return kPhonePort;
}

std::string phone_json(const Json& v) {
  // Values already in order are dumped as they are, with no converting copy.
  if (!needs_sort(v)) return dump(v);
  // nlohmann's plain json keeps its keys in a std::map: byte order.
  return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_message(std::string_view name, const Json& payload) {
  // Keys are written by hand with "data" before "ev", so the envelope is already in the sorted
  // order phone_json gives.
  std::string out = "{\"data\":";
  out += phone_json(payload);
  out += ",\"ev\":";
  out += dump(Json(std::string(name)));
  out += '}';
  return out;
}

std::string audio_frame(uint32_t rate, std::span<const float> samples) {
  // Four header bytes plus two per sample; a rate of 48000 (0x0000BB80) is written as bytes 80 BB
  // 00 00.
  std::string out(4 + 2 * samples.size(), '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((rate >> (8 * i)) & 0xff);
  size_t at = 4;
  for (float s : samples) {
    // NaN becomes silence and clamping comes before scaling: 0.5 gives 16383.5, cut to 16383
    // (bytes FF 3F); 2.0 and +inf give 32767; -1.0 gives -32767.
    float c = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
    auto q = static_cast<int16_t>(std::trunc(std::clamp(c * 32767.0f, -32768.0f, 32767.0f)));
    // Split as unsigned so the shifts act on the two's-complement bit pattern.
    const auto u = static_cast<uint16_t>(q);
    out[at++] = static_cast<char>(u & 0xff);
    out[at++] = static_cast<char>(u >> 8);
  }
  return out;
}

std::vector<float> pcm16_to_samples(std::string_view bytes) {
  // Integer division drops an odd last byte: 5 bytes give 2 samples.
  std::vector<float> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    // Bytes FF 7F give 32767/32768 and 00 80 give -1.0, so the result lies in [-1, 1).
    out[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8))) / 32768.0f;
  }
  return out;
}

int64_t log_limit(const Json& limit) {
  // Floats such as 50.0, strings and null give 200; 0 and negatives clamp to 1, 5000 to 1000.
  if (limit.is_number_integer()) {
    // Unsigned values past the signed range are no integer of ours.
    if (limit.is_number_unsigned() && limit.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return 200;
    return std::clamp<int64_t>(limit.get<int64_t>(), 1, 1000);
  }
  return 200;
}

std::string search_term(std::string_view s) {
  size_t chars = 0, i = 0;
  // Continuation bytes (10xxxxxx) are skipped, so the cut falls at the lead byte of the 65th
  // character and never splits one: 70 two-byte characters keep 128 bytes.
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == kMaxSearchChars) break;
  }
  return std::string(s.substr(0, i));
}

bool phone_path_allowed(std::string_view target) {
  // The query is ignored: "/" and "/?x=1" pass, "/ws" and "" do not.
  return target.substr(0, target.find('?')) == "/";
}

namespace {

// "scheme://host[:port]" in lower case, the scheme's own port left out;
// `whole`: empty unless that is all the text holds.
std::string origin_of(std::string_view url, bool whole) {
  // Case and surrounding space do not matter; text with no "://", or nothing after it, gives
  // empty.
  std::string u = core::text::to_lower(core::text::trim(url));
  const size_t sep = u.find("://");
  if (sep == std::string::npos || sep + 3 == u.size()) return {};
  size_t end = u.find_first_of("/?#", sep + 3);
  if (whole && end != std::string::npos) return {};
  std::string o = u.substr(0, end);
  if (o.ends_with(":443") && o.starts_with("https://")) o.resize(o.size() - 4);
  if (o.ends_with(":80") && o.starts_with("http://")) o.resize(o.size() - 3);
  return o;
}

}  // namespace

bool phone_origin_allowed(std::string_view origin, std::string_view site_base) {
  // No Origin is allowed; a present one must equal the site's origin, and an unusable site base
  // rejects every Origin.
  if (origin.empty()) return true;
  const std::string site = origin_of(site_base, false);
  return !site.empty() && origin_of(origin, true) == site;
}

std::string normalize_code(std::string_view code) { return core::text::to_upper(core::text::trim(code)); }

std::vector<std::string> lan_addresses(const std::optional<std::vector<os::InterfaceAddress>>& listing) {
  std::vector<std::string> out;
  if (!listing) return out;
  for (const auto& a : *listing) {
    if (a.ipv6) continue;
    // 127. is loopback and 169.254. link-local; the name prefixes skip tunnel, docker and bridge
    // interfaces.
    if (a.address.starts_with("127.") || a.address.starts_with("169.254.")) continue;
    if (a.name.starts_with("utun") || a.name.starts_with("docker") || a.name.starts_with("br-")) continue;
    out.push_back(a.address);
  }
  return out;
}

std::vector<std::string> lan_addresses() { return lan_addresses(os::interface_addresses()); }

std::string computer_name() {
  std::optional<std::string> v = core::env::var("COMPUTERNAME");
  if (!v) v = core::env::var("HOSTNAME");
  // An empty COMPUTERNAME does not fall back to HOSTNAME; only an unset one does, and an empty
  // chosen value goes to the host name.
  if (v && !v->empty()) return *v;
  return core::text::trim(core::text::sanitize_utf8(os::host_name()));
}

std::string relay_url(std::string_view base, std::string_view code, std::string_view token) {
  std::string ws(base);
  if (auto at = ws.find("http"); at != std::string::npos) ws.replace(at, 4, "ws");
  return ws + "/api/v1/remote/host?code=" + core::env::percent_encode(code) +
         "&token=" + core::env::percent_encode(token);
}

std::string read_phone_code(const RemoteContext& ctx) {
  if (!ctx.db) return {};
  try {
    return normalize_code(ctx.db->with([&](logbook::Db& db) { return setting(ctx, db, "phone_code"); }));
  } catch (const core::PoisonedLock&) {
    return {};
  }
}

Json remote_hello(const RemoteContext& ctx) {
  std::string call, grid;
  if (ctx.db) {
    try {
      ctx.db->with([&](logbook::Db& db) {
        call = setting(ctx, db, "my_call");
        grid = setting(ctx, db, "my_grid");
      });
    } catch (const core::PoisonedLock&) {
      // Both are cleared, so a read cut short by the lock is not sent half filled.
      call.clear();
      grid.clear();
    }
  }
  Json h = Json::object();
  h["call"] = call;
  h["grid"] = grid;
  h["lan"] = lan_addresses();
  h["name"] = computer_name();
  h["port"] = phone_port();
  h["version"] = core::env::kVersion;
  return h;
}

Json remote_rx_state(const RemoteContext& ctx) {
  // No receiver gives JSON null, as does a failed read below.
  if (!ctx.rx) return nullptr;
  try {
    auto s = ctx.rx->with([](receiver::ReceiverState& rx) { return receiver::receiver_status_snapshot(rx); });
    return receiver::rx_status_to_value(s);
  } catch (const std::exception&) {
    return nullptr;  // a poisoned lock, or a status that cannot be written
  }
}

Json remote_info_record() {
  // Each getter locks on its own, so the fields may come from slightly different moments.
  const ListenStatus l = listen_status();
  Json r = Json::object();
  r["lan"] = lan_addresses();
  r["lan_on"] = lan_allowed();
  r["listen_error"] = l.error;
  r["listening"] = l.listening;
  r["paired"] = paired_phone_count();
  r["pairing"] = pairing_left_secs();
  r["phones"] = list_phones();
  r["port"] = phone_port();
  return r;
}

void remote_diag_step(const RemoteContext& ctx) {
  std::optional<std::string> err =
      ctx.diag_report ? ctx.diag_report("on request") : std::optional<std::string>("the diagnostics report is not available");
  if (err) core::log::warn(kLog, "diagnostics on request: {}", *err);
}

}  // namespace quorin::remote
