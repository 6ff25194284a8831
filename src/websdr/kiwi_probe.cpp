// Short KiwiSDR connections of their own: the directory's probe and the
// signal measurement.
#include <algorithm>

#include "core/clock.hpp"
#include "websdr/kiwi.hpp"

namespace quorin::websdr {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

uint64_t unix_ms_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().wall().time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

double seconds_since(core::Clock::steady_tp t) {
  return std::chrono::duration<double>(core::clock().now() - t).count();
}

float median(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

std::variant<KiwiProbeReply, std::string> probe_kiwi(std::string_view host, uint16_t port,
                                                     std::chrono::milliseconds timeout) {
  auto c = connect_kiwi(host, port, "SND", "", noop_emitter(), timeout, unix_ms_now());
  if (c.error) return *c.error;
  WsConnection& ws = *c.socket;
  const auto deadline = core::clock().now() + timeout;
  KiwiProbeReply reply;
  while (true) {
    if (core::clock().now() >= deadline) return std::string("no auth reply");
    WsRead r = read_kiwi_message(ws);
    if (r.error) return *r.error;
    if (!r.message || !has_tag(*r.message, "MSG")) continue;
    const std::string text = msg_text(r.message->data);
    const auto tokens = msg_tokens(text);
    // The counts may follow badp=0 in the same text: read them all first.
    for (std::string_view t : tokens) {
      if (starts_with(t, "rx_chans="))
        reply.rx_chans = read_kiwi_unsigned(t.substr(9)).value_or(0);
      else if (starts_with(t, "chan_no_pwd_true="))
        reply.chan_no_pwd = read_kiwi_unsigned(t.substr(17)).value_or(0);
    }
    for (std::string_view t : tokens) {
      if (t == "badp=0") {
        ws.close();
        return reply;
      }
      if (starts_with(t, "badp=")) return std::string("password required");
      if (t == "down=1" || starts_with(t, "too_busy=") || starts_with(t, "redirect=")) return std::string(t);
    }
  }
}

std::variant<KiwiLevels, std::string> measure_kiwi_signal(std::string_view host, uint16_t port,
                                                          std::string_view password, double freq_khz,
                                                          std::string_view mode, int32_t lo_cut, int32_t hi_cut,
                                                          float secs) {
  const EventEmitter quiet = noop_emitter();
  auto c = connect_kiwi(host, port, "SND", password, quiet, kKiwiMeasureTimeout, unix_ms_now());
  if (c.error) return *c.error;
  WsConnection& ws = *c.socket;
  const auto deadline =
      core::clock().now() + std::chrono::duration_cast<core::Clock::steady_tp::duration>(
                                std::chrono::duration<double>(static_cast<double>(secs) + 5.0));
  const double window_on = 0.6 * secs, window_beside = 0.4 * secs, settle = 0.3;
  const double offset = freq_khz < 1800.0 ? 4.5 : 6.5;
  uint32_t rate = 12000;
  bool ready = false;
  bool beside = false;
  core::Clock::steady_tp phase_start = core::clock().now();
  std::vector<float> on_list, beside_list;
  bool done = false;
  while (!done && core::clock().now() < deadline) {
    WsRead r = read_kiwi_message(ws);
    if (r.error) return *r.error;
    if (!r.message) continue;
    const WsMessage& m = *r.message;
    if (has_tag(m, "MSG")) {
      const std::string text = msg_text(m.data);
      const auto tokens = msg_tokens(text);
      // The rate of the whole text goes into the login of the same text.
      for (std::string_view t : tokens)
        if (t.size() >= 11 && starts_with(t, "audio_rate=")) rate = read_kiwi_rate(t.substr(11)).value_or(12000);
      for (std::string_view t : tokens) {
        if (t == "badp=0") {
          if (ready) continue;
          std::vector<std::string> login =
              kiwi_audio_login(rate, format_kiwi_tune(mode, lo_cut, hi_cut, freq_khz));
          for (const auto& line : login)
            if (auto e = log_ws_sent(ws, quiet, line)) return *e;
          ready = true;
          phase_start = core::clock().now();
        } else if (starts_with(t, "badp=")) {
          return "refused (" + std::string(t) + ")";
        } else if (t == "down=1" || (t.size() >= 9 && (starts_with(t, "too_busy=") || starts_with(t, "redirect=")))) {
          return std::string(t);
        }
      }
    } else if (has_tag(m, "SND") && m.data.size() >= 10 && ready) {
      const float level = read_snd_header(m.data).smeter_db;
      const double t = seconds_since(phase_start);
      if (t < settle) continue;
      if (!beside) {
        on_list.push_back(level);
        if (t > window_on) {
          if (auto e = log_ws_sent(ws, quiet, format_kiwi_tune(mode, lo_cut, hi_cut, freq_khz + offset))) return *e;
          beside = true;
          phase_start = core::clock().now();
        }
      } else {
        beside_list.push_back(level);
        if (t > window_beside) done = true;
      }
    }
  }
  ws.close();
  if (on_list.size() < 5) return std::string("no audio from the receiver");
  KiwiLevels out;
  out.on = median(on_list);
  out.beside = beside_list.size() >= 3 ? median(beside_list) : -999.0f;
  return out;
}

}  // namespace quorin::websdr
