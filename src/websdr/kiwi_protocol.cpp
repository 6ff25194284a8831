// KiwiSDR stream protocol: opening, messages out, frames and server texts in.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/guarded.hpp"
#include "core/unicode.hpp"
#include "websdr/kiwi.hpp"

namespace quorin::websdr {

namespace {

using core::with_status;

// One code point of UTF-8 at `i` (the text is valid UTF-8); moves `i` on.
char32_t next_code_point(std::string_view s, size_t& i) {
  // The byte length comes from the lead byte alone, and continuation bytes are not checked. The
  // callers pass text that has already been made valid UTF-8.
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, so reads never pass s.size().
  if (i + static_cast<size_t>(len) > s.size()) len = 1;
  // Keeps the payload bits of the lead byte. For example, 0xE2 in a 3-byte sequence keeps 0x02.
  // Each following byte then adds its low 6 bits.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += static_cast<size_t>(len);
  return cp;
}

constexpr std::string_view kMask = "********";
constexpr std::string_view kAuth = "SET auth t=kiwi p=";

}  // namespace

std::string kiwi_url(std::string_view host, uint16_t port, uint64_t ts, std::string_view stream) {
  net::WsAddress a;
  a.host = std::string(host);
  a.port = port;
  a.target = fmt::format("/kiwi/{}/{}", ts, stream);
  return net::ws_url(a);
}

EventEmitter noop_emitter() {
  return [](std::string_view, const Json&) {};
}

std::string sent_copy(std::string_view text) {
  // One mask whatever the length, so the copy tells nothing of the password.
  if (text.starts_with(kAuth) && text.size() > kAuth.size()) return std::string(kAuth) + std::string(kMask);
  return std::string(text);
}

std::optional<std::string> log_ws_sent(net::WsConnection& ws, const EventEmitter& emitter, std::string_view text) {
  // The copy is emitted before the send, so "rx:sent" shows a line even when its send fails.
  if (emitter) emitter("rx:sent", Json(sent_copy(text)));
  return ws.send_text(text);
}

net::WsRead read_kiwi_message(net::WsConnection& ws) {
  net::WsRead r = ws.read();
  // Each read error gets the same prefix, so session loops can return it unchanged as the close
  // text.
  if (r.error) r.error = "KiwiSDR connection lost: " + *r.error;
  return r;
}

KiwiConnect connect_kiwi(std::string_view host, uint16_t port, std::string_view stream, std::string_view password,
                         const EventEmitter& emitter, std::chrono::milliseconds timeout, uint64_t ts) {
  KiwiConnect out;
  net::WsAddress a;
  a.host = std::string(host);
  a.port = port;
  a.target = fmt::format("/kiwi/{}/{}", ts, stream);
  net::WsOptions opt;
  // The io timeout is 2 s longer than the connect timeout. The 300 ms poll makes reads return
  // empty often enough for the callers to check stop flags, deadlines and keep-alives.
  opt.connect_timeout = timeout;
  opt.io_timeout = timeout + std::chrono::seconds(2);
  opt.poll = std::chrono::milliseconds(300);
  net::WsOpen open = net::WsConnection::open(a, opt);
  if (!open.connection) {
    out.error = fmt::format("KiwiSDR {}:{}: {}", host, port, open.error);
    return out;
  }
  // The auth message goes out right away on every stream. The socket is handed over only if that
  // send succeeds; otherwise the connection stays in `open` and is released with it.
  if (auto e = log_ws_sent(*open.connection, emitter, std::string(kAuth) + std::string(password))) {
    out.error = *e;
    return out;
  }
  out.socket = std::move(open.connection);
  return out;
}

// --- frames -----------------------------------------------------------------

bool has_tag(const net::WsMessage& m, std::string_view tag) {
  // Only binary frames carry tags, so a text frame that starts with "MSG" does not match.
  return m.kind == net::WsMessage::Kind::Binary && m.data.size() >= 3 && std::string_view(m.data).substr(0, 3) == tag;
}

std::string msg_text(std::string_view frame) {
  // A frame of 3 bytes or fewer gives an empty text.
  return core::text::trim(core::text::sanitize_utf8(frame.size() > 3 ? frame.substr(3) : std::string_view()));
}

// The tokens are views into `text`, so the caller must keep that string alive while it uses them.
// White space is found per code point, which means multi-byte spaces also split.
std::vector<std::string_view> msg_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t cp = next_code_point(text, i);
    if (core::text::is_white_space(cp)) {
      // For "a  b" the second space finds no open token, so no empty token is produced and the
      // result is "a", "b".
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// A raw value of 1000 gives 100 - 127 = -27 dB.
float kiwi_smeter_db(uint16_t raw) { return static_cast<float>(raw) / 10.0f - 127.0f; }

SndHeader read_snd_header(std::string_view f) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(f[i])); };
  SndHeader h;
  // The sequence is little-endian in bytes 4 to 7. The S-meter field below is big-endian in bytes
  // 8 and 9. The caller must pass at least 10 bytes.
  h.seq = b(4) | (b(5) << 8) | (b(6) << 16) | (b(7) << 24);
  h.smeter_db = kiwi_smeter_db(static_cast<uint16_t>((b(8) << 8) | b(9)));
  return h;
}

