/*
 * Builds transmit audio as float sample vectors. RTTY, PSK31 and SSTV are synthesized here; MSK144
 * and FT8/FT4 audio come from the codec encoders and are wrapped. RTTY and SSTV share ClockedTone,
 * which turns (frequency, milliseconds) segments into phase-continuous samples on a cumulative
 * clock. PSK31 runs its own carrier loop because its amplitude changes rather than its frequency.
 * Each float waveform ends in fade_ends, and ftx_wave alone returns Base64 text of 16-bit PCM
 * instead of floats.
 */
#include "audio/txmodes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <optional>

#include "codecs/ft8.hpp"
#include "codecs/ita2.hpp"
#include "codecs/msk144.hpp"
#include "codecs/sstv.hpp"
#include "codecs/varicode.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/numeric.hpp"
#include "core/unicode.hpp"

namespace quorin::audio {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A phase-continuous FM oscillator whose segment ends come from a running
// clock in milliseconds, so fractional bit and pixel times never drift.
class ClockedTone {
 public:
  explicit ClockedTone(std::uint32_t rate) : rate_(rate) {}
  // Each segment ends at llround(total ms × rate / 1000), so the fraction never piles up. At 12000
  // Hz an RTTY bit of 22.0022 ms ends at sample 264, two bits at 528 and three at 792, with the
  // 0.0264-sample remainder carried forward. The phase continues across segments, so a frequency
  // change makes no step in the waveform.
  void send(double hz, double ms) {
    clock_ms_ += ms;
    const auto end = static_cast<std::size_t>(std::llround(clock_ms_ * rate_ / 1000.0));
    const double step = kTwoPi * hz / rate_;
    while (out_.size() < end) {
      phase_ += step;
      // One subtraction keeps the phase within 0…2π while a step stays below 2π (a tone below the
      // sample rate). The first sample is sin(step), not sin(0).
      if (phase_ > kTwoPi) phase_ -= kTwoPi;
      out_.push_back(static_cast<float>(std::sin(phase_)));
    }
  }
  std::vector<float> take() { return std::move(out_); }

 private:
  double rate_;
  double phase_ = 0;
  double clock_ms_ = 0;
  std::vector<float> out_;
};

// Raised-cosine fade-in and fade-out of rate/100 samples (10 ms), so the
// first and last samples are exactly 0.
void fade_ends(std::vector<float>& s, std::uint32_t rate) {
  // n is capped at half the length so the two ramps never overlap. A clip shorter than 2 ×
  // rate/100 samples gets ramps that stop short of full scale, because w divides by len, not n.
  const std::size_t len = rate / 100;
  const std::size_t n = std::min(s.size() / 2, len);
  for (std::size_t l = 0; l < n; ++l) {
    const float w = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(l) / static_cast<float>(len));
    s[l] *= w;
    s[s.size() - 1 - l] *= w;
  }
}

// ---- RTTY ------------------------------------------------------------------

constexpr double kRttyBitMs = 1000.0 / 45.45;

// Writes Baudot characters as mark/space FSK on one ClockedTone, so start bits, data bits, stop
// bits and idle mark join without phase jumps.
class RttyWriter {
 public:
  RttyWriter(double mark, std::uint32_t rate) : mark_(mark), tone_(rate) {}
  void idle(double ms) { tone_.send(mark_, ms); }
  void code(std::uint8_t c) {
    tone_.send(mark_ - 170.0, kRttyBitMs);  // start bit
    // Five data bits, lowest first; a 1 is mark and a 0 is the space tone 170 Hz below it.
    for (int i = 0; i < 5; ++i) tone_.send((c >> i) & 1 ? mark_ : mark_ - 170.0, kRttyBitMs);
    tone_.send(mark_, 1.5 * kRttyBitMs);
  }
  std::vector<float> take() { return tone_.take(); }

 private:
  double mark_;
  ClockedTone tone_;
};

// ---- SSTV ------------------------------------------------------------------

struct TxSstvMode {
  std::string_view text;
  std::uint8_t vis;
};
// Mode names sstv_wave accepts, with the VIS code sent for each; the same code selects the
// receiver's timing entry.
constexpr TxSstvMode kTxSstvModes[] = {{"M1", 44}, {"M2", 40}, {"S1", 60}, {"S2", 56}, {"R36", 8}};
constexpr std::uint32_t kSstvWidth = 320;

