/*
 * Runs one rig session. run_rig_session opens the CAT link (or the online band link), starts sound
 * input into a channel, seeds the receive chain and status, then runs Session::loop until a stop,
 * a closed command channel or a thrown error. Each pass handles queued commands, feeds received
 * audio into the chain and waterfall, advances transmit and voice timing, reads unsolicited
 * reports, polls, and copies the radio's frequency and mode into the chain. keyed_since,
 * pending_tx, unkey_at and voice_on are the transmit state that the handlers share. end() unkeys
 * whatever the loop left keyed.
 */
#include "rig/session.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/txaudio.hpp"
#include "audio/txmodes.hpp"
#include "core/base64.hpp"
#include "codecs/ft8.hpp"
#include "codecs/msk144.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "rig/air.hpp"
#include "rig/civ.hpp"
#include "rig/engine.hpp"
#include "rig/modes.hpp"
#include "rig/semicolon.hpp"
#include "rig/session_parts.hpp"
#include "rig/yaesu_bin.hpp"

namespace quorin::rig {
namespace {

constexpr const char* kLog = QLOG_TARGET("rig");
using namespace std::chrono_literals;
using steady = core::Clock::steady_tp;
using receiver::RxStatus;

steady now() { return core::clock().now(); }
// Wall-clock seconds since the epoch, the scale of tx.start_at.
double unix_now() { return std::chrono::duration<double>(core::clock().wall().time_since_epoch()).count(); }

// Only ASCII letters change; other bytes pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// When the status lock is poisoned, the update is silently skipped instead of ending the session.
template <class F>
void with_status(const receiver::StatusHandle& st, F&& fn) {
  try {
    st->with(std::forward<F>(fn));
  } catch (const core::PoisonedLock&) {
  }
}

// Adds fractional seconds to a steady time point: after(t, 1.5) is t plus 1.5 s in the steady
// clock's units.
steady after(steady t, double secs) {
  return t + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(secs));
}

struct Session {
  Session(receiver::SessionContext& c, const RigSessionLinks& l, RigConfig cfg, CatLink lk, receiver::ReceiveChain ch,
          audio::RigAudioChannel::Receiver r)
      : ctx(c), links(l), config(std::move(cfg)), link(std::move(lk)), chain(std::move(ch)), audio_rx(std::move(r)) {}
  receiver::SessionContext& ctx;
  const RigSessionLinks& links;
  RigConfig config;
  CatLink link;
  receiver::ReceiveChain chain;
  audio::RigAudioChannel::Receiver audio_rx;
  std::optional<RxResampler> resampler;
  std::vector<float> rx_block;
  std::vector<float> wf_buffer;
  std::optional<AirPassband> passband;
  std::optional<audio::TxSink> sink;
  std::string ptt_method;
  float tx_level = 0.5f;
  std::optional<steady> keyed_since;
  std::optional<std::vector<float>> pending_tx;
  double start_at = 0;
  std::optional<steady> unkey_at;
  bool voice_on = false;
  steady last_voice_pcm;
  VoiceChain voice;
  std::optional<audio::TxResampler> voice_resampler;
  uint8_t wf_zoom = 9;
  RigWaterfall wf;
  steady wf_at;
  steady refresh_at;
  // Set when audio went to the sink during this pass, so the loop skips its sleep.
  bool pushed = false;

  // Data is wanted when FT8 is on or a decoder other than empty or "off" is chosen.
  bool data_wish() const { return chain.ft8 || (!chain.decoder.empty() && chain.decoder != "off"); }
  void state() { emit_rig_state(ctx.emitter, &link, ""); }
  void set_status_ptt(bool on) {
    with_status(ctx.status, [&](RxStatus& s) { s.ptt = on; });
  }
  void notice(const std::string& t) { ctx.emitter("rx:notice", Json(t)); }
  void error(const std::string& t) { ctx.emitter("rx:error", Json(t)); }

  void key(bool on) { set_ptt(link, on, ptt_method); }

  // The sink opens once and then stays; a failure leaves its text in last_sink_error for the
  // caller to report.
  bool ensure_sink() {
    if (sink) return true;
    try {
      sink.emplace(audio::start_rig_audio_outputs(config.audio_out, tx_level, links.sink));
      core::log::info(kLog, "rig audio out: {}", sink->description);
      return true;
    } catch (const core::Error& e) {
      last_sink_error = e.what();
      return false;
    }
  }
  std::string last_sink_error;

  // ---- transmission ----

