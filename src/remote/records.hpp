#pragma once
// What the phone and the page see of the program: the wire forms of the phone
// link (sorted compact JSON, audio frames, voice samples), the host record,
// the receiver state, the pairing code and the computer's local addresses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "os/net_interfaces.hpp"
#include "remote/context.hpp"

namespace quorin::remote {

inline constexpr uint16_t kPhonePort = 7889;
// The listener's port: QUORIN_PHONE_PORT when it holds a port number, else 7889.
uint16_t phone_port();

// Compact JSON with the keys of every object in ascending byte order.
std::string phone_json(const Json& v);
// {"data": payload, "ev": name}
std::string event_message(std::string_view name, const Json& payload);

// Rate (4 bytes LE) and each sample clamped, scaled by 32767 and cut toward
// zero as signed 16-bit LE.
std::string audio_frame(uint32_t rate, std::span<const float> samples);
// Signed 16-bit LE pairs divided by 32768; an odd last byte is ignored.
std::vector<float> pcm16_to_samples(std::string_view bytes);

// The row limit of a log search: a JSON integer clamped to 1..1000, else 200.
int64_t log_limit(const Json& limit);

// The longest log search a phone may ask, in characters (a call or a name is
// short); longer terms are cut.
inline constexpr size_t kMaxSearchChars = 64;
std::string search_term(std::string_view s);

// Whether a listener upgrade may go on: only the root path, and no Origin
// (the phone app) or the Origin of the phone page on the site.
bool phone_path_allowed(std::string_view target);
bool phone_origin_allowed(std::string_view origin, std::string_view site_base);

// Trimmed and upper-cased, as codes are compared.
std::string normalize_code(std::string_view code);

// The addresses a phone on the home network can reach: IPv4 only, without
// loopback, link-local and the virtual bridges of containers and tunnels.
std::vector<std::string> lan_addresses(const std::optional<std::vector<os::InterfaceAddress>>& listing);
std::vector<std::string> lan_addresses();

// COMPUTERNAME when set, else HOSTNAME when set; when the chosen value is
// empty or neither is set, what `hostname` prints.
std::string computer_name();

// The relay address for a site base: "http" becomes "ws", then the path with
// the code and the token percent-encoded.
std::string relay_url(std::string_view base, std::string_view code, std::string_view token);

// Setting phone_code, trimmed and upper-cased; empty when missing or unreadable.
std::string read_phone_code(const RemoteContext& ctx);
// {call, grid, lan, name, port, version}
Json remote_hello(const RemoteContext& ctx);
// The receiver status as "rx:status" carries it, running while a session
// thread lives; null when it cannot be read.
Json remote_rx_state(const RemoteContext& ctx);
// {lan, lan_on, listen_error, listening, paired, pairing, phones, port}
Json remote_info_record();
// The report the relay asked for; a failure costs one warning line.
void remote_diag_step(const RemoteContext& ctx);

}  // namespace quorin::remote
