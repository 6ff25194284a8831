// OpenWebRX signal work: demodulator parameters, waterfall scaling, the
// ADPCM and PCM frame decoders and the 48 kHz to 12 kHz decimator.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>

#include "codecs/fft.hpp"
#include "core/numeric.hpp"
#include "websdr/owrx.hpp"

namespace quorin::websdr {

namespace {

// Index change for each nibble, looked up with all four bits: the magnitude bits pick the entry
// and the sign bit (8) repeats the first eight entries.
constexpr int kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
// Quantiser step sizes, read through a step_index that ima_adpcm_nibble keeps within 0..88.
constexpr int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Hz per bin of an 8192-point spectrum taken at 48 kHz; owrx_waterfall_bins uses it to place audio
// bins under waterfall columns.
constexpr double kAudioBinHz = 48000.0 / 8192.0;  // 5.859375

// Two samples per byte, the low nibble first.
void decode_byte(ImaAdpcmState& st, uint8_t b, std::vector<int16_t>& out) {
  out.push_back(ima_adpcm_nibble(st, b & 0x0f));
  out.push_back(ima_adpcm_nibble(st, b >> 4));
}

// Two bytes, least significant first, read as a signed value: bytes ff 7f give 32767 and 00 80
// give -32768.
int16_t le16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

void load_sync(OwrxAudioDecoder& d, const uint8_t* p) {
  // As sent; the next nibble clamps it before it looks up a step.
  d.adpcm.step_index = le16(p);
  // The step itself is left as it was; ima_adpcm_nibble works out the next difference from st.step
  // and only then refreshes the step from the table.
  d.adpcm.predictor = le16(p + 2);
}

}  // namespace

// --- demodulator control ------------------------------------------------------------

Json owrx_dspcontrol_message(double center_freq, double freq_khz, std::string_view mode, int32_t lo_cut,
                             int32_t hi_cut, float squelch_level) {
  // Offset in Hz from the profile's centre: 7074 kHz with center_freq 7,000,000 gives 74000.
  // saturate_cast bounds an absurd tuning.
  const int64_t offset = core::saturate_cast<int64_t>(std::round(freq_khz * 1000.0 - center_freq));
  // Modes not listed below, usb included, are sent as "usb".
  std::string mod = "usb";
  bool symmetric = false;
  if (mode == "am" || mode == "sam") {
    mod = "am";
    symmetric = true;
  } else if (mode == "fm" || mode == "nfm" || mode == "nbfm") {
    mod = "nfm";
    symmetric = true;
  } else if (mode == "wfm") {
    mod = "wfm";
    symmetric = true;
  } else if (mode == "cw" || mode == "lsb") {
    // cw and lsb pass through by name and keep their asymmetric cut-offs.
    mod = std::string(mode);
  }
  int64_t lo = lo_cut, hi = hi_cut;
  // AM and FM passbands are made symmetric on the wider edge, so 200..3000 becomes -3000..3000.
  if (symmetric) {
    const int64_t m = std::max(std::llabs(lo), std::llabs(hi));
    lo = -m;
    hi = m;
  }
  // Keys are in byte order, the same order owrx_compact gives.
  return Json{{"params",
               {{"high_cut", hi},
                {"low_cut", lo},
                {"mod", mod},
                {"offset_freq", offset},
                {"squelch_level", static_cast<double>(std::round(squelch_level))}}},
              {"type", "dspcontrol"}};
}

// --- waterfall ------------------------------------------------------------------------

std::vector<float> owrx_fft_floats(std::string_view payload) {
  // Four bytes per level; trailing bytes short of four are dropped.
  std::vector<float> out(payload.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t u = 0;
    // Built from byte 3 down to byte 0, so byte 0 is the least significant whatever the host's
    // byte order; the 32 bits are then taken as a float.
    for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<uint8_t>(payload[i * 4 + static_cast<size_t>(k)]);
    std::memcpy(&out[i], &u, 4);
  }
  return out;
}

std::optional<std::vector<float>> owrx_audio_spectrum(const std::vector<float>& recent) {
  constexpr size_t n = 8192;
  // With fewer than 8192 samples there is no spectrum yet.
  if (recent.size() < n) return std::nullopt;
  std::vector<std::complex<float>> x(n);
  const float* s = recent.data() + (recent.size() - n);
  for (size_t i = 0; i < n; ++i) {
    // Hann window over the block, which curbs leakage between bins.
    const float w = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n));
    x[i] = {s[i] * w, 0.0f};
  }
  codecs::fft_radix2_in_place(x.data(), n);
  std::vector<float> out(n / 2 + 1);
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<float>(10.0 * std::log10(static_cast<double>(std::norm(x[k])) + 1e-12));
  return out;
}