  void key_down_if_idle() {
    // When the radio is already keyed, keyed_since stays as it was, so the 120 ms lead and the
    // watchdog both count from the first key-down.
    if (keyed_since) return;
    key(true);
    keyed_since = now();
    set_status_ptt(true);
    state();
  }

  void release() {
    key(false);
    set_status_ptt(false);
    unkey_at.reset();
    state();
    keyed_since.reset();
  }

  void on_raw(const std::string& line) {
    if (!line.starts_with("PTT ")) return;
    // "PTT 1" keys the radio; any other value unkeys it.
    const bool on = core::text::trim(line.substr(4)) == "1";
    // A receiver refuses only key-down; an unkey still reaches the radio.
    if (link.receiver && on) {
      notice("this radio is a receiver: nothing to key");
      return;
    }
    key(on);
    // Key-down restarts keyed_since even if the radio was already keyed.
    keyed_since = on ? std::optional<steady>(now()) : std::nullopt;
    if (!on) {
      // What waited would play into an unkeyed radio, and the next key-down
      // would send the stale message.
      if (sink) audio::tx_sink_clear(*sink->queue);
      pending_tx.reset();
      unkey_at.reset();
      voice_on = false;
    }
    set_status_ptt(on);
    state();
  }

  void on_tx(const receiver::Tx& tx) {
    if (link.receiver) {
      notice("this radio is a receiver: it cannot transmit");
      return;
    }
    if (!ensure_sink()) {
      error(last_sink_error);
      return;
    }
    TxAudio a = generate_tx_audio(tx, sink->rate, *chain.calls);
    if (a.error) {
      error(*a.error);
      return;
    }
    key_down_if_idle();
    // Queued audio from an earlier message is cleared so the new one does not follow it. A
    // start_at of 0 means play as soon as the lead time allows.
    audio::tx_sink_clear(*sink->queue);
    pending_tx = std::move(a.samples);
    unkey_at.reset();
    start_at = tx.start_at > 0 ? tx.start_at : 0;
  }

  void on_tx_stop() {
    if (sink) audio::tx_sink_clear(*sink->queue);
    pending_tx.reset();
    unkey_at.reset();
    // key(false) is sent only when the session had keyed the radio.
    if (keyed_since) {
      key(false);
      set_status_ptt(false);
      state();
    }
    keyed_since.reset();
    voice_on = false;
  }

  void transmit_step() {
    if (sink) {
      // A dead sink is checked before the keyed check, so it is dropped even while the radio is
      // unkeyed.
      if (auto why = audio::tx_sink_dead(*sink->queue)) {
        // A sink that stopped playing must not hold the key until the watchdog.
        core::log::warn(kLog, "rig audio out stopped: {}", *why);
        error("sound into the radio stopped: " + *why);
        sink.reset();
        voice_resampler.reset();
        pending_tx.reset();
        voice_on = false;
        if (keyed_since) release();
        return;
      }
    }
    if (!keyed_since) return;
    const steady t = now();
    // Audio is pushed once the radio has been keyed for 120 ms and the scheduled start (if any) is
    // within 5 ms. For 180000 samples at 12000 Hz, unkey_at lands 15.15 s after the push.
    if (pending_tx && sink && (start_at == 0 || unix_now() >= start_at - 0.005) && t - *keyed_since >= 120ms) {
      audio::tx_sink_push(*sink->queue, *pending_tx);
      unkey_at = after(t, static_cast<double>(pending_tx->size()) / sink->rate + 0.15);
      pending_tx.reset();
      pushed = true;
    }
    // Unkeying waits for both the unkey time and an empty sink queue; with no sink, the time alone
    // is enough.
    const bool due = unkey_at && t >= *unkey_at && (!sink || audio::tx_sink_queued(*sink->queue) == 0);
    // The watchdog discards all pending sound and forces a release after 300 s keyed.
    const bool dog = watchdog_due(*keyed_since, t);
    if (dog) {
      if (sink) audio::tx_sink_clear(*sink->queue);
      pending_tx.reset();
      voice_on = false;
      notice("transmission stopped by the watchdog: five minutes keyed");
    }
    if (due || dog) release();
  }

  // ---- voice ----

