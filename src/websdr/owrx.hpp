#pragma once
// OpenWebRX receivers: one WebSocket per receiver carries JSON texts and the
// binary audio and waterfall frames. Here are the address rules and the
// connection, the server messages, profile bands (status.json and names),
// demodulator control and waterfall scaling, the frame decoders, the
// receiver core's "owrx" session and the short probe of the directory.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "receiver/receiver.hpp"
#include "websdr/ws_client.hpp"

namespace quorin::websdr {

using receiver::EventEmitter;
using receiver::StatusHandle;

inline constexpr std::chrono::milliseconds kOwrxSessionTimeout{6000};
inline constexpr std::chrono::milliseconds kOwrxProbeTimeout{6000};
inline constexpr std::chrono::milliseconds kOwrxPoll{300};

// --- address and connection ---------------------------------------------------
struct OwrxAddress {
  std::string url;  // "ws[s]://host:port/path/ws/"
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::string authority;  // host, with ":port" unless the scheme's default
};
// The WebSocket address of a receiver given as http(s)://, ws(s):// or
// host[:port][/path]; "empty host" when there is none.
std::variant<OwrxAddress, std::string> owrx_ws_url(std::string_view address);

struct OwrxConnection {
  std::unique_ptr<WsConnection> ws;
  std::string authority;
};
// Errors: the address's own, else "OpenWebRX <authority>: " and the
// resolver's, connection's, TLS or handshake's text. Given `addresses`, only
// those are connected to (see WsAddress::addresses).
std::variant<OwrxConnection, std::string> connect_owrx(std::string_view address, std::chrono::milliseconds timeout,
                                                       const std::vector<std::string>& addresses = {});
// Reads then return after 300 ms without a message.
void owrx_set_poll_timeout(OwrxConnection& c);
// A message, nothing, or "OpenWebRX connection lost: …".
WsRead read_owrx_message(OwrxConnection& c);
// Compact JSON with every object's keys in byte order, as one text message;
// the send error's text on failure.
std::optional<std::string> send_owrx_json(OwrxConnection& c, const Json& value);
// Compact JSON with object keys in byte order.
std::string owrx_compact(const Json& value);
// " (CODE reason)".
std::string close_frame_suffix(const WsMessage& close);

// --- server messages -----------------------------------------------------------
struct OwrxRange {
  double low_khz = 0;
  double high_khz = 0;
  bool operator==(const OwrxRange&) const = default;
};

struct OwrxStatusRange {
  std::string name;
  double low_khz = 0;
  double high_khz = 0;
};

struct OwrxProfile {
  std::optional<OwrxRange> range;
  std::string id;
  std::string name;
};

struct OwrxState {
  std::vector<OwrxProfile> profiles;
  std::string profile_key;
  std::string receiver_name;
  std::string receiver_location;
  std::vector<OwrxRange> seen_ranges;
  std::vector<OwrxStatusRange> status_ranges;
  double center_freq = 0;
  double samp_rate = 0;
  uint64_t fft_size = 0;
  bool audio_adpcm = true;
  bool fft_adpcm = true;

