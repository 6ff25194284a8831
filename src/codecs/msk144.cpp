#include "codecs/msk144.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "codecs/fft.hpp"
#include "codecs/ft8.hpp"

namespace quorin::codecs {

namespace {
#include "codecs/msk144_code.inc"

using cf = std::complex<float>;
constexpr double kPi = std::numbers::pi;
constexpr std::size_t kFrame = 864;
constexpr int kSyncGap = 336;  // samples from the first sync word to the second

struct CodeGraph {
  std::array<int, 38> check_len{};
  std::array<std::array<std::uint8_t, 3>, 128> bit_checks{};  // the three checks of each bit
  std::array<std::array<std::uint8_t, 3>, 128> bit_slot{};    // the bit's place in each of them
  std::array<std::array<std::uint8_t, 90>, 38> generator{};
  CodeGraph() {
    std::array<int, 128> n{};
    for (std::size_t c = 0; c < 38; ++c)
      for (std::size_t k = 0; k < 11 && kMskChecks[c][k] != 255; ++k) {
        const std::size_t b = kMskChecks[c][k];
        check_len[c] = static_cast<int>(k) + 1;
        bit_checks[b][static_cast<std::size_t>(n[b])] = static_cast<std::uint8_t>(c);
        bit_slot[b][static_cast<std::size_t>(n[b])] = static_cast<std::uint8_t>(k);
        ++n[b];
      }
    for (std::size_t r = 0; r < 38; ++r) {
      const char* hex = kMskGenerator[r];
      for (std::size_t j = 0; j < 90; ++j) {
        const char h = hex[j / 4];
        const int v = h <= '9' ? h - '0' : h - 'a' + 10;
        generator[r][j] = static_cast<std::uint8_t>((v >> (3 - j % 4)) & 1);
      }
    }
  }
};
const CodeGraph& graph() {
  static const CodeGraph g;
  return g;
}

ftx::Payload payload_of(std::span<const std::uint8_t> bits77) {
  ftx::Payload p{};
  for (std::size_t k = 0; k < 77; ++k)
    if (bits77[k]) p[k / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
  return p;
}

Msk144Bits77 bits_of(const ftx::Payload& p) {
  Msk144Bits77 b{};
  for (std::size_t k = 0; k < 77; ++k) b[k] = (p[k / 8] >> (7 - k % 8)) & 1;
  return b;
}

float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

// ---- frame format ----------------------------------------------------------

std::uint16_t msk144_crc13(std::span<const std::uint8_t, 77> bits) {
  std::uint16_t r = 0;
  for (int i = 0; i < 83; ++i) {
    const int b = i < 77 ? bits[static_cast<std::size_t>(i)] : 0;
    const int top = (r >> 12) & 1;
    r = static_cast<std::uint16_t>((r << 1) & 0x1FFF);
    if (top ^ b) r ^= 0x15D7;
  }
  return r;
}

Msk144Codeword msk144_encode_codeword(const Msk144Bits77& m) {
  Msk144Codeword c{};
  std::copy(m.begin(), m.end(), c.begin());
  const std::uint16_t crc = msk144_crc13(m);
  for (int k = 0; k < 13; ++k) c[static_cast<std::size_t>(77 + k)] = (crc >> (12 - k)) & 1;
  const auto parity = msk144_parity_bits(std::span<const std::uint8_t, 90>(c.data(), 90));
  std::copy(parity.begin(), parity.end(), c.begin() + 90);
  return c;
}

std::array<std::uint8_t, 38> msk144_parity_bits(std::span<const std::uint8_t, 90> info) {
  const auto& g = graph();
  std::array<std::uint8_t, 38> out{};
  for (std::size_t r = 0; r < 38; ++r) {
    int parity = 0;
    for (std::size_t j = 0; j < 90; ++j) parity ^= g.generator[r][j] & info[j];
    out[r] = static_cast<std::uint8_t>(parity);
  }
  return out;
}

Msk144Frame msk144_frame(const Msk144Codeword& cw) {
  Msk144Frame f{};
  auto v = [](int bit) { return bit ? 1.0f : -1.0f; };
  for (std::size_t i = 0; i < 8; ++i) f[i] = f[56 + i] = v(kMsk144Sync[i]);
  for (std::size_t i = 0; i < 48; ++i) f[8 + i] = v(cw[i]);
  for (std::size_t i = 0; i < 80; ++i) f[64 + i] = v(cw[48 + i]);
  return f;
}

const std::array<float, 12>& msk144_pulse() {
  static const auto pp = [] {
    std::array<float, 12> p{};
    for (std::size_t i = 0; i < 12; ++i) p[i] = static_cast<float>(std::sin(kPi * static_cast<double>(i) / 12.0));
    return p;
  }();
  return pp;
}

Msk144Baseband msk144_frame_waveform(const Msk144Frame& f) {
  const auto& pp = msk144_pulse();
  Msk144Baseband b{};
  std::array<float, kFrame> I{}, Q{};
  for (std::size_t i = 0; i < 6; ++i) {
    Q[858 + i] = f[0] * pp[i];
    Q[i] = f[0] * pp[6 + i];
  }
  for (std::size_t k = 1; k < 72; ++k)
    for (std::size_t i = 0; i < 12; ++i) Q[12 * k - 6 + i] = f[2 * k] * pp[i];
  for (std::size_t k = 0; k < 72; ++k)
    for (std::size_t i = 0; i < 12; ++i) I[12 * k + i] = f[2 * k + 1] * pp[i];
  for (std::size_t n = 0; n < kFrame; ++n) b[n] = {I[n], Q[n]};
  return b;
}

const std::array<std::complex<float>, 42>& msk144_sync_template() {
  static const auto t = [] {
    Msk144Frame f{};
    for (std::size_t i = 0; i < 8; ++i) f[i] = kMsk144Sync[i] ? 1.0f : -1.0f;
    const auto b = msk144_frame_waveform(f);  // samples 0..41 depend on the sync bits only
    std::array<std::complex<float>, 42> out{};
    std::copy_n(b.begin(), 42, out.begin());
    return out;
  }();
  return t;
}

std::array<std::uint8_t, 144> msk144_tone_directions(const Msk144Frame& f) {
  // Half bit j turns the phase from one rail to the other: by −f[j]·f[j+1]
  // quarter turns when j is even and +f[j]·f[j+1] when it is odd.
  std::array<std::uint8_t, 144> d{};
  for (std::size_t j = 0; j < 144; ++j) {
    const float turn = (j % 2 == 0 ? -1.0f : 1.0f) * f[j] * f[(j + 1) % 144];
    d[j] = turn > 0 ? 1 : 0;
  }
  return d;
}

// ---- transmit --------------------------------------------------------------

std::optional<Msk144Frame> msk144_message_frame(std::string_view text, ftx::CallTable& calls) {
  const auto p = pack_ftx_message(text, calls);
  if (!p) return std::nullopt;
  return msk144_frame(msk144_encode_codeword(bits_of(*p)));
}

std::optional<std::vector<float>> encode_msk144_wave(std::string_view text, float freq_hz, std::uint64_t frames,
                                                     float amplitude, ftx::CallTable& calls) {
  const auto f = msk144_message_frame(text, calls);
  if (!f) return std::nullopt;
  const Msk144Baseband b = msk144_frame_waveform(*f);
  std::vector<float> out(frames * kFrame);
  // The carrier phase runs on over the whole output. It is kept exact in
  // double precision: i × 2π × f in floats loses radians within a second.
  const double step = 2.0 * kPi * static_cast<double>(freq_hz) / 12000.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double theta = std::fmod(static_cast<double>(i) * step, 2.0 * kPi);
    const cf s = b[i % kFrame];
    out[i] = static_cast<float>((std::cos(theta) * s.real() - std::sin(theta) * s.imag()) * amplitude);
  }
  return out;
}

// ---- frame decoding --------------------------------------------------------

namespace {

// Piecewise-linear atanh.
float atanh_approx(float x) {
  const float a = std::fabs(x);
  const float s = x < 0 ? -1.0f : 1.0f;
  if (a <= 0.664f) return x / 0.83f;
  if (a <= 0.9217f) return s * (a - 0.4064f) / 0.322f;
  if (a <= 0.9951f) return s * (a - 0.8378f) / 0.0524f;
  if (a <= 0.9998f) return s * (a - 0.9914f) / 0.0012f;
  return s * 7.0f;
}

}  // namespace

std::optional<Msk144LdpcResult> msk144_ldpc_decode(const std::array<float, 128>& llr, int max_iterations) {
  const auto& g = graph();
  std::array<std::array<float, 3>, 128> tov{};  // check-to-bit messages, per bit and its check
  std::array<std::array<float, 11>, 38> toc{};  // bit-to-check tanh values, per check and its bit
  std::array<float, 128> zn{};
  Msk144Codeword cw{};
  int last_bad = 0, stuck = 0;
  for (int pass = 0; pass <= max_iterations; ++pass) {
    for (std::size_t b = 0; b < 128; ++b) {
      zn[b] = llr[b] + tov[b][0] + tov[b][1] + tov[b][2];
      cw[b] = zn[b] > 0 ? 1 : 0;
    }
    int bad = 0;
    for (std::size_t c = 0; c < 38; ++c) {
      int x = 0;
      for (int k = 0; k < g.check_len[c]; ++k) x ^= cw[kMskChecks[c][k]];
      bad += x;
    }
    if (bad == 0) {
      std::uint16_t crc = 0;
      for (std::size_t k = 77; k < 90; ++k) crc = static_cast<std::uint16_t>(crc << 1 | cw[k]);
      if (msk144_crc13(std::span<const std::uint8_t, 77>(cw.data(), 77)) == crc) {
        Msk144LdpcResult r;
        std::copy_n(cw.begin(), 90, r.bits.begin());
        for (std::size_t b = 0; b < 128; ++b) r.hard_errors += llr[b] * (2.0f * cw[b] - 1.0f) < 0;
        return r;
      }
      // A codeword with a wrong CRC: keep going.
    }
    if (pass > 0) {
      stuck = bad < last_bad ? 0 : stuck + 1;
      if (stuck >= 3 && pass >= 5 && bad > 10) return std::nullopt;
    }
    last_bad = bad;
    if (pass == max_iterations) break;
    for (std::size_t b = 0; b < 128; ++b)
      for (std::size_t j = 0; j < 3; ++j)
        toc[g.bit_checks[b][j]][g.bit_slot[b][j]] = std::tanh(-(zn[b] - tov[b][j]) / 2.0f);
    for (std::size_t b = 0; b < 128; ++b)
      for (std::size_t j = 0; j < 3; ++j) {
        const std::size_t c = g.bit_checks[b][j];
        float y = 1.0f;
        for (int k = 0; k < g.check_len[c]; ++k)
          if (static_cast<std::size_t>(k) != g.bit_slot[b][j]) y *= toc[c][static_cast<std::size_t>(k)];
        tov[b][j] = 2.0f * atanh_approx(-y);
      }
  }
  return std::nullopt;
}

bool msk144_type_allowed(const Msk144Bits77& bits) {
  const int i3 = bits[74] << 2 | bits[75] << 1 | bits[76];
  const int n3 = bits[71] << 2 | bits[72] << 1 | bits[73];
  if (i3 == 0 && (n3 == 1 || n3 == 3 || n3 == 4 || n3 == 6 || n3 == 7)) return false;
  return i3 != 3 && i3 <= 5;
}

std::optional<std::string> msk144_decode_frame(std::span<const std::complex<float>, 864> in, ftx::CallTable& calls) {
  const auto& T = msk144_sync_template();
  const auto& pp = msk144_pulse();
  cf A{}, B{};
  for (std::size_t l = 0; l < 42; ++l) {
    A += in[l] * std::conj(T[l]);
    B += in[kSyncGap + l] * std::conj(T[l]);
  }
  const cf sum = A + B;
  const cf rot = std::polar(1.0f, -std::atan2(sum.imag(), sum.real()));
  std::array<cf, kFrame> c{};
  for (std::size_t n = 0; n < kFrame; ++n) c[n] = in[n] * rot;

  std::array<float, 144> sb{};
  for (std::size_t i = 0; i < 6; ++i) sb[0] += c[858 + i].imag() * pp[i] + c[i].imag() * pp[6 + i];
  for (std::size_t i = 0; i < 12; ++i) sb[1] += c[i].real() * pp[i];
  for (std::size_t m = 1; m < 72; ++m)
    for (std::size_t i = 0; i < 12; ++i) {
      sb[2 * m] += c[12 * m - 6 + i].imag() * pp[i];
      sb[2 * m + 1] += c[12 * m + i].real() * pp[i];
    }

  int sync_errors = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    sync_errors += (sb[i] >= 0 ? 1 : 0) != kMsk144Sync[i];
    sync_errors += (sb[56 + i] >= 0 ? 1 : 0) != kMsk144Sync[i];
  }
  if (sync_errors > 4) return std::nullopt;

