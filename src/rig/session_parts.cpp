/*
 * Gives the rig session its standalone pieces: it maps radio modes to receive modes, builds and
 * sends per-family frequency commands, reads S-meter replies into dB, and processes receive audio.
 * tune_radio and read_smeter write their results back into the CatLink (freq_hz, pending_freq,
 * smeter), and serialize_rig_state reports those fields. Receive audio goes through RxResampler to
 * 12000 Hz, which is the rate the biquad sections, the waterfall bins and the speech chain compute
 * at. RigWaterfall keeps a smoothed noise floor between lines, and VoiceChain keeps gate, AGC and
 * envelope state between samples, so each must be fed one continuous stream.
 */
#include "rig/session_parts.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

#include "codecs/fft.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/numeric.hpp"
#include "rig/civ.hpp"
#include "rig/rigctld.hpp"
#include "rig/semicolon.hpp"
#include "rig/yaesu_bin.hpp"

namespace quorin::rig {

// Matching is exact and case-sensitive, so a lower-case "am" or an unlisted mode such as RTTY
// falls through to "usb".
std::string receive_mode_for_radio_mode(std::string_view m) {
  if (m == "AM" || m == "AM-N") return "am";
  if (m == "FM" || m == "FM-N" || m == "WFM" || m == "DV" || m == "DD" || m == "DATA-FM") return "nbfm";
  if (m == "CW" || m == "CW-R") return "cw";
  if (m == "LSB" || m == "DATA-L") return "lsb";
  return "usb";
}

Json serialize_rig_state(const CatLink* link, const std::string& error) {
  Json j = Json::object();
  // Without a link every field takes an empty or zero value, so the record always carries the same
  // keys. With a link, it counts as connected only while error is empty.
  j["connected"] = link ? error.empty() : false;
  j["protocol"] = link ? family_name(link->family) : "";
  j["name"] = link ? link->name : "";
  j["receiver"] = link ? link->receiver : false;
  j["freq_hz"] = link ? link->freq_hz : 0;
  j["mode"] = link ? link->mode : "";
  j["ptt"] = link ? link->ptt : false;
  j["error"] = error;
  return j;
}

void emit_rig_state(const core::EventEmitter& emit, const CatLink* link, const std::string& error) {
  if (emit) emit("rig:state", serialize_rig_state(link, error));
}

uint64_t khz_to_hz(double khz) {
  const double hz = std::round(khz * 1000.0);
  // The test is written as !(hz > 0), so zero, negative and NaN inputs all give 0. For example,
  // 14074.0004 kHz rounds to 14074000 Hz.
  if (!(hz > 0)) return 0;
  return core::saturate_cast<uint64_t>(hz);
}

namespace {
// Only the last two decimal digits are packed, tens in the high nibble: 47 gives 0x47, and 1234
// gives 0x34.
uint8_t bcd(uint64_t two_digits) { return static_cast<uint8_t>((two_digits / 10 % 10) << 4 | (two_digits % 10)); }
}  // namespace

Bytes yaesu_old_freq_command(uint64_t hz) {
  // The frequency is taken in 10 Hz units, keeping eight digits, and sent most significant byte
  // first. For 14074000 Hz, v is 1407400 and the bytes are 01 40 74 00, followed by the 0x01
  // command.
  const uint64_t v = hz / 10 % 100000000;
  return {bcd(v / 1000000), bcd(v / 10000), bcd(v / 100), bcd(v), 0x01};
}

Bytes yaesu_vintage_freq_command(uint64_t hz) {
  // Same eight digits as the old form, but the least significant byte comes first and the command
  // is 0x0A. For 14074000 Hz this gives 00 74 40 01 0A.
  const uint64_t v = hz / 10 % 100000000;
  return {bcd(v), bcd(v / 100), bcd(v / 10000), bcd(v / 1000000), 0x0A};
}

std::string fa_command(uint64_t hz, size_t digits) {
  std::string d = std::to_string(hz);
  // The number is padded on the left to `digits` but never cut. For example, 7074000 with 11
  // digits gives "FA00007074000;".
  if (d.size() < digits) d.insert(0, digits - d.size(), '0');
  return "FA" + d + ";";
}

void tune_radio(CatLink& link, uint64_t hz) {
  using namespace std::chrono_literals;
  switch (link.family) {
    case CatFamily::Icom: {
      Bytes cmd{0x05};
      // The BCD width comes from link.civ_freq_bytes. The reply, if any, is discarded after at
      // most 300 ms.
      const Bytes b = civ_bcd_bytes(hz, link.civ_freq_bytes);
      cmd.insert(cmd.end(), b.begin(), b.end());
      (void)civ_exchange(link, std::span<const uint8_t>(cmd), 300ms);
      break;
    }
    case CatFamily::Kenwood:
    case CatFamily::Yaesu:
      cat_write(link, fa_command(hz, link.fa_digits));
      break;
    case CatFamily::YaesuOld:
      cat_write(link, std::span<const uint8_t>(yaesu_old_freq_command(hz)));
      // The binary families get no read-back here. The pause holds the caller before the next
      // command reaches the radio.
      std::this_thread::sleep_for(30ms);
      break;
    case CatFamily::YaesuVintage:
      cat_write(link, std::span<const uint8_t>(yaesu_vintage_freq_command(hz)));
      std::this_thread::sleep_for(50ms);
      break;
    case CatFamily::Rigctld:
      (void)rigctld_reply(link, "F " + std::to_string(hz), 0, 600ms);
      break;
    case CatFamily::Air:
      // The link keeps Hz, but the online band is tuned in kHz with the link's current mode.
      if (auto* a = link.transport.air()) a->send_tune(static_cast<double>(hz) / 1000.0, link.mode);
      break;
  }
  // These three are set after every family's write, even when a reply was ignored or absent.
  // pending_freq is stamped with the time of the tune.
  link.freq_hz = hz;
  rig_dial_hz().store(hz);
  link.pending_freq = std::make_pair(hz, Clock::now());
}

float icom_meter_db(uint32_t v) {
  const float f = static_cast<float>(v);
  // Counts 0..120 run linearly from S0 (−127) to S9 (−73). The next 121 counts add 60 dB, so 241
  // gives −13.
  return v <= 120 ? f * 54.0f / 120.0f - 127.0f : (f - 120.0f) * 60.0f / 121.0f - 73.0f;
}

std::optional<float> semicolon_meter_db(const std::string& answer, bool kenwood) {
  // A "?" answer yields nothing, and the caller then leaves the meter unchanged.
  if (answer.starts_with("?")) return std::nullopt;
  // The first two characters are dropped and everything after them is parsed, so "SM0120" parses
  // as 120. Text that doesn't parse fully becomes 0, which reads as −127.
  const std::string rest = answer.size() > 2 ? answer.substr(2) : "";
  double v = 0;
  try {
    size_t used = 0;
    v = std::stod(rest, &used);
    if (used != rest.size()) v = 0;
  } catch (...) {
    v = 0;
  }
  // For Kenwood, S9 is at 15 and 15 more steps give +60 dB, so 30 gives −13. For Yaesu, S9 is at
  // 120 and 135 more give +60 dB, so 255 gives −13.
  const double s9 = kenwood ? 15 : 120, span = kenwood ? 15 : 135;
  return static_cast<float>(v <= s9 ? v * 54.0 / s9 - 127.0 : (v - s9) * 60.0 / span - 73.0);
}

float ft817_meter_db(uint8_t byte) {
  // Only the low nibble counts. Values 0..9 are S-units of 6 dB each, and 10..15 add 10 dB each
  // above S9, so 15 gives −13.
  const int s = byte & 0x0f;
  return s <= 9 ? 6.0f * s - 127.0f : (s - 9) * 10.0f - 73.0f;
}

float vintage_meter_db(uint8_t b) {
  // Values 0..128 span S0 to S9. Values 129..255 add 60 dB over 127 steps, so 255 gives −13.
  return b >= 129 ? (b - 128) * 60.0f / 127.0f - 73.0f : b * 54.0f / 128.0f - 127.0f;
}

void read_smeter(CatLink& link) {
  using namespace std::chrono_literals;
  switch (link.family) {
    case CatFamily::Icom: {
      auto a = civ_exchange(link, {0x15, 0x02}, 200ms);
      if (a && a->data.size() >= 2) {
        const auto hi = a->data[0], lo = a->data[1];
        // The two reply bytes are four BCD digits. For example, 0x01 0x20 gives 120, which is S9
        // (−73).
        const uint32_t v = (hi >> 4) * 1000u + (hi & 15) * 100u + (lo >> 4) * 10u + (lo & 15);
        link.smeter = icom_meter_db(v);
      }
      break;
    }
    case CatFamily::Kenwood:
    case CatFamily::Yaesu: {
      const bool kenwood = link.family == CatFamily::Kenwood;
      auto a = semicolon_exchange(link, kenwood && link.short_meter_request ? "SM" : "SM0", 150ms);
      // A Kenwood that rejects "SM0" is asked with "SM". If that works, short_meter_request is
      // kept, so later reads send "SM" first.
      if (kenwood && !link.short_meter_request && (!a || a->starts_with("?"))) {
        auto b = semicolon_exchange(link, "SM", 150ms);
        if (b && !b->starts_with("?")) {
          link.short_meter_request = true;
          a = b;
        }
      }
      if (a)
        if (auto db = semicolon_meter_db(*a, kenwood)) link.smeter = *db;
      break;
    }
    case CatFamily::YaesuOld: {
      // A five-byte request ending in 0xE7 gets a one-byte reply, read by ft817_meter_db.
      auto a = yaesu_bin_exchange(link, {0, 0, 0, 0, 0xE7}, 1, 150ms);
      if (a && !a->empty()) link.smeter = ft817_meter_db((*a)[0]);
      break;
    }
    case CatFamily::YaesuVintage: {
      const uint8_t m = link.vintage_model;
      // Only these four models are polled; for any other model the meter is left as it was. The
      // FT100 replies with nine bytes and its meter is at index 3. The others reply with five
      // bytes and the meter is at index 0.
      if (m != kFt1000mp && m != kFt990 && m != kFt890 && m != kFt100) break;
      const size_t want = m == kFt100 ? 9 : 5;
      auto a = yaesu_bin_exchange(link, {0, 0, 0, 0, 0xF7}, want, 300ms);
      if (a && a->size() >= want) link.smeter = vintage_meter_db((*a)[m == kFt100 ? 3 : 0]);
      break;
    }
    case CatFamily::Rigctld: {
      auto a = rigctld_exchange(link, "l STRENGTH", 1, 300ms);
      if (a && !a->empty()) {
        try {
          size_t used = 0;
          const std::string t(core::ascii::trim((*a)[0]));
          const double v = std::stod(t, &used);
          // The whole trimmed text must parse and be finite. The value is treated as dB relative
          // to S9, hence the −73.
          if (used == t.size() && std::isfinite(v)) link.smeter = static_cast<float>(v - 73.0);
        } catch (...) {
        }
      }
      break;
    }
    // No request is sent for this family, and smeter is not changed here.
    case CatFamily::Air:
      break;
  }
}

// ---- receive resampler ----------------------------------------------------

RxResampler::RxResampler(uint32_t rate) {
  // At exactly 12000 Hz the input is copied through unfiltered.
  pass_through = rate == 12000;
  // step is the number of input samples per output sample: 48000 Hz gives 4, and 8000 Hz gives
  // about 0.667.
  step = static_cast<double>(rate) / 12000.0;
  // The 5200 Hz cutoff lies below the 6000 Hz Nyquist limit of the output and is normalised to the
  // input rate. The max with 1 keeps the division defined for a rate of 0.
  const double fc = 5200.0 / static_cast<double>(std::max<uint32_t>(rate, 1));
  double sum = 0;
  std::array<double, 63> t{};
  // The filter is a 63-tap windowed sinc centred on tap 31 with a Hann window. It is then divided
  // by its sum so the gain at 0 Hz is 1.
  for (int n = 0; n < 63; ++n) {
    const int m = n - 31;
    const double s = m == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * m) / (std::numbers::pi * m);
    t[n] = s * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 62.0));
    sum += t[n];
  }
  for (int n = 0; n < 63; ++n) taps[n] = static_cast<float>(t[n] / sum);
}

