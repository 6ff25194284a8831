#include "codecs/cw.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "codecs/goertzel.hpp"

namespace quorin::codecs {
namespace {

struct MorseEntry {
  std::string_view code;
  std::string_view text;
};

// International Morse (ITU-R M.1677) and three common extras.
constexpr MorseEntry kMorse[] = {
    {".-", "A"},      {"-...", "B"},    {"-.-.", "C"},    {"-..", "D"},     {".", "E"},
    {"..-.", "F"},    {"--.", "G"},     {"....", "H"},    {"..", "I"},      {".---", "J"},
    {"-.-", "K"},     {".-..", "L"},    {"--", "M"},      {"-.", "N"},      {"---", "O"},
    {".--.", "P"},    {"--.-", "Q"},    {".-.", "R"},     {"...", "S"},     {"-", "T"},
    {"..-", "U"},     {"...-", "V"},    {".--", "W"},     {"-..-", "X"},    {"-.--", "Y"},
    {"--..", "Z"},    {"-----", "0"},   {".----", "1"},   {"..---", "2"},   {"...--", "3"},
    {"....-", "4"},   {".....", "5"},   {"-....", "6"},   {"--...", "7"},   {"---..", "8"},
    {"----.", "9"},   {".-.-.-", "."},  {"--..--", ","},  {"..--..", "?"},  {".----.", "'"},
    {"-..-.", "/"},   {"-.--.", "("},   {"-.--.-", ")"},  {"---...", ":"},  {"-...-", "="},
    {".-.-.", "+"},   {"-....-", "-"},  {".-..-.", "\""}, {".--.-.", "@"},  {".-...", "&"},
    {"...-.-", ">"},  {"..--.-", "_"},
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr float kFramesPerSecond = 12.0f;  // spectrum frames (tone_search)
constexpr std::uint32_t kLockFrames = 3;  // agreeing frames before a lock
// A steady tone: this far above the band's median and the bins 60 … 120 Hz
// either side, and within 26 dB of the strongest seen (a weak one in a pause
// of a strong signal is not a new signal).
constexpr float kToneOverNoise = 10.0f;
constexpr float kToneOverSide = 6.0f;
constexpr float kWeakestTone = 0.0025f;
constexpr float kHoldSeconds = 2.0f;     // activity ends this long after the tone has gone
constexpr float kHistorySeconds = 3.0f;  // audio kept for the text before the lock
constexpr int kPrimeMarks = 3;           // marks needed to take the dot length from
constexpr float kFloorBelowPeak = 1e-3f;  // the floor stays within 60 dB of the peak

float to_db(float x) { return 20.0f * std::log10(std::max(x, 1e-9f)); }

void gap_check(CwDecoder& d, std::string& out) {
  const float gap_ms = 4.0f * static_cast<float>(d.run_len);
  if (!d.symbol.empty() && gap_ms > 1.8f * d.dot_ms) {
    out += morse_char(d.symbol);
    d.symbol.clear();
  }
  if (gap_ms > 5.0f * d.dot_ms && !d.space_sent && (d.has_text || !out.empty())) {
    out += ' ';
    d.space_sent = true;
  }
}

float chunk_amplitude(const CwDecoder& d, const float* x) {
  float s1 = 0.0f, s2 = 0.0f;
  for (std::uint32_t i = 0; i < d.chunk_len; ++i) {
    const float s0 = x[i] + d.coef * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const float p = s1 * s1 + s2 * s2 - d.coef * s1 * s2;
  return std::sqrt(p > 0.0f ? p / static_cast<float>(d.chunk_len) : 0.0f);
}

void chunk_step(CwDecoder& d, const float* x, std::string& out) {
  const float a = chunk_amplitude(d, x);
  const float v = (d.last_amp + a) / 2.0f;
  d.last_amp = a;
  if (d.floor_level == 0.0f) d.floor_level = v;
  if (d.floor_level > v) {
    d.floor_level = 0.9f * d.floor_level + 0.1f * v;
  } else if (!(d.key_down && d.run_len <= 500)) {
    d.floor_level = 0.998f * d.floor_level + 0.002f * v;
  }
  d.peak_level = d.peak_level < v ? v : 0.998f * d.peak_level + 0.002f * v;
  // In digital silence the floor would sink without end and put the threshold
  // under the faint residue of the tone between elements.
  d.floor_level = std::max(d.floor_level, d.peak_level * kFloorBelowPeak);
  const float t = std::clamp(d.peak_level * 0.4f, 2.5f * d.floor_level, 5.0f * d.floor_level);
  const float threshold = d.key_down ? t / 2.0f : t;
  const bool want = v > threshold && d.peak_level > 4.0f * d.floor_level + 1e-6f;
  const std::uint8_t want_state = want ? 1 : 0;
  if (want == d.key_down) {
    d.pending_state = 2;
    d.pending_count = 0;
    ++d.run_len;
    if (!d.key_down) gap_check(d, out);
    return;
  }
  if (d.pending_state != want_state) {
    d.pending_state = want_state;
    d.pending_count = 1;
    ++d.run_len;
    return;
  }
  if (++d.pending_count < 3) {
    ++d.run_len;
    return;
  }
  const std::uint32_t run = d.run_len > 2 ? d.run_len - 2 : 0;
  const float run_ms = 4.0f * static_cast<float>(run);
  if (d.debug) {
    std::fprintf(stderr, "%s%.0f[f%.0f h%.0f t%.0f] ", d.key_down ? "T" : "_", run_ms, to_db(d.floor_level),
                 to_db(d.peak_level), to_db(t));
  }
  if (d.runs) {
    d.runs->push_back(run_ms);
    d.run_marks->push_back(d.key_down);
  }
  if (d.key_down && run_ms >= 0.4f * d.dot_ms) {
    if (run_ms < 2.0f * d.dot_ms) {
      d.symbol += '.';
      // Dots shorter than the estimate pull it down fast: from the start value
      // (60 ms) a slow fall would read 30 wpm dashes as dots and settle there.
      const float w = run_ms < d.dot_ms ? 0.5f : 0.2f;
      d.dot_ms = (1.0f - w) * d.dot_ms + w * run_ms;
    } else {
      d.symbol += '-';
      d.dot_ms = 0.9f * d.dot_ms + 0.1f * run_ms / 3.0f;
    }
    d.dot_ms = std::clamp(d.dot_ms, 20.0f, 200.0f);
    d.space_sent = false;
  }
  d.key_down = want;
  d.run_len = 3;
  d.pending_state = 2;
  d.pending_count = 0;
}

// Cuts the buffered audio into chunks and keys them. Text of chunks before
// `emitted_until` was answered already (a new lock reads the audio kept from
// before it again).
void run_chunks(CwDecoder& d, std::string& out) {
  std::size_t pos = 0;
  for (; pos + d.chunk_len <= d.samples.size(); pos += d.chunk_len) {
    d.chunk_sample += d.chunk_len;
    if (d.chunk_sample <= d.emitted_until) {
      std::string old;
      chunk_step(d, d.samples.data() + pos, old);
      continue;
    }
    const std::size_t before = out.size();
    chunk_step(d, d.samples.data() + pos, out);
    if (out.size() != before) d.emitted_until = d.chunk_sample;
  }
  d.samples.erase(d.samples.begin(), d.samples.begin() + static_cast<std::ptrdiff_t>(pos));
}

// The dot length that fits the runs best: marks of one or three dots, spaces
// of one or three (longer ones are word gaps and pauses), measured on a log
// scale; the longer dot on a tie (a text of dots alone fits a third of it).
float fit_dot(const std::vector<float>& runs, const std::vector<bool>& marks, float fallback) {
  if (std::count(marks.begin(), marks.end(), true) < kPrimeMarks) return fallback;
  float best = fallback, best_cost = 1e30f;
  for (float dot = 200.0f; dot >= 20.0f; dot /= 1.02f) {
    float cost = 0.0f;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const float r = std::max(runs[i], 1.0f);
      if (!marks[i] && r > 5.0f * dot) continue;
      cost += std::min(std::fabs(std::log(r / dot)), std::fabs(std::log(r / (3.0f * dot))));
    }
    if (cost < best_cost - 1e-3f) best_cost = cost, best = dot;
  }
  return best;
}

// Locks onto a tone and reads the audio kept from before: a dry run over it
// with levels from its own amplitudes gives the marks and spaces the dot
// length is primed from, then it is read for real.
void lock(CwDecoder& d, float hz, std::string& out) {
  d.tone_hz = hz;
  d.coef = 2.0f * std::cos(2.0f * static_cast<float>(M_PI) * hz / d.rate);
  const std::vector<float> audio = recent_audio(d.history);
  const std::size_t kept = audio.size();
  // Levels: the quiet and the loud end of the chunks' amplitudes.
  std::vector<float> v;
  float last = 0.0f;
  for (std::size_t p = 0; p + d.chunk_len <= kept; p += d.chunk_len) {
    const float a = chunk_amplitude(d, audio.data() + p);
    v.push_back((last + a) / 2.0f);
    last = a;
  }
  float floor_level = 0.0f, peak_level = 0.0f;
  if (!v.empty()) {
    std::sort(v.begin(), v.end());
    floor_level = v[v.size() / 5];
    peak_level = v[v.size() * 19 / 20];
  }
  auto restart = [&] {
    d.symbol.clear();
    d.key_down = false;
    d.pending_state = 2;
    d.pending_count = 0;
    d.run_len = 0;
    d.space_sent = false;
    d.floor_level = floor_level;
    d.peak_level = peak_level;
    d.last_amp = 0.0f;
    d.samples = audio;
    d.chunk_sample = d.history.heard - kept;
  };
  std::vector<float> runs;
  std::vector<bool> marks;
  restart();
  d.runs = &runs;
  d.run_marks = &marks;
  {
    const std::uint64_t emitted = d.emitted_until;
    d.emitted_until = d.history.heard;  // the dry run answers nothing
    std::string dry;
    run_chunks(d, dry);
    d.emitted_until = emitted;
  }
  d.runs = nullptr;
  d.run_marks = nullptr;
  d.dot_ms = fit_dot(runs, marks, d.dot_ms);
  restart();
  run_chunks(d, out);
}

void end_activity(CwDecoder& d) {
  d.active = false;
  d.symbol.clear();
  d.key_down = false;
  d.pending_state = 2;
  d.pending_count = 0;
  d.run_len = 0;
  d.samples.clear();
}

// The peak of an averaged spectrum within the passband, its power, and the
// noise around it: the band's median and the mean 60 … 120 Hz either side.
struct Peak {
  float hz = 0.0f, power = 0.0f, median = 0.0f, side = 0.0f;
};

Peak find_peak(CwDecoder& d, const std::vector<float>& sp) {
  Peak p;
  const float df = d.spectra.bin_hz();
  const float lo = d.lo_hz + 40.0f, hi = d.hi_hz - 40.0f;
  if (hi < lo) return p;
  const std::size_t k0 = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(lo / df)), 1);
  const std::size_t k1 = std::min(static_cast<std::size_t>(std::floor(hi / df)), sp.size() - 2);
  if (k1 < k0) return p;
  std::size_t kp = k0;
  for (std::size_t k = k0; k <= k1; ++k)
    if (sp[k] > sp[kp]) kp = k;
  p.median = band_median(d.spectra.scratch, sp, k0, k1);
  p.hz = refine_peak(sp, df, static_cast<float>(kp) * df);
  p.power = sp[kp];
  double side = 0.0;
  int n = 0;
  for (std::size_t k = k0; k <= k1; ++k) {
    const float dist = std::fabs(static_cast<float>(k) * df - p.hz);
    if (dist >= 60.0f && dist <= 120.0f) side += sp[k], ++n;
  }
  p.side = n > 0 ? static_cast<float>(side / n) : p.median;
  return p;
}

// One spectrum frame: average it in, look for a steady tone, and follow the
// locked one frame by frame.
void search(CwDecoder& d, std::string& out) {
  const Peak quick = find_peak(d, d.spectra.quick), slow = find_peak(d, d.spectra.slow);
  auto steady = [](const Peak& p) { return p.power > kToneOverNoise * p.median && p.power > kToneOverSide * p.side; };
  const Peak& p = steady(slow) ? slow : quick;
  const bool tone_now = steady(p) && p.power > kWeakestTone * d.max_peak;
  d.max_peak = std::max(d.max_peak, p.power);
  if (tone_now && std::fabs(p.hz - d.cand_hz) <= 20.0f) {
    ++d.cand_count;
  } else if (tone_now) {
    d.cand_hz = p.hz;
    d.cand_count = 1;
  }
  const bool ok = tone_now && d.cand_count >= kLockFrames;
  // Held while the locked tone shows in the frame itself (the averages keep
  // a strong one for seconds after it has gone).
  bool here = false;
  if (d.tone_hz != 0.0f) {
    const std::size_t k = static_cast<std::size_t>(std::lround(d.tone_hz / d.spectra.bin_hz()));
    float now = 0.0f;
    for (std::size_t j = k > 0 ? k - 1 : 0; j <= k + 1 && j < d.spectra.bins.size(); ++j) now = std::max(now, std::norm(d.spectra.bins[j]));
    here = now > kToneOverNoise * quick.median;
  }
  const std::int32_t hold_frames = static_cast<std::int32_t>(std::lround(kHoldSeconds * kFramesPerSecond));
  if (ok && (d.tone_hz == 0.0f || std::fabs(d.tone_hz - p.hz) > 25.0f)) {
    d.hold = hold_frames;
    d.active = true;
    lock(d, p.hz, out);
  } else if (d.active) {
    if (here) d.hold = hold_frames;
    else if (--d.hold <= 0) end_activity(d);
  } else if (ok && here) {
    // The same tone back after a pause: read from where it began again.
    d.hold = hold_frames;
    d.active = true;
    lock(d, d.tone_hz, out);
  }
  if (d.debug) {
    std::fprintf(stderr, "gate f%.0f p%.1f noise%.1f side%.1f n%u ok%s present%s tone%g\n", p.hz,
                 10.0 * std::log10(std::max(p.power, 1e-30f)), 10.0 * std::log10(p.median),
                 10.0 * std::log10(std::max(p.side, 1e-30f)), d.cand_count, ok ? "true" : "false",
                 d.active ? "true" : "false", d.tone_hz);
  }
}

}  // namespace