void convert_snd_samples(std::string_view frame, std::vector<float>& out) {
  // A 15-byte frame holds (15 - 10) / 2 = 2 samples. A frame shorter than 10 bytes gives none.
  const size_t n = frame.size() >= 10 ? (frame.size() - 10) / 2 : 0;
  out.resize(n);
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + 10;
  constexpr float kScale = 1.0f / 32768.0f;
  for (size_t i = 0; i < n; ++i) {
    // The bytes 0x80 0x00 read as -32768 and scale to -1.0. The bytes 0x7F 0xFF scale to
    // 32767/32768, just under 1.
    const auto v = static_cast<int16_t>(static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]));
    out[i] = static_cast<float>(v) * kScale;
  }
}

// --- server texts -----------------------------------------------------------

std::optional<uint32_t> read_kiwi_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // More than 10 digits can never fit in 32 bits, so they are rejected before the loop. A 10-digit
  // value such as 4294967296 is caught by the range check after it.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> read_kiwi_rate(std::string_view s) {
  auto v = core::text::read_decimal(s);
  if (!v) return std::nullopt;
  const double r = std::round(*v);  // halves away from zero
  // "12000.5" rounds to 12001. A value that rounds to 0 or less gives 0, which the sound session
  // refuses as a rate.
  if (r <= 0) return 0u;
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

std::optional<std::string> kiwi_refusal_text(std::string_view msg, const StatusHandle& status, bool has_password) {
  // Status tokens are applied as they come, and the first refusal token ends the scan. Counts
  // given before a badp=1 in the same text are therefore already in the status when the busy
  // message reads them.
  for (std::string_view t : msg_tokens(msg)) {
    if (t.starts_with("rx_chans=")) {
      const uint32_t v = read_kiwi_unsigned(t.substr(9)).value_or(0);
      with_status(status, [&](receiver::RxStatus& s) { s.rx_chans = v; });
    } else if (t.starts_with("chan_no_pwd=")) {
      const uint32_t v = read_kiwi_unsigned(t.substr(12)).value_or(0);
      with_status(status, [&](receiver::RxStatus& s) { s.chan_no_pwd = v; });
    } else if (t.starts_with("badp=")) {
      const std::string_view v = t.substr(5);
      if (v == "0") continue;
      if (v == "1") {
        if (has_password) return std::string("KiwiSDR: wrong password");
        uint32_t chans = 0, free = 0;
        with_status(status, [&](receiver::RxStatus& s) {
          chans = s.rx_chans;
          free = s.chan_no_pwd;
        });
        // With 4 channels of which 2 need no password, the text says all 2 are taken and the other
        // 2 need the password. The chans > free check keeps the subtraction from wrapping below
        // zero.
        if (free > 0)
          return fmt::format(
              "KiwiSDR: busy: all {} channels of this receiver that need no password are taken, the other {} need "
              "the owner's password; try later or pick another one",
              free, chans > free ? chans - free : 0);
        return std::string("KiwiSDR: this receiver needs the owner's password");
      }
      if (v == "2") return std::string("KiwiSDR: the receiver is still starting up; try again in a minute");
      if (v == "3") return std::string("KiwiSDR: this receiver does not allow connections from your address");
      if (v == "5")
        return std::string(
            "KiwiSDR: this receiver allows one connection per address and one from yours is still open; wait a few "
            "seconds and try again");
      if (v == "6") return std::string("KiwiSDR: the receiver is updating its database; try again in a minute");
      return fmt::format("KiwiSDR: connection refused (code {})", v);
    } else if (t == "down=1") {
      return std::string("KiwiSDR: receiver is offline");
    } else if (t.starts_with("ip_limit=")) {
      std::string_view v = t.substr(9);
      // Only the part before the first comma is kept: "ip_limit=60,x" reports 60 minutes.
      v = v.substr(0, v.find(','));
      return fmt::format(
          "KiwiSDR: daily limit: this receiver allows {} minutes a day from one address and today's are used up; "
          "pick another one",
          v);
    } else if (t == "too_busy=0") {
      return std::string(
          "KiwiSDR: this receiver does not allow API clients (owner set 0 API channels); pick another one");
    } else if (t.starts_with("too_busy=")) {
      return std::string("KiwiSDR: receiver is full (all channels busy)");
    } else if (t.starts_with("redirect=")) {
      return fmt::format("KiwiSDR: {}", t);
    } else if (t.starts_with("bandwidth=")) {
      auto hz = core::text::read_decimal(t.substr(10));
      if (!hz) continue;
      with_status(status, [&](receiver::RxStatus& s) {
        // The bandwidth arrives in Hz and is turned into kHz above the offset. With 30000000 Hz
        // and an offset of 0, the upper limit becomes 30000 kHz.
        s.max_freq_khz = *hz / 1000.0 + s.freq_offset_khz;
        if (s.freq_offset_khz > 0) s.ranges_khz = {{s.freq_offset_khz, s.max_freq_khz}};
      });
    } else if (t.starts_with("freq_offset=")) {
      auto khz = core::text::read_decimal(t.substr(12));
      if (!khz) continue;
      with_status(status, [&](receiver::RxStatus& s) {
        // The old offset is replaced inside the upper limit, so the two tokens can come in either
        // order. For example, bandwidth=30000000 and then freq_offset=100000 gives 130000 kHz, the
        // same as the reverse order.
        s.max_freq_khz = s.max_freq_khz - s.freq_offset_khz + *khz;
        s.freq_offset_khz = *khz;
        // The tuning range is replaced only for an offset above 0. With no offset, the ranges the
        // status held are kept.
        if (*khz > 0) s.ranges_khz = {{*khz, s.max_freq_khz}};
      });
    }
  }
  return std::nullopt;
}