  // The active profile's band in kHz.
  OwrxRange band() const { return {(center_freq - samp_rate / 2) / 1000, (center_freq + samp_rate / 2) / 1000}; }
  bool covers(double khz) const {
    const auto b = band();
    return khz >= b.low_khz && khz <= b.high_khz;
  }
};

// The most of a server's lists that a session keeps.
inline constexpr size_t kOwrxMaxProfiles = 1000;
inline constexpr size_t kOwrxMaxSeenRanges = 256;

// Applies one server message. Answers true for a config that carried a
// numeric center_freq, or the error text that ends the connection
// ("OpenWebRX refused: …" or "OpenWebRX: …"). A config with a size out of
// range (fft_size above 2^20, a negative or absurd samp_rate or
// center_freq) changes nothing and is such an error.
std::variant<bool, std::string> handle_owrx_message(OwrxState& st, const Json& msg, const StatusHandle& status,
                                                    const EventEmitter& emitter);
// Whether a server's error text is a refusal (banned, blocked, forbidden …).
bool owrx_refusal_word(std::string_view text);
std::vector<OwrxRange> owrx_known_ranges(const OwrxState& st);
// Ids of the profiles that may cover f, best first.
std::vector<std::string> owrx_profile_candidates(const std::vector<OwrxProfile>& profiles, double f_khz);

// --- profile bands ---------------------------------------------------------------
enum class ProfileCoverage { None = 0, General = 1, Explicit = 2 };

struct OwrxHttpAnswer {
  std::optional<std::string> body;  // none: the request failed
  std::string error;
};
// One GET, 5 s for the whole request, certificates checked (SSL_CERT_FILE
// when set), the body of any status, invalid UTF-8 replaced. Given
// `addresses`, the host is not looked up and no other address is contacted;
// the Host header and the TLS name stay the URL's host.
OwrxHttpAnswer owrx_http_get(const std::string& url, const std::vector<std::string>& addresses = {});
// The named bands of the receiver's status.json; empty on any failure.
std::vector<OwrxStatusRange> fetch_owrx_profiles(std::string_view address,
                                                 const std::vector<std::string>& addresses = {});
// "http[s]://host:port/path/status.json" for the address; none when it does
// not convert.
std::optional<std::string> owrx_status_url(std::string_view address);
std::vector<std::string> owrx_name_tokens(std::string_view name);
std::optional<double> parse_owrx_freq_token(std::string_view token);
ProfileCoverage owrx_profile_coverage(const std::vector<std::string>& tokens, double f_khz);

// --- demodulator control and waterfall ------------------------------------------
Json owrx_dspcontrol_message(double center_freq, double freq_khz, std::string_view mode, int32_t lo_cut,
                             int32_t hi_cut, float squelch_level);
std::vector<float> owrx_fft_floats(std::string_view payload);
// 4097 levels in dB of the last 8192 samples; none with fewer.
std::optional<std::vector<float>> owrx_audio_spectrum(const std::vector<float>& recent);
std::optional<float> owrx_low_percentile(const std::vector<float>& values);

struct OwrxFloor {
  bool known = false;
  float floor = 0;
};
struct OwrxOverlay {
  std::vector<float> spectrum;
  double tuned_khz = 0;
  int32_t lo_cut = 0;
  int32_t hi_cut = 0;
};
inline constexpr size_t kOwrxColumns = 1024;
std::vector<uint8_t> owrx_waterfall_bins(const std::vector<float>& line, double center_freq, double samp_rate,
                                         double centre_khz, double span_khz, OwrxFloor& floor,
                                         const OwrxOverlay* overlay);

// --- frame decoders ----------------------------------------------------------------
struct ImaAdpcmState {
  int32_t step_index = 0;
  int32_t predictor = 0;
  int32_t step = 0;
};

struct OwrxAudioDecoder {
  ImaAdpcmState adpcm;
  unsigned sync_matched = 0;
  unsigned skip = 0;
  int32_t sync_budget = 0;
  // Parameter bytes of a SYNC block that ran past the end of a payload; they
  // are loaded once the fourth arrives.
  std::array<uint8_t, 4> pending{};
  unsigned pending_len = 0;
};

struct OwrxDecimator {
  std::array<float, 47> taps{};
  std::array<float, 47> history{};
  unsigned phase = 0;
};

int16_t ima_adpcm_nibble(ImaAdpcmState& st, unsigned nibble);
std::vector<int16_t> owrx_adpcm_audio(OwrxAudioDecoder& dec, std::string_view payload);
std::vector<int16_t> owrx_adpcm_fft(ImaAdpcmState& st, std::string_view payload);
std::vector<int16_t> pcm16le_samples(std::string_view payload);
std::array<float, 47> owrx_decimation_taps();
OwrxDecimator new_owrx_decimator();
void owrx_decimate(OwrxDecimator& d, const std::vector<int16_t>& in, std::vector<float>& out);
void append_scaled_samples(std::vector<float>& out, const std::vector<int16_t>& in);
// The payload trimmed to its last line when fft_size is known; none when
// it is known and the payload is not a whole number of lines.
std::optional<std::string_view> owrx_last_line(std::string_view payload, uint64_t fft_size, bool adpcm);
// Spectrum levels of one waterfall payload (kind byte removed); empty for
// a payload that does not fit the line length.
std::vector<float> owrx_waterfall_levels(std::string_view payload, uint64_t fft_size, bool adpcm);

// --- session ----------------------------------------------------------------------
// The receiver core's "owrx" source. Answers nothing on a stop or a closed
// command channel.
std::optional<std::string> run_owrx_session(receiver::SessionContext& ctx);

// --- probe -------------------------------------------------------------------------
struct OwrxProbe {
  std::string receiver_name;
  std::string receiver_location;
  std::vector<std::string> profiles;
  double low_khz = 0;
  double high_khz = 0;
  uint32_t clients = 0;
  uint32_t max_clients = 0;
};
std::variant<OwrxProbe, std::string> probe_owrx(std::string_view address, std::chrono::milliseconds timeout,
                                                const std::vector<std::string>& addresses = {});
receiver::RxStatus new_rx_status(std::string_view source);

}  // namespace quorin::websdr
