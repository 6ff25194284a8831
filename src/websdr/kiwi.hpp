#pragma once
// KiwiSDR receivers: the stream protocol (one WebSocket per stream, "SND" for
// sound and "W/F" for the waterfall; "SET …" text frames out, tagged binary
// frames in), the audio and waterfall sessions of the receiver core, the
// short probe of the receiver directory and the signal measurement.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "receiver/receiver.hpp"
#include "websdr/ws_client.hpp"

namespace quorin::websdr {

using receiver::EventEmitter;
using receiver::StatusHandle;

inline constexpr std::chrono::milliseconds kKiwiSessionTimeout{6000};
inline constexpr std::chrono::milliseconds kKiwiProbeTimeout{4000};
inline constexpr std::chrono::milliseconds kKiwiMeasureTimeout{5000};
// A sound session whose server sends no audio frame this long after the
// stream opened ends: a server that accepts and then says nothing is dead.
inline constexpr std::chrono::milliseconds kKiwiNoSoundTimeout{15000};

// "ws://host:port/kiwi/<ts>/<stream>".
std::string kiwi_url(std::string_view host, uint16_t port, uint64_t ts, std::string_view stream);

struct KiwiConnect {
  std::unique_ptr<WsConnection> socket;
  std::optional<std::string> error;
};
// Opens the stream and sends the auth message. Errors: "KiwiSDR h:p: …" for
// the host, the resolver, the connection and the handshake; the send error's
// own text for the auth message.
KiwiConnect connect_kiwi(std::string_view host, uint16_t port, std::string_view stream, std::string_view password,
                         const EventEmitter& emitter, std::chrono::milliseconds timeout, uint64_t ts);

// Emits the "rx:sent" copy (the password masked), then sends the text.
std::optional<std::string> log_ws_sent(WsConnection& ws, const EventEmitter& emitter, std::string_view text);
// The copy "rx:sent" shows: an auth message's password is one fixed mask.
std::string sent_copy(std::string_view text);

// A message, nothing (the poll time passed) or "KiwiSDR connection lost: …".
WsRead read_kiwi_message(WsConnection& ws);

EventEmitter noop_emitter();

// --- frames -----------------------------------------------------------------
// A binary frame whose first three bytes are `tag`.
bool has_tag(const WsMessage& m, std::string_view tag);
// The text of a "MSG" frame: bytes from offset 3 as UTF-8 (invalid sequences
// replaced), trimmed.
std::string msg_text(std::string_view frame);
// The tokens of a MSG text, split at any Unicode white space.
std::vector<std::string_view> msg_tokens(std::string_view text);
// S-meter field of a "SND" frame: value / 10 - 127 dB.
float kiwi_smeter_db(uint16_t raw);
struct SndHeader {
  uint32_t seq = 0;
  float smeter_db = 0;
};
// Frames of 10 bytes and more.
SndHeader read_snd_header(std::string_view frame);
// The 16-bit big-endian samples from offset 10 (a trailing odd byte is no
// sample) as floats in -1..1; `out` is resized to their count.
void convert_snd_samples(std::string_view frame, std::vector<float>& out);

// --- server texts -----------------------------------------------------------
// Applies the tokens to the status; answers the refusal that ends a session.
std::optional<std::string> kiwi_refusal_text(std::string_view msg, const StatusHandle& status, bool has_password);
// A MSG text worth keeping for the close text: a stem of "limit", "exceed",
// "ban" (only ban, bans, banned), "kick", "inactiv", "busy", "down=",
// "redirect", "timeout" at the start of a word.
bool kiwi_notable(std::string_view msg);
bool has_freq_offset_token(std::string_view msg);
bool has_badp_ok_token(std::string_view msg);
// A decimal unsigned 32-bit number with an optional "+".
std::optional<uint32_t> read_kiwi_unsigned(std::string_view s);
// A decimal number rounded (halves away from zero) and held within 0 and
// 4294967295; none when it does not read.
std::optional<uint32_t> read_kiwi_rate(std::string_view s);

// --- client messages ---------------------------------------------------------
std::string format_kiwi_tune(std::string_view mode, int32_t lo_cut, int32_t hi_cut, double server_khz);
std::string format_kiwi_zoom(uint8_t zoom, double server_cf_khz);
// The dial frequency less the receiver's offset; 0 when that is not above 0.
double kiwi_server_khz(const StatusHandle& status, double dial_khz);
std::vector<std::string> kiwi_audio_login(uint32_t rate, const std::string& tune);
std::vector<std::string> kiwi_waterfall_login(const std::string& zoom);

// --- sessions ----------------------------------------------------------------
// The receiver core's "kiwi" source: sound of the "SND" stream into the
// session's receive chain. Answers nothing on a stop or closed channel.
std::optional<std::string> run_kiwi_session(receiver::SessionContext& ctx);
// The waterfall thread: "W/F" lines as "rx:wf", retried every 30 s while the
// receiver refuses it, until the stop flag or a closed channel.
void run_kiwi_waterfall(receiver::SessionContext& ctx, std::chrono::milliseconds pause);
std::optional<std::string> kiwi_waterfall_session(receiver::SessionContext& ctx);

struct KiwiProbeReply {
  uint32_t rx_chans = 0;
  uint32_t chan_no_pwd = 0;
};
// One short "SND" connection without a password: the channel counts once the
// receiver accepts, or why it does not.
std::variant<KiwiProbeReply, std::string> probe_kiwi(std::string_view host, uint16_t port,
                                                     std::chrono::milliseconds timeout);

struct KiwiLevels {
  float on = 0;      // dB on the frequency
  float beside = 0;  // dB beside it; -999 with too few readings
};

// The measurement's rules apart from the connection: what the server's texts
// and S-meter readings lead to, at times in seconds since the connection
// opened.
class KiwiMeasurement {
 public:
  KiwiMeasurement(double freq_khz, std::string mode, int32_t lo_cut, int32_t hi_cut, float secs);
  struct Step {
    std::vector<std::string> send;
    std::optional<std::string> answer;  // an error that ends the measurement
  };
  Step on_text(std::string_view msg, double now);
  Step on_level(float db, double now);
  bool ready() const { return ready_; }
  bool done() const { return done_; }
  double deadline() const { return secs_ + 5.0; }
  std::variant<KiwiLevels, std::string> result() const;

 private:
  double freq_;
  std::string mode_;
  int32_t lo_, hi_;
  double secs_;
  uint32_t rate_ = 12000;
  bool ready_ = false, beside_ = false, done_ = false;
  double phase_start_ = 0;
  std::vector<float> on_, off_;
};

// Medians of the S-meter on the frequency and 6.5 kHz above it (4.5 kHz
// below 1800 kHz), over `secs` seconds of one connection of its own.
std::variant<KiwiLevels, std::string> measure_kiwi_signal(std::string_view host, uint16_t port,
                                                          std::string_view password, double freq_khz,
                                                          std::string_view mode, int32_t lo_cut, int32_t hi_cut,
                                                          float secs);

}  // namespace quorin::websdr
