// KiwiSDR as a receiver source: the sound session and the waterfall thread.
#include <cmath>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "websdr/kiwi.hpp"

namespace quorin::websdr {

namespace {

constexpr const char* kLog = QLOG_TARGET("receiver");
constexpr std::chrono::milliseconds kKeepAlive{1000};

template <class F>
bool with_status(const StatusHandle& st, F&& fn) {
  try {
    st->with(std::forward<F>(fn));
    return true;
  } catch (const core::PoisonedLock&) {
    return false;
  }
}

// substr clamps to the string's length, so a prefix longer than `s` simply fails to match.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

uint64_t session_ts(const receiver::SessionContext& ctx) {
  // A start time that is not positive becomes 0 in the URL.
  return ctx.start_ms > 0 ? static_cast<uint64_t>(ctx.start_ms) : 0;
}

// Sends the texts in order; the first failure ends the run.
std::optional<std::string> send_all(WsConnection& ws, const EventEmitter& em, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (auto e = log_ws_sent(ws, em, t)) return e;
  return std::nullopt;
}

// Keep-alive is due strictly after a second.
struct KeepAlive {
  // The timer starts when the object is made. Each session restarts it at the login, so the first
  // keep-alive comes a second after the login.
  core::Clock::steady_tp last = core::clock().now();
  bool due() const { return core::clock().now() - last > kKeepAlive; }
  void restart() { last = core::clock().now(); }
};

class SoundSession {
 public:
  explicit SoundSession(receiver::SessionContext& ctx) : ctx_(ctx), em_(EventEmitter(ctx.emitter)) {}

  std::optional<std::string> run() {
    const auto& p = ctx_.params;
    // connect_kiwi has already sent the auth message. The chain and the keep-alive timer are only
    // set up once the socket is open.
    auto c = connect_kiwi(p.host, p.port, "SND", p.password, em_, kKiwiSessionTimeout, session_ts(ctx_));
    if (c.error) return c.error;
    ws_ = std::move(c.socket);
    chain_.emplace(ctx_.make_chain());
    samples_.reserve(2048);
    keep_.restart();
    const auto opened = core::clock().now();
    while (true) {
      // The stop flag is checked first on every pass. Since a read waits at most one poll, a stop
      // is seen within about that time.
      if (ctx_.stopped()) {
        ws_->close();
        return std::nullopt;
      }
      // This timeout applies only until the first SND frame, which sets last_seq_. Later silence
      // is left to the connection's own timeouts.
      if (!last_seq_ && core::clock().now() - opened >= kKiwiNoSoundTimeout)
        return fmt::format("KiwiSDR {}:{}: timed out: no sound from the receiver in {} s", p.host, p.port,
                           kKiwiNoSoundTimeout.count() / 1000);
      while (auto cmd = ctx_.cmds.try_recv())
        if (auto e = command(*cmd)) return e;
      // The disconnect check comes after the drain, so commands that were already queued still
      // reach the chain.
      if (ctx_.cmds.disconnected()) return std::nullopt;
      if (keep_.due()) {
        if (auto e = log_ws_sent(*ws_, em_, "SET keepalive")) return e;
        keep_.restart();
      }
      WsRead r = read_kiwi_message(*ws_);
      if (r.error) return r.error;
      if (r.message) {
        if (auto e = handle(*r.message)) return e;
      }
      // The chain is ticked on every pass, including passes where the read brought no message.
      receiver::tick_receive_chain(*chain_);
    }
  }

 private:
  std::string tune_text() {
    auto& c = *chain_;
    return format_kiwi_tune(c.mode, c.lo_cut, c.hi_cut, kiwi_server_khz(ctx_.status, c.freq_khz));
  }

  std::optional<std::string> command(const receiver::RadioCmd& cmd) {
    // The chain always takes the command. Before the login, only the chain changes, and the
    // login's tune text later carries the new values to the server.
    receiver::apply_radio_cmd(*chain_, cmd);
    if (std::holds_alternative<receiver::Tune>(cmd)) {
      if (ready_) return log_ws_sent(*ws_, em_, tune_text());
    } else if (auto* raw = std::get_if<receiver::Raw>(&cmd)) {
      if (ready_ && raw->line.size() >= 4 && starts_with(raw->line, "SET ")) return log_ws_sent(*ws_, em_, raw->line);
    }
    return std::nullopt;
  }