bool kiwi_notable(std::string_view msg) {
  const std::string low = core::text::to_lower(msg);
  const std::string_view s(low);
  // A stem counts only where it starts a word, so "rate_limit" has no match because the '_' is
  // taken as a word boundary and "ratelimit" has none either.
  auto word_start = [&](size_t i) { return i == 0 || !core::ascii::is_alnum(s[i - 1]); };
  auto word_end = [&](size_t i) { return i >= s.size() || !core::ascii::is_alnum(s[i]); };
  for (std::string_view stem : {"limit", "exceed", "ban", "kick", "inactiv", "busy", "down=", "redirect", "timeout"}) {
    for (size_t i = s.find(stem); i != std::string_view::npos; i = s.find(stem, i + 1)) {
      if (!word_start(i)) continue;
      if (stem != "ban") return true;
      // "bandwidth=" is in every server's greeting: only ban, bans, banned.
      const size_t e = i + 3;
      // For "bandwidth=30000000" the character after "ban" is 'd', which is neither a word end nor
      // "s" nor "ned", so that greeting is not notable.
      if (word_end(e) || (s.substr(e, 1) == "s" && word_end(e + 1)) || (s.substr(e, 3) == "ned" && word_end(e + 3)))
        return true;
    }
  }
  return false;
}

bool has_freq_offset_token(std::string_view msg) {
  for (auto t : msg_tokens(msg))
    if (t.starts_with("freq_offset=")) return true;
  return false;
}

bool has_badp_ok_token(std::string_view msg) {
  for (auto t : msg_tokens(msg))
    if (t == "badp=0") return true;
  return false;
}

// --- client messages ---------------------------------------------------------

std::string format_kiwi_tune(std::string_view mode, int32_t lo_cut, int32_t hi_cut, double server_khz) {
  // The frequency is written with three decimals, so 7074 kHz becomes "freq=7074.000".
  return fmt::format("SET mod={} low_cut={} high_cut={} freq={:.3f}", mode, lo_cut, hi_cut, server_khz);
}

std::string format_kiwi_zoom(uint8_t zoom, double server_cf_khz) {
  return fmt::format("SET zoom={} cf={:.3f}", zoom, server_cf_khz);
}

double kiwi_server_khz(const StatusHandle& status, double dial_khz) {
  double offset = 0;
  with_status(status, [&](receiver::RxStatus& s) { offset = s.freq_offset_khz; });
  // With an offset of 100000 kHz, a dial of 100500 goes to the server as 500. A dial below the
  // offset is sent as 0.
  const double v = dial_khz - offset;
  return v > 0 ? v : 0.0;
}

std::vector<std::string> kiwi_audio_login(uint32_t rate, const std::string& tune) {
  // The order is identity, the audio rate, the tune, then the receiver settings, with keepalive
  // last. The tune text comes from the caller and carries the current frequency.
  return {"SET ident_user=Kestrelon",
          fmt::format("SET AR OK in={} out=44100", rate),
          tune,
          "SET agc=1 hang=0 thresh=-100 slope=6 decay=1000 manGain=50",
          "SET compression=0",
          "SET squelch=0 max=0",
          "SET gen=0 mix=-1",
          "SET keepalive"};
}

std::vector<std::string> kiwi_waterfall_login(const std::string& zoom) {
  return {"SET ident_user=Kestrelon", zoom,           "SET maxdb=0 mindb=-110", "SET wf_comp=0",
          "SET interp=13",            "SET wf_speed=4", "SET keepalive"};
}

}  // namespace quorin::websdr