std::optional<float> owrx_low_percentile(const std::vector<float>& values) {
  std::vector<float> v;
  v.reserve(values.size());
  for (float f : values)
    if (std::isfinite(f)) v.push_back(f);
  if (v.empty()) return std::nullopt;
  // The 20th percentile: with 10 finite values k is 2, the third smallest. nth_element orders v
  // only partly.
  const size_t k = v.size() / 5;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::vector<uint8_t> owrx_waterfall_bins(const std::vector<float>& line, double center_freq, double samp_rate,
                                         double centre_khz, double span_khz, OwrxFloor& floor,
                                         const OwrxOverlay* overlay) {
  // K is kHz per FFT bin, N the kHz at bin 0, M the kHz at the view's left edge, col the kHz per
  // column, and g half a column's width in bins, at least half a bin. For example, samp_rate 2.4
  // MHz over 2048 bins gives K 1.171875, and a 1024 kHz span gives col 1 and g 0.5.
  const double n = static_cast<double>(line.size());
  const double K = samp_rate / 1000.0 / n;
  const double N = (center_freq - samp_rate / 2) / 1000.0;
  const double M = centre_khz - span_khz / 2;
  const double col = span_khz / kOwrxColumns;
  const double g = std::max(col / K, 1.0) / 2;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v(kOwrxColumns, nan);
  for (size_t i = 0; i < kOwrxColumns; ++i) {
    // Fractional bin under the column's centre; the negated test also rejects NaN. Columns outside
    // the line stay NaN.
    const double h = ((static_cast<double>(i) + 0.5) * col + M - N) / K;
    if (!(h >= 0) || h >= n) continue;
    const auto lo = static_cast<size_t>(std::floor(std::max(h - g, 0.0)));
    // Each column takes the strongest bin it spans, so a narrow signal still shows when several
    // bins fall into one column.
    const size_t hi = std::max(lo, std::min(line.size() - 1, static_cast<size_t>(std::floor(h + g))));
    float best = std::numeric_limits<float>::lowest();
    for (size_t k = lo; k <= hi; ++k)
      if (!std::isnan(line[k])) best = std::max(best, line[k]);
    v[i] = best;
  }
  // Inside the passband, less 150 Hz at each edge, the finer audio spectrum replaces the waterfall
  // levels.
  if (overlay && overlay->hi_cut - 150 > overlay->lo_cut + 150 && !overlay->spectrum.empty()) {
    const auto& sp = overlay->spectrum;
    const double ga = std::max(1000.0 * col / kAudioBinHz, 1.0) / 2;
    std::vector<size_t> cols;
    std::vector<float> audio;
    for (size_t i = 0; i < kOwrxColumns; ++i) {
      // Column offset from the tuned frequency in Hz. a takes its magnitude, so columns below the
      // tuned frequency read the same audio bins as those above.
      const double o = ((static_cast<double>(i) + 0.5) * col + M - overlay->tuned_khz) * 1000.0;
      if (o < overlay->lo_cut + 150 || o > overlay->hi_cut - 150) continue;
      const double a = std::fabs(o) / kAudioBinHz;
      const auto lo = static_cast<size_t>(std::floor(std::max(a - ga, 0.0)));
      const double hid = std::floor(a + ga);
      if (hid < 0) continue;
      const size_t hi = std::min(sp.size() - 1, static_cast<size_t>(hid));
      if (lo > hi) continue;
      float best = sp[lo];
      for (size_t k = lo; k <= hi; ++k) best = std::max(best, sp[k]);
      cols.push_back(i);
      audio.push_back(best);
    }
    // At least 8 columns are needed. The audio is shifted so that its 20th percentile meets that
    // of the waterfall columns it replaces: waterfall -90 and audio -40 move every audio level by
    // -50 dB.
    if (cols.size() > 7) {
      std::vector<float> current;
      for (size_t i : cols) current.push_back(v[i]);
      const auto pl = owrx_low_percentile(current), pa = owrx_low_percentile(audio);
      if (pl && pa)
        for (size_t k = 0; k < cols.size(); ++k) v[cols[k]] = *pl - *pa + audio[k];
    }
  }
  // The floor follows the 20th percentile slowly. The first one sets it, later ones move it 10% of
  // the way, and one more than 40 dB away leaves it unchanged.
  if (const auto p = owrx_low_percentile(v)) {
    if (!floor.known) {
      floor.known = true;
      floor.floor = *p;
    } else if (std::fabs(*p - floor.floor) <= 40.0f) {
      floor.floor = 0.1f * *p + 0.9f * floor.floor;
    }
  }
  // The floor lands at byte 155 and each dB above it adds one, so with floor -80 a level of -80
  // maps to 155 and -50 to 185. Values out of range clamp, and columns with no bin stay 0.
  const float offset = floor.known ? -100.0f - floor.floor : 0.0f;
  std::vector<uint8_t> out(kOwrxColumns, 0);
  for (size_t i = 0; i < kOwrxColumns; ++i)
    if (std::isfinite(v[i])) out[i] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v[i] + offset + 255.0f)));
  return out;
}