void RxResampler::run(std::span<const float> in, std::vector<float>& out) {
  if (pass_through) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  // Each input sample is shifted into history (newest at index 0) and filtered. Outputs are then
  // linearly interpolated between the previous filtered value `last` and this one at the
  // fractional pos. pos carries over between calls, so block sizes don't change the output.
  for (float x : in) {
    std::copy_backward(history.begin(), history.end() - 1, history.end());
    history[0] = x;
    float y = 0;
    for (size_t i = 0; i < 63; ++i) y += taps[i] * history[i];
    while (pos < 1.0) {
      out.push_back(last + (y - last) * static_cast<float>(pos));
      pos += step;
    }
    pos -= 1.0;
    last = y;
  }
}

// ---- filters --------------------------------------------------------------

namespace {
Biquad2 section(float edge, bool high) {
  // The section is a Butterworth design (Q = 1/1.4142) at 12000 Hz, with the edge clamped to
  // 20..5400 Hz.
  const double e = std::clamp(static_cast<double>(edge), 20.0, 5400.0);
  const double w = 2 * std::numbers::pi * e / 12000.0;
  const double alpha = std::sin(w) / 1.4142;
  const double a0 = 1 + alpha, c = std::cos(w);
  Biquad2 b;
  if (high) {
    b.b0 = b.b2 = static_cast<float>((1 + c) / 2 / a0);
    b.b1 = static_cast<float>(-(1 + c) / a0);
  } else {
    b.b0 = b.b2 = static_cast<float>((1 - c) / 2 / a0);
    b.b1 = static_cast<float>((1 - c) / a0);
  }
  b.a1 = static_cast<float>(-2 * c / a0);
  b.a2 = static_cast<float>((1 - alpha) / a0);
  return b;
}
}  // namespace

