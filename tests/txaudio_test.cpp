// Transmit audio for the sinks: resampling from 12000 Hz, FT8/FT4 and tone
// signals at the sink rate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "audio/resample.hpp"
#include "audio/txaudio.hpp"
#include "audio/wav.hpp"
#include "codecs/ft8.hpp"
#include "test_util.hpp"

using namespace quorin;

namespace {

// The receiver's table the transmit side borrows.
codecs::ftx::CallTable calls;

// Builds n samples of a sine at hz sampled at rate, starting at phase zero so v[0] is exactly 0.
std::vector<float> tone(uint32_t rate, size_t n, double hz, float amp = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return v;
}

// Root mean square over the half-open range [from, to), which needs from < to; a unit sine gives
// sqrt(0.5), about 0.707.
double rms(const std::vector<float>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += static_cast<double>(v[i]) * v[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

// Frequency from the rising zero crossings between `from` and `to`.
double frequency(const std::vector<float>& v, uint32_t rate, size_t from, size_t to) {
  // first and last hold interpolated crossing times in samples; -1 means none seen yet.
  double first = -1, last = -1;
  int n = 0;
  for (size_t i = from + 1; i < to; ++i)
    if (v[i - 1] < 0 && v[i] >= 0) {
      // Places the crossing between samples i-1 and i by linear interpolation: with v[i-1] = -0.2
      // and v[i] = 0.6 it lies a quarter of the way, at (i-1) + 0.25.
      const double t = static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
      if (first < 0) first = t;
      else ++n;
      last = t;
    }
  // The first crossing only starts the count, so n full periods span last - first. At 48000 Hz a
  // 1000 Hz tone crosses every 48 samples, giving n * 48000 / (48 n) = 1000. Fewer than two
  // crossings give 0.
  return n ? n * rate / (last - first) : 0;
}

}  // namespace

// The streaming resampler carries its filter history across calls, so feeding arbitrary block
// sizes must give exactly the samples of one call on the whole input.
TEST(TxResampler, BlocksFedOneByOneEqualTheWhole) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(6000);
  for (float& s : x) s = u(rng);
  for (uint32_t rate : {8000u, 11025u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const auto whole = audio::resample_tx_audio(x, rate);
    auto r = audio::design_tx_resampler(rate);
    std::vector<float> parts;
    std::uniform_int_distribution<size_t> len(0, 700);
    size_t at = 0;
    for (size_t k = 0; at < x.size(); ++k) {
      // Every fifth block has length k % 3 (k = 0, 5, 10, 15 give 0, 2, 1, 0), so empty and tiny
      // blocks occur; the others are random up to 700, clipped to what remains.
      const size_t n = std::min(k % 5 == 0 ? k % 3 : len(rng), x.size() - at);  // blocks of 0, 1 and 2 too
      auto y = audio::run_tx_resampler(r, std::span<const float>(x).subspan(at, n));
      parts.insert(parts.end(), y.begin(), y.end());
      at += n;
    }
    EXPECT_EQ(parts, whole);
    // Output length follows input × rate / 12000: 6000 samples at 48000 Hz give about 24000,
    // within 5.
    EXPECT_NEAR(static_cast<double>(whole.size()), x.size() * rate / 12000.0, rate / 12000.0 + 1);
  }
}

TEST(TxResampler, LengthsAndLevel) {
  const std::vector<float> ones(4000, 1.0f);
  struct Case {
    size_t n;
    uint32_t rate;
    size_t want;
  };
  // The length counts input intervals, not samples: 4000 samples at 48000 Hz give 4 × 3999, and at
  // 8000 Hz 3999 × 2/3 rounds to 2666. One sample, no samples or a rate of 0 give nothing.
  const Case cases[] = {{4000, 48000, 4 * 3999}, {1, 48000, 0}, {0, 48000, 0}, {4000, 24000, 2 * 3999},
                        {4000, 8000, 2666}, {4000, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(audio::resample_tx_audio(std::vector<float>(ones.begin(), ones.begin() + static_cast<ptrdiff_t>(c.n)), c.rate).size(),
              c.want)
        << c.n << " at " << c.rate;
  // At 12000 Hz the very list comes back, unfiltered.
  std::vector<float> v = {0.5f, -3.0f};
  const float* data = v.data();
  // Moving the vector in at 12000 Hz hands back the same buffer, so its data pointer is unchanged.
  auto same = audio::resample_tx_audio(std::move(v), 12000);
  EXPECT_EQ(same.data(), data);
  EXPECT_EQ(same, (std::vector<float>{0.5f, -3.0f}));
  // The first outputs are near 0 while the history fills; a constant then passes unchanged.
  for (uint32_t rate : {48000u, 44100u, 8000u}) {
    auto y = audio::resample_tx_audio(ones, rate);
    // The filter history starts at zero, so the first output of a constant is still near 0.
    EXPECT_LT(std::abs(y[0]), 0.05f) << rate;
    // From output 100 on, a constant 1 passes within 1e-5, so the filter's gain at DC is one.
    for (size_t i = 100; i < y.size(); ++i) ASSERT_NEAR(y[i], 1.0f, 1e-5) << rate << " at " << i;
  }
  auto g = audio::prepare_tx_audio(ones, 48000);
  // prepare_tx_audio resamples and also scales, so a constant 1 comes out at 0.9.
  EXPECT_NEAR(g[1000], 0.9f, 1e-5);
}

TEST(TxResampler, TonesKeepTheirFrequencyAndWhatTheSinkCannotCarryGoes) {
  const auto in = tone(12000, 12000, 1000.0);
  for (uint32_t rate : {8000u, 11025u, 44100u, 48000u}) {
    auto y = audio::resample_tx_audio(in, rate);
    // The first and last tenth of a second are skipped so that the filter's start and end do not
    // disturb the measurement.
    EXPECT_NEAR(frequency(y, rate, rate / 10, y.size() - rate / 10), 1000.0, 0.5) << rate;
    EXPECT_NEAR(rms(y, rate / 10, y.size() - rate / 10), std::sqrt(0.5), 0.02) << rate;
  }
  // 5000 Hz would fold to 3000 Hz in an 8000 Hz sink: it must be 40 dB down.
  auto y = audio::resample_tx_audio(tone(12000, 12000, 5000.0), 8000);
  // 5000 Hz lies above the 4000 Hz Nyquist limit of an 8000 Hz sink. Its level, in dB relative to
  // the input sine's RMS, must be below -40.
  EXPECT_LT(20 * std::log10(rms(y, 800, y.size() - 800) / std::sqrt(0.5)), -40.0);
}

TEST(TxAudio, TuningToneAndLinearResampling) {
  auto t = audio::tone_tx_audio(1000, 10, 48000);
  // 10 s at 48000 Hz is 480000 samples, with a peak of 0.9.
  ASSERT_EQ(t.size(), 480000u);
  float peak = 0;
  for (float x : t) peak = std::max(peak, std::abs(x));
  EXPECT_NEAR(peak, 0.9f, 1e-3);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_LT(std::abs(t[12]), 0.9f * 0.01f);  // rising ramp
  // Zero, negative and NaN durations all fall back to 2400 samples, which is 50 ms at 48000 Hz.
  for (float secs : {0.0f, -3.0f, std::nanf("")}) EXPECT_EQ(audio::tone_tx_audio(1000, secs, 48000).size(), 2400u) << secs;
  auto s = audio::tone_tx_audio(1500, 0.05f, 12000);
  // 0.05 s at 12000 Hz is 600 samples; each end ramp is 120 samples (10 ms), so samples 120 to 479
  // are untouched by either ramp.
  ASSERT_EQ(s.size(), 600u);
  // Ramps of 120 samples that meet nowhere: the middle runs at full level.
  for (size_t i = 120; i < 480; ++i) {
    const float want = 0.9f * std::sin(1500.0f * 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / 12000.0f);
    ASSERT_NEAR(s[i], want, 1e-5) << i;
  }
  // The falling ramp brings the last sample to within a thousandth of the peak.
  EXPECT_LT(std::abs(s[599]), 0.9f * 0.001f + 1e-6f);

  std::vector<float> x(1920);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
  // A ratio of 4 steps four input samples per output; because x[i] = i, output k reads x[4k]
  // exactly. The count is 1920 × 12000 / 48000 = 480.
  auto y = audio::resample_linear(x, 48000.0 / 12000.0, 0, 1920 * 12000 / 48000);
  ASSERT_EQ(y.size(), 480u);
  for (size_t k = 0; k < y.size(); ++k) ASSERT_EQ(y[k], static_cast<float>(4 * k));
  // Outputs 2 and 3 sit at positions 2 × 0.7 = 1.4 and 3 × 0.7 = 2.1. With x[i] = i, interpolation
  // returns the position itself.
  EXPECT_EQ(audio::resample_linear(x, 0.7, 2, 4), (std::vector<float>{1.4f, 2.1f}));
  // Empty input yields nothing, even though 5 outputs are asked for.
  EXPECT_EQ(audio::resample_linear({}, 1.0, 0, 5).size(), 0u);
}

TEST(TxAudio, Ft8AtTheSinkRateDecodesInJt9) {
  auto tones = codecs::encode_ftx_tones("CQ K1ABC FN42", false, calls);
  ASSERT_TRUE(tones);
  // Upper-case "FT4" does not select FT4, so this uses FT8 timing: 79 symbols of 7680 samples
  // (0.16 s at 48000 Hz).
  auto upper = audio::ftx_tx_audio(1500, "FT4", 48000, *tones);  // only "ft4" is FT4
  EXPECT_EQ(upper.size(), 79u * 7680);
  auto ft4_tones = codecs::encode_ftx_tones("CQ K1ABC FN42", true, calls);
  ASSERT_TRUE(ft4_tones);
  // FT4 is 105 symbols of 2304 samples, which is 0.048 s each at 48000 Hz.
  EXPECT_EQ(audio::ftx_tx_audio(1500, "ft4", 48000, *ft4_tones).size(), 105u * 2304);

  auto wave = audio::ftx_tx_audio(1500, "ft8", 48000, *tones);
  float peak = 0;
  for (float x : wave) peak = std::max(peak, std::abs(x));
  EXPECT_NEAR(peak, 0.9f, 1e-3);
  // Through sox to 12000 Hz, padded to a 15 s slot starting 0.5 s in, as jt9 reads it.
  test::TempDir dir;
  const auto f = (dir.path() / "f.wav").string(), g = (dir.path() / "g.wav").string();
  std::vector<float> slot(static_cast<size_t>(48000 * 0.5), 0.0f);
  slot.insert(slot.end(), wave.begin(), wave.end());
  // The slot is 0.5 s of silence, then the wave, then zeros up to 15 s at 48000 Hz.
  slot.resize(48000 * 15, 0.0f);
  test::write_file(f, audio::write_wav_file(48000, slot));
  int code = -1;
  test::run_capture({"sox", f, "-r", "12000", g}, &code);
  ASSERT_EQ(code, 0);
  const auto slot12 = dir.path() / "000000_000000.wav";
  // jt9 is given the 12000 Hz file under this name.
  std::filesystem::rename(g, slot12);
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // jt9 writes beside itself
  auto out = test::run_capture({"jt9", "-8", "-d", "3", slot12.string()}, &code);
  // The working directory is restored before any expectation can stop the test.
  std::filesystem::current_path(here);
  EXPECT_NE(out.find("CQ K1ABC FN42"), std::string::npos) << out;
}
