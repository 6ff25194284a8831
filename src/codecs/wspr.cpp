#include "codecs/wspr.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <random>

#include "codecs/fft.hpp"

namespace quorin::codecs {

namespace wspr {

const std::array<std::uint8_t, kSymbols> kSync = {
    1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1,
    0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0,
    0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1,
    0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0,
    1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0};

const std::array<std::uint8_t, kSymbols>& interleave_perm() {
  static const auto perm = [] {
    std::array<std::uint8_t, kSymbols> p{};
    std::size_t n = 0;
    for (unsigned i = 0; i < 256; ++i) {
      unsigned j = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1u << b)) j |= 0x80u >> b;
      if (j < kSymbols) p[n++] = static_cast<std::uint8_t>(j);
    }
    return p;
  }();
  return perm;
}

namespace {

int parity(std::uint32_t x) { return __builtin_parity(x); }

// 0..9 digits, 10..35 letters, 36 blank; -1 for anything else.
int char_code(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c == ' ') return 36;
  return -1;
}

}  // namespace

std::optional<Bits50> pack(std::string_view call_in, std::string_view grid, int power_dbm) {
  std::string call(call_in);
  for (auto& c : call) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (call.size() < 3 || call.size() > 6) return std::nullopt;
  // The call's digit sits third; a one-letter prefix gets a leading blank.
  if (char_code(call[2]) < 0 || char_code(call[2]) > 9) {
    if (char_code(call[1]) < 0 || char_code(call[1]) > 9 || call.size() > 5) return std::nullopt;
    call.insert(call.begin(), ' ');
  }
  call.resize(6, ' ');
  int c[6];
  for (int i = 0; i < 6; ++i) c[i] = char_code(call[static_cast<std::size_t>(i)]);
  if (c[0] < 0 || c[1] < 0 || c[1] > 35 || c[2] < 0 || c[2] > 9) return std::nullopt;
  for (int i = 3; i < 6; ++i)
    if (c[i] < 10) return std::nullopt;
  std::uint32_t n = static_cast<std::uint32_t>(c[0]);
  n = n * 36 + static_cast<std::uint32_t>(c[1]);
  n = n * 10 + static_cast<std::uint32_t>(c[2]);
  for (int i = 3; i < 6; ++i) n = n * 27 + static_cast<std::uint32_t>(c[i] - 10);

  if (grid.size() != 4 || grid[0] < 'A' || grid[0] > 'R' || grid[1] < 'A' || grid[1] > 'R' || grid[2] < '0' ||
      grid[2] > '9' || grid[3] < '0' || grid[3] > '9')
    return std::nullopt;
  if (power_dbm < 0 || power_dbm > 60) return std::nullopt;
  const int last = power_dbm % 10;
  if (last != 0 && last != 3 && last != 7) return std::nullopt;
  std::uint32_t m = static_cast<std::uint32_t>((179 - 10 * (grid[0] - 'A') - (grid[2] - '0')) * 180 +
                                               10 * (grid[1] - 'A') + (grid[3] - '0'));
  m = m * 128 + static_cast<std::uint32_t>(power_dbm + 64);

  Bits50 bits{};
  for (int i = 0; i < 28; ++i) bits[static_cast<std::size_t>(i)] = (n >> (27 - i)) & 1;
  for (int i = 0; i < 22; ++i) bits[static_cast<std::size_t>(28 + i)] = (m >> (21 - i)) & 1;
  return bits;
}

std::optional<Message> unpack(const Bits50& bits) {
  std::uint32_t n = 0, m = 0;
  for (int i = 0; i < 28; ++i) n = n << 1 | bits[static_cast<std::size_t>(i)];
  for (int i = 28; i < 50; ++i) m = m << 1 | bits[static_cast<std::size_t>(i)];
  if (n >= 262177560u) return std::nullopt;
  static constexpr char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ ";
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ ";
  std::string call;
  call += kAlnum[n / 7085880];
  call += kAlnum[(n / 196830) % 36];
  call += kAlnum[(n / 19683) % 10];
  call += kLetters[(n / 729) % 27];
  call += kLetters[(n / 27) % 27];
  call += kLetters[n % 27];
  const auto b = call.find_first_not_of(' ');
  call = b == std::string::npos ? std::string() : call.substr(b, call.find_last_not_of(' ') - b + 1);
  if (call.size() < 3) return std::nullopt;

  const std::uint32_t field = m % 128;
  if (field < 64 || field > 124) return std::nullopt;
  const int power = static_cast<int>(field) - 64;
  if (power % 10 != 0 && power % 10 != 3 && power % 10 != 7) return std::nullopt;
  const std::uint32_t g = m / 128;
  if (g >= 32400) return std::nullopt;
  const std::uint32_t L = 358 - 2 * (g / 180), q = g % 180;
  std::string grid = {static_cast<char>('A' + L / 20), static_cast<char>('A' + q / 10),
                      static_cast<char>('0' + (L % 20) / 2), static_cast<char>('0' + q % 10)};
  return Message{std::move(call), std::move(grid), power};
}