  std::optional<std::string> handle(const WsMessage& m) {
    const auto& p = ctx_.params;
    if (m.kind == WsMessage::Kind::Close) {
      std::string suffix;
      // The close code and reason are used when the server gave a reason. Otherwise the last
      // notable server text explains the close.
      if (m.close_code && !m.close_reason.empty())
        suffix = fmt::format(" ({} {})", *m.close_code, m.close_reason);
      else if (notable_)
        suffix = fmt::format(" ({})", *notable_);
      return fmt::format("KiwiSDR {}:{} closed the connection{}", p.host, p.port, suffix);
    }
    if (m.kind != WsMessage::Kind::Binary || m.data.size() <= 2) return std::nullopt;
    if (has_tag(m, "SND")) {
      if (m.data.size() >= 10) audio(m.data);
      return std::nullopt;
    }
    if (has_tag(m, "MSG")) return server_text(msg_text(m.data));
    return std::nullopt;
  }

  void audio(std::string_view frame) {
    const SndHeader h = read_snd_header(frame);
    if (last_seq_) {
      // The difference is unsigned, so it also works across a wraparound: seq 4294967295 followed
      // by 1 gives a gap of 2, which is 1 lost frame. A gap of 0, 1 or above 999 counts nothing.
      const uint32_t gap = h.seq - *last_seq_;
      if (gap >= 2 && gap <= 999) {
        const uint32_t lost = gap - 1;
        core::log::warn(kLog, "kiwi audio: {} frame(s) lost (seq {} \u2192 {})", lost, *last_seq_, h.seq);
        lost_ += lost;
        // lost_ adds up over the whole session, and the status shows the running total.
        with_status(ctx_.status, [&](receiver::RxStatus& s) { s.audio_drops = lost_; });
      }
    }
    last_seq_ = h.seq;
    convert_snd_samples(frame, samples_);
    receiver::process_audio_block(*chain_, samples_, true, h.smeter_db);
  }

  // A rate of 0 would leave the chain without slots and send audio at rate
  // 0: such an announcement keeps the rate as it was.
  bool announce(std::string_view token, std::optional<uint32_t> v) {
    if (!v) return false;
    if (*v == 0) {
      core::log::warn(kLog, "kiwi {}:{}: ignoring {}, keeping {} Hz", ctx_.params.host, ctx_.params.port, token, rate_);
      return false;
    }
    rate_ = *v;
    return true;
  }

  std::optional<std::string> server_text(const std::string& text) {
    const auto& p = ctx_.params;
    em_("rx:msg", Json(text));
    if (kiwi_notable(text)) {
      core::log::info(kLog, "kiwi {}:{} says: {}", p.host, p.port, text);
      notable_ = text;
    }
    // Refusals are checked first, and this call also stores a new freq_offset in the status. The
    // retune below then uses the updated offset.
    if (auto refusal = kiwi_refusal_text(text, ctx_.status, !p.password.empty())) return refusal;
    if (ready_ && has_freq_offset_token(text))
      if (auto e = log_ws_sent(*ws_, em_, tune_text())) return e;
    for (std::string_view t : msg_tokens(text)) {
      if (t.size() >= 11 && starts_with(t, "audio_rate=")) {
        auto v = read_kiwi_rate(t.substr(11));
        // An audio_rate that does not read falls back to 12000. After the login, a changed rate is
        // confirmed with a new "AR OK".
        if (announce(t, v ? v : std::optional<uint32_t>(12000)) && ready_)
          if (auto e = log_ws_sent(*ws_, em_, fmt::format("SET AR OK in={} out=44100", rate_))) return e;
      } else if (t.size() >= 12 && starts_with(t, "sample_rate=")) {
        announce(t, read_kiwi_rate(t.substr(12)));
      } else if (t == "badp=0") {
        // The login uses rate_ as it stands. If audio_rate comes after badp=0 in the same text,
        // the login carries the old rate, and the later token, with ready_ now set, sends a fresh
        // "AR OK".
        if (auto e = send_all(*ws_, em_, kiwi_audio_login(rate_, tune_text()))) return e;
        keep_.restart();
        ready_ = true;
      }
    }
    // The chain's rate is set after every server text, with or without a rate token.
    receiver::set_chain_rate(*chain_, rate_);
    return std::nullopt;
  }

