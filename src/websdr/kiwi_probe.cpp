// Short KiwiSDR connections of their own: the directory's probe and the
// signal measurement.
#include <algorithm>

#include "core/clock.hpp"
#include "websdr/kiwi.hpp"

namespace quorin::websdr {

namespace {

// Milliseconds since the Unix epoch on the wall clock; they become the timestamp part of the
// stream's URL.
uint64_t unix_ms_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().wall().time_since_epoch()).count();
  // A wall clock set before the epoch gives 0, so the unsigned cast never sees a negative count.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Seconds on the steady clock, so a change of the wall clock cannot move the measurement's phases
// or its deadline.
double seconds_since(core::Clock::steady_tp t) {
  return std::chrono::duration<double>(core::clock().now() - t).count();
}

float median(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  // Takes the element at size/2 of the sorted copy, which is the upper middle value for an even
  // count: {1,2,3,4} gives 3. The callers pass only non-empty vectors, because result() checks the
  // counts first.
  return v[v.size() / 2];
}

}  // namespace

std::variant<KiwiProbeReply, std::string> probe_kiwi(std::string_view host, uint16_t port,
                                                     std::chrono::milliseconds timeout) {
  // With no password and a no-op emitter, the probe logs nothing. It learns only whether an
  // anonymous client gets a channel.
  auto c = connect_kiwi(host, port, "SND", "", noop_emitter(), timeout, unix_ms_now());
  if (c.error) return *c.error;
  net::WsConnection& ws = *c.socket;
  const auto deadline = core::clock().now() + timeout;
  KiwiProbeReply reply;
  while (true) {
    // The deadline is checked before each read. A read returns with no message after the
    // connection's poll time, so the probe can overrun the timeout by at most about one poll.
    if (core::clock().now() >= deadline) return std::string("no auth reply");
    net::WsRead r = read_kiwi_message(ws);
    if (r.error) return *r.error;
    // Any frame other than MSG, early sound for example, is skipped.
    if (!r.message || !has_tag(*r.message, "MSG")) continue;
    const std::string text = msg_text(r.message->data);
    const auto tokens = msg_tokens(text);
    // The counts may follow badp=0 in the same text: read them all first.
    for (std::string_view t : tokens) {
      if (t.starts_with("rx_chans="))
        reply.rx_chans = read_kiwi_unsigned(t.substr(9)).value_or(0);
      else if (t.starts_with("chan_no_pwd_true="))
        reply.chan_no_pwd = read_kiwi_unsigned(t.substr(17)).value_or(0);
    }
    // The first deciding token wins. badp=0 ends the probe with the counts read above. Any other
    // badp value means a password is needed. down=1, too_busy= and redirect= are returned as the
    // reason, with the token's own text.
    for (std::string_view t : tokens) {
      if (t == "badp=0") {
        ws.close();
        return reply;
      }
      if (t.starts_with("badp=")) return std::string("password required");
      if (t == "down=1" || t.starts_with("too_busy=") || t.starts_with("redirect=")) return std::string(t);
    }
  }
}

KiwiMeasurement::KiwiMeasurement(double freq_khz, std::string mode, int32_t lo_cut, int32_t hi_cut, float secs)
    : freq_(freq_khz), mode_(std::move(mode)), lo_(lo_cut), hi_(hi_cut), secs_(secs) {}

// Takes the server texts of one measurement connection. The first badp=0 yields the audio login,
// and refusals yield an answer that ends the measurement.
KiwiMeasurement::Step KiwiMeasurement::on_text(std::string_view msg, double now) {
  Step out;
  const auto tokens = msg_tokens(msg);
  // The rate of the whole text goes into a login sent for the same text.
  for (std::string_view t : tokens)
    if (t.size() >= 11 && t.starts_with("audio_rate=")) rate_ = read_kiwi_rate(t.substr(11)).value_or(12000);
  // Tokens are handled in their order. Once the login has been returned, the rest of this text is
  // not looked at.
  for (std::string_view t : tokens) {
    if (t == "badp=0") {
      // A second badp=0 after the login is skipped, so the login and the start of the phase happen
      // only once. Later tokens can still refuse.
      if (ready_) continue;
      out.send = kiwi_audio_login(rate_, format_kiwi_tune(mode_, lo_, hi_, freq_));
      ready_ = true;
      phase_start_ = now;
      return out;
    }
    if (t.starts_with("badp=")) {
      out.answer = "refused (" + std::string(t) + ")";
      return out;
    }
    if (t == "down=1" || (t.size() >= 9 && (t.starts_with("too_busy=") || t.starts_with("redirect=")))) {
      out.answer = std::string(t);
      return out;
    }
  }
  return out;
}