// Maps 0…255 linearly onto 1500…2300 Hz: 0 gives 1500, 255 gives 2300, and 128 about 1901.6.
double pixel_hz(std::uint8_t v) { return 1500.0 + v * 800.0 / 255.0; }

void send_row(ClockedTone& t, std::span<const std::uint8_t> row, double scan_ms) {
  // Every pixel gets an equal share of the scan. Robot 36's 88 ms over 320 luminance pixels and 44
  // ms over 160 chroma pixels both give 0.275 ms.
  const double per = scan_ms / static_cast<double>(row.size());
  for (std::uint8_t v : row) t.send(pixel_hz(v), per);
}

// Clamping before the cast keeps out-of-range values from wrapping; the fraction is dropped, so
// 235.9 becomes 235.
std::uint8_t studio_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// Sends a 300 ms leader at 1900 Hz, a 10 ms break at 1200 Hz, the leader again, and a 30 ms start
// bit at 1200 Hz. Then come seven code bits, lowest first (1100 Hz for 1, 1300 Hz for 0), a parity
// bit and a 1200 Hz stop bit, each 30 ms.
void send_vis(ClockedTone& t, std::uint8_t code) {
  t.send(1900, 300);
  t.send(1200, 10);
  t.send(1900, 300);
  t.send(1200, 30);
  for (int i = 0; i < 7; ++i) t.send((code >> i) & 1 ? 1100 : 1300, 30);
  t.send(std::popcount(code) % 2 ? 1100 : 1300, 30);  // even parity over the eight bits
  t.send(1200, 30);
}

void send_robot36_line(ClockedTone& t, std::span<const std::uint8_t> picture, std::uint32_t y) {
  std::array<std::uint8_t, kSstvWidth> lum{};
  std::array<std::uint8_t, kSstvWidth / 2> chroma{};
  for (std::uint32_t x = 0; x < kSstvWidth; ++x) {
    const std::uint8_t* p = picture.data() + (static_cast<std::size_t>(y) * kSstvWidth + x) * 3;
    const float r = p[0], g = p[1], b = p[2];
    // BT.601 studio-range conversion: luminance runs 16…235, and each colour-difference value is
    // centred on 128.
    lum[x] = studio_byte(16.0f + (65.738f * r + 129.057f * g + 25.064f * b) / 256.0f);
    // Chroma is taken only from even columns, giving 160 values per line.
    if (x % 2 != 0) continue;
    // Even lines carry the red-difference value and odd lines the blue-difference value, so a
    // receiver pairs two lines to recover full colour.
    chroma[x / 2] = y % 2 == 0 ? studio_byte(128.0f + (112.439f * r - 94.154f * g - 18.285f * b) / 256.0f)
                               : studio_byte(128.0f + (-37.945f * r - 74.494f * g + 112.439f * b) / 256.0f);
  }
  // Line layout: 9 ms sync, 3 ms porch, 88 ms luminance, a 4.5 ms separator, a 1.5 ms porch and 44
  // ms of chroma. The separator's frequency (1500 Hz on even lines, 2300 Hz on odd) tells which
  // chroma follows.
  t.send(1200, 9);
  t.send(1500, 3);
  send_row(t, lum, 88);
  t.send(y % 2 == 0 ? 1500 : 2300, 4.5);
  t.send(1900, 1.5);
  send_row(t, chroma, 44);
}

}  // namespace