  void on_voice(const receiver::Voice& v) {
    if (v.on) {
      if (link.receiver) {
        notice("this radio is a receiver: it cannot transmit");
        return;
      }
      if (!ensure_sink()) {
        error("sound into the radio: " + last_sink_error);
        return;
      }
      // A fresh VoiceChain is built from the radio's current mode at each voice-on.
      voice = VoiceChain(link.mode);
      voice_resampler.reset();
      audio::tx_sink_clear(*sink->queue);
      pending_tx.reset();
      key_down_if_idle();
      last_voice_pcm = now();
      unkey_at.reset();
      core::log::info(kLog, "voice: on ({})", v.src);
      voice_on = true;
      return;
    }
    if (link.receiver) return;
    if (voice_on) {
      // Unkeying is set for after the queued audio has played plus 0.15 s: 6000 samples queued at
      // 12000 Hz gives 0.65 s. transmit_step also waits for the queue to empty.
      const double queued = sink ? static_cast<double>(audio::tx_sink_queued(*sink->queue)) / sink->rate : 0.0;
      unkey_at = after(now(), queued + 0.15);
      core::log::info(kLog, "voice: off ({})", v.src);
    }
    voice_on = false;
  }

  void on_voice_pcm(const receiver::VoicePcm& p) {
    if (!voice_on || p.pcm.empty()) return;
    // A rate outside this range cannot be converted (0 would divide by zero).
    if (!voice_rate_usable(p.rate)) return;
    last_voice_pcm = now();
    // With more than half a second queued, the block is dropped. last_voice_pcm was already
    // updated, so the silence check does not fire.
    if (!sink || audio::tx_sink_queued(*sink->queue) > sink->rate / 2) return;
    std::vector<float> block;
    if (p.rate != 12000) {
      // Output length scales with the rate: 480 samples at 48000 Hz become 120 samples at 12000
      // Hz.
      const size_t n = static_cast<size_t>(static_cast<uint64_t>(p.pcm.size()) * 12000 / p.rate);
      block = audio::resample_linear(p.pcm, static_cast<double>(p.rate) / 12000.0, 0, n);
    } else {
      block = p.pcm;
    }
    for (float& x : block) x = voice.run(x);
    // Voice is processed at 12000 Hz. Any other sink rate goes through a TX resampler designed
    // once per voice-on, since on_voice resets it.
    if (sink->rate == 12000) {
      audio::tx_sink_push(*sink->queue, block);
    } else {
      if (!voice_resampler) voice_resampler = audio::design_tx_resampler(sink->rate);
      const auto out = audio::run_tx_resampler(*voice_resampler, block);
      audio::tx_sink_push(*sink->queue, out);
    }
    pushed = true;
  }

  void voice_silence_check() {
    if (!voice_on || now() - last_voice_pcm <= 1500ms) return;
    if (sink) audio::tx_sink_clear(*sink->queue);
    // unkey_at set to now lets transmit_step release the key on its next check, because the queue
    // was just cleared.
    unkey_at = now();
    notice("voice stopped: no sound from the microphone for 1.5 s, the key is released");
    core::log::warn(kLog, "voice: no audio for 1.5 s, unkeyed");
    voice_on = false;
  }

  // ---- receive side ----

  bool take_audio() {
    bool any = false;
    while (auto m = audio_rx.try_recv()) {
      if (auto* r = std::get_if<audio::AudioRate>(&*m)) {
        // A rate message replaces the resampler. Blocks that arrive before the first rate are
        // dropped and do not count as activity.
        resampler.emplace(r->hz);
        continue;
      }
      auto& b = std::get<audio::AudioBlock>(*m);
      if (!resampler) continue;
      any = true;
      resampler->run(b, rx_block);
      if (rx_block.empty()) continue;
      bool has = false;
      float db = 0;
      if (link.family == CatFamily::Air) {
        // For the online band, the passband filter is rebuilt whenever the chain's cuts change,
        // and the level comes from the filtered audio. Other families use the last S-meter reading
        // if there is one.
        if (!passband || passband->lo != chain.lo_cut || passband->hi != chain.hi_cut)
          passband.emplace(chain.lo_cut, chain.hi_cut);
        passband->run(rx_block);
        has = true;
        db = air_level_db(rx_block);
      } else if (link.smeter) {
        has = true;
        db = *link.smeter;
      }
      receiver::process_audio_block(chain, rx_block, has, db);
      wf_buffer.insert(wf_buffer.end(), rx_block.begin(), rx_block.end());
      // Past 8192 samples, only the newest 4096 are kept.
      if (wf_buffer.size() > 8192) wf_buffer.erase(wf_buffer.begin(), wf_buffer.end() - 4096);
      rx_block.clear();
    }
    // A disconnected sound input throws, which ends the session with this text.
    if (audio_rx.disconnected()) throw core::Error("the sound input stopped");
    return any;
  }