KiwiMeasurement::Step KiwiMeasurement::on_level(float db, double now) {
  Step out;
  if (!ready_ || done_) return out;
  // Time since the current phase began. The phase starts at the login and starts again at the
  // retune beside the frequency.
  const double t = now - phase_start_;
  if (t < 0.3) return out;  // the receiver's AGC and filter settle first
  if (!beside_) {
    on_.push_back(db);
    // With secs = 10, readings from 0.3 s on are kept on the frequency. The first reading later
    // than 6 s is still kept, and it also sends the retune and restarts the phase clock.
    if (t > 0.6 * secs_) {
      // The offset is 4.5 kHz below 1800 kHz and 6.5 kHz from there up: 1500 kHz is read beside at
      // 1504.5, and 7074 kHz at 7080.5.
      const double offset = freq_ < 1800.0 ? 4.5 : 6.5;
      out.send.push_back(format_kiwi_tune(mode_, lo_, hi_, freq_ + offset));
      beside_ = true;
      phase_start_ = now;
    }
  } else {
    off_.push_back(db);
    // With secs = 10, the measurement is done at the first reading beside the frequency that comes
    // later than 4 s into this phase.
    if (t > 0.4 * secs_) done_ = true;
  }
  return out;
}

std::variant<KiwiLevels, std::string> KiwiMeasurement::result() const {
  // Fewer than 5 readings on the frequency count as no audio. Too few readings beside it only give
  // -999.
  if (on_.size() < 5) return std::string("no audio from the receiver");
  KiwiLevels out;
  out.on = median(on_);
  out.beside = off_.size() >= 3 ? median(off_) : -999.0f;
  return out;
}

std::variant<KiwiLevels, std::string> measure_kiwi_signal(std::string_view host, uint16_t port,
                                                          std::string_view password, double freq_khz,
                                                          std::string_view mode, int32_t lo_cut, int32_t hi_cut,
                                                          float secs) {
  const EventEmitter quiet = noop_emitter();
  auto c = connect_kiwi(host, port, "SND", password, quiet, kKiwiMeasureTimeout, unix_ms_now());
  if (c.error) return *c.error;
  net::WsConnection& ws = *c.socket;
  KiwiMeasurement m(freq_khz, std::string(mode), lo_cut, hi_cut, secs);
  const auto opened = core::clock().now();
  // An answer ends the measurement before anything is sent. Otherwise the lines go out in order,
  // and the first send error ends the measurement.
  auto act = [&](const KiwiMeasurement::Step& s) -> std::optional<std::string> {
    if (s.answer) return s.answer;
    for (const auto& line : s.send)
      if (auto e = log_ws_sent(ws, quiet, line)) return e;
    return std::nullopt;
  };
  // The loop ends when the measurement is done or secs + 5 seconds after the open: 15 s for secs =
  // 10. That leaves room for the login and the settling time on top of the 6 s and 4 s phases.
  while (!m.done() && seconds_since(opened) < m.deadline()) {
    net::WsRead r = read_kiwi_message(ws);
    if (r.error) return *r.error;
    if (!r.message) continue;
    const net::WsMessage& msg = *r.message;
    std::optional<std::string> err;
    if (has_tag(msg, "MSG"))
      err = act(m.on_text(msg_text(msg.data), seconds_since(opened)));
    else if (has_tag(msg, "SND") && msg.data.size() >= 10)
      err = act(m.on_level(read_snd_header(msg.data).smeter_db, seconds_since(opened)));
    if (err) return *err;
  }
  ws.close();
  // A run that reaches the deadline before done() still gives its result from the readings
  // collected so far.
  return m.result();
}

}  // namespace quorin::websdr