  receiver::SessionContext& ctx_;
  EventEmitter em_;
  std::unique_ptr<WsConnection> ws_;
  std::optional<receiver::ReceiveChain> chain_;
  // Set once the login lines are sent. Until then, no tune, raw line or rate confirmation goes to
  // the server.
  bool ready_ = false;
  uint32_t rate_ = 12000;
  KeepAlive keep_;
  // Empty until the first SND frame. It drives the no-sound timeout and the count of lost frames.
  std::optional<uint32_t> last_seq_;
  uint32_t lost_ = 0;
  // The most recent server text that kiwi_notable picked, kept for the close text.
  std::optional<std::string> notable_;
  std::vector<float> samples_;
};

}  // namespace

// Each call builds a fresh session, so no state carries over from one run to the next.
std::optional<std::string> run_kiwi_session(receiver::SessionContext& ctx) { return SoundSession(ctx).run(); }

std::optional<std::string> kiwi_waterfall_session(receiver::SessionContext& ctx) {
  const auto& p = ctx.params;
  const EventEmitter em(ctx.emitter);
  auto c = connect_kiwi(p.host, p.port, "W/F", p.password, em, kKiwiSessionTimeout, session_ts(ctx));
  if (c.error) return c.error;
  WsConnection& ws = *c.socket;
  uint8_t zoom = p.wf_zoom;
  double centre = p.freq_khz;
  bool ready = false;
  uint64_t lines = 0;
  KeepAlive keep;
  auto zoom_text = [&] { return format_kiwi_zoom(zoom, kiwi_server_khz(ctx.status, centre)); };
  while (true) {
    if (ctx.stopped()) {
      ws.close();
      return std::nullopt;
    }
    while (auto cmd = ctx.cmds.try_recv()) {
      auto* w = std::get_if<receiver::Waterfall>(&*cmd);
      if (!w) continue;
      // Zoom is capped at 14. Commands other than Waterfall are dropped on this stream.
      zoom = std::min<uint8_t>(w->zoom, 14);
      centre = w->cf_khz;
      if (ready)
        if (auto e = log_ws_sent(ws, em, zoom_text())) return e;
      // The status takes the new view even before the login, and the login's zoom text then sends
      // it.
      with_status(ctx.status, [&](receiver::RxStatus& s) {
        s.wf_zoom = zoom;
        s.wf_cf_khz = centre;
      });
    }
    if (ctx.cmds.disconnected()) return std::nullopt;
    if (keep.due()) {
      if (auto e = log_ws_sent(ws, em, "SET keepalive")) return e;
      keep.restart();
    }
    WsRead r = read_kiwi_message(ws);
    if (r.error) return r.error;
    if (!r.message) continue;
    const WsMessage& m = *r.message;
    if (m.kind == WsMessage::Kind::Close) return std::string("waterfall stream closed");
    if (m.kind != WsMessage::Kind::Binary || m.data.size() <= 2) continue;
    if (has_tag(m, "W/F")) {
      // The bins start at byte 15. A frame of exactly 15 bytes gives empty bins, and anything
      // shorter is skipped.
      if (m.data.size() <= 14) continue;
      // The fixed span divided by 2^zoom is used only if the status cannot be read. Otherwise the
      // receiver's own range is used: 30000 kHz above its offset at zoom 2 gives 7500 kHz.
      double span = 30000.0 / std::ldexp(1.0, zoom);
      with_status(ctx.status, [&](receiver::RxStatus& s) {
        span = (s.max_freq_khz - s.freq_offset_khz) / std::ldexp(1.0, zoom);
      });
      // The counter starts at 1 for the first line of this connection and resets with each new
      // session.
      ++lines;
      em("rx:wf", Json{{"bins", core::base64_encode(std::string_view(m.data).substr(15))},
                       {"zoom", zoom},
                       {"cf_khz", centre},
                       {"span_khz", span},
                       {"seq", lines}});
    } else if (has_tag(m, "MSG")) {
      const std::string text = msg_text(m.data);
      if (auto refusal = kiwi_refusal_text(text, ctx.status, !p.password.empty())) return refusal;
      if (ready && has_freq_offset_token(text))
        if (auto e = log_ws_sent(ws, em, zoom_text())) return e;
      if (has_badp_ok_token(text)) {
        if (auto e = send_all(ws, em, kiwi_waterfall_login(zoom_text()))) return e;
        keep.restart();
        ready = true;
      }
    }
  }
}

// Returns on a stop or when a session ends with nothing to report. Any error text leads to a
// retry.
void run_kiwi_waterfall(receiver::SessionContext& ctx, std::chrono::milliseconds pause) {
  if (pause.count() > 0) core::clock().sleep_for(pause);
  bool told = false;
  while (true) {
    if (ctx.stopped()) return;
    auto err = kiwi_waterfall_session(ctx);
    if (ctx.stopped() || !err) return;
    core::log::warn(kLog, "kiwi waterfall: {}", *err);
    // Matches the refusal texts "receiver is full" and "busy:". Any other error is retried without
    // the notice.
    const bool full = err->find("full") != std::string::npos || err->find("busy") != std::string::npos;
    // The notice is sent at most once per call, however many retries follow.
    if (full && !told) {
      told = true;
      ctx.emitter("rx:notice",
                  Json("waterfall: all waterfall channels of this receiver are taken, the sound plays on; trying "
                       "again every 30 s"));
    }
    // Waits 60 × 500 ms = 30 s and checks the stop flag every half second, so a stop takes effect
    // within about 0.5 s.
    for (int step = 0; step < 60; ++step) {
      if (ctx.stopped()) return;
      core::clock().sleep_for(std::chrono::milliseconds(500));
    }
  }
}

}  // namespace quorin::websdr