  void waterfall_step() {
    // A waterfall line is made at most every 250 ms, and only once 4096 samples are buffered.
    if (wf_buffer.size() < 4096 || now() - wf_at < 250ms) return;
    wf_at = now();
    auto l = wf.line(wf_buffer, chain.freq_khz, link.mode, chain.lo_cut, chain.hi_cut, wf_zoom);
    with_status(ctx.status, [&](RxStatus& s) { s.wf_cf_khz = l.cf_khz; });
    wf.seq += 1;
    ctx.emitter("rx:wf", waterfall_payload(l, wf_zoom, wf.seq));
  }

  void own_reports() {
    // The flag is cleared each pass, so follow_radio reacts only to changes seen in this pass.
    link.changed = false;
    if (link.family == CatFamily::Kenwood || link.family == CatFamily::Yaesu) {
      for (const auto& a : read_semicolon_answers(link, 5ms)) parse_semicolon_answer(link, a);
    } else if (link.family == CatFamily::Icom) {
      for (const auto& f : civ_read_frame(link, 5ms)) parse_civ_frame(link, f.payload);
    }
  }

  void poll_step() {
    // Polls every 250 ms by default, every 300 ms for vintage Yaesu, and every 1.5 s for the two
    // slowest vintage models.
    ms period = 250ms;
    if (link.family == CatFamily::YaesuVintage) {
      period = 300ms;
      if (link.vintage_model == kFt747 || link.vintage_model == kFt757) period = 1500ms;
    }
    // Saved so that a change found by own_reports survives if poll_rig clears the flag.
    const bool changed_before = link.changed;
    if (now() - link.polled_at < period) return;
    link.polled_at = now();
    poll_rig(link);
    link.changed = link.changed || changed_before;
    // The S-meter is read at most once a second, and only on passes where a poll ran.
    if (now() - link.meter_read_at >= 1s) {
      link.meter_read_at = now();
      read_smeter(link);
    }
  }

  void follow_radio() {
    if (link.changed) {
      const double khz = static_cast<double>(link.freq_hz) / 1000.0;
      const std::string rmode = receive_mode_for_radio_mode(link.mode);
      // The chain is retuned only when the frequency or receive mode differs. Playback is cleared
      // so that audio from the old setting is not heard.
      if (khz != chain.freq_khz || rmode != chain.mode) {
        chain.freq_khz = khz;
        rig_dial_hz().store(link.freq_hz);
        chain.mode = rmode;
        if (chain.playback) chain.playback->clear();
        with_status(ctx.status, [&](RxStatus& s) {
          s.freq_khz = khz;
          s.mode = rmode;
          s.rig_mode = link.mode;
          ctx.emitter("rx:status", receiver::rx_status_to_value(s));
        });
      }
      state();
    } else if (now() - refresh_at >= 5s) {
      refresh_at = now();
      with_status(ctx.status, [&](RxStatus& s) {
        s.rig_mode = link.mode;
        s.ptt = link.ptt;
      });
    }
  }

  // Answers whether it was a command at all (the channel had one).
  void handle(const receiver::RadioCmd& cmd) {
    // The data wish before the command is compared with the wish after it, so toggling a decoder
    // re-sends the radio mode.
    const bool wish = data_wish();
    receiver::apply_radio_cmd(chain, cmd);
    if (auto* t = std::get_if<receiver::Tune>(&cmd)) {
      const uint64_t hz = khz_to_hz(t->freq_khz);
      // Tuning is skipped when the radio already reports that frequency and no tune is pending;
      // the mode is set either way.
      if (!(hz == link.freq_hz && !link.pending_freq)) tune_radio(link, hz);
      set_rig_mode(link, t->mode, data_wish());
    } else if (auto* w = std::get_if<receiver::Waterfall>(&cmd)) {
      // Zoom is capped at 14.
      wf_zoom = std::min<uint8_t>(w->zoom, 14);
      with_status(ctx.status, [&](RxStatus& s) { s.wf_zoom = wf_zoom; });
    } else if (auto* r = std::get_if<receiver::Raw>(&cmd)) {
      on_raw(r->line);
    } else if (auto* v = std::get_if<receiver::Voice>(&cmd)) {
      on_voice(*v);
    } else if (auto* p = std::get_if<receiver::VoicePcm>(&cmd)) {
      on_voice_pcm(*p);
    } else if (auto* x = std::get_if<receiver::Tx>(&cmd)) {
      on_tx(*x);
    } else if (std::holds_alternative<receiver::TxStop>(cmd)) {
      on_tx_stop();
    }
    if (data_wish() != wish) set_rig_mode(link, chain.mode, data_wish());
  }

