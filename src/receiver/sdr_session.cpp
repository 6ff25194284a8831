/*
 * Runs one SDR receive session from start to end. The session connects to a named rtl_tcp host, or
 * starts a local server and connects to it. It then applies the tuner settings, reports status and
 * rig state, and starts a thread reading samples from a duplicate socket. The main loop handles
 * queued radio commands, passes each sample piece through SdrSignalPath into the receive chain,
 * and emits a waterfall line at most every 250 ms. A stop or a closed command channel ends the
 * session with nothing. Failures first emit a rig state carrying the error and then answer its
 * text.
 */
#include "receiver/sdr_session.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "receiver/rig_state.hpp"
#include "receiver/sdr_signal.hpp"

using namespace std::chrono_literals;

namespace quorin::receiver {

namespace {

constexpr const char* kLog = QLOG_TARGET("sdr");
// The longest wait for samples before commands are handled again.
constexpr auto kPieceWait = 50ms;
constexpr auto kWaterfallEvery = 250ms;

// Runs fn on the status under its lock; answers the record as written when
// `snapshot` is set. A poisoned lock leaves the status alone.
template <class F>
std::optional<Json> update_status(const StatusHandle& st, F&& fn, bool snapshot = false) {
  std::optional<Json> out;
  try {
    st->with([&](RxStatus& s) {
      fn(s);
      if (snapshot) out = rx_status_to_value(s);
    });
  } catch (const core::PoisonedLock&) {
  }
  return out;
}

// Shuts the socket so the sample reader ends at once, then joins it.
struct ReaderThread {
  RtlTcpConnection& conn;
  std::thread thread;
  // Declared after the connection it refers to, so this runs before that connection closes. The
  // shutdown wakes the reader's recv at once instead of after the read timeout.
  ~ReaderThread() {
    if (conn.socket) ::shutdown(conn.socket.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

double sdr_clamp_khz(double khz) {
  // NaN gives 0. Other values are clamped to 0..kSdrMaxFreqKhz, so -5 gives 0.
  if (std::isnan(khz)) return 0.0;
  return std::clamp(khz, 0.0, kSdrMaxFreqKhz);
}

int64_t sdr_khz_to_hz(double khz) {
  if (std::isnan(khz)) return 0;
  // For example, 7074.5 kHz gives 7074500 Hz. NaN gives 0, and huge values saturate instead of
  // overflowing.
  return core::saturate_cast<int64_t>(std::round(khz * 1000.0));
}

void emit_sdr_rig_state(const SessionEmitter& emit, const std::string& name, int64_t freq_hz,
                        const std::string& mode, const std::string& error) {
  RigState r;
  // Connected exactly when there is no error text. An SDR is always a receiver with PTT off.
  r.connected = error.empty();
  r.protocol = "sdr";
  r.name = name;
  r.receiver = true;
  r.freq_hz = freq_hz;
  r.mode = mode;
  r.ptt = false;
  r.error = error;
  emit("rig:state", rig_state_to_value(r));
}

std::optional<std::string> run_sdr_session(SessionContext& ctx, const SdrOptions& opt) {
  const SdrTimings& t = opt.timings;
  // Without rig parameters, the defaults apply, including an empty sdr_host, which selects a local
  // server.
  const RigConfig cfg = ctx.params.rig ? clone_rig_config(*ctx.params.rig) : RigConfig{};
  const std::string sdr_host = core::text::trim(cfg.sdr_host);
  const bool remote = !sdr_host.empty();
  // Reports a failing rig state with frequency 0 and no mode, then answers the same text as the
  // session's failure.
  auto fail = [&](const std::string& text) -> std::optional<std::string> {
    emit_sdr_rig_state(ctx.emitter, "SDR", 0, "", text);
    return text;
  };

  // Start: the server (unless one is named), the connection, the settings.
  RtlTcpConnection conn;
  try {
    std::unique_ptr<LocalRtlTcp> local;
    std::string address = sdr_host;
    if (!remote) {
      local = start_local_rtl_tcp(t, *ctx.stop, opt.preferred_port);
      // A null server means the stop was seen during the claim wait. A stop after the start drops
      // the server, which kills it.
      if (!local || ctx.stopped()) return std::nullopt;
      address = "127.0.0.1:" + std::to_string(local->port());
    }
    conn = connect_rtl_tcp(address, std::move(local), t, ctx.stop.get());
  } catch (const core::Error& e) {
    // A stop breaks the waits off early; it is no failure.
    if (ctx.stopped()) return std::nullopt;
    return fail(e.what());
  }

  // For example, tuner 5 over a remote host gives "RTL-SDR R820T (rtl_tcp)".
  const std::string name = "RTL-SDR " + tuner_name(conn.tuner) + (remote ? " (rtl_tcp)" : "");
  core::log::info(kLog, "sdr session: {} at {}", name, remote ? sdr_host : std::string("USB"));

  ReceiveChain chain = ctx.make_chain();
  set_chain_rate(chain, kSdrAudioRate);
  chain.mode = sdr_mode_name(ctx.params.mode);
  double freq_khz = sdr_clamp_khz(ctx.params.freq_khz);
  chain.freq_khz = freq_khz;
  int64_t wanted = sdr_khz_to_hz(freq_khz);
  // The hardware centre sits kSdrRestHz away from the wanted frequency. SdrSignalPath is then
  // given the offset wanted - centre.
  int64_t centre = wanted + kSdrRestHz;
  bool direct_sampling = false;
  const RtlSettings settings{cfg.sdr_gain, cfg.sdr_ppm, cfg.sdr_bias};
  try {
    apply_rtl_tcp_settings(conn.socket.get(), conn.tuner, settings, centre, direct_sampling);
  } catch (const core::Error& e) {
    return fail(e.what());
  }

  std::string rig_mode = sdr_rig_mode(chain.mode);
  if (auto st = update_status(
          ctx.status,
          [&](RxStatus& s) {
            s.freq_khz = freq_khz;
            s.mode = chain.mode;
            s.max_freq_khz = kSdrMaxFreqKhz;
            s.rig_name = name;
            s.rig_mode = rig_mode;
            s.rig_connected = true;
            s.rig_receiver = true;
            s.air = false;
            s.message = "connected, waiting for the stream";
          },
          true))
    ctx.emitter("rx:status", *st);
  emit_sdr_rig_state(ctx.emitter, name, wanted, rig_mode, "");

  // The duplicate belongs to the reader thread, which closes it. `conn` keeps the original for
  // commands.
  core::Fd clone(::fcntl(conn.socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!clone) return core::os_error_text(errno);
  auto [samples_tx, samples] = SampleChannel::make();
  // Created before the thread starts, so every return below shuts the socket and joins the reader.
  ReaderThread reader{conn, {}};
  try {
    reader.thread = std::thread(read_rtl_tcp_samples, std::move(clone), ctx.stop, std::move(samples_tx));
  } catch (const std::system_error& e) {
    return fail(std::string("the sample reader could not be started: ") + e.what());
  }

  SdrSignalPath path(wanted - centre, chain.mode, chain.lo_cut, chain.hi_cut);
  SdrWaterfall waterfall;
  unsigned wf_zoom = ctx.params.wf_zoom;
  double wf_centre_khz = freq_khz;
  bool receiving = false;
  const auto started_at = core::clock().now();
  auto last_piece = started_at;
  auto last_wf = started_at;
  const SdrSignalPath::BlockFn to_chain = [&](std::span<const float> audio, float smeter_db) {
    process_audio_block(chain, audio, true, smeter_db);
  };

  while (!ctx.stopped()) {
    tick_receive_chain(chain);
    while (auto cmd = ctx.cmds.try_recv()) {
      apply_radio_cmd(chain, *cmd);
      if (const auto* tune = std::get_if<Tune>(&*cmd)) {
        core::log::info(kLog, "sdr: tune {} {} {}..{}", tune->freq_khz, tune->mode, tune->lo_cut, tune->hi_cut);
        freq_khz = sdr_clamp_khz(tune->freq_khz);
        chain.freq_khz = freq_khz;
        wanted = sdr_khz_to_hz(freq_khz);
        chain.mode = sdr_mode_name(tune->mode);
        rig_mode = sdr_rig_mode(chain.mode);
        // The hardware is retuned only when the wanted frequency leaves the window around the
        // current centre. With the centre at old + rest, a move of d gives |d|, so moves up to
        // kSdrWindowHz only shift the software path.
        if (std::llabs(centre - wanted - kSdrRestHz) > kSdrWindowHz) {
          centre = wanted + kSdrRestHz;
          try {
            apply_rtl_tcp_settings(conn.socket.get(), conn.tuner, settings, centre, direct_sampling);
          } catch (const core::Error& e) {
            return fail(e.what());
          }
          // After a hardware retune the waterfall floor is learned again.
          waterfall.floor.known = false;
        }
        path.retune(wanted - centre, chain.mode, chain.lo_cut, chain.hi_cut);
        update_status(ctx.status, [&](RxStatus& s) {
          s.freq_khz = freq_khz;
          s.mode = chain.mode;
          s.rig_mode = rig_mode;
        });
        wf_centre_khz = freq_khz;
        emit_sdr_rig_state(ctx.emitter, name, wanted, rig_mode, "");
      } else if (const auto* wf = std::get_if<Waterfall>(&*cmd)) {
        // Zoom is capped at 14. A cf_khz of 0 or less keeps the previous waterfall centre.
        wf_zoom = std::min<unsigned>(wf->zoom, 14);
        if (wf->cf_khz > 0) wf_centre_khz = wf->cf_khz;
        update_status(ctx.status, [&](RxStatus& s) { s.wf_zoom = static_cast<uint8_t>(wf_zoom); });
      } else if (const auto* raw = std::get_if<Raw>(&*cmd)) {
        if (raw->line.starts_with("PTT 1")) ctx.emitter("rx:notice", Json("this is a receiver: nothing to key"));
      } else if (std::holds_alternative<Tx>(*cmd)) {
        ctx.emitter("rx:notice", Json("this is a receiver: it cannot transmit"));
      }
    }
    // Checked after draining, so the commands already queued still take effect.
    if (ctx.cmds.disconnected()) return std::nullopt;

    SamplePiece piece;
    const auto got = samples.recv_for(kPieceWait, piece);
    const auto now = core::clock().now();
    // The reader thread has ended, on end of stream, a read error or a stop.
    if (got == SampleChannel::Receiver::Wait::Disconnected) return fail("the stream ended");
    if (got == SampleChannel::Receiver::Wait::Timeout) {
      // Before the first piece and later alike: a link that goes silent
      // without closing must not leave the session receiving for ever.
      if (now - last_piece > t.stall) return fail("the dongle sends nothing");
      // Before the first piece, timeouts skip the waterfall entirely.
      if (!receiving) continue;
    } else {
      if (!receiving) {
        receiving = true;
        if (auto st = update_status(ctx.status, [](RxStatus& s) { s.message = "receiving"; }, true))
          ctx.emitter("rx:status", *st);
      }
      last_piece = now;
      path.process(piece, to_chain);
    }
    if (now - last_wf >= kWaterfallEvery) {
      last_wf = now;
      // The tick may answer nothing. Only a produced line updates the status and is emitted.
      if (auto line = waterfall.tick(path, wf_zoom, wf_centre_khz, centre, wanted)) {
        update_status(ctx.status, [&](RxStatus& s) { s.wf_cf_khz = line->cf_khz; });
        ctx.emitter("rx:wf", wf_line_to_value(*line));
      }
    }
  }
  return std::nullopt;
}

SourceFn make_sdr_source(SdrOptions opt) {
  // The options are moved into the closure, and every session it runs reads that one copy.
  return [opt = std::move(opt)](SessionContext& ctx) { return run_sdr_session(ctx, opt); };
}

}  // namespace quorin::receiver
