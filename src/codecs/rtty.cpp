// RTTY: two-tone FSK with five-bit Baudot. The tone pair is found on short
// averaged spectra and the audio heard before the lock is demodulated too,
// so a transmission is read from its first character.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

#include "codecs/digi.hpp"
#include "codecs/goertzel.hpp"
#include "codecs/ita2.hpp"
#include "codecs/tone_search.hpp"

namespace quorin::codecs {
namespace {

constexpr float kScanLow = 400.0f;
constexpr float kScanHigh = 2800.0f;
constexpr float kFramesPerSecond = 12.0f;  // spectrum frames (tone_search)
// A pair is there when its two tones hold this many times the median power
// and the middle between them an eighth of theirs (noise alone reaches about
// a third of this over the band).
constexpr float kPairRatio = 10.0f;
constexpr float kCentreRatio = 8.0f;
constexpr float kRetuneHz = 6.0f;  // a locked signal's tones follow moves beyond this
constexpr std::uint32_t kLockFrames = 3;  // agreeing frames before a lock
constexpr float kHoldSeconds = 4.0f;      // a faded signal stays locked this long
constexpr float kHistorySeconds = 2.0f;   // audio kept for the text before the lock
constexpr float kSameSignalHz = 20.0f;
// A frame holds the pair when its two tones reach this many times the noise.
constexpr float kOnset = 6.0f;
constexpr std::size_t kRing = 256;  // slices of soft decisions kept
// A character needs its stop bit clearly more mark than its start bit (the
// balance goes from −1, space, to 1, mark; in noise one of the two may come
// out near 0), and its keyed tone this many times the noise in a bit in the
// middle one of its seven bits (noise alone passes that one time in ten per
// bit; the median keeps one loud bit, as where a signal begins, from carrying
// the rest).
constexpr float kFraming = 0.6f;
constexpr float kSquelch = 3.0f;
// Slices either side of where a character right behind the last one starts.
constexpr std::uint64_t kFollowReach = 2;

float bin_hz(const RttyDecoder& d) { return d.spectra.bin_hz(); }

void set_tone(RttyTone& t, float hz, const RttyDecoder& d) {
  t.hz = hz;
  const double w = 2 * M_PI * hz / d.rate;
  t.cos_t.resize(d.slice_len);
  t.sin_t.resize(d.slice_len);
  for (std::uint32_t k = 0; k < d.slice_len; ++k) {
    t.cos_t[k] = static_cast<float>(std::cos(w * k));
    t.sin_t[k] = static_cast<float>(-std::sin(w * k));
  }
  t.step_re = std::cos(w * d.slice_len);
  t.step_im = -std::sin(w * d.slice_len);
}

// Starts the demodulator at sample n of the stream.
void start_demod(RttyDecoder& d, std::uint64_t n) {
  for (RttyTone* t : {&d.mark, &d.space}) {
    const double a = -2 * M_PI * t->hz / d.rate * static_cast<double>(n);
    t->ph_re = std::cos(a), t->ph_im = std::sin(a);
    t->acc_re = t->acc_im = 0.0f;
    t->sl_re.assign(d.bit_slices, 0.0f);
    t->sl_im.assign(d.bit_slices, 0.0f);
    t->win_re = t->win_im = 0.0f;
  }
  d.in_slice = 0;
  d.slice_no = 0;
  d.first_sample = n;
  d.soft.assign(kRing, 0.0f);
  d.strong.assign(kRing, 0.0f);
  d.search_from = d.bit_slices;
  d.chained = false;
}

float soft_at(const RttyDecoder& d, std::uint64_t i) { return d.soft[i % kRing]; }

// A character read from the start bit that begins at slice `edge`.
struct Frame {
  bool valid = false;
  bool follows = false;  // good enough right behind the character before
  float score = 0.0f;  // how decided its windows are
  unsigned code = 0;
  std::uint64_t stop = 0;  // slice of the stop bit's window
};

// The window ending at slice i covers slices i − W + 1 … i, so bit k of a
// character starting at e is read from the window ending at e + (k + 1)·spb.
std::uint64_t window_at(const RttyDecoder& d, std::uint64_t e, int k) {
  return e + static_cast<std::uint64_t>(std::lround(static_cast<float>(k + 1) * d.slices_per_bit)) - 1;
}

// The last slice a character starting at e needs: its stop bit, and half a
// bit more for a longer one.
std::uint64_t frame_end(const RttyDecoder& d, std::uint64_t e) { return window_at(d, e, 6) + d.bit_slices / 2; }

Frame frame_at(const RttyDecoder& d, std::uint64_t e) {
  Frame f;
  const float start = soft_at(d, window_at(d, e, 0));
  f.stop = window_at(d, e, 6);
  // The stop bit lasts one to two bits: the window half a bit later is
  // inside it too when it is longer than one.
  const float stop = std::max(soft_at(d, f.stop), soft_at(d, f.stop + d.bit_slices / 2));
  // A start bit follows mark: a stop bit or the idle line.
  const float before = e >= 1 ? soft_at(d, e - 1) : 1.0f;
  f.score = stop - start;
  std::array<float, 7> strong{};
  for (int k = 0; k <= 6; ++k) {
    const std::uint64_t w = window_at(d, e, k);
    strong[static_cast<std::size_t>(k)] = d.strong[w % kRing];
    if (k >= 1 && k <= 5) {
      const float v = soft_at(d, w);
      f.score += std::fabs(v);
      if (v > 0.0f) f.code |= 1u << (k - 1);
    }
  }
  std::nth_element(strong.begin(), strong.begin() + 3, strong.end());
  const bool heard = strong[3] >= kSquelch * d.noise;
  f.valid = stop - start > kFraming && before - start > kFraming && start < kFraming / 2 && stop > -kFraming / 2 &&
            before > -kFraming / 2 && heard;
  f.follows = stop - start > kFraming / 2 && heard;
  return f;
}

void emit(RttyDecoder& d, unsigned code, std::string& out) {
  if (code == ita2::kFigs) {
    d.figures = true;
  } else if (code == ita2::kLtrs) {
    d.figures = false;
  } else {
    const char ch = (d.figures ? ita2::kFigures : ita2::kLetters)[code];
    if (ch != 0 && ch != '\r') out += ch;
    // Senders leave out LTRS after a space in figures: a space returns to letters.
    if (code == ita2::kSpace) d.figures = false;
  }
}

// Reads the characters among the slices decided so far. Each start
// position is tried in turn; from the first one that frames a character, the
// most decided start within the next bit is taken, as noise moves a
// character's best frame by a slice or two either way.
void read_characters(RttyDecoder& d, std::string& out) {
  for (;;) {
    const std::uint64_t e0 = d.search_from;
    if (frame_end(d, e0 + d.bit_slices) >= d.slice_no) return;  // wait for the rest
    // Where a character sent right behind the last one starts (1.5 stop bits).
    const std::uint64_t next = d.last_edge + static_cast<std::uint64_t>(std::lround(7.5f * d.slices_per_bit));
    Frame best = frame_at(d, e0);
    std::uint64_t edge = e0;
    bool take = best.valid;
    if (best.valid) {
      for (std::uint64_t e = e0 + 1; e <= e0 + d.bit_slices; ++e) {
        const Frame f = frame_at(d, e);
        if (f.valid && f.score > best.score) best = f, edge = e;
      }
    } else if (d.chained && e0 == next + kFollowReach) {
      // Nothing framed where the next character of a running text would
      // start: noise may have spoilt one of its edges, so take the best
      // there that is decided enough, before a later start inside it frames.
      for (std::uint64_t e = next - kFollowReach; e <= next + kFollowReach; ++e) {
        const Frame f = frame_at(d, e);
        if (f.follows && (!take || f.score > best.score)) best = f, edge = e, take = true;
      }
      d.chained = take;
    }
    if (!take) {
      ++d.search_from;
      continue;
    }
    d.search_from = best.stop + 1;
    d.last_edge = edge;
    d.chained = true;
    // A new lock reads the audio kept from before it again: skip what was answered.
    if (d.first_sample + edge * d.slice_len < d.emitted_until) continue;
    d.emitted_until = d.first_sample + (best.stop + 1) * d.slice_len;
    emit(d, best.code, out);
  }
}

// One slice done: its sums join the bit window of each tone.
void end_slice(RttyDecoder& d, std::string& out) {
  const std::size_t slot = static_cast<std::size_t>(d.slice_no % d.bit_slices);
  float pw[2];
  int i = 0;
  for (RttyTone* t : {&d.mark, &d.space}) {
    const float pr = static_cast<float>(t->ph_re), pi = static_cast<float>(t->ph_im);
    const float sr = pr * t->acc_re - pi * t->acc_im, si = pr * t->acc_im + pi * t->acc_re;
    t->win_re += sr - t->sl_re[slot];
    t->win_im += si - t->sl_im[slot];
    t->sl_re[slot] = sr, t->sl_im[slot] = si;
    t->acc_re = t->acc_im = 0.0f;
    const double nr = t->ph_re * t->step_re - t->ph_im * t->step_im;
    t->ph_im = t->ph_re * t->step_im + t->ph_im * t->step_re;
    t->ph_re = nr;
    pw[i++] = t->win_re * t->win_re + t->win_im * t->win_im;
  }
  // Keep the phase rotor on the unit circle.
  if ((d.slice_no & 255) == 255)
    for (RttyTone* t : {&d.mark, &d.space}) {
      const double m = std::hypot(t->ph_re, t->ph_im);
      t->ph_re /= m, t->ph_im /= m;
    }
  const float am = std::sqrt(pw[0]), as = std::sqrt(pw[1]);
  const std::size_t r = static_cast<std::size_t>(d.slice_no % kRing);
  d.soft[r] = (am - as) / (am + as + 1e-20f);
  d.strong[r] = std::max(pw[0], pw[1]);
  ++d.slice_no;
  if (d.slice_no > d.bit_slices) read_characters(d, out);
}

void demodulate(RttyDecoder& d, const float* x, std::size_t n, std::string& out) {
  const float* mc = d.mark.cos_t.data();
  const float* ms = d.mark.sin_t.data();
  const float* sc = d.space.cos_t.data();
  const float* ss = d.space.sin_t.data();
  for (std::size_t i = 0; i < n;) {
    const std::size_t take = std::min<std::size_t>(n - i, d.slice_len - d.in_slice);
    float mr = d.mark.acc_re, mi = d.mark.acc_im, sr = d.space.acc_re, si = d.space.acc_im;
    for (std::size_t k = 0; k < take; ++k) {
      const float v = x[i + k];
      const std::size_t j = d.in_slice + k;
      mr += v * mc[j], mi += v * ms[j];
      sr += v * sc[j], si += v * ss[j];
    }
    d.mark.acc_re = mr, d.mark.acc_im = mi, d.space.acc_re = sr, d.space.acc_im = si;
    i += take;
    d.in_slice += static_cast<std::uint32_t>(take);
    if (d.in_slice == d.slice_len) {
      d.in_slice = 0;
      end_slice(d, out);
    }
  }
}

// Locks onto a pair (or re-tunes to it) and reads the audio kept from before.
void lock(RttyDecoder& d, float lower, float upper, std::string& out) {
  const bool retune = d.mark_hz != 0.0f && std::fabs(lower - d.space_hz) <= kSameSignalHz;
  d.space_hz = lower;
  d.mark_hz = upper;
  set_tone(d.mark, upper, d);
  set_tone(d.space, lower, d);
  // Same signal a few hertz on: the rotors carry on from where they are, so
  // the slices of the bit being integrated stay in phase.
  if (retune) return;
  const std::vector<float> audio = recent_audio(d.history);
  std::size_t skip = 0;
  // Only from a frame before the first one in which the pair rose above the
  // noise: demodulated noise would frame a stray character now and then.
  {
    const float df = bin_hz(d);
    const float lo_hz = std::ceil(kScanLow / df) * df;
    const std::size_t frames = d.past.size();
    for (std::size_t age = frames; age-- > 0;) {
      const std::vector<float>& f = d.past[(d.past_pos + frames - 1 - age) % frames];
      if (f.empty()) continue;
      const float pair = power_at(f, df, upper - lo_hz) + power_at(f, df, lower - lo_hz);
      if (pair > kOnset * d.frame_noise) {
        // The newest frame kept has just ended.
        const std::size_t from_end = std::min<std::size_t>(audio.size(), (age + 2) * d.spectra.frame_len);
        skip = audio.size() - from_end;
        break;
      }
    }
  }
  // Slices count from the first sample read, so both runs agree on time.
  start_demod(d, d.history.heard - (audio.size() - skip));
  demodulate(d, audio.data() + skip, audio.size() - skip, out);
}

// The median power over the searched band.
float median_of_band(RttyDecoder& d, const std::vector<float>& sp) {
  const float df = bin_hz(d);
  return band_median(d.spectra.scratch, sp, static_cast<std::size_t>(std::ceil(kScanLow / df)),
                     static_cast<std::size_t>(std::floor(kScanHigh / df)));
}

struct Pair {
  bool present = false;
  float lower = 0.0f, upper = 0.0f;  // refined tones; the lower is space
};

// The strongest pair of tones one shift apart in an averaged spectrum, when
// it stands well above the noise and the middle between them is quiet.
Pair find_pair(const RttyDecoder& d, const std::vector<float>& sp, float median) {
  const float df = bin_hz(d);
  const std::size_t lo = static_cast<std::size_t>(std::ceil(kScanLow / df));
  const std::size_t hi = std::min(static_cast<std::size_t>(std::floor(kScanHigh / df)), sp.size() - 2);
  float g = 0.0f, h = -1.0f;
  for (std::size_t k = lo; k <= hi && static_cast<float>(k) * df + d.shift <= kScanHigh; ++k) {
    const float f = static_cast<float>(k) * df;
    const float pair = sp[k] + power_at(sp, df, f + d.shift);
    if (pair > h) h = pair, g = f;
  }
  Pair p;
  if (!(h > 0.0f) || hi <= lo) return p;
  const float centre = power_at(sp, df, g + d.shift / 2.0f);
  p.present = kCentreRatio * centre < h && kPairRatio * median < h;
  // Both tones there: the lower is space; one alone is the mark.
  const float pl = power_at(sp, df, g), pu = power_at(sp, df, g + d.shift);
  if (pl > pu / 10.0f && pu > pl / 10.0f) {
    p.lower = refine_peak(sp, df, g), p.upper = refine_peak(sp, df, g + d.shift);
  } else {
    p.upper = refine_peak(sp, df, pl > pu ? g : g + d.shift);
    p.lower = p.upper - d.shift;
  }
  return p;
}

// One spectrum frame: average it in and look for the pair. A quick average
// finds a clear signal within a few frames, a slow one a weak signal and the
// tones of a locked one to a hertz or two.
void search(RttyDecoder& d, std::string& out) {
  {
    // This frame's band, kept as long as the audio is, to find where a
    // signal began when it is locked.
    const float df = bin_hz(d);
    const std::size_t lo = static_cast<std::size_t>(std::ceil(kScanLow / df));
    std::vector<float>& keep = d.past[d.past_pos];
    keep.resize(d.band_bins);
    for (std::size_t k = 0; k < d.band_bins; ++k) keep[k] = std::norm(d.spectra.bins[lo + k]);
    d.past_pos = (d.past_pos + 1) % d.past.size();
  }
  // Noise in one bit window from the slow spectrum's median over the band: a
  // Hann frame of n samples holds 0.375·n times the noise power per sample,
  // a bit window its length times it.
  const float slow_median = median_of_band(d, d.spectra.slow);
  d.frame_noise = slow_median;
  d.noise = slow_median / (0.375f * static_cast<float>(d.spectra.frame_len)) * static_cast<float>(d.bit_slices * d.slice_len);
  const Pair quick = find_pair(d, d.spectra.quick, median_of_band(d, d.spectra.quick)),
             slow = find_pair(d, d.spectra.slow, slow_median);
  const Pair& p = slow.present ? slow : quick;
  if (p.present && std::fabs(p.lower - d.cand_hz) <= kSameSignalHz) {
    ++d.cand_count;
  } else {
    d.cand_hz = p.lower;
    d.cand_count = p.present ? 1 : 0;
  }
  const std::uint32_t hold_frames = static_cast<std::uint32_t>(std::ceil(kHoldSeconds * kFramesPerSecond));
  if (p.present && d.cand_count >= kLockFrames) {
    // The slow average remembers a strong signal for seconds after it has
    // gone: alone it keeps the lock only while characters are being read.
    const bool reading = d.history.heard < d.emitted_until + static_cast<std::uint64_t>(kHoldSeconds / 2 * d.rate);
    if (quick.present || d.mark_hz == 0.0f) d.hold = hold_frames;
    else if (d.hold > 1 || !reading) --d.hold;
    const bool moved = std::fabs(p.upper - d.mark_hz) > kRetuneHz || std::fabs(p.lower - d.space_hz) > kRetuneHz;
    // Locked, the quick average only speaks for a new signal.
    const bool trusted = d.mark_hz == 0.0f || slow.present || std::fabs(p.lower - d.space_hz) > kSameSignalHz;
    if (moved && trusted) lock(d, p.lower, p.upper, out);
  } else if (d.hold > 0) {
    --d.hold;
  }
  if (d.hold == 0 && d.mark_hz != 0.0f) {
    d.mark_hz = d.space_hz = 0.0f;  // faded: stop until the next lock
    d.cand_count = 0;
  }
}

}  // namespace

RttyDecoder new_rtty_decoder(std::uint32_t rate, float baud, float shift) {
  RttyDecoder d;
  if (!(baud > 10.0f && baud < 300.0f)) baud = 45.45f;
  if (!(shift > 50.0f && shift < 1500.0f)) shift = 170.0f;
  d.baud = baud;
  d.shift = shift;
  if (!decoder_rate_usable(rate)) return d;  // rate stays 0: decodes nothing
  d.rate = static_cast<float>(rate);
  d.slice_len = static_cast<std::uint32_t>(std::max(std::lround(d.rate / baud / 8.0f), 1L));
  d.slices_per_bit = d.rate / baud / static_cast<float>(d.slice_len);
  d.bit_slices = static_cast<std::uint32_t>(std::max(1L, std::lround(d.slices_per_bit)));
  d.spectra = new_tone_spectra(d.rate);
  d.history = new_audio_history(d.rate, kHistorySeconds);
  d.past.resize(d.history.ring.size() / d.spectra.frame_len + 1);
  {
    const float df = bin_hz(d);
    d.band_bins = static_cast<std::size_t>(std::floor(kScanHigh / df)) - static_cast<std::size_t>(std::ceil(kScanLow / df)) + 1;
  }
  return d;
}

std::optional<DecodedText> decode_rtty_block(RttyDecoder& d, std::span<const float> block) {
  if (d.rate == 0.0f || block.empty()) return std::nullopt;
  std::string out;
  feed_tone_spectra(
      d.spectra, d.history, block,
      [&](const float* x, std::size_t n) {
        if (d.mark_hz != 0.0f) demodulate(d, x, n, out);
      },
      [&] { search(d, out); });
  if (out.empty()) return std::nullopt;
  return DecodedText{std::move(out), d.mark_hz};
}

}  // namespace quorin::codecs