  // Nothing: stop or closed channel. Throws core::Error to end with a text.
  void loop() {
    while (true) {
      if (ctx.stopped()) return;
      bool busy = false;
      pushed = false;
      // Every queued command is handled before audio, so a stop or key change takes effect within
      // the same pass.
      while (auto c = ctx.cmds.try_recv()) {
        busy = true;
        handle(*c);
      }
      if (ctx.cmds.disconnected()) return;
      busy = take_audio() || busy;
      voice_silence_check();
      transmit_step();
      waterfall_step();
      own_reports();
      poll_step();
      follow_radio();
      receiver::tick_receive_chain(chain);
      // Sleeps 8 ms only after a pass with no commands, no received audio and nothing pushed.
      if (!busy && !pushed) core::clock().sleep_for(8ms);
    }
  }

  void end() {
    // Unkeys if either the session or the radio reports PTT; a failure here is logged instead of
    // thrown.
    if (keyed_since || link.ptt) {
      try {
        key(false);
      } catch (const std::exception& e) {
        core::log::warn(kLog, "rig: could not unkey at stop: {}", e.what());
      }
    }
    sink.reset();
  }
};

}  // namespace

namespace {

// The online band stands in for the radio: its link is the CAT transport.
CatLink open_air_cat_link(const RigConfig& config, receiver::SessionContext& ctx) {
  // An empty or blank URL falls back to the site base. Trailing slashes are removed, so "a/b//"
  // becomes "a/b".
  std::string base = core::text::trim(config.url);
  if (base.empty()) base = core::env::site_base_url();
  base = core::text::trim(base);
  while (base.ends_with('/')) base.pop_back();
  const std::string mode = radio_mode_for_receive_mode(ctx.params.mode, false);
  auto air = open_air_link(base, config.token, config.grid, ctx.params.freq_khz, ctx.params.mode, ctx.emitter);
  CatLink l = new_cat_link(CatTransport{AirTransport(air), ms(0)}, CatFamily::Air, 0);
  l.name = "Kestrelon online";
  l.receiver = air->listener();
  const double hz = std::round(ctx.params.freq_khz * 1000.0);
  // The kHz value is rounded to Hz: 14074.0 kHz gives 14074000. NaN or any value up to 0 gives 0,
  // and anything at or above 2^64 is clamped to UINT64_MAX.
  l.freq_hz = !(hz > 0) ? 0 : hz >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(hz);
  l.mode = mode;
  return l;
}

}  // namespace

// Strictly more than 300 s: exactly 300 s keyed is not yet due.
bool watchdog_due(core::Clock::steady_tp since, core::Clock::steady_tp t) { return t - since > 300s; }

TxAudio generate_tx_audio(const receiver::Tx& tx, uint32_t rate, codecs::ftx::CallTable& calls) {
  TxAudio a;
  const std::string& k = tx.kind;
  if (k == "ft8" || k == "ft4") {
    // FT8 and FT4 default to a 1500 Hz tone; text the encoder rejects becomes an error instead of
    // audio.
    const float tone = tx.hz > 0 ? tx.hz : 1500.0f;
    auto sym = codecs::encode_ftx_tones(tx.text, k == "ft4", calls);
    if (!sym) a.error = "not a message " + upper(k) + " can carry: " + tx.text;
    else a.samples = audio::ftx_tx_audio(tone, k, rate, std::move(*sym));
  } else if (k == "tone") {
    a.samples = audio::tone_tx_audio(tx.hz > 0 ? tx.hz : 1500.0f, tx.secs > 0 ? tx.secs : 10.0f, rate);
  } else if (k == "rtty" || k == "psk31") {
    // RTTY defaults to 2125 Hz and PSK31 to 1000 Hz. Both are built at 12000 Hz, then prepared for
    // the sink's rate.
    const float tone = tx.hz > 0 ? tx.hz : (k == "rtty" ? 2125.0f : 1000.0f);
    auto w = k == "rtty" ? audio::rtty_wave(tx.text, tone, 12000) : audio::psk31_wave(tx.text, tone, 12000);
    a.samples = audio::prepare_tx_audio(std::move(w), rate);
  } else if (k == "sstv" || k == "msk144") {
    try {
      // SSTV defaults to mode "M1" and decodes its image base64 leniently; MSK144 defaults to 14
      // s. A core::Error from either becomes a.error.
      auto w = k == "sstv" ? audio::sstv_wave(tx.mode.empty() ? "M1" : tx.mode, core::base64_decode_lenient(tx.data), 12000)
                           : audio::msk144_wave(tx.text, tx.secs > 0 ? tx.secs : 14.0f, 12000, calls);
      a.samples = audio::prepare_tx_audio(std::move(w), rate);
    } catch (const core::Error& e) {
      a.error = e.what();
    }
  } else {
    a.error = "unknown transmission kind " + k;
  }
  return a;
}