std::string_view morse_char(std::string_view symbol) {
  for (const auto& e : kMorse)
    if (e.code == symbol) return e.text;
  return kReplacement;
}

CwDecoder new_cw_decoder(std::uint32_t rate, std::int32_t lo_cut, std::int32_t hi_cut) {
  CwDecoder d;
  d.rate = static_cast<float>(rate);
  d.chunk_len = decoder_rate_usable(rate) ? static_cast<std::uint32_t>(0.004 * rate) : 0;
  const float a = std::fabs(static_cast<float>(lo_cut)), b = std::fabs(static_cast<float>(hi_cut));
  d.lo_hz = std::min(a, b);
  d.hi_hz = std::max(a, b);
  d.debug = std::getenv("CW_DEBUG") != nullptr;
  if (d.chunk_len == 0) return d;
  d.spectra = new_tone_spectra(d.rate);
  d.history = new_audio_history(d.rate, kHistorySeconds);
  return d;
}

std::optional<DecodedText> decode_cw_block(CwDecoder& d, std::span<const float> block) {
  if (d.chunk_len == 0 || block.empty()) return std::nullopt;
  std::string out;
  feed_tone_spectra(
      d.spectra, d.history, block,
      [&](const float* x, std::size_t n) {
        if (!d.active) return;
        d.samples.insert(d.samples.end(), x, x + n);
        run_chunks(d, out);
      },
      [&] { search(d, out); });
  if (out.empty()) return std::nullopt;
  d.has_text = true;
  return DecodedText{std::move(out), d.tone_hz};
}

}  // namespace quorin::codecs