// --- frame decoders --------------------------------------------------------------------

int16_t ima_adpcm_nibble(ImaAdpcmState& st, unsigned n) {
  // Clamping first keeps a step_index loaded from a SYNC block, which can be any 16-bit value,
  // inside the table.
  st.step_index = std::clamp(st.step_index + kIndexTable[n & 15], 0, 88);
  // diff is step times (1/8 + bit0/4 + bit1/2 + bit2), with its sign from bit 3. In a fresh state
  // the step is 0, so the first nibble adds nothing.
  int32_t diff = st.step >> 3;
  if (n & 1) diff += st.step >> 2;
  if (n & 2) diff += st.step >> 1;
  if (n & 4) diff += st.step;
  if (n & 8) diff = -diff;
  st.predictor = std::clamp(st.predictor + diff, -32768, 32767);
  st.step = kStepTable[st.step_index];
  return static_cast<int16_t>(st.predictor);
}

std::vector<int16_t> owrx_adpcm_audio(OwrxAudioDecoder& d, std::string_view payload) {
  static constexpr char kSync[4] = {'S', 'Y', 'N', 'C'};
  const auto* b = reinterpret_cast<const uint8_t*>(payload.data());
  const size_t len = payload.size();
  std::vector<int16_t> out;
  out.reserve(len * 2);
  // The parameter bytes of a SYNC block cut by the end of the last payload.
  size_t p = std::min<size_t>(d.skip, len);
  // pending never takes more than 4 bytes, because skip was set to 4 minus the bytes already
  // stored.
  for (size_t k = 0; k < p; ++k) d.pending[d.pending_len++] = b[k];
  d.skip -= static_cast<unsigned>(p);
  if (d.pending_len == 4 && d.skip == 0) {
    load_sync(d, d.pending.data());
    d.pending_len = 0;
  }
  // Looks for "SYNC" one byte at a time, with the match count carried across payloads. Bytes seen
  // while searching produce no audio.
  while (p < len) {
    if (d.sync_matched < 4) {
      if (b[p] == static_cast<uint8_t>(kSync[d.sync_matched]))
        ++d.sync_matched;
      else
        d.sync_matched = 0;
      ++p;
      // Four parameter bytes follow the marker: step_index, then predictor, each 16-bit
      // little-endian.
      if (d.sync_matched == 4) {
        // After each SYNC, 1000 bytes (2000 samples) are decoded before the decoder searches for
        // the next marker.
        d.sync_budget = 1000;
        const size_t have = std::min<size_t>(4, len - p);
        if (have == 4) {
          load_sync(d, b + p);
        } else {
          d.pending_len = 0;
          for (size_t k = 0; k < have; ++k) d.pending[d.pending_len++] = b[p + k];
          d.skip = static_cast<unsigned>(4 - have);
        }
        p += have;
      }
      continue;
    }
    // Once the budget is spent, this byte is not consumed, so it is tested as the first letter of
    // the next marker.
    if (--d.sync_budget < 0) {
      d.sync_matched = 0;
      continue;
    }
    decode_byte(d.adpcm, b[p], out);
    ++p;
  }
  return out;
}

std::vector<int16_t> owrx_adpcm_fft(ImaAdpcmState& st, std::string_view payload) {
  std::vector<int16_t> out;
  out.reserve(payload.size() * 2);
  // There are no SYNC blocks here; owrx_waterfall_levels passes a fresh state for each line.
  for (char c : payload) decode_byte(st, static_cast<uint8_t>(c), out);
  return out;
}