Biquad2 highpass_section(float edge_hz) { return section(edge_hz, true); }
Biquad2 lowpass_section(float edge_hz) { return section(edge_hz, false); }

std::pair<float, float> passband_edges(int32_t lo, int32_t hi) {
  const float a = std::fabs(static_cast<float>(lo)), b = std::fabs(static_cast<float>(hi));
  // A passband that straddles zero is treated as one from 0 Hz up to the larger magnitude: (−3000,
  // 3000) gives (0, 3000). Otherwise magnitudes are sorted, so (−2700, −300) gives (300, 2700).
  if (lo < 0 && hi >= 1) return {0.0f, std::max(a, b)};
  return {std::min(a, b), std::max(a, b)};
}

AirPassband::AirPassband(int32_t l, int32_t h) : lo(l), hi(h) {
  const auto [low, high] = passband_edges(l, h);
  // Each edge gets two identical sections for a steeper roll-off. An edge at or below 30 Hz, or at
  // or above 5400 Hz, gets none, so (0, 6000) leaves audio unshaped.
  if (low > 30) sections.insert(sections.end(), 2, highpass_section(low));
  if (high < 5400) sections.insert(sections.end(), 2, lowpass_section(high));
}

void AirPassband::run(std::vector<float>& block) {
  for (float& x : block)
    for (auto& s : sections) x = s.run(x);
}