  float s1 = 0, s2 = 0;
  for (float v : sb) {
    s1 += v;
    s2 += v * v;
  }
  const float sigma = std::sqrt(std::max(s2 / 144.0f - (s1 / 144.0f) * (s1 / 144.0f), 1e-9f));
  const float scale = 2.0f / sigma / 0.36f;
  std::array<float, 128> llr{};
  for (std::size_t i = 0; i < 48; ++i) llr[i] = sb[8 + i] * scale;
  for (std::size_t i = 0; i < 80; ++i) llr[48 + i] = sb[64 + i] * scale;

  const auto r = msk144_ldpc_decode(llr, 10);
  if (!r || r->hard_errors > 17) return std::nullopt;
  Msk144Bits77 bits{};
  std::copy_n(r->bits.begin(), 77, bits.begin());
  if (!msk144_type_allowed(bits)) return std::nullopt;
  auto text = unpack_ftx_message(payload_of(bits), calls);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// ---- receiver --------------------------------------------------------------

namespace {

constexpr std::size_t kWindow = 7168;
constexpr std::size_t kHop = 3584;
constexpr std::size_t kFft = 8192;
constexpr std::size_t kUsed = 6912;  // eight frames of the analytic signal
constexpr double kRate = 12000.0;
constexpr float kSquareBin = 12000.0f / 1024.0f;  // 11.71875 Hz

const std::array<std::array<bool, 3>, 6> kThreeFrameMasks = {
    {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}}};
struct LongMask {
  std::array<bool, 8> frames;
  double label;  // time of the decode in frames from the window start
};
const std::array<LongMask, 4> kEightFrameMasks = {{
    {{1, 1, 1, 1, 0, 0, 0, 0}, 2.0},
    {{0, 0, 1, 1, 1, 1, 0, 0}, 4.5},
    {{1, 1, 1, 1, 1, 0, 0, 0}, 2.5},
    {{1, 1, 1, 1, 1, 1, 1, 0}, 3.5},
}};

struct WindowDecode {
  std::string text;
  double time = 0;
  float carrier = 0;
};

// Tries the sync positions of a sync result (and one sample either side).
std::optional<std::string> decode_at(const Msk144Sync& s, ftx::CallTable& calls) {
  std::array<cf, kFrame> frame{};
  for (int p : s.pos)
    for (int trial : {p, std::max(p - 1, 0), std::min(p + 1, static_cast<int>(kFrame) - 1)}) {
      for (std::size_t i = 0; i < kFrame; ++i) frame[i] = s.avg[(i + static_cast<std::size_t>(trial)) % kFrame];
      if (auto t = msk144_decode_frame(frame, calls)) return t;
    }
  return std::nullopt;
}

int nearest_bin(float hz) { return std::clamp(static_cast<int>(std::lround(hz / kSquareBin)), 1, 1022); }

std::optional<WindowDecode> decode_window(Msk144Decoder& d, std::span<const float> x, double tw, float& maxE,
                                          float& meanE, bool& silent) {
  const float fc = d.centre_hz, tol = d.tolerance_hz;
  double sum2 = 0;
  for (float v : x) sum2 += static_cast<double>(v) * v;
  const float rms = static_cast<float>(std::sqrt(sum2 / static_cast<double>(kWindow)));
  // Silence, or samples so large their energy overflows: nothing to decode.
  silent = !(rms >= 1e-5f) || !std::isfinite(rms);
  if (silent) return std::nullopt;

  // Band-limited analytic signal of x / rms.
  auto& z = d.work;
  z.assign(kFft, cf{});
  for (std::size_t n = 0; n < kWindow; ++n) z[n] = {x[n] / rms / 4096.0f, 0.0f};
  fft_radix2_in_place(z.data(), kFft);
  for (std::size_t k = 0; k <= kFft / 2; ++k) z[k] *= d.mask[k];
  z[0] *= 0.5f;
  for (std::size_t k = kFft / 2 + 1; k < kFft; ++k) z[k] = {};
  for (auto& v : z) v = std::conj(v);
  fft_radix2_in_place(z.data(), kFft);
  for (auto& v : z) v = std::conj(v);

  std::array<float, 8> E{};
  for (std::size_t b = 0; b < 8; ++b) {
    float e = 0;
    for (std::size_t n = kFrame * b; n < kFrame * (b + 1); ++n) e += std::norm(z[n]);
    E[b] = rms * rms * e;
  }
  maxE = std::max(E[0], -99.0f);
  meanE = 0;
  for (float e : E) {
    maxE = std::max(maxE, e);
    meanE += e / 8.0f;
  }

  // Squaring MSK leaves lines at twice its two tones, fc ± 500 Hz.
  const int up_first = nearest_bin(2 * (fc + 500) - 2 * tol), up_last = nearest_bin(2 * (fc + 500) + 2 * tol);
  const int lo_first = nearest_bin(2 * (fc - 500) - 2 * tol), lo_last = nearest_bin(2 * (fc - 500) + 2 * tol);
  const float up_expect = 2 * (fc + 500) / kSquareBin, lo_expect = 2 * (fc - 500) / kSquareBin;
  std::array<float, 28> strength{}, ratio{}, offset{};
  std::array<cf, 1024> sq{};
  std::array<float, 1024> P{};
  for (std::size_t q = 0; q < 28; ++q) {
    std::fill(sq.begin(), sq.end(), cf{});
    for (std::size_t n = 0; n < kFrame; ++n) sq[n] = z[216 * q + n] * z[216 * q + n];
    for (std::size_t i = 0; i < 12; ++i) {
      const float w = static_cast<float>((1.0 - std::cos(kPi * static_cast<double>(i) / 12.0)) / 2.0);
      sq[i] *= w;
      sq[kFrame - 1 - i] *= w;
    }
    fft_radix2_in_place(sq.data(), 1024);
    for (std::size_t k = 0; k < 1024; ++k) P[k] = std::norm(sq[k]);
    const auto u = msk144_line_peak(P, sq, up_first, up_last);
    const auto l = msk144_line_peak(P, sq, lo_first, lo_last);
    strength[q] = std::isfinite(u.power) && std::isfinite(l.power) ? std::max(u.power, l.power) : 0.0f;
    ratio[q] = std::max(u.ratio, l.ratio);
    offset[q] = u.power >= l.power ? (static_cast<float>(u.bin) + u.delta - up_expect) * kSquareBin / 2
                                   : (static_cast<float>(l.bin) + l.delta - lo_expect) * kSquareBin / 2;
  }
  auto sorted = strength;
  std::sort(sorted.begin(), sorted.end());
  const float ref = std::max(sorted[6], 1e-12f);
  for (auto& s : strength) s /= ref;

  struct Candidate {
    std::size_t start;
    float offset;
  };
  std::vector<Candidate> cands;
  auto pick = [&](std::array<float, 28>& score, float threshold, std::size_t picks) {
    for (std::size_t n = 0; n < picks; ++n) {
      std::size_t best = 0;
      float top = std::max(score[0], -1.0f);
      for (std::size_t q = 1; q < 28; ++q)
        if (score[q] > top) top = score[q], best = q;
      if (top < threshold) return;
      if (std::fabs(offset[best]) <= tol) cands.push_back({216 * best + 1, offset[best]});
      score[best] = 0;
    }
  };
  pick(strength, 3.0f, 5);
  if (cands.size() < 3) pick(ratio, 12.0f, 5 - cands.size());

  for (const auto& c : cands) {
    std::size_t lo = c.start >= kFrame ? c.start - kFrame : 0;
    if (lo + 3 * kFrame > kUsed) lo = kUsed - 3 * kFrame;
    const std::span<const cf> seg(z.data() + lo, 3 * kFrame);
    for (const auto& m : kThreeFrameMasks) {
      const auto s = msk144_sync_search(seg, 3, 8.0f, 2.0f, m, fc + c.offset, d.tmpl);
      if (!s) continue;
      if (auto t = decode_at(*s, *d.calls)) return WindowDecode{*t, tw + static_cast<double>(c.start + 432) / kRate, s->carrier};
    }
  }
  if (d.long_average) {
    const std::span<const cf> all(z.data(), kUsed);
    for (const auto& m : kEightFrameMasks) {
      const float n = static_cast<float>(std::count(m.frames.begin(), m.frames.end(), true));
      const auto s = msk144_sync_search(all, 8, tol, 10.0f / n, m.frames, fc, d.tmpl);
      if (!s) continue;
      if (auto t = decode_at(*s, *d.calls)) return WindowDecode{*t, tw + m.label * 0.072, s->carrier};
    }
  }
  return std::nullopt;
}

// Linear interpolation to 12000 Hz that runs on from block to block.
void resample_into(Msk144Decoder& d, std::span<const float> x) {
  const double h = static_cast<double>(d.rate) / kRate;
  const auto n = static_cast<long>(x.size());
  if (n == 0) return;
  double p = d.resample_pos;
  while (true) {
    const long g = static_cast<long>(std::floor(p));
    if (g + 1 >= n) break;
    const float a = g < 0 ? d.resample_prev : finite_or_zero(x[static_cast<std::size_t>(g)]);
    const float b = finite_or_zero(x[static_cast<std::size_t>(g + 1)]);
    d.input.push_back(a + (b - a) * static_cast<float>(p - static_cast<double>(g)));
    p += h;
  }
  d.resample_pos = p - static_cast<double>(n);
  d.resample_prev = finite_or_zero(x.back());
}

}  // namespace

Msk144LinePeak msk144_line_peak(std::span<const float> P, std::span<const std::complex<float>> X, int first, int last) {
  Msk144LinePeak r;
  float top = -1.0f;
  double total = 0;
  for (int k = first; k <= last; ++k) {
    total += P[static_cast<std::size_t>(k)];
    if (P[static_cast<std::size_t>(k)] > top) {
      top = P[static_cast<std::size_t>(k)];
      r.bin = k;
    }
  }
  const auto k = static_cast<std::size_t>(r.bin);
  const cf l = 2.0f * X[k] - X[k - 1] - X[k + 1];
  r.delta = std::norm(l) > 0 ? std::clamp(((X[k - 1] - X[k + 1]) / l).real(), -1.0f, 1.0f) : 0.0f;
  r.power = P[k];
  r.ratio = static_cast<float>(P[k] / ((total - P[k]) / (last - first + 1) + 0.01));
  return r;
}

std::optional<Msk144Sync> msk144_sync_search(std::span<const std::complex<float>> c, int frames, float ntol,
                                             float step, std::span<const bool> mask, float carrier,
                                             std::span<const std::complex<float>, 42> T) {
  const auto F = static_cast<std::size_t>(frames);
  if (c.size() < kFrame * F || mask.size() < F) return std::nullopt;
  const auto navg = std::count(mask.begin(), mask.begin() + frames, true);
  if (navg == 0 || !(step > 0)) return std::nullopt;
  const long nstep = std::lround(ntol / step);
  Msk144Sync best;
  std::array<float, kFrame> best_cc{};
  float best_x = -1.0f;
  std::array<cf, kFrame> avg{};
  std::array<float, kFrame + 42> both_re{}, both_im{};
  std::array<float, kFrame> acc_re{}, acc_im{}, cc{};
  for (long i = -nstep; i <= nstep; ++i) {
    const double ferr = static_cast<double>(i) * step;
    const double w = -2.0 * kPi * (carrier + ferr) / kRate;
    avg.fill({});
    for (std::size_t m = 0; m < F; ++m) {
      if (!mask[m]) continue;
      // Phasor of sample n is e^(jw(n+1)), started exactly at each frame.
      const std::size_t n0 = kFrame * m;
      double pr = std::cos(w * static_cast<double>(n0 + 1)), pi = std::sin(w * static_cast<double>(n0 + 1));
      const double dr = std::cos(w), di = std::sin(w);
      for (std::size_t n = 0; n < kFrame; ++n) {
        const cf v = c[n0 + n];
        avg[n] += cf(static_cast<float>(v.real() * pr - v.imag() * pi), static_cast<float>(v.real() * pi + v.imag() * pr));
        const double t = pr * dr - pi * di;
        pi = pr * di + pi * dr;
        pr = t;
      }
    }
    // The two sync words of a frame lie 336 samples apart; the frame wraps.
    for (std::size_t k = 0; k < kFrame + 42; ++k) {
      const cf v = avg[k % kFrame] + avg[(k + kSyncGap) % kFrame];
      both_re[k] = v.real();
      both_im[k] = v.imag();
    }
    acc_re.fill(0.0f);
    acc_im.fill(0.0f);
    for (std::size_t l = 0; l < 42; ++l) {
      const float tr = T[l].real(), ti = T[l].imag();
      const float* br = &both_re[l];
      const float* bi = &both_im[l];
      for (std::size_t k = 0; k < kFrame; ++k) {
        acc_re[k] += br[k] * tr + bi[k] * ti;
        acc_im[k] += bi[k] * tr - br[k] * ti;
      }
    }
    float mx = 0;
    for (std::size_t k = 0; k < kFrame; ++k) {
      cc[k] = acc_re[k] * acc_re[k] + acc_im[k] * acc_im[k];  // squared: only the order counts until the end
      mx = std::max(mx, cc[k]);
    }
    const float x = std::sqrt(mx) / (48.0f * std::sqrt(static_cast<float>(navg)));
    if (x > best_x) {
      best_x = x;
      best.avg = avg;
      best_cc = cc;
      best.carrier = static_cast<float>(carrier + ferr);
    }
  }
  if (best_x < 1.3f) return std::nullopt;
  const auto first_max = [&] {
    return static_cast<int>(std::max_element(best_cc.begin(), best_cc.end()) - best_cc.begin());
  };
  const int p1 = first_max();
  for (int k = std::max(p1 - 7, 0); k <= std::min(p1, 856) + 7; ++k) best_cc[static_cast<std::size_t>(k)] = 0;
  best.pos = {p1, first_max()};
  return best;
}

Msk144Decoder new_msk144_decoder(std::uint32_t rate, float centre_hz, float tolerance_hz,
                                 std::shared_ptr<ftx::CallTable> calls) {
  Msk144Decoder d;
  d.calls = calls ? std::move(calls) : std::make_shared<ftx::CallTable>();
  d.rate = rate == 0 ? 1 : rate;
  d.usable = rate >= 4000 && rate <= 192000;
  d.centre_hz = centre_hz;
  d.tolerance_hz = tolerance_hz;
  d.input.reserve(2 * kWindow);
  d.work.reserve(kFft);
  d.mask.resize(kFft / 2 + 1);
  for (std::size_t k = 0; k <= kFft / 2; ++k) {
    const double dist = std::fabs(static_cast<double>(k) * 12000.0 / kFft - 1500.0);
    d.mask[k] = dist <= 900 ? 1.0f : dist <= 1100 ? static_cast<float>((1 + std::cos(kPi * (dist - 900) / 200)) / 2) : 0.0f;
  }
  d.tmpl = msk144_sync_template();
  return d;
}

std::vector<Msk144Decode> decode_msk144_block(Msk144Decoder& d, std::span<const float> samples) {
  std::vector<Msk144Decode> out;
  if (!d.usable) return out;
  if (d.rate == 12000) {
    for (float v : samples) d.input.push_back(finite_or_zero(v));
  } else {
    resample_into(d, samples);
  }
  std::size_t used = 0;
  while (d.input.size() - used >= kWindow) {
    const std::span<const float> x(d.input.data() + used, kWindow);
    const double tw = static_cast<double>(d.clock_samples) / kRate;
    float maxE = 0, meanE = 0;
    bool silent = false;
    const auto got = decode_window(d, x, tw, maxE, meanE, silent);
    used += kHop;
    d.clock_samples += kHop;
    if (silent) continue;
    if (!got) {
      d.noise = d.noise >= 0 && d.noise < meanE ? 0.1f * meanE + 0.9f * d.noise : meanE;
      continue;
    }
    std::int32_t snr = 0;
    if (d.noise > 0 && maxE > d.noise)
      snr = std::clamp(static_cast<std::int32_t>(std::lround(10.0 * std::log10(maxE / d.noise - 1.0))), -8, 24);
    if (d.last_text == got->text && snr <= d.last_snr && tw - d.last_time < 10.0) continue;
    d.last_text = got->text;
    d.last_snr = snr;
    d.last_time = tw;
    out.push_back({got->text, snr, static_cast<float>(std::fmod(std::fmod(got->time, 60.0) + 60.0, 60.0)), got->carrier});
  }
  d.input.erase(d.input.begin(), d.input.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

}  // namespace quorin::codecs
