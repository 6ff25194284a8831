// OpenWebRX as a receiver source: one connection for audio, waterfall and
// the server's messages; the band check switches the receiver's profile
// when the chain is tuned outside the active band.
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "websdr/owrx.hpp"

namespace quorin::websdr {

namespace {

using namespace std::chrono_literals;
using steady_tp = core::Clock::steady_tp;

// Runs one OpenWebRX receiver session on the calling thread. run connects, sends the client
// greeting and the connection properties, and then loops: commands, a pending band check, one
// socket read, then the rate, noise-floor and squelch upkeep, then a tick of the receive chain.
// Binary frames carry audio (kind 2), which is decoded, decimated and fed to the chain, or
// waterfall lines (kind 1), which become rx:wf events. When a tune leaves the current band,
// band_check sends selectprofile for a candidate profile and waits for the matching config before
// restarting DSP. audio_valid_ mutes the chain from the moment the band is left until a check
// succeeds.
constexpr const char* kLog = QLOG_TARGET("openwebrx");
constexpr const char* kSwitching = "switching band\u2026";
// Minimum spacing between two profile switches; a tune within it only marks the status as
// switching.
constexpr auto kSwitchHoldOff = 10500ms;
constexpr auto kSwitchWait = 4s;
// How long after the first config the band check waits for a profile list before going ahead
// without one.
constexpr auto kProfilesWait = 5s;
// Waterfall frames closer together than this are dropped, giving at most about 12 per second.
constexpr auto kWaterfallGap = 80ms;
// Number of most recent scaled samples kept for the audio spectrum overlay.
constexpr size_t kRecentKeep = 8192;

using core::with_status;

// A text as a debug quote: "…" with quotes and backslashes escaped.
std::string quote(std::string_view s) {
  // Only quotes and backslashes are escaped; control characters pass through unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Converts kHz to MHz with three decimals, e.g. 7074 gives "7.074".
std::string khz3(double khz) { return fmt::format("{:.3f}", khz / 1000.0); }

Json squelch_message(float level) {
  return Json{{"params", {{"squelch_level", static_cast<double>(std::round(level))}}}, {"type", "dspcontrol"}};
}

const Json& start_message() {
  static const Json m = {{"action", "start"}, {"type", "dspcontrol"}};
  return m;
}

class OwrxSession {
 public:
  // Holds ctx by reference, so the context must outlive the session.
  explicit OwrxSession(receiver::SessionContext& ctx) : ctx_(ctx), em_(EventEmitter(ctx.emitter)) {}

  // Returns nothing when stopped or when the command channel closes, and otherwise the text of the
  // error that ended the session.
  std::optional<std::string> run() {
    const auto& p = ctx_.params;
    auto c = connect_owrx(p.url, kOwrxSessionTimeout);
    if (auto* e = std::get_if<std::string>(&c)) return *e;
    conn_ = std::move(std::get<OwrxConnection>(c));
    owrx_set_poll_timeout(conn_);
    if (auto e = conn_.ws->send_text("SERVER DE CLIENT client=openwebrx.js type=receiver")) return e;
    const Json props = {{"params", {{"hd_output_rate", 48000}, {"output_rate", 48000}}}, {"type", "connectionproperties"}};
    if (auto e = send_owrx_json(conn_, props)) return e;
    decim_ = new_owrx_decimator();
    // Fetched before the first message is read, so the first profiles message can already match
    // names against these ranges.
    st_.status_ranges = fetch_owrx_profiles(p.url);
    chain_.emplace(ctx_.make_chain());
    receiver::set_chain_rate(*chain_, 12000);
    recent_.reserve(2 * kRecentKeep);
    block_.reserve(4096);
    wf_zoom_ = p.wf_zoom;
    wf_cf_khz_ = p.freq_khz;
    const auto now = core::clock().now();
    // Set a minute in the past so the first band check is never held off by kSwitchHoldOff.
    last_switch_at_ = now - 60s;
    started_at_ = last_wf_ = last_squelch_at_ = now;
    with_status(ctx_.status, [&](receiver::RxStatus& s) {
      s.source = conn_.authority;
      s.max_freq_khz = 1300000.0;
    });
    while (true) {
      if (ctx_.stopped()) {
        conn_.ws->close();
        return std::nullopt;
      }
      while (auto cmd = ctx_.cmds.try_recv())
        if (auto e = command(*cmd)) return e;
      if (ctx_.cmds.disconnected()) return std::nullopt;
      if (band_check_pending_)
        if (auto e = band_check()) return e;
      // Checked again after the band check, which may have waited, so a stop is not followed by a
      // blocking read.
      if (ctx_.stopped()) continue;
      net::WsRead r = read_owrx_message(conn_);
      if (r.error) return r.error;
      if (r.message)
        if (auto e = handle(*r.message)) return e;
      rate_check();
      follow_noise_floor();
      if (auto e = follow_squelch()) return e;
      receiver::tick_receive_chain(*chain_);
    }
  }

 private:
  // A squelch of 0 or below means off (-150). Otherwise it is relative to the noise floor, e.g. 10
  // dB over a -100 floor gives -90.
  float squelch_level() const { return squelch_db_ <= 0 ? -150.0f : squelch_db_ + noise_floor_db_; }

  void playback_clear() {
    if (ctx_.playback) ctx_.playback->clear();
  }

  std::optional<std::string> send_params() {
    auto& c = *chain_;
    return send_owrx_json(conn_, owrx_dspcontrol_message(st_.center_freq, c.freq_khz, c.mode, c.lo_cut, c.hi_cut,
                                                         squelch_level()));
  }

  std::string band_text() const {
    const auto b = st_.band();
    return fmt::format("{}-{}", b.low_khz, b.high_khz);
  }

  // The command goes to the chain first, and the side effects below read the updated chain.
  std::optional<std::string> command(const receiver::RadioCmd& cmd) {
    receiver::apply_radio_cmd(*chain_, cmd);
    if (std::holds_alternative<receiver::Tune>(cmd)) {
      const double f = chain_->freq_khz;
      core::log::info(kLog, "openwebrx {}: tune \u2192 {:.3f} kHz {} (band {} kHz, covers={})", conn_.authority, f,
                      chain_->mode, band_text(), st_.covers(f));
      if (st_.samp_rate > 0 && !st_.covers(f))
        with_status(ctx_.status, [](receiver::RxStatus& s) { s.message = kSwitching; });
      // Even a tune inside the band schedules a check, which then takes the "already there" path
      // and resends the DSP parameters.
      band_check_pending_ = true;
    } else if (auto* w = std::get_if<receiver::Waterfall>(&cmd)) {
      wf_zoom_ = std::min<uint8_t>(w->zoom, 14);
      wf_cf_khz_ = w->cf_khz;
      with_status(ctx_.status, [&](receiver::RxStatus& s) {
        s.wf_zoom = wf_zoom_;
        s.wf_cf_khz = wf_cf_khz_;
      });
    } else if (auto* raw = std::get_if<receiver::Raw>(&cmd)) {
      // Raw lines other than "SET squelch=" are ignored here.
      if (!raw->line.starts_with("SET squelch=")) return std::nullopt;
      // Reset first so an unreadable value turns squelch off; "SET squelch=12 x" gives 12 dB.
      squelch_db_ = 0;
      const std::string rest = raw->line.substr(12);
      // The first word, words split at any Unicode white space.
      std::string word;
      for (const auto& piece : split_words(rest)) {
        word = piece;
        break;
      }
      if (auto v = core::text::read_decimal(word)) squelch_db_ = static_cast<float>(*v);
      // Before DSP starts nothing is sent; band_check later sends the level with the other
      // parameters.
      if (dsp_started_) {
        const float level = squelch_level();
        if (auto e = send_owrx_json(conn_, squelch_message(level))) return e;
        squelch_sent_db_ = level;
        last_squelch_at_ = core::clock().now();
      }
    }
    return std::nullopt;
  }

  static std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      // The length comes from the lead byte and is clamped at the end of the string. Continuation
      // bytes contribute their low six bits to the code point.
      size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
      len = std::min(len, s.size() - i);
      char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      if (core::text::is_white_space(cp)) {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.append(s, i, len);
      }
      i += len;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
  }

  std::optional<std::string> handle(const net::WsMessage& m) {
    if (m.kind == net::WsMessage::Kind::Close) {
      const std::string suffix = m.close_code ? close_frame_suffix(m) : std::string();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(core::clock().now() - started_at_).count();
      // A close within three seconds, before any config gave a sample rate, is reported as a
      // refusal.
      if (!(st_.samp_rate > 0) && secs < 3)
        return fmt::format("OpenWebRX refused: {} closed the connection at once{}", conn_.authority, suffix);
      return fmt::format("OpenWebRX {} closed the connection{}", conn_.authority, suffix);
    }
    if (m.kind == net::WsMessage::Kind::Text) return text(m.data);
    // The first byte selects the frame kind and the rest is the payload; empty frames and other
    // kinds are dropped.
    if (m.data.empty()) return std::nullopt;
    const auto kind = static_cast<uint8_t>(m.data[0]);
    const std::string_view payload = std::string_view(m.data).substr(1);
    if (kind == 2) audio(payload);
    if (kind == 1) waterfall(payload, m.data.size());
    return std::nullopt;
  }

  std::optional<std::string> text(const std::string& data) {
    // The server's greeting line is passed on as an rx:msg event and is not parsed as JSON.
    if (data.starts_with("CLIENT DE SERVER")) {
      em_("rx:msg", Json(data));
      return std::nullopt;
    }
    const Json msg = Json::parse(data, nullptr, false);
    // Text that is not valid JSON is ignored and does not end the session.
    if (msg.is_discarded()) return std::nullopt;
    auto res = handle_owrx_message(st_, msg, ctx_.status, em_);
    if (auto* e = std::get_if<std::string>(&res)) return *e;
    if (!std::get<bool>(res)) return std::nullopt;
    if (!first_config_) first_config_ = core::clock().now();
    // A config with center_freq restarts the waterfall floor. If DSP is running, parameters and
    // start are resent; otherwise the first band check is scheduled.
    floor_.known = false;
    if (dsp_started_) {
      if (auto e = send_params()) return e;
      if (auto e = send_owrx_json(conn_, start_message())) return e;
    } else {
      band_check_pending_ = true;
    }
    // The decoder starts fresh because the new config may have changed the audio compression.
    dec_ = OwrxAudioDecoder{};
    return std::nullopt;
  }

  void audio(std::string_view payload) {
    const std::vector<int16_t> s = st_.audio_adpcm ? owrx_adpcm_audio(dec_, payload) : pcm16le_samples(payload);
    if (!first_audio_) first_audio_ = core::clock().now();
    append_scaled_samples(recent_, s);
    // Trimmed to the most recent kRecentKeep samples after each append.
    if (recent_.size() > kRecentKeep) recent_.erase(recent_.begin(), recent_.end() - kRecentKeep);
    block_.clear();
    owrx_decimate(decim_, s, block_);
    // While muted, the chain still gets a block of the same length, filled with silence.
    if (!audio_valid_) std::fill(block_.begin(), block_.end(), 0.0f);
    receiver::process_audio_block(*chain_, block_);
    // Counts samples before decimation; rate_check compares this count against the 48000
    // requested.
    samples_in_ += s.size();
  }

  void waterfall(std::string_view payload, size_t message_len) {
    const auto now = core::clock().now();
    if (now - last_wf_ < kWaterfallGap) return;
    last_wf_ = now;
    const std::vector<float> levels = owrx_waterfall_levels(payload, st_.fft_size, st_.fft_adpcm);
    if (core::env::var("OWRX_WFDEBUG")) wf_debug(levels, message_len);
    if (levels.empty() || !(st_.samp_rate > 0)) return;
    const double S = st_.samp_rate / 1000.0;
    const double n = static_cast<double>(levels.size());
    // Highest zoom the frame's resolution supports: for 2400 kHz and 1024 bins, 30000/2400 = 12.5,
    // log2 about 3.64, rounded to 4.
    const double top = std::clamp(std::round(std::log2(30000.0 / (S / n * 1024.0))), 0.0, 14.0);
    const auto zoom = std::min<uint8_t>(static_cast<uint8_t>(top), wf_zoom_);
    // With zoom 4 and 2400 kHz that is min(1875, 2400) = 1875 kHz. The span never drops below one
    // 1024th of the sample rate.
    const double span = std::max(std::min(30000.0 / std::ldexp(1.0, zoom), S), S / 1024.0);
    const auto band = st_.band();
    const double lo = band.low_khz + span / 2;
    // The centre is kept so the span stays inside the band; if the band is narrower than the span,
    // it falls on lo.
    const double centre = std::clamp(wf_cf_khz_, lo, std::max(lo, band.high_khz - span / 2));
    std::optional<OwrxOverlay> overlay;
    const auto& mode = chain_->mode;
    // The audio spectrum overlay is drawn only for cw, usb and lsb, and only while audio is valid.
    if (audio_valid_ && (mode == "cw" || mode == "usb" || mode == "lsb"))
      if (auto sp = owrx_audio_spectrum(recent_))
        overlay = OwrxOverlay{std::move(*sp), chain_->freq_khz, chain_->lo_cut, chain_->hi_cut};
    const auto bins = owrx_waterfall_bins(levels, st_.center_freq, st_.samp_rate, centre, span, floor_,
                                          overlay ? &*overlay : nullptr);
    ++wf_seq_;
    em_("rx:wf", Json{{"bins", core::base64_encode(bins.data(), bins.size())},
                      {"cf_khz", centre},
                      {"seq", wf_seq_},
                      {"span_khz", span},
                      {"zoom", zoom}});
  }

  void wf_debug(const std::vector<float>& levels, size_t message_len) const {
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
      if (sorted.empty()) return 0.0f;
      // The percentile is taken at the floored index of the sorted copy; an empty line reads 0.
      return sorted[static_cast<size_t>(std::floor(q * static_cast<double>(sorted.size() - 1)))];
    };
    std::vector<float> first(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, levels.size())));
    std::fprintf(stderr, "%s\n",
                 fmt::format("wf raw: bytes={} vals={} first=[{}] p20={:.1} p50={:.1} max={:.1} fft_size={} samp={}",
                             message_len, levels.size(), fmt::join(first, ", "), at(0.2), at(0.5), at(1.0),
                             st_.fft_size, st_.samp_rate)
                     .c_str());
  }

  void rate_check() {
    // Measures once: a reference is taken one second after the first audio, and the rate is
    // computed over at least six seconds after it.
    if (!first_audio_ || rate_measured_) return;
    const auto now = core::clock().now();
    if (!rate_ref_) {
      if (now - *first_audio_ >= 1s) rate_ref_ = std::make_pair(now, samples_in_);
      return;
    }
    if (now - rate_ref_->first < 6s) return;
    const double secs = std::chrono::duration<double>(now - rate_ref_->first).count();
    const double rate = static_cast<double>(samples_in_ - rate_ref_->second) / secs;
    rate_measured_ = true;
    // 50400 is 5% above the 48000 requested in the connection properties.
    if (rate > 50400.0)
      core::log::warn(kLog, "openwebrx {}: audio arrives at {} Hz, more than the 48000 requested", conn_.authority,
                      static_cast<uint64_t>(std::llround(rate)));
  }

  void follow_noise_floor() {
    float reading = -127.0f;
    if (!with_status(ctx_.status, [&](receiver::RxStatus& s) { reading = s.smeter_db; })) return;
    // Readings at or below -126 are skipped, which covers the -127 the smeter handler stores for
    // no signal.
    if (reading <= -126.0f) return;
    // The floor drops at once to a lower reading but rises by 2% of the gap per pass, e.g. -100
    // with a reading of -90 becomes -99.8.
    if (reading < noise_floor_db_)
      noise_floor_db_ = reading;
    else
      noise_floor_db_ += (reading - noise_floor_db_) * 0.02f;
  }

  std::optional<std::string> follow_squelch() {
    const auto now = core::clock().now();
    // Runs at most every two seconds, and only with DSP started and squelch on.
    if (!dsp_started_ || squelch_db_ <= 0 || now - last_squelch_at_ <= 2s) return std::nullopt;
    const float level = squelch_db_ + noise_floor_db_;
    // Changes under 1 dB are not sent, but the timer still restarts.
    if (std::fabs(level - squelch_sent_db_) >= 1.0f) {
      if (auto e = send_owrx_json(conn_, squelch_message(level))) return e;
      squelch_sent_db_ = level;
    }
    last_squelch_at_ = now;
    return std::nullopt;
  }

  // The wait for a profile switch: nothing on success, else its error text.
  // None at all when the stop flag cut it short.
  std::optional<std::optional<std::string>> wait_for_switch(const std::string& id, steady_tp sent) {
    // Messages are fully handled while waiting so state and status stay current. Binary frames and
    // invalid JSON are skipped. Success is a config with center_freq whose key matches id.
    while (true) {
      if (ctx_.stopped()) return std::nullopt;
      if (core::clock().now() - sent >= kSwitchWait) return std::optional<std::string>("profile switch timed out");
      net::WsRead r = read_owrx_message(conn_);
      if (r.error) return std::optional<std::string>(*r.error);
      if (!r.message || r.message->kind != net::WsMessage::Kind::Text) continue;
      const Json msg = Json::parse(r.message->data, nullptr, false);
      if (msg.is_discarded()) continue;
      auto res = handle_owrx_message(st_, msg, ctx_.status, em_);
      if (auto* e = std::get_if<std::string>(&res)) return std::optional<std::string>(*e);
      if (std::get<bool>(res) && st_.profile_key == id) return std::optional<std::string>();
    }
  }

  std::optional<std::string> band_check() {
    // Without a known sample rate the band is unknown, and the check stays pending for the next
    // loop pass.
    if (!(st_.samp_rate > 0)) return std::nullopt;
    const double f = chain_->freq_khz;
    auto now = core::clock().now();
    const bool held = now - last_switch_at_ <= kSwitchHoldOff;
    if (!st_.covers(f)) {
      if (held) with_status(ctx_.status, [](receiver::RxStatus& s) { s.message = kSwitching; });
      audio_valid_ = false;
    }
    // With no profiles yet, the check waits until kProfilesWait after the first config; it stays
    // pending meanwhile.
    if (st_.profiles.empty() && !(first_config_ && now - *first_config_ > kProfilesWait)) return std::nullopt;
    if (!st_.covers(f)) {
      // Inside the hold-off the check returns still pending, so it is retried on each loop pass
      // until the hold-off ends.
      if (held) return std::nullopt;
      last_switch_at_ = now;
      playback_clear();
    }
    // The outcome: "switched" or "already there", or the failure's text.
    std::string word;
    std::optional<std::string> failure;
    if (st_.covers(f)) {
      word = "already there";
    } else {
      std::optional<std::string> chosen;
      for (auto& id : owrx_profile_candidates(st_.profiles, f))
        if (id != st_.profile_key) {
          chosen = id;
          break;
        }
      if (!chosen) {
        failure = "OpenWebRX: no profile of this receiver covers " + khz3(f) + " MHz";
      } else {
        std::string name = "?";
        for (const auto& p : st_.profiles)
          if (p.id == *chosen) {
            name = p.name;
            break;
          }
        core::log::info(kLog, "openwebrx: selectprofile {} ({})", *chosen, name);
        std::optional<std::string> waited;
        const auto sent = core::clock().now();
        if (auto e = send_owrx_json(conn_, Json{{"params", {{"profile", *chosen}}}, {"type", "selectprofile"}})) {
          waited = e;
        } else {
          auto w = wait_for_switch(*chosen, sent);
          // The outer loop sees the stop flag and closes the connection.
          if (!w) return std::nullopt;  // stopped; the loop closes the connection
          waited = *w;
        }
        // Success is judged only by whether the band now covers f; a timeout or send error is only
        // logged.
        if (st_.covers(f)) {
          word = "switched";
        } else {
          core::log::warn(kLog, "openwebrx: after selectprofile {}: {}, now {} kHz, current {}", *chosen,
                          waited ? "Err(" + quote(*waited) + ")" : std::string("Ok(())"), band_text(),
                          st_.profile_key);
          failure = "OpenWebRX: the profile that looked like " + khz3(f) + " MHz does not cover it";
        }
      }
    }
    core::log::info(kLog, "openwebrx {}: profile for {:.3f} kHz \u2192 {} (now {} kHz, profile {})", conn_.authority, f,
                    failure ? "Err(" + quote(*failure) + ")" : "Ok(" + quote(word) + ")", band_text(),
                    st_.profile_key);
    if (!failure) {
      if (auto e = send_params()) return e;
      // Start is sent again only on the first start or after a real switch. The decoder, noise
      // floor and playback are reset with it.
      if (!dsp_started_ || word == "switched") {
        if (auto e = send_owrx_json(conn_, start_message())) return e;
        dec_ = OwrxAudioDecoder{};
        noise_floor_db_ = -127.0f;
        playback_clear();
      }
      with_status(ctx_.status, [](receiver::RxStatus& s) {
        // Only the switching notice or an earlier OpenWebRX error is replaced, so other status
        // messages stay.
        if (s.message == kSwitching || s.message.starts_with("OpenWebRX")) s.message = "receiving";
      });
      audio_valid_ = dsp_started_ = true;
    } else {
      // A failure does not end the session. Audio stays muted, and the pending flag is cleared, so
      // no retry happens until the next tune or config.
      em_("rx:error", Json(*failure));
      with_status(ctx_.status, [&](receiver::RxStatus& s) { s.message = *failure; });
      audio_valid_ = false;
    }
    band_check_pending_ = false;
    return std::nullopt;
  }

  receiver::SessionContext& ctx_;
  EventEmitter em_;
  OwrxConnection conn_;
  OwrxState st_;
  std::optional<receiver::ReceiveChain> chain_;
  OwrxDecimator decim_;
  OwrxAudioDecoder dec_;
  std::vector<float> recent_;
  std::vector<float> block_;
  bool dsp_started_ = false;
  bool audio_valid_ = false;
  // Starts true so the first config with a sample rate leads to a band check.
  bool band_check_pending_ = true;
  steady_tp last_switch_at_{};
  steady_tp started_at_{};
  steady_tp last_wf_{};
  steady_tp last_squelch_at_{};
  std::optional<steady_tp> first_config_;
  std::optional<steady_tp> first_audio_;
  std::optional<std::pair<steady_tp, uint64_t>> rate_ref_;
  uint64_t samples_in_ = 0;
  bool rate_measured_ = false;
  uint8_t wf_zoom_ = 9;
  double wf_cf_khz_ = 0;
  uint64_t wf_seq_ = 0;
  OwrxFloor floor_;
  float squelch_db_ = 0;
  // Starts at the level sent for squelch off.
  float squelch_sent_db_ = -150.0f;
  float noise_floor_db_ = -127.0f;
};

}  // namespace

// Each call builds a new session, so no state carries over between runs.
std::optional<std::string> run_owrx_session(receiver::SessionContext& ctx) { return OwrxSession(ctx).run(); }

}  // namespace quorin::websdr