float air_level_db(std::span<const float> block) {
  if (block.empty()) return -127.0f;
  double sum = 0;
  for (float x : block) sum += static_cast<double>(x) * x;
  const double rms = std::sqrt(sum / static_cast<double>(block.size()));
  // The RMS is scaled to 16-bit units and 1 is added so silence stays finite. Silence maps to −267
  // and is clamped to −127. A full-scale sine (rms ≈ 23170) gives about −5 and is clamped to −13.
  const double db = (20 * std::log10(1 + rms * 32768) - 54) * 3 - 105;
  return static_cast<float>(std::clamp(db, -127.0, -13.0));
}

// ---- waterfall ------------------------------------------------------------

double waterfall_span_khz(uint8_t zoom, const std::string& rmode) {
  // Each zoom step halves the span, which is then limited to 3..6 kHz, or 3..12 kHz for am and
  // nbfm. Zoom 12 in usb gives 6 kHz, and zoom 14 gives 3 kHz.
  double s = 30000.0 / std::pow(2.0, zoom);
  s = std::max(s, 3.0);
  return std::min(s, (rmode == "am" || rmode == "nbfm") ? 12.0 : 6.0);
}

RigWaterfall::Line RigWaterfall::line(std::span<const float> buf, double freq, const std::string& radio_mode,
                                      int32_t lo, int32_t hi, uint8_t zoom) {
  constexpr size_t N = 4096;
  constexpr double bin_hz = 12000.0 / 4096.0;
  const std::string rmode = receive_mode_for_radio_mode(radio_mode);
  const double s = waterfall_span_khz(zoom, rmode);
  std::vector<std::complex<float>> x(N);
  // Only the newest 4096 samples are windowed (Hann) and transformed.
  const size_t off = buf.size() - N;
  for (size_t n = 0; n < N; ++n)
    x[n] = {static_cast<float>(buf[off + n] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / N))), 0.0f};
  codecs::fft_radix2_in_place(x.data(), N);
  std::vector<double> c(2050, 0.0);
  for (size_t k = 0; k <= 2048; ++k) {
    const double re = x[k].real(), im = x[k].imag();
    // c holds prefix sums of bin power, so each L[k] below is the power of up to 19 bins ending at
    // k, in dB. The 1e-12 keeps the log finite.
    c[k + 1] = c[k] + re * re + im * im;
  }
  std::vector<float> L(2049);
  for (size_t k = 0; k <= 2048; ++k) {
    const size_t w = std::min<size_t>(19, k + 1);
    L[k] = static_cast<float>(10 * std::log10(std::max(c[k + 1] - c[k + 1 - w], 0.0) + 1e-12));
  }
  const auto [low, high] = passband_edges(lo, hi);
  const double c0 = (low + high) / 2000.0;
  double cf = freq;
  // The display centre follows the audio passband: usb adds its centre and lsb subtracts it. CW
  // shifts by the centre minus 0.6 kHz (the 600 Hz tone). AM and FM stay on freq. For example, usb
  // at 14074 kHz with 300..2700 Hz gives a centre of 14075.5 kHz.
  if (rmode == "cw") cf = radio_mode == "CW-R" ? freq - (c0 - 0.6) : freq + (c0 - 0.6);
  else if (rmode == "usb") cf = freq + c0;
  else if (rmode == "lsb") cf = freq - c0;
  Line out;
  out.bins.assign(1024, 0);
  out.cf_khz = cf;
  out.span_khz = s;
  std::vector<float> level(1024, 0.0f);
  std::vector<bool> has(1024, false);
  std::vector<float> present;
  // Each column maps to an audio frequency by mode. Columns more than 60 Hz outside the passband,
  // below 0 or above 5900 Hz stay 0. Each drawn column takes the maximum L over the bins it
  // covers, at least one.
  for (int i = 0; i < 1024; ++i) {
    const double colf = cf - s / 2 + (i + 0.5) * s / 1024;
    const double offset = (colf - freq) * 1000;
    double a;
    if (rmode == "usb") a = offset;
    else if (rmode == "lsb") a = -offset;
    else if (rmode == "cw") a = radio_mode == "CW-R" ? 600 - offset : 600 + offset;
    else a = std::fabs(offset);
    if (a > high + 60 || a < low - 60 || a < 0 || a > 5900) continue;
    const double q = a / bin_hz;
    const double h = std::max(s * 1000 / 1024 / bin_hz, 1.0) * 0.5;
    const double fb = q - h;
    const size_t first = fb < 0 ? 0 : static_cast<size_t>(fb);
    size_t last = static_cast<size_t>(q + h);
    last = std::max(std::min<size_t>(last, 2048), first);
    float m = L[first];
    for (size_t k = first; k <= last; ++k) m = std::max(m, L[k]);
    level[i] = m;
    has[i] = true;
    present.push_back(m);
  }
  if (!present.empty()) {
    std::sort(present.begin(), present.end());
    // The floor is the 20th percentile of drawn columns. The first line sets it, and later lines
    // blend in 10% only when within 40 dB of it.
    const float f = present[present.size() / 5];
    if (!floor) floor = f;
    else if (std::fabs(f - *floor) <= 40.0f) floor = 0.9f * *floor + 0.1f * f;
  }
  const float offs = floor ? -*floor - 100.0f : 0.0f;
  for (int i = 0; i < 1024; ++i) {
    if (!has[i]) continue;
    // A level equal to the floor lands at 155. Levels 100 dB above the floor reach 255, and levels
    // 155 dB below reach 0.
    const float v = std::clamp(255.0f + level[i] + offs, 0.0f, 255.0f);
    out.bins[i] = static_cast<uint8_t>(v);
  }
  return out;
}