std::vector<float> rtty_wave(std::string_view text, float tone, std::uint32_t rate) {
  namespace ita2 = codecs::ita2;
  RttyWriter w(static_cast<double>(tone), rate);
  // 1.5 s of steady mark comes before the preamble.
  w.idle(1500);
  // Unknown, set after a space, makes the next letter or figure send its shift code even when it
  // matches the previous one.
  enum class Shift { Letters, Figures, Unknown } shift = Shift::Letters;
  // The preamble runs through the same loop; its first R needs no LTRS because the state begins at
  // Letters. Text is upper-cased because the alphabet has one case, and characters code_for
  // rejects are dropped.
  for (char c : "RYRYRYRYRYRY " + core::text::to_upper(text)) {
    // A line break becomes CR then LF and leaves the shift state alone.
    if (c == '\n' || c == '\r') {
      w.code(ita2::kCarriageReturn);
      w.code(ita2::kLineFeed);
    } else if (c == ' ') {
      w.code(ita2::kSpace);
      shift = Shift::Unknown;
    } else if (const auto code = ita2::code_for(c)) {
      const Shift want = code->figures ? Shift::Figures : Shift::Letters;
      if (shift != want) w.code(code->figures ? ita2::kFigs : ita2::kLtrs);
      shift = want;
      w.code(code->code);
    }
  }
  // 200 ms of trailing mark ahead of the fade.
  w.idle(200);
  auto out = w.take();
  fade_ends(out, rate);
  return out;
}

std::vector<float> psk31_wave(std::string_view text, float tone, std::uint32_t rate) {
  // The preamble is 64 zero bits; in the loop below a 0 reverses the phase, so these are 64
  // reversals.
  std::vector<std::uint8_t> bits(64, 0);
  for (char c : text) {
    const auto code = codecs::varicode::encode(c);
    if (!code) continue;
    for (char b : *code) bits.push_back(b == '1' ? 1 : 0);
    // Two zeros after each varicode character separate it from the next one.
    bits.insert(bits.end(), {0, 0});
  }
  // Sixteen ones keep the phase steady, so the signal ends in unmodulated carrier.
  bits.insert(bits.end(), 16, 1);

  // Samples per bit may be fractional (44100 Hz gives 1411.2). edge(k) rounds the cumulative
  // position, so bits take 1411 or 1412 samples without drift; 12000 Hz gives exactly 384.
  const float bit_len = static_cast<float>(rate) / 31.25f;
  auto edge = [bit_len](std::size_t k) { return static_cast<std::size_t>(std::lround(static_cast<float>(k) * bit_len)); };
  std::vector<float> out;
  out.reserve(edge(bits.size()));
  // The carrier phase is kept in double and wrapped: a float product of the
  // sample count loses a tenth of a radian within minutes.
  const double step = kTwoPi * static_cast<double>(tone) / rate;
  double phase = 0;
  float sign = 1.0f;
  for (std::size_t k = 0; k < bits.size(); ++k) {
    const std::size_t n = edge(k + 1) - edge(k);
    // A 0 bit flips the sign for the next bit; a 1 keeps it.
    const float next = bits[k] ? sign : -sign;
    for (std::size_t j = 0; j < n; ++j) {
      float env = sign;
      // During a reversal the amplitude follows |cos(πf)| and reaches zero at mid-bit. The sign
      // switches there, so the phase turns 180° with no step in the waveform. Bits without a
      // reversal stay at full amplitude.
      if (next != sign) {
        const float f = static_cast<float>(j) / static_cast<float>(n);
        env = (f >= 0.5f ? next : sign) * std::fabs(std::cos(std::numbers::pi_v<float> * f));
      }
      out.push_back(env * static_cast<float>(std::sin(phase)));
      phase = std::fmod(phase + step, kTwoPi);
    }
    sign = next;
  }
  fade_ends(out, rate);
  return out;
}

// Requires picture to hold at least row + 1 rows of 320 RGB pixels; the byte index is (row × 320 +
// x) × 3 + channel.
std::array<std::uint8_t, 320> sstv_channel_row(std::span<const std::uint8_t> picture, std::uint32_t row, int channel) {
  std::array<std::uint8_t, kSstvWidth> out{};
  for (std::uint32_t x = 0; x < kSstvWidth; ++x)
    out[x] = picture[(static_cast<std::size_t>(row) * kSstvWidth + x) * 3 + static_cast<std::size_t>(channel)];
  return out;
}

