// The FT8/FT4 slot decoder stage by stage, on a slot holding one known
// signal: the search finds it, demodulation times it and gives soft bits
// that decode to its payload, and subtraction takes it out of the slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codecs/ft8.hpp"
#include "codecs/ftx_decoder.hpp"

namespace quorin::codecs::ftx {
namespace {

struct OneSignal {
  std::vector<float> audio;  // 12 kHz
  double t0, f0, snr;
  Payload payload;
  std::vector<std::uint8_t> tones;
};

// Tone 0 at f0, starting t0 s into the slot, snr dB in 2500 Hz of white noise.
OneSignal one_signal(bool ft4, const std::string& text, double f0, double t0, double snr, unsigned seed) {
  CallTable calls;
  OneSignal s{{}, t0, f0, snr, *pack_message(text, calls), {}};
  s.tones = message_tones(s.payload, ft4);
  const int rate = 12000;
  s.audio.resize(static_cast<std::size_t>((ft4 ? 7.5 : 15.0) * rate));
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  for (auto& v : s.audio) v = g(rng);
  const auto w = synth_ftx_wave(s.tones, f0, ft4, rate);
  const double amp = std::sqrt(2.0 * 2500.0 / 6000.0 * std::pow(10.0, snr / 10.0));
  const auto start = static_cast<std::size_t>(t0 * rate);
  for (std::size_t k = 0; k < w.size() && start + k < s.audio.size(); ++k) s.audio[start + k] += static_cast<float>(amp * w[k]);
  return s;
}

// The slot at the working rate with its transform, as a pass holds it.
struct Prepared {
  const Mode& m;
  std::vector<float> x;
  std::size_t n = 0;
  std::vector<cf> spectrum;
  explicit Prepared(const OneSignal& s, bool ft4) : m(mode(ft4)), x(slot_input(s.audio, 12000, m)) {
    n = transform_length(x.size(), m);
    std::vector<float> padded(n, 0.0f);
    std::copy(x.begin(), x.end(), padded.begin());
    real_fft(padded.data(), n, spectrum);
  }
};

// The candidate of the search nearest the signal, among the first few.
std::optional<Candidate> found_near(const std::vector<Candidate>& c, const Mode& m, double t0, double f0, std::size_t first) {
  for (std::size_t i = 0; i < std::min(first, c.size()); ++i)
    if (std::fabs(c[i].f - f0) <= 0.5 * m.tone() && std::fabs(c[i].t - t0) <= m.T / 4) return c[i];
  return std::nullopt;
}

// Power of the spectrogram over the signal's bins and symbols.
double band_power(const std::vector<float>& x, const Mode& m, double t0, double f0) {
  const Spectrogram sg = make_spectrogram(x, m);
  const int b0 = static_cast<int>(std::lround(f0 * 2 * m.T)) - sg.bin_lo;
  double p = 0;
  for (int f = 0; f < sg.frames; ++f) {
    const double t = static_cast<double>(sg.first + static_cast<long>(f) * sg.step) / m.rate;
    if (t < t0 || t > t0 + (m.nsym - 1) * m.T) continue;
    for (int b = std::max(0, b0 - 1); b <= std::min(sg.bins - 1, b0 + 2 * (m.ntones - 1) + 1); ++b) p += sg.at(f, b);
  }
  return p;
}

struct Case {
  bool ft4;
  const char* text;
  double f0, t0;
};
const Case kCases[] = {{false, "K1ABC W9XYZ EN37", 1234.0, 0.8}, {true, "CQ K1ABC FN42", 987.0, 0.6}};

// The signal as demodulation synchronises it from the search's candidate
// near it; none when the search missed it.
std::optional<Signal> synced(const Prepared& p, Demodulator& dem, const Case& c) {
  const auto cand = found_near(find_candidates(make_spectrogram(p.x, p.m), p.m), p.m, c.t0, c.f0, 3);
  if (!cand) return std::nullopt;
  dem.use(p.spectrum.data(), static_cast<long>(p.x.size()));
  return dem.sync(*cand);
}

TEST(FtxStages, SearchFindsTheSignalAndNothingInSilence) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto s = one_signal(c.ft4, c.text, c.f0, c.t0, -14, 3);
    const Prepared p(s, c.ft4);
    const auto cands = find_candidates(make_spectrogram(p.x, p.m), p.m);
    EXPECT_TRUE(found_near(cands, p.m, c.t0, c.f0, 3));
    EXPECT_LE(cands.size(), static_cast<std::size_t>(p.m.max_candidates));
    // Silence never reaches the search.
    EXPECT_TRUE(slot_input(std::vector<float>(s.audio.size(), 0.0f), 12000, p.m).empty());
    EXPECT_TRUE(find_candidates(make_spectrogram({}, p.m), p.m).empty());
  }
}