std::array<std::uint8_t, kSymbols> encode(const Bits50& bits) {
  std::array<std::uint8_t, kSymbols> out{};
  std::uint32_t state = 0;
  for (int i = 0; i < 81; ++i) {
    state = state << 1 | (i < 50 ? bits[static_cast<std::size_t>(i)] : 0u);
    out[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(parity(state & kPoly0));
    out[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(parity(state & kPoly1));
  }
  return out;
}

Symbols channel_symbols(const Bits50& bits) {
  const auto code = encode(bits);
  const auto& perm = interleave_perm();
  Symbols ch{};
  for (std::size_t p = 0; p < kSymbols; ++p) ch[perm[p]] = code[p];
  for (std::size_t j = 0; j < kSymbols; ++j) ch[j] = static_cast<std::uint8_t>(kSync[j] + 2 * ch[j]);
  return ch;
}

namespace {

struct MetricTables {
  std::array<std::int32_t, 256> one{}, zero{};
  MetricTables() {
    for (int i = 0; i < 256; ++i) {
      const double p = std::clamp((i + 0.5) / 256.0, 0.02, 0.98);
      one[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(std::lround(10.0 * (std::log2(2.0 * p) - 0.45)));
      zero[static_cast<std::size_t>(i)] =
          static_cast<std::int32_t>(std::lround(10.0 * (std::log2(2.0 * (1.0 - p)) - 0.45)));
    }
  }
};
const MetricTables& metric_tables() {
  static const MetricTables t;
  return t;
}

}  // namespace

std::optional<std::array<std::uint8_t, 81>> fano_decode(std::span<const std::uint8_t, kSymbols> soft, int max_cycles) {
  constexpr int kBits = 81;
  constexpr int kTail = 50;  // bits from here on are known zeros
  constexpr int kDelta = 60;
  struct Node {
    std::array<std::int32_t, 4> metric{};
    std::array<std::int32_t, 2> tm{};
    std::array<std::uint8_t, 2> bit{};
    int i = 0;
    bool single = false;  // a tail node: only the zero branch exists
    std::uint32_t state = 0;
    std::int32_t gamma = 0;
  };
  const auto& mt = metric_tables();
  std::array<Node, kBits + 1> nodes{};
  for (int k = 0; k < kBits; ++k) {
    const auto s0 = soft[static_cast<std::size_t>(2 * k)], s1 = soft[static_cast<std::size_t>(2 * k + 1)];
    auto& m = nodes[static_cast<std::size_t>(k)].metric;
    m[0] = mt.zero[s0] + mt.zero[s1];
    m[1] = mt.zero[s0] + mt.one[s1];
    m[2] = mt.one[s0] + mt.zero[s1];
    m[3] = mt.one[s0] + mt.one[s1];
    nodes[static_cast<std::size_t>(k)].single = k >= kTail;
  }
  auto prepare = [&](Node& n) {
    const std::uint32_t x = n.state << 1;
    const int sym = 2 * parity(x & kPoly0) + parity(x & kPoly1);
    const std::int32_t m0 = n.metric[static_cast<std::size_t>(sym)];
    const std::int32_t m1 = n.metric[static_cast<std::size_t>(sym ^ 3)];
    if (n.single || m0 > m1) {
      n.tm = {m0, m1};
      n.bit = {0, 1};
    } else {
      n.tm = {m1, m0};
      n.bit = {1, 0};
    }
    n.i = 0;
  };
  int k = 0;
  std::int32_t T = 0;
  prepare(nodes[0]);
  for (int cycle = 0; cycle < max_cycles; ++cycle) {
    Node& cur = nodes[static_cast<std::size_t>(k)];
    const std::int32_t n = cur.gamma + cur.tm[static_cast<std::size_t>(cur.i)];
    if (n >= T) {
      // First visit of this node: tighten the threshold.
      if (cur.gamma < T + kDelta)
        while (n >= T + kDelta) T += kDelta;
      Node& next = nodes[static_cast<std::size_t>(k + 1)];
      next.gamma = n;
      next.state = cur.state << 1 | cur.bit[static_cast<std::size_t>(cur.i)];
      if (++k == kBits) {
        std::array<std::uint8_t, 81> out{};
        for (int b = 0; b < kBits; ++b) out[static_cast<std::size_t>(b)] = nodes[static_cast<std::size_t>(b + 1)].state & 1;
        return out;
      }
      prepare(next);
      continue;
    }
    // Look back for a node whose other branch is still untried.
    while (true) {
      if (k == 0 || nodes[static_cast<std::size_t>(k - 1)].gamma < T) {
        T -= kDelta;
        nodes[static_cast<std::size_t>(k)].i = 0;
        break;
      }
      --k;
      Node& back = nodes[static_cast<std::size_t>(k)];
      if (back.i == 0 && !back.single) {
        back.i = 1;
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<Message> accept(std::span<const std::uint8_t, kSymbols> code, const std::array<std::uint8_t, 81>& bits,
                              int min_agree) {
  Bits50 msg{};
  std::copy_n(bits.begin(), 50, msg.begin());
  auto m = unpack(msg);
  if (!m) return std::nullopt;
  if (std::any_of(bits.begin() + 50, bits.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  const auto again = encode(msg);
  int agree = 0;
  for (std::size_t p = 0; p < kSymbols; ++p) agree += (code[p] >= 128) == (again[p] == 1);
  if (agree < min_agree) return std::nullopt;
  return m;
}

std::vector<Candidate> find_candidates(std::span<const double, 512> power, std::size_t max_count, double min_strength) {
  // A signal's four tones lie 3 and 1 bins either side of its centre: their
  // sum peaks there and 2 bins off (three tones), so only the largest sum
  // within 2 bins counts. The floor is local (the decimator's response
  // falls off towards the band edges).
  constexpr int kEdge = 150;  // bins: 109.86 Hz
  constexpr int kFloorSpan = 20;
  auto at = [&](int k) { return power[static_cast<std::size_t>(((k % 512) + 512) % 512)]; };
  std::array<double, 2 * kEdge + 5> sum{};  // centres −kEdge−2 .. kEdge+2
  for (int k = -kEdge - 2; k <= kEdge + 2; ++k)
    sum[static_cast<std::size_t>(k + kEdge + 2)] = at(k - 3) + at(k - 1) + at(k + 1) + at(k + 3);
  auto s = [&](int k) { return sum[static_cast<std::size_t>(k + kEdge + 2)]; };
  std::vector<Candidate> out;
  std::vector<double> near;
  for (int k = -kEdge; k <= kEdge; ++k) {
    const double v = s(k);
    if (!(v > s(k - 1) && v >= s(k + 1) && v > s(k - 2) && v >= s(k + 2))) continue;
    near.clear();
    for (int j = std::max(-kEdge, k - kFloorSpan); j <= std::min(kEdge, k + kFloorSpan); ++j) near.push_back(s(j));
    const auto nth = near.begin() + static_cast<long>(near.size() * 2 / 5);
    std::nth_element(near.begin(), nth, near.end());
    const double floor = std::max(*nth, 1e-12);
    if (v > min_strength * floor) out.push_back({k * kBinHz, v / floor});
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.strength > b.strength; });
  if (out.size() > max_count) out.resize(max_count);
  return out;
}

std::vector<float> synth_wave(std::span<const std::uint8_t> symbols, double f0, std::uint32_t rate) {
  const double T = 1.0 / kToneSpacing;
  const auto n = static_cast<std::size_t>(std::llround(static_cast<double>(symbols.size()) * T * rate));
  std::vector<float> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = std::min(symbols.size() - 1, static_cast<std::size_t>(static_cast<double>(i) / rate / T));
    out[i] = static_cast<float>(std::sin(phase));
    phase += 2.0 * M_PI * (f0 + (symbols[k] - 1.5) * kToneSpacing) / rate;
    if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
  }
  return out;
}

std::vector<float> simulate_slot(std::span<const SimSignal> signals, std::uint32_t seed, double seconds,
                                 std::uint32_t rate) {
  constexpr double kNoiseRms = 0.1;
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(kNoiseRms));
  for (auto& x : out) x = noise(gen);
  for (const auto& sig : signals) {
    // A sine of amplitude a has power a²/2; the noise has σ² over rate/2 Hz.
    const double in_2500 = kNoiseRms * kNoiseRms * 2500.0 / (rate / 2.0);
    const double a = std::sqrt(2.0 * in_2500 * std::pow(10.0, sig.snr_db / 10.0));
    auto wave = synth_wave(sig.symbols, sig.freq_hz, rate);
    if (sig.drift_hz != 0) {
      // The same symbols on a frequency that moves linearly over the transmission.
      const double T = 1.0 / kToneSpacing;
      double phase = 0;
      for (std::size_t i = 0; i < wave.size(); ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(wave.size());
        const auto k = std::min<std::size_t>(kSymbols - 1, static_cast<std::size_t>(static_cast<double>(i) / rate / T));
        wave[i] = static_cast<float>(std::sin(phase));
        phase += 2.0 * M_PI * (sig.freq_hz + sig.drift_hz * (x - 0.5) + (sig.symbols[k] - 1.5) * kToneSpacing) / rate;
        if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
      }
    }
    const auto first = static_cast<std::size_t>(std::max(0.0, sig.start_s) * rate);
    for (std::size_t i = 0; i < wave.size() && first + i < out.size(); ++i) out[first + i] += static_cast<float>(a * wave[i]);
  }
  return out;
}

}  // namespace wspr

namespace {

using cf = std::complex<float>;
using wspr::kSymbols;

constexpr double kFs = 375.0;
constexpr int kSymLen = 256;
constexpr std::size_t kMinStream = 20736;
constexpr double kDriftSpan = 110.6;  // s: "total drift" is the change over this time
constexpr double kSymT = kSymLen / kFs;  // s
constexpr double kTone = kFs / kSymLen;  // Hz, tone spacing

// Spectrogram: one-symbol windows every quarter symbol, zero-padded to 512
// (bins of half the tone spacing), ±kHalf bins around f0 kept.
constexpr int kStep = 64;
constexpr int kNfft = 512;
constexpr int kHalf = 160;
constexpr int kWidth = 2 * kHalf + 1;
// Start offsets t0 = kStep × lag, −1.02 s to +2.05 s.
constexpr int kLagFirst = -6, kLagCount = 19;
constexpr double kCoarseDrift[5] = {-4, -2, 0, 2, 4};  // Hz over the transmission

constexpr std::size_t kMaxCandidates = 40;
constexpr double kCandidateStrength = 1.06;  // tone sum over its floor
constexpr double kMinCoarseSync = 0.10;      // normalised sync metric to look closer
constexpr double kMinFineSync = 0.14;        // ... and to run the sequential decoder
constexpr int kFanoCycles = 10000 * 81;  // per candidate
constexpr int kMinAgree = 100;               // re-encoded symbols agreeing with the hard decisions
constexpr int kCoherent = 8;                 // symbols either side that share one phase
constexpr double kMinCoherence = 18;         // aligned power over power; noise stays below 16

// The sent tone of a symbol holds one tone's share of the noise; what
// remains over the mean noise per tone, moved from the 375/256 Hz tone bins
// to 2500 Hz (10·log10(256 × 2500 / 375) = 32.3 dB), is the SNR. Checked on
// synthesized slots against the SNR they were made with.
constexpr double kSnrOffset = -32.3;

float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

double symbol_time(int k) { return k * kSymT; }
constexpr double kMidTime = (kSymbols - 1) / 2.0 * kSymT;  // s

// Mixes f0 down to 0 Hz and decimates to 375 samples per second: box sums of
// D samples, then a two-tap average of neighbouring sums.
std::vector<cf> mix_decimate(std::span<const float> x, std::uint32_t rate, double f0) {
  const long D = std::lround(static_cast<double>(rate) / kFs);
  if (D <= 0) return {};
  const std::size_t groups = x.size() / static_cast<std::size_t>(D);
  std::vector<cf> s(groups);
  // Within a group the mixer runs from a table; each group's start phase is
  // exact, so rounding cannot build up.
  const double w = -2.0 * M_PI * f0 / rate;
  std::vector<float> tr(static_cast<std::size_t>(D)), ti(static_cast<std::size_t>(D));
  for (long i = 0; i < D; ++i) {
    tr[static_cast<std::size_t>(i)] = static_cast<float>(std::cos(w * i));
    ti[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(w * i));
  }
  const double wd = std::fmod(w * static_cast<double>(D), 2.0 * M_PI);
  const std::complex<double> turn = std::polar(1.0, wd);
  std::complex<double> at = 1.0;
  cf prev{};
  for (std::size_t m = 0; m < groups; ++m) {
    const float* p = x.data() + m * static_cast<std::size_t>(D);
    float ar = 0, ai = 0;
    for (long i = 0; i < D; ++i) {
      const float v = finite_or_zero(p[i]);
      ar += v * tr[static_cast<std::size_t>(i)];
      ai += v * ti[static_cast<std::size_t>(i)];
    }
    if ((m & 255) == 0) at = std::polar(1.0, std::fmod(wd * static_cast<double>(m), 2.0 * M_PI));
    const cf y = cf(ar, ai) * cf(static_cast<float>(at.real()), static_cast<float>(at.imag())) / static_cast<float>(D);
    at *= turn;
    s[m] = m == 0 ? y : (prev + y) * 0.5f;
    prev = y;
  }
  return s;
}

// Tone-bin powers of every window, and their sum over the slot (all 512 bins).
struct Spectrogram {
  int frames = 0;
  // frames × kWidth, centre bin b at b + kHalf: the power on the tones sync
  // 1 allows minus that on the tones sync 0 allows, and the power of all four.
  std::vector<float> diff, sum;
  std::array<double, 512> total{};
  std::size_t at(int j) const { return static_cast<std::size_t>(j) * kWidth; }
};

Spectrogram make_spectrogram(const std::vector<cf>& s) {
  Spectrogram g;
  const long n = static_cast<long>(s.size());
  g.frames = n >= kSymLen ? static_cast<int>((n - kSymLen) / kStep + 1) : 0;
  g.diff.assign(static_cast<std::size_t>(g.frames) * kWidth, 0.0f);
  g.sum.assign(static_cast<std::size_t>(g.frames) * kWidth, 0.0f);
  std::array<cf, kNfft> buf{};
  constexpr int kPad = kHalf + 3;
  std::array<float, 2 * kPad + 1> row{};
  for (int j = 0; j < g.frames; ++j) {
    std::fill(buf.begin(), buf.end(), cf{});
    std::copy_n(s.begin() + static_cast<long>(j) * kStep, kSymLen, buf.begin());
    fft_radix2_in_place(buf.data(), kNfft);
    for (int k = 0; k < kNfft; ++k) {
      float v = std::norm(buf[static_cast<std::size_t>(k)]);
      if (!std::isfinite(v)) v = 0;  // huge (if finite) samples can still overflow
      g.total[static_cast<std::size_t>(k)] += v;
      const int b = k < kNfft / 2 ? k : k - kNfft;
      if (b >= -kPad && b <= kPad) row[static_cast<std::size_t>(b + kPad)] = v;
    }
    float* d = &g.diff[g.at(j)];
    float* u = &g.sum[g.at(j)];
    for (int b = 0; b < kWidth; ++b) {
      const float* p = &row[static_cast<std::size_t>(b)];  // tones at p[0], p[2], p[4], p[6]
      d[b] = (p[2] + p[6]) - (p[0] + p[4]);
      u[b] = p[0] + p[2] + p[4] + p[6];
    }
  }
  for (auto& v : g.total)
    if (!std::isfinite(v)) v = 0;
  return g;
}

struct Hypothesis {
  long t0 = 0;  // decimated samples from the first one
  double f = 0;  // Hz from f0 at the first symbol
  double r = 0;  // Hz per second
};

// Sync metric normalised by all tone power: +1 when every symbol's power
// sits on the tones its sync bit allows, around 0 for noise.
template <class Power>
double sync_metric(Power&& power_of_symbol) {
  double num = 0, den = 0;
  for (int k = 0; k < kSymbols; ++k) {
    std::array<double, 4> P{};
    if (!power_of_symbol(k, P)) continue;
    const double d = (P[1] + P[3]) - (P[0] + P[2]);
    num += wspr::kSync[static_cast<std::size_t>(k)] ? d : -d;
    den += P[0] + P[1] + P[2] + P[3];
  }
  return den > 0 ? num / den : 0.0;
}

// Coarse search on the spectrogram around a candidate centre (in bins).
std::pair<Hypothesis, double> coarse_search(const Spectrogram& g, double centre_bin) {
  Hypothesis best;
  double best_m = -2;
  for (const double drift : kCoarseDrift)
    for (const double df : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
      // Each symbol's centre bin; one between two bins reads their mean.
      std::array<int, kSymbols> bin{};
      std::array<bool, kSymbols> half{};
      bool usable = true;
      for (int k = 0; k < kSymbols; ++k) {
        // The candidate is where the signal sits on average: mid-transmission.
        const double c = centre_bin + df + drift / kDriftSpan * (symbol_time(k) - kMidTime) / wspr::kBinHz + kHalf;
        const double lo = std::floor(c * 2.0 + 0.5) / 2.0;  // to the nearest half bin
        bin[static_cast<std::size_t>(k)] = static_cast<int>(std::floor(lo));
        half[static_cast<std::size_t>(k)] = lo != std::floor(lo);
        usable = usable && bin[static_cast<std::size_t>(k)] >= 0 && bin[static_cast<std::size_t>(k)] + 1 < kWidth;
      }
      if (!usable) continue;
      std::array<double, kLagCount> ms{};
      for (int lag = kLagFirst; lag < kLagFirst + kLagCount; ++lag) {
        double num = 0, den = 0;
        for (int k = 0; k < kSymbols; ++k) {
          const int j = lag + 4 * k;
          if (j < 0 || j >= g.frames) continue;
          const std::size_t i = g.at(j) + static_cast<std::size_t>(bin[static_cast<std::size_t>(k)]);
          double d = g.diff[i], u = g.sum[i];
          if (half[static_cast<std::size_t>(k)]) {
            d = 0.5 * (d + g.diff[i + 1]);
            u = 0.5 * (u + g.sum[i + 1]);
          }
          num += wspr::kSync[static_cast<std::size_t>(k)] ? d : -d;
          den += u;
        }
        ms[static_cast<std::size_t>(lag - kLagFirst)] = den > 0 ? num / den : 0.0;
      }
      for (int i = 0; i < kLagCount; ++i)
        if (ms[static_cast<std::size_t>(i)] > best_m) {
          best_m = ms[static_cast<std::size_t>(i)];
          // Between grid steps: the vertex of a parabola through the neighbours.
          double frac = 0;
          if (i > 0 && i + 1 < kLagCount) {
            const double a = ms[static_cast<std::size_t>(i - 1)], b = best_m, c = ms[static_cast<std::size_t>(i + 1)];
            const double den = a - 2 * b + c;
            if (den < 0) frac = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
          }
          best = {std::lround((kLagFirst + i + frac) * kStep), (centre_bin + df) * wspr::kBinHz - drift / kDriftSpan * kMidTime,
                  drift / kDriftSpan};
        }
    }
  return {best, best_m};
}

// Complex tone sums of every symbol: c[k][t] = Σn s[start + n]·e^(−j2π(fk + (t − 1.5)·spacing)·n/375),
// the phase restarting at each symbol start.
using Tones = std::array<std::array<cf, 4>, kSymbols>;

const std::array<std::array<cf, kSymLen>, 4>& tone_table() {
  static const auto t = [] {
    std::array<std::array<cf, kSymLen>, 4> e{};
    for (int i = 0; i < 4; ++i)
      for (int n = 0; n < kSymLen; ++n) {
        const double a = -2.0 * M_PI * i * n / kSymLen;
        e[static_cast<std::size_t>(i)][static_cast<std::size_t>(n)] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
      }
    return e;
  }();
  return t;
}

double symbol_freq(const Hypothesis& h, int k) { return h.f + h.r * symbol_time(k); }

void tone_sums(const std::vector<cf>& s, const Hypothesis& h, Tones& out) {
  // Eight independent lanes everywhere, so the sums need no reordering to
  // run in parallel.
  constexpr int L = 8;
  const auto& e = tone_table();
  const long N = static_cast<long>(s.size());
  alignas(32) std::array<float, kSymLen> zr{}, zi{};
  for (int k = 0; k < kSymbols; ++k) {
    const long st = h.t0 + static_cast<long>(kSymLen) * k;
    const double g = symbol_freq(h, k) - 1.5 * kTone;
    const double step = -2.0 * M_PI * g / kFs;
    float wr[L], wi[L];
    for (int l = 0; l < L; ++l) {
      wr[l] = static_cast<float>(std::cos(step * l));
      wi[l] = static_cast<float>(std::sin(step * l));
    }
    const float rr = static_cast<float>(std::cos(step * L)), ri = static_cast<float>(std::sin(step * L));
    const bool inside = st >= 0 && st + kSymLen <= N;
    for (int n = 0; n < kSymLen; n += L) {
      for (int l = 0; l < L; ++l) {
        const long i = st + n + l;
        cf x{};
        if (inside || (i >= 0 && i < N)) x = s[static_cast<std::size_t>(i)];
        zr[static_cast<std::size_t>(n + l)] = x.real() * wr[l] - x.imag() * wi[l];
        zi[static_cast<std::size_t>(n + l)] = x.real() * wi[l] + x.imag() * wr[l];
        const float t = wr[l] * rr - wi[l] * ri;
        wi[l] = wr[l] * ri + wi[l] * rr;
        wr[l] = t;
      }
    }
    for (int t = 0; t < 4; ++t) {
      const auto& et = e[static_cast<std::size_t>(t)];
      float ar[L] = {}, ai[L] = {};
      for (int n = 0; n < kSymLen; n += L)
        for (int l = 0; l < L; ++l) {
          const std::size_t j = static_cast<std::size_t>(n + l);
          const float er = et[j].real(), ei = et[j].imag();
          ar[l] += zr[j] * er - zi[j] * ei;
          ai[l] += zr[j] * ei + zi[j] * er;
        }
      float sr = 0, si = 0;
      for (int l = 0; l < L; ++l) {
        sr += ar[l];
        si += ai[l];
      }
      out[static_cast<std::size_t>(k)][static_cast<std::size_t>(t)] = cf(sr, si);
    }
  }
}

double fine_metric(const Tones& c) {
  return sync_metric([&](int k, std::array<double, 4>& P) {
    for (int t = 0; t < 4; ++t) P[static_cast<std::size_t>(t)] = std::norm(c[static_cast<std::size_t>(k)][static_cast<std::size_t>(t)]);
    return true;
  });
}

// Refines the start with exact tone sums, 16 samples either side.
double refine(const std::vector<cf>& s, Hypothesis& h, Tones& c) {
  tone_sums(s, h, c);
  double best = fine_metric(c);
  Tones trial;
  auto try_one = [&](Hypothesis x) {
    tone_sums(s, x, trial);
    const double m = fine_metric(trial);
    if (m > best) {
      best = m;
      h = x;
      c = trial;
      return true;
    }
    return false;
  };
  const Hypothesis at = h;
  if (!try_one({at.t0 - 16, at.f, at.r})) try_one({at.t0 + 16, at.f, at.r});
  return best;
}

// A continuous-phase signal starts each symbol half a cycle of the tone
// spacing on from the last, whatever its tone: taking out that turn and the
// centre's own leaves one phase for the whole transmission.
std::array<cf, kSymbols> symbol_phase(const Hypothesis& h) {
  std::array<cf, kSymbols> out{};
  double ph = 0;
  for (int k = 0; k < kSymbols; ++k) {
    out[static_cast<std::size_t>(k)] = cf(static_cast<float>(std::cos(-ph)), static_cast<float>(std::sin(-ph)));
    ph = std::fmod(ph + 2.0 * M_PI * symbol_freq(h, k) * kSymT + M_PI, 2.0 * M_PI);
  }
  return out;
}

// Fine frequency and start from the phase run of the stronger allowed tone
// of each symbol: a residual offset δ turns it by 2π·δ·T per symbol; a start
// τ samples late turns tone t by π·(2t − 3)·τ/256 in every symbol.
struct Residual {
  double df = 0;  // Hz
  long dt = 0;    // samples
  double coherence = 0;  // power of the aligned sum over the sum of the powers
};
Residual residual(const Tones& c, const Hypothesis& h, int first = 0, int last = kSymbols, bool with_time = true) {
  const auto rot = symbol_phase(h);
  std::array<cf, kSymbols> u{};
  std::array<int, kSymbols> tone{};
  for (int k = first; k < last; ++k) {
    const int s = wspr::kSync[static_cast<std::size_t>(k)];
    const auto& ck = c[static_cast<std::size_t>(k)];
    const cf a = ck[static_cast<std::size_t>(s)], b = ck[static_cast<std::size_t>(s + 2)];
    const bool hi = std::norm(b) > std::norm(a);
    tone[static_cast<std::size_t>(k)] = s + (hi ? 2 : 0);
    u[static_cast<std::size_t>(k)] = (hi ? b : a) * rot[static_cast<std::size_t>(k)];
  }
  auto power_at = [&](double d, long tau) {
    const double step = -2.0 * M_PI * d * kSymT;
    std::array<std::complex<double>, 4> fix{};
    for (int t = 0; t < 4; ++t) fix[static_cast<std::size_t>(t)] = std::polar(1.0, -M_PI * (2 * t - 3) * static_cast<double>(tau) / kSymLen);
    std::complex<double> acc = 0;
    const std::complex<double> turn = std::polar(1.0, step);
    std::complex<double> w = std::polar(1.0, step * first);
    for (int k = first; k < last; ++k, w *= turn)
      acc += std::complex<double>(u[static_cast<std::size_t>(k)]) * w * fix[static_cast<std::size_t>(tone[static_cast<std::size_t>(k)])];
    return std::norm(acc);
  };
  Residual r;
  double best = -1;
  auto try_at = [&](double d, long tau) {
    const double p = power_at(d, tau);
    if (p > best) {
      best = p;
      r = {d, tau};
    }
  };
  for (int i = -60; i <= 60; ++i) try_at(0.01 * i, 0);
  if (with_time)
    for (long tau = -48; tau <= 48; tau += 4) try_at(r.df, tau);
  const Residual around = r;
  for (const double d : {-0.005, -0.0025, 0.0025, 0.005}) try_at(around.df + d, around.dt);
  double total = 0;
  for (int k = first; k < last; ++k) total += std::norm(u[static_cast<std::size_t>(k)]);
  r.coherence = total > 0 ? best / total : 0.0;
  return r;
}

double log_i0(double x) {
  // Polynomial approximations of I0 (Abramowitz and Stegun 9.8.1, 9.8.2).
  if (x < 3.75) {
    const double t = (x / 3.75) * (x / 3.75);
    return std::log(1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813))))));
  }
  const double t = 3.75 / x;
  return x - 0.5 * std::log(x) +
         std::log(0.39894228 + t * (0.01328592 + t * (0.00225319 + t * (-0.00157565 + t * (0.00916281 + t * (-0.02057706 +
                  t * (0.02635537 + t * (-0.01647633 + t * 0.00392377))))))));
}

struct SoftSymbols {
  std::array<std::uint8_t, kSymbols> soft{};  // channel order
};

// Soft data bits from the two tones each symbol's sync bit allows, judged
// over three symbols at once: the signal's phase runs on across them, so the
// right tone pattern adds up coherently where noise does not.
SoftSymbols soft_symbols(const Tones& c, const Hypothesis& h) {
  SoftSymbols out;
  const auto rot = symbol_phase(h);
  std::array<std::array<cf, 2>, kSymbols> u{};
  double noise = 0, allowed = 0;
  for (int k = 0; k < kSymbols; ++k) {
    const int s = wspr::kSync[static_cast<std::size_t>(k)];
    const auto& ck = c[static_cast<std::size_t>(k)];
    for (int b = 0; b < 2; ++b) u[static_cast<std::size_t>(k)][static_cast<std::size_t>(b)] = ck[static_cast<std::size_t>(s + 2 * b)] * rot[static_cast<std::size_t>(k)];
    noise += std::norm(ck[static_cast<std::size_t>(1 - s)]) + std::norm(ck[static_cast<std::size_t>(3 - s)]);
    allowed += std::norm(ck[static_cast<std::size_t>(s)]) + std::norm(ck[static_cast<std::size_t>(s + 2)]);
  }
  const double sigma2 = std::max(noise / (2.0 * kSymbols), 1e-30);
  const double a = std::sqrt(std::max(allowed / kSymbols - sigma2, 0.05 * sigma2));
  // 0.7 of the ideal weight: the amplitude and noise are estimates.
  const double scale = 0.7 * 2.0 * a / sigma2;
  std::array<double, kSymbols> llrs{};
  for (int k = 0; k < kSymbols; ++k) {
    double lse[2] = {-1e300, -1e300};
    const int lo = std::max(0, k - 1), hi = std::min(kSymbols - 1, k + 1);
    const int span = hi - lo + 1;
    for (int pat = 0; pat < (1 << span); ++pat) {
      cf z{};
      for (int j = 0; j < span; ++j) z += u[static_cast<std::size_t>(lo + j)][static_cast<std::size_t>((pat >> j) & 1)];
      const double m = log_i0(scale * std::abs(z));
      double& l = lse[(pat >> (k - lo)) & 1];
      l = l > m ? l + std::log1p(std::exp(m - l)) : m + std::log1p(std::exp(l - m));
    }
    llrs[static_cast<std::size_t>(k)] = lse[1] - lse[0];
  }
  // Then each symbol against the phase its neighbours (as first judged) set,
  // over ±kCoherent symbols, twice.
  for (int it = 0; it < 2; ++it) {
    std::array<cf, kSymbols> dec{};
    for (int k = 0; k < kSymbols; ++k) dec[static_cast<std::size_t>(k)] = u[static_cast<std::size_t>(k)][llrs[static_cast<std::size_t>(k)] > 0 ? 1 : 0];
    std::array<double, kSymbols> next{};
    for (int k = 0; k < kSymbols; ++k) {
      cf R{};
      for (int j = std::max(0, k - kCoherent); j <= std::min(kSymbols - 1, k + kCoherent); ++j)
        if (j != k) R += dec[static_cast<std::size_t>(j)];
      next[static_cast<std::size_t>(k)] = log_i0(scale * std::abs(u[static_cast<std::size_t>(k)][1] + R)) - log_i0(scale * std::abs(u[static_cast<std::size_t>(k)][0] + R));
    }
    llrs = next;
  }
  for (int k = 0; k < kSymbols; ++k) {
    const double llr = std::clamp(llrs[static_cast<std::size_t>(k)], -30.0, 30.0);
    const double p = 1.0 / (1.0 + std::exp(-llr));
    out.soft[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(std::clamp<long>(std::lround(256.0 * p - 0.5), 0, 255));
  }
  return out;
}

// Takes a decoded signal out of the stream: its tone in every symbol, with
// the amplitude and phase the neighbouring symbols agree on.
void subtract(std::vector<cf>& s, const Hypothesis& h, const Tones& c, const wspr::Symbols& sym) {
  const auto rot = symbol_phase(h);
  std::array<cf, kSymbols> v{};
  for (int k = 0; k < kSymbols; ++k)
    v[static_cast<std::size_t>(k)] = c[static_cast<std::size_t>(k)][sym[static_cast<std::size_t>(k)]] * rot[static_cast<std::size_t>(k)];
  constexpr int kSmooth = 6;
  const long N = static_cast<long>(s.size());
  for (int k = 0; k < kSymbols; ++k) {
    cf avg{};
    int n = 0;
    for (int j = std::max(0, k - kSmooth); j <= std::min(kSymbols - 1, k + kSmooth); ++j, ++n) avg += v[static_cast<std::size_t>(j)];
    const cf amp = avg / static_cast<float>(n * kSymLen) / rot[static_cast<std::size_t>(k)];
    const double f = symbol_freq(h, k) + (sym[static_cast<std::size_t>(k)] - 1.5) * kTone;
    const double step = 2.0 * M_PI * f / kFs;
    const cf r(static_cast<float>(std::cos(step)), static_cast<float>(std::sin(step)));
    cf w = amp;
    const long st = h.t0 + static_cast<long>(kSymLen) * k;
    for (int i = 0; i < kSymLen; ++i, w *= r)
      if (st + i >= 0 && st + i < N) s[static_cast<std::size_t>(st + i)] -= w;
  }
}

}  // namespace

std::vector<WsprDecode> decode_wspr_slot(std::span<const float> samples, std::uint32_t rate, double f0) {
  std::vector<WsprDecode> out;
  if (rate < 4000 || rate > 192000 || !std::isfinite(f0)) return out;
  std::vector<cf> s = mix_decimate(samples, rate, f0);
  if (s.size() < kMinStream) return out;
  const auto& perm = wspr::interleave_perm();
  std::vector<double> fit;  // sync metric of each result
  Tones c;
  // A second pass looks again once the first one's decodes are taken out.
  for (int pass = 0; pass < 2; ++pass) {
    const Spectrogram g = make_spectrogram(s);
    const auto candidates = wspr::find_candidates(g.total, kMaxCandidates, kCandidateStrength);
    // The candidates that fit the sync pattern best are looked at first.
    std::vector<std::pair<Hypothesis, double>> tries;
    for (const auto& cand : candidates) {
      auto t = coarse_search(g, cand.offset_hz / wspr::kBinHz);
      if (t.second > kMinCoarseSync) tries.push_back(t);
    }
    std::stable_sort(tries.begin(), tries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    bool found = false;
    for (auto [h, coarse] : tries) {
      const double metric = refine(s, h, c);
      if (!(metric > kMinFineSync)) continue;
      // Frequency from the phase run of the whole transmission, drift from
      // that of each half.
      // Frequency and drift first, a few rounds (a drift left over smears
      // the first estimates), then the start, then the frequency once more.
      for (int round = 0; round < 4; ++round) {
        const double d1 = residual(c, h, 0, kSymbols / 2, false).df, d2 = residual(c, h, kSymbols / 2, kSymbols, false).df;
        const double dd = (d2 - d1) / symbol_time(kSymbols / 2), mean = (d1 + d2) / 2;
        if (std::fabs(dd) * kDriftSpan < 0.05 && std::fabs(mean) < 0.01) break;
        h.f += mean - dd * kMidTime;
        h.r += dd;
        tone_sums(s, h, c);
      }
      const Residual at = residual(c, h);
      if (at.dt != 0 || at.df != 0) {
        h.t0 -= at.dt;
        h.f += at.df;
        tone_sums(s, h, c);
      }
      // Noise lines up far less: no sequential decoding for it.
      if (at.coherence < kMinCoherence) continue;
      // What is left where a signal was decoded and taken out is not another one.
      if (std::any_of(out.begin(), out.end(), [&](const WsprDecode& o) {
            return std::fabs(o.freq_hz - (h.f + f0)) < 0.3 && std::fabs(o.dt_s - static_cast<double>(h.t0) / kFs) < 0.1;
          }))
        continue;
      const SoftSymbols ss = soft_symbols(c, h);
      std::array<std::uint8_t, kSymbols> code{};
      for (std::size_t p = 0; p < kSymbols; ++p) code[p] = ss.soft[perm[p]];
      const auto bits = wspr::fano_decode(code, kFanoCycles);
      if (!bits) continue;
      const auto m = wspr::accept(code, *bits, kMinAgree);
      if (!m) continue;
      wspr::Bits50 b50{};
      std::copy_n(bits->begin(), 50, b50.begin());
      const auto sent = wspr::channel_symbols(b50);
      // Signal and noise on the tones now known to be sent and not sent.
      double signal = 0, noise = 0;
      for (int k = 0; k < kSymbols; ++k)
        for (int t = 0; t < 4; ++t) {
          const double p = std::norm(c[static_cast<std::size_t>(k)][static_cast<std::size_t>(t)]);
          (t == sent[static_cast<std::size_t>(k)] ? signal : noise) += p;
        }
      const double noise_tone = noise / 3.0;
      const double snr = 10.0 * std::log10(std::max(signal - noise_tone, 1e-12) / std::max(noise_tone, 1e-12)) + kSnrOffset;
      subtract(s, h, c, sent);
      found = true;

      WsprDecode d;
      d.call = m->call;
      d.grid = m->grid;
      d.power_dbm = m->power_dbm;
      d.freq_hz = h.f + f0;
      d.dt_s = static_cast<double>(h.t0) / kFs;
      d.snr_db = std::clamp(snr, -35.0, 20.0);
      d.drift_hz = h.r * kDriftSpan;
      // One result per signal; the candidate that fits it better keeps the place.
      const auto dup = std::find_if(out.begin(), out.end(), [&](const WsprDecode& o) {
        return o.call == d.call && std::fabs(o.freq_hz - d.freq_hz) < 2.0;
      });
      if (dup == out.end()) {
        out.push_back(std::move(d));
        fit.push_back(metric);
      } else if (const auto j = static_cast<std::size_t>(dup - out.begin()); metric > fit[j]) {
        *dup = std::move(d);
        fit[j] = metric;
      }
    }
    if (!found) break;
  }
  return out;
}

}  // namespace quorin::codecs