std::optional<std::string> run_rig_session(receiver::SessionContext& ctx, const RigSessionLinks& links) {
  RigConfig config = ctx.params.rig.value_or(RigConfig{});
  RigSessionLinks own = links;
  // Missing hooks are filled with the built-in online-band ones before anything opens.
  if (!own.audio_in.attach_air) own.audio_in.attach_air = attach_to_current_air_link;
  if (!own.sink.air_present) own.sink = air_sink_links();
  std::optional<CatLink> link;
  try {
    if (config.protocol == "air") link.emplace(open_air_cat_link(config, ctx));
    else link.emplace(connect_rig(config, own.connect));
  } catch (const core::Error& e) {
    // A failed open emits a state without a link, carrying the error text, and returns that text
    // as the session's end.
    core::log::warn(kLog, "rig: open failed ({} {} @ {}): {}", config.protocol, config.port, config.baud, e.what());
    emit_rig_state(ctx.emitter, nullptr, e.what());
    return std::string(e.what());
  }
  auto [tx, rx] = audio::RigAudioChannel::make();
  audio::RigAudioLinks in = own.audio_in;
  // Without a dial source, sound input reads the shared rig dial frequency that this session keeps
  // current.
  if (!in.dial_hz) in.dial_hz = [] { return rig_dial_hz().load(); };
  std::string desc;
  try {
    desc = audio::start_rig_audio_input(config.audio_in, ctx.stop, std::move(tx), in);
  } catch (const core::Error& e) {
    core::log::warn(kLog, "rig: sound input \"{}\" failed: {}", config.audio_in, e.what());
    emit_rig_state(ctx.emitter, &*link, e.what());
    return std::string(e.what());
  }
  core::log::info(kLog, "rig session: {} / audio {} / {} kHz {}", link->name, desc, ctx.params.freq_khz,
                  ctx.params.mode);
  Session s{ctx, own, config, std::move(*link), ctx.make_chain(), std::move(rx)};
  receiver::set_chain_rate(s.chain, 12000);
  s.chain.freq_khz = static_cast<double>(s.link.freq_hz) / 1000.0;
  rig_dial_hz().store(s.link.freq_hz);
  // An empty radio mode leaves the chain's mode from the session parameters.
  if (!s.link.mode.empty()) s.chain.mode = receive_mode_for_radio_mode(s.link.mode);
  with_status(ctx.status, [&](RxStatus& st) {
    st.freq_khz = s.chain.freq_khz;
    st.mode = s.chain.mode;
    // 6000000 kHz is the upper frequency limit put in the status.
    st.max_freq_khz = 6000000;
    st.rig_name = s.link.name;
    st.rig_mode = s.link.mode;
    st.rig_connected = true;
    st.rig_receiver = s.link.receiver;
    st.message = "connected, waiting for sound";
    ctx.emitter("rx:status", receiver::rx_status_to_value(st));
  });
  s.state();
  std::optional<std::string> result;
  try {
    // set_rig_mode runs inside the try, so its failure becomes the result while end() still runs.
    set_rig_mode(s.link, s.chain.mode, s.data_wish());
    s.ptt_method = core::text::to_lower(core::text::trim(config.ptt));
    // PTT method is lower-cased and trimmed, and defaults to "cat" when empty.
    if (s.ptt_method.empty()) s.ptt_method = "cat";
    s.tx_level = config.tx_level > 0 ? config.tx_level : 0.5f;
    s.wf_zoom = ctx.params.wf_zoom;
    s.wf_at = s.refresh_at = s.last_voice_pcm = now();
    s.loop();
  } catch (const std::exception& e) {
    result = e.what();
  }
  // end() runs whether loop returned or threw, so a keyed radio is released in both cases.
  s.end();
  return result;
}

receiver::SourceFn rig_session_source(RigSessionLinks links) {
  // The links are moved into the closure, and every call to the source runs a session with them.
  return [links = std::move(links)](receiver::SessionContext& ctx) { return run_rig_session(ctx, links); };
}

}  // namespace quorin::rig