std::vector<int16_t> pcm16le_samples(std::string_view payload) {
  // An odd trailing byte is dropped.
  std::vector<int16_t> out(payload.size() / 2);
  const auto* b = reinterpret_cast<const uint8_t*>(payload.data());
  for (size_t i = 0; i < out.size(); ++i) out[i] = le16(b + 2 * i);
  return out;
}

std::array<float, 47> owrx_decimation_taps() {
  std::array<float, 47> t{};
  float sum = 0;
  const float pi = std::numbers::pi_v<float>;
  for (int n = 0; n < 47; ++n) {
    const int k = n - 23;
    // Windowed-sinc low-pass: sin(wk)/(πk) with w = 0.6806784 rad per sample, and its limit w/π at
    // k = 0. At 48 kHz the cut-off is about 5.2 kHz, below the 6 kHz Nyquist limit of a 12 kHz
    // output.
    const float h = k == 0 ? 0.21666667f : std::sin(0.6806784f * static_cast<float>(k)) / (pi * static_cast<float>(k));
    // Hann window across the 47 taps.
    const float w = 0.5f - 0.5f * std::cos(2.0f * pi * static_cast<float>(n) / 46.0f);
    t[static_cast<size_t>(n)] = h * w;
    sum += t[static_cast<size_t>(n)];
  }
  // Dividing by the sum gives a gain of one at DC.
  for (auto& v : t) v /= sum;
  return t;
}

OwrxDecimator new_owrx_decimator() {
  OwrxDecimator d;
  d.taps = owrx_decimation_taps();
  return d;
}

void owrx_decimate(OwrxDecimator& d, const std::vector<int16_t>& in, std::vector<float>& out) {
  for (int16_t x : in) {
    // history[0] is the newest sample; the shift drops the oldest.
    std::copy_backward(d.history.begin(), d.history.end() - 1, d.history.end());
    d.history[0] = static_cast<float>(x) / 32768.0f;
    // The phase carries across calls, so block sizes don't matter: 10 samples from phase 0 give
    // outputs after the 4th and 8th and leave the phase at 2.
    d.phase = (d.phase + 1) % 4;
    if (d.phase == 0) {
      float acc = 0;
      // The filter runs only for samples that are output.
      for (size_t i = 0; i < d.taps.size(); ++i) acc += d.taps[i] * d.history[i];
      out.push_back(acc);
    }
  }
}

// Same 1/32768 scaling as the decimator, with no filtering.
void append_scaled_samples(std::vector<float>& out, const std::vector<int16_t>& in) {
  out.reserve(out.size() + in.size());
  for (int16_t s : in) out.push_back(static_cast<float>(s) * (1.0f / 32768.0f));
}

std::optional<std::string_view> owrx_last_line(std::string_view payload, uint64_t fft_size, bool adpcm) {
  // With an unknown size, the whole payload is taken as one line.
  if (fft_size == 0) return payload;
  // A size the line length would wrap around on fits nothing.
  if (fft_size > (std::numeric_limits<uint64_t>::max() - 11) / 4) return std::nullopt;
  // ADPCM lines hold two values per byte plus 10 leading values, rounded up, so fft_size 2048
  // gives 1029 bytes. Float lines take 4 bytes per bin.
  const uint64_t L = adpcm ? (fft_size + 10 + 1) / 2 : 4 * fft_size;
  if (payload.size() < L || payload.size() % L != 0) return std::nullopt;
  // When several lines arrive together, only the newest is kept.
  return payload.substr(payload.size() - L);
}

std::vector<float> owrx_waterfall_levels(std::string_view payload, uint64_t fft_size, bool adpcm) {
  const auto cut = owrx_last_line(payload, fft_size, adpcm);
  if (!cut) return {};
  const std::string_view line = *cut;
  if (!adpcm) return owrx_fft_floats(line);
  // A fresh state, so each ADPCM line decodes on its own.
  ImaAdpcmState st;
  const auto vals = owrx_adpcm_fft(st, line);
  std::vector<float> out;
  // The first 10 values are skipped; the rest are hundredths of dB, so -8500 becomes -85.
  if (vals.size() <= 10) return out;
  out.reserve(vals.size() - 10);
  for (size_t i = 10; i < vals.size(); ++i) out.push_back(static_cast<float>(vals[i]) / 100.0f);
  return out;
}

}  // namespace quorin::websdr