Json waterfall_payload(const RigWaterfall::Line& l, uint8_t zoom, uint64_t seq) {
  Json j = Json::object();
  j["bins"] = core::base64_encode(l.bins.data(), l.bins.size());
  j["cf_khz"] = l.cf_khz;
  j["seq"] = seq;
  j["span_khz"] = l.span_khz;
  j["zoom"] = zoom;
  return j;
}

// ---- speech chain ---------------------------------------------------------

VoiceChain::VoiceChain(const std::string& radio_mode) {
  const std::string r = receive_mode_for_radio_mode(radio_mode);
  // The low-pass cutoff depends on the receive mode: am uses 3500 Hz, nbfm 4500 Hz, and every
  // other mode 2700 Hz.
  cutoff_hz = r == "am" ? 3500.0f : r == "nbfm" ? 4500.0f : 2700.0f;
  const Biquad2 hp{0.9636525f, -1.927305f, 0.9636525f, -1.9259833f, 0.9286265f};
  const Biquad2 shelf{1.014155f, -1.8486514f, 0.84916365f, -1.8507932f, 0.86117697f};
  const Biquad2 peak{1.116335f, -0.5146174f, 0.3196677f, -0.5146174f, 0.4360027f};
  const double w = 2 * std::numbers::pi * cutoff_hz / 12000.0;
  const double alpha = std::sin(w) / 1.4142, c = std::cos(w);
  Biquad2 lp;
  lp.b0 = lp.b2 = static_cast<float>((1 - c) / 2 / (1 + alpha));
  lp.b1 = static_cast<float>((1 - c) / (1 + alpha));
  lp.a1 = static_cast<float>(-2 * c / (1 + alpha));
  lp.a2 = static_cast<float>((1 - alpha) / (1 + alpha));
  // The fixed high-pass runs twice, then the shelf and peak, then the computed Butterworth
  // low-pass twice. It uses the same formula as section() but without the clamp.
  sections = {hp, hp, shelf, peak, lp, lp};
}