std::vector<float> sstv_wave(std::string_view mode, std::span<const std::uint8_t> picture, std::uint32_t rate) {
  const auto* tx = std::find_if(std::begin(kTxSstvModes), std::end(kTxSstvModes),
                                [&](const TxSstvMode& m) { return m.text == mode; });
  if (tx == std::end(kTxSstvModes)) throw core::Error("SSTV mode " + std::string(mode) + " is not transmitted");
  // Timings come from the receiver's table, so both sides agree.
  const codecs::SstvMode& m = codecs::sstv_vis_table()[*codecs::sstv_mode_for_vis(tx->vis)];
  // The size must match exactly: m.height lines of 320 pixels at 3 bytes each. Nothing is padded
  // or cropped.
  const std::size_t need = static_cast<std::size_t>(kSstvWidth) * m.height * 3;
  if (picture.size() != need)
    throw core::Error("picture must be 320\u00d7" + std::to_string(m.height) + " RGB (" + std::to_string(need) +
                      " bytes), got " + std::to_string(picture.size()));

  ClockedTone t(rate);
  send_vis(t, tx->vis);
  switch (m.family) {
    case codecs::SstvFamily::Martin:
      // Martin: each line starts with its sync and porch, then green, blue and red scans (channels
      // 1, 2, 0), each followed by a 0.572 ms separator.
      for (std::uint32_t y = 0; y < m.height; ++y) {
        t.send(1200, m.sync_ms);
        t.send(1500, 0.572);
        for (int c : {1, 2, 0}) {
          send_row(t, sstv_channel_row(picture, y, c), m.scan_ms);
          t.send(1500, 0.572);
        }
      }
      break;
    case codecs::SstvFamily::Scottie:
      // Scottie: one sync goes before the first line only; within each line the sync falls between
      // the blue and red scans.
      t.send(1200, m.sync_ms);
      for (std::uint32_t y = 0; y < m.height; ++y) {
        t.send(1500, 1.5);
        send_row(t, sstv_channel_row(picture, y, 1), m.scan_ms);
        t.send(1500, 1.5);
        send_row(t, sstv_channel_row(picture, y, 2), m.scan_ms);
        t.send(1200, m.sync_ms);
        t.send(1500, 1.5);
        send_row(t, sstv_channel_row(picture, y, 0), m.scan_ms);
      }
      break;
    case codecs::SstvFamily::Robot36:
      for (std::uint32_t y = 0; y < m.height; ++y) send_robot36_line(t, picture, y);
      break;
    case codecs::SstvFamily::Pd:
      break;  // not among the transmitted modes
  }
  // 300 ms at 1500 Hz follows the picture, ahead of the fade.
  t.send(1500, 300);
  auto out = t.take();
  fade_ends(out, rate);
  return out;
}

std::vector<float> msk144_wave(std::string_view text, float secs, std::uint32_t rate, codecs::ftx::CallTable& calls) {
  if (rate != 12000) throw core::Error("MSK144 is made at 12 kHz");
  // Not a number counts as the shortest length; the rig's watchdog ends any
  // transmission after five minutes, so nothing longer is made.
  const float s = std::isnan(secs) ? 0.5f : std::clamp(secs, 0.5f, 300.0f);
  // The frame count is truncated: 15 s gives 208 frames (14.976 s), 0.5 s gives 6 and 300 s gives
  // 4166.
  const auto frames = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(s / 0.072f));
  auto out = codecs::encode_msk144_wave(text, 1500.0f, frames, 1.0f, calls);
  if (!out) throw core::Error("not a message MSK144 can carry");
  fade_ends(*out, 12000);
  return std::move(*out);
}

std::int16_t pcm16_truncated(float x, float scale) {
  // NaN and infinities are caught before scaling and give 0.
  if (!std::isfinite(x)) return 0;
  return core::saturate_cast<std::int16_t>(static_cast<double>(x * scale));
}

std::string ftx_wave(std::string_view text, bool ft4, float hz, codecs::ftx::CallTable& calls) {
  const auto tones = codecs::encode_ftx_tones(text, ft4, calls);
  if (!tones) throw core::Error("not a message the protocol can carry");
  const auto samples = codecs::synth_ftx_wave(*tones, static_cast<double>(hz), ft4, 12000);
  core::Bytes pcm;
  pcm.reserve(samples.size() * 2);
  for (float x : samples) {
    // Half scale leaves headroom, so a full-scale sample becomes about ±16383. The 16-bit pattern
    // is then written low byte first, as little-endian.
    const auto v = static_cast<std::uint16_t>(pcm16_truncated(x, 0.5f * 32767.0f));
    pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return core::base64_encode(pcm);
}

}  // namespace quorin::audio