TEST(FtxStages, DemodulationTimesTheSignalAndItsSoftBitsDecode) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto s = one_signal(c.ft4, c.text, c.f0, c.t0, -12, 4);
    const Prepared p(s, c.ft4);
    Demodulator dem(p.m, p.n);
    const auto sig = synced(p, dem, c);
    ASSERT_TRUE(sig);
    EXPECT_NEAR(sig->t0, c.t0, 0.005);
    EXPECT_NEAR(sig->f0, c.f0, 0.5);
    EXPECT_NEAR(sig->drift, 0.0, 0.3);
    EXPECT_GT(sig->sync, 3.0f);
    // Every set of soft bits decodes on its own at this level.
    std::array<Llr, 3> sets{};
    for (std::size_t i = 0; i < sets.size(); ++i) {
      dem.soft_bits(*sig, p.m.windows[i].first, p.m.windows[i].second, sets[i]);
      Bits174 cw{};
      EXPECT_EQ(ldpc_decode(sets[i], 30, cw), 0) << i;
      Payload got{};
      EXPECT_TRUE(codeword_payload(cw, c.ft4, got) && got == s.payload) << i;
    }
    const auto dec = decode_bits(sets, c.ft4, {}, sig->sync, true);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->payload, s.payload);
    EXPECT_EQ(dec->tones, s.tones);
    EXPECT_EQ(dec->ap, 0);
    EXPECT_NEAR(estimate_snr(*sig, p.m, dec->tones), -12.0, 2.0);
  }
}

TEST(FtxStages, SubtractionTakesTheDecodedSignalOut) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Strong, so what is left over shows against the noise.
    const auto s = one_signal(c.ft4, c.text, c.f0, c.t0, 10, 5);
    Prepared p(s, c.ft4);
    const auto noise_only = slot_input(one_signal(c.ft4, c.text, c.f0, c.t0, -300, 5).audio, 12000, p.m);
    Demodulator dem(p.m, p.n);
    const auto sig = synced(p, dem, c);
    ASSERT_TRUE(sig);
    const double before = band_power(p.x, p.m, c.t0, c.f0);
    subtract(p.x, p.m, s.tones, sig->f0, sig->t0, sig->drift);
    const double after = band_power(p.x, p.m, c.t0, c.f0);
    const double noise = band_power(noise_only, p.m, c.t0, c.f0);
    EXPECT_GT(before, 20 * noise);
    EXPECT_LT(after, 1.5 * noise);
  }
}

TEST(FtxStages, HintsForTheOwnCallPackItIntoTheTable) {
  CallTable calls;
  const auto cq_only = make_hints("", false, calls);
  ASSERT_EQ(cq_only.size(), 1u);
  EXPECT_EQ(cq_only[0].type, 1);
  // A standard call and a nonstandard one (sent hashed, so its hash is saved).
  for (const char* own : {"k1abc", "PJ4/K1ABC"}) {
    SCOPED_TRACE(own);
    const auto h = make_hints(own, false, calls);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].type, 2);
    EXPECT_EQ(h[1].bits.size(), 32u);  // first call field with its suffix bit, and the type
  }
  EXPECT_EQ(calls.lookup(hash22("PJ4/K1ABC"), 22), "PJ4/K1ABC");
}

}  // namespace
}  // namespace quorin::codecs::ftx