float VoiceChain::run(float x) {
  float y = x;
  for (auto& s : sections) y = s.run(y);
  // ms tracks the mean square with a one-pole average. Above an RMS of 0.003 the gate opens
  // quickly toward 1, and the AGC moves toward 0.12/rms, limited to 0.25..16 and falling faster
  // than it rises.
  ms += (y * y - ms) * 0.00415802f;
  const float rms = std::sqrt(ms);
  if (rms > 0.003f) {
    gate += (1 - gate) * (gate < 1 ? 0.0165285468f : 0.000416576862f);
    const float target = std::clamp(0.12f / rms, 0.25f, 16.0f);
    agc += (target - agc) * (agc > target ? 0.000277757645f : 0.000104188919f);
  } else {
    // Below the threshold the gate sinks slowly toward 0.1 rather than closing fully.
    gate += (0.1f - gate) * (gate < 0.1f ? 0.0165285468f : 0.000416576862f);
  }
  const float v = gate * agc * y;
  const float av = std::fabs(v);
  env += (av - env) * (av > env ? 0.0273955464f : 0.00055539608f);
  // The envelope rises fast and decays slowly. Gain is 2 up to an envelope of 0.2 and shrinks
  // beyond that: an envelope of 1.6 gives 0.5. tanh then soft-limits the output to ±0.89.
  const float g = env <= 0.2f ? 2.0f : 2.0f * std::pow(0.2f / env, 2.0f / 3.0f);
  return 0.89f * std::tanh(v * g / 0.89f);
}

}  // namespace quorin::rig
