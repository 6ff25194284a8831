/*
 * Tests the SDR signal chain from raw unsigned 8-bit I/Q bytes to audio, S-meter readings and
 * waterfall lines. SdrSignalPath takes byte pieces of any length through process(), keeps a narrow
 * stream of one sample per 80 pairs, and calls back with each block of audio and its level in dB.
 * SdrChannelFilter is the per-mode filter with its own gain control, tested alone on complex tones
 * at the audio rate. SdrWaterfall::tick reads a path's spectra and turns them into byte columns
 * around a clamped centre. Input comes from make_iq, which synthesises tones around a dongle
 * centre, and pitch() measures the audio with a windowed FFT.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "codecs/fft.hpp"
#include "fakes/rtl_tcp_fake.hpp"
#include "receiver/sdr_signal.hpp"

using namespace quorin;
using namespace quorin::receiver;
using quorin::test::IqTone;
using quorin::test::make_iq;

namespace {

// The dongle sits 100 kHz above the wanted frequency, so each path below is built with an offset
// of kWanted - kCentre = -100000 Hz.
constexpr int64_t kWanted = 7'074'000;
constexpr int64_t kCentre = kWanted + 100'000;

// audio gathers every block in order; smeter holds one reading for each block, so its last entry
// is the most settled one.
struct Run {
  std::vector<float> audio;
  std::vector<float> smeter;
};

// Streams `pairs` pairs of the tones through a path in pieces of `piece` bytes.
Run run_path(SdrSignalPath& path, const std::vector<IqTone>& tones, size_t pairs, size_t piece = 32768,
             int64_t centre = kCentre) {
  // iq is a byte buffer sliced into pieces below, so its size counts bytes, not pairs.
  const auto iq = make_iq(tones, centre, pairs);
  Run r;
  for (size_t at = 0; at < iq.size(); at += piece) {
    // The last piece is shorter. For example, 480000 pairs are 960000 bytes, which makes 29 pieces
    // of 32768 bytes and a final one of 9728.
    const size_t n = std::min(piece, iq.size() - at);
    // A piece may complete no block or several, so the callback runs any number of times for each
    // call of process().
    path.process(std::span(iq.data() + at, n), [&](std::span<const float> a, float db) {
      r.audio.insert(r.audio.end(), a.begin(), a.end());
      r.smeter.push_back(db);
    });
  }
  return r;
}

// The strongest audio frequency of the last 4096 samples, in Hz.
double pitch(const std::vector<float>& audio) {
  // Needs at least 4096 samples of audio, since first is computed as size - 4096 on unsigned
  // values; callers assert more than that first.
  std::vector<std::complex<float>> x(4096);
  const size_t first = audio.size() - x.size();
  for (size_t n = 0; n < x.size(); ++n)
    x[n] = audio[first + n] * static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 4096.0));
  codecs::fft_radix2_in_place(x.data(), x.size());
  // Bin 0 (DC) is skipped. Only the lower half is searched because the audio is real, so the upper
  // half mirrors it.
  size_t best = 1;
  for (size_t k = 1; k < x.size() / 2; ++k)
    if (std::abs(x[k]) > std::abs(x[best])) best = k;
  // Each bin is kSdrAudioRate / 4096 Hz wide; the 6 Hz tolerance used by the callers must hold
  // that resolution.
  return static_cast<double>(best) * kSdrAudioRate / x.size();
}

}  // namespace

// Each byte maps to (b - 127.5) / 127.5, with the first argument as the real part: 127 gives
// -0.5/127.5, 128 gives +0.5/127.5, 255 gives 1.0 and 0 gives -1.0.
TEST(SdrSignal, ByteConversion) {
  EXPECT_NEAR(iq_to_complex(127, 128).real(), -0.5f / 127.5f, 1e-7);
  EXPECT_NEAR(iq_to_complex(127, 128).imag(), 0.5f / 127.5f, 1e-7);
  EXPECT_FLOAT_EQ(iq_to_complex(255, 0).real(), 1.0f);
  EXPECT_FLOAT_EQ(iq_to_complex(255, 0).imag(), -1.0f);
}

// The decimator carries leftover pairs from one call to the next. 79 pairs give nothing, one more
// pair completes the first output, and 160 further pairs give two more. An empty callback must be
// accepted.
TEST(SdrSignal, DecimatorGivesOneOutputPerEightyPairs) {
  SdrSignalPath path(-100'000, "usb", 200, 3000);
  const std::vector<uint8_t> pairs79(2 * 79, 128);
  path.process(pairs79, {});
  EXPECT_EQ(path.narrow().size(), 0u);
  path.process(std::vector<uint8_t>{128, 128}, {});
  EXPECT_EQ(path.narrow().size(), 1u);
  path.process(std::vector<uint8_t>(2 * 160, 128), {});
  EXPECT_EQ(path.narrow().size(), 3u);
}

TEST(SdrSignal, TonesLandAtTheirPitch) {
  struct Case {
    const char* mode;
    int32_t lo, hi;
    IqTone tone;
    double want_hz;
  };
  // The AM and NBFM tones carry 800 Hz and 700 Hz audio in their extra IqTone fields, and that
  // audio is what the demodulator must recover. In LSB, a tone 1500 Hz below the tuned frequency
  // sounds at +1500 Hz.
  const Case cases[] = {
      {"usb", 200, 3000, {kWanted + 1000, 0.3f}, 1000},
      {"lsb", 200, 3000, {kWanted - 1500, 0.3f}, 1500},
      // A carrier on the tuned frequency sounds at the middle of the CW passband.
      {"cw", 300, 900, {kWanted, 0.3f}, 600},
      {"am", 200, 3000, {kWanted, 0.3f, 800, 0.5f}, 800},
      {"nbfm", 200, 3000, {kWanted, 0.3f, 0, 0, 700, 2000}, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SdrSignalPath path(kWanted - kCentre, c.mode, c.lo, c.hi);
    // 480000 pairs make 6000 narrow samples. Asking for 5000 audio samples still leaves more than
    // the 4096 that pitch() reads.
    const auto r = run_path(path, {c.tone}, 480'000);  // half a second
    ASSERT_GE(r.audio.size(), 5000u);
    EXPECT_NEAR(pitch(r.audio), c.want_hz, 6.0);
    // Every sample of every mode must stay within full scale, so the gain control and limiting are
    // checked along with the pitch.
    for (float s : r.audio) ASSERT_TRUE(s >= -1.0f && s <= 1.0f);
  }
}

// A positive f_hz lies above the tuned frequency and a negative one below it. USB passes +lo..+hi,
// LSB mirrors that, and AM passes both sides up to hi. NBFM ignores the cut-offs it is given:
// 300..900 still passes -5000 Hz and stops only 5900 Hz.
TEST(SdrSignal, PassbandsOfTheChannelFilter) {
  struct Case {
    const char* demod;
    int32_t lo, hi;
    double f_hz;
    bool pass;
  };
  const Case cases[] = {
      {"usb", 200, 3000, 1600, true},  {"usb", 200, 3000, -1600, false}, {"usb", 200, 3000, 3600, false},
      {"lsb", 200, 3000, -1600, true}, {"lsb", 200, 3000, 1600, false},
      // 48 Hz wide at +1000 Hz.
      {"cw", 1000, 1000, 1000, true},  {"cw", 1000, 1000, 1200, false},
      {"am", 200, 3000, -2500, true},  {"am", 200, 3000, 3700, false},
      {"am", 100, 1500, 1500, true},   {"am", 100, 1500, -2600, false}, {"am", 0, 8000, 4800, true},
      {"nbfm", 300, 900, -5000, true}, {"nbfm", 300, 900, 5900, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.demod) + " " + std::to_string(c.lo) + ".." + std::to_string(c.hi) + " at " +
                 std::to_string(c.f_hz));
    SdrChannelFilter f(c.demod, c.lo, c.hi);
    // 4000 samples let the filter and its power estimate settle before power() is read.
    for (int n = 0; n < 4000; ++n) {
      const double ph = 2 * std::numbers::pi * c.f_hz * n / kSdrAudioRate;
      f.process({static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))});
    }
    if (c.pass)
      EXPECT_GT(f.power(), 0.8f);
    else
      EXPECT_LT(f.power(), 0.01f);
  }
}

// Doubling in 1387 samples means the gain grows by about 1.0005 per quiet sample. After 20000
// samples that would be about e^10, or 22000, so the cap of 2000 must be what stops it.
TEST(SdrSignal, AgcRecoversAndClamps) {
  struct Case {
    int quiet_samples;
    float want_gain;
  };
  // From the start gain of 1: doubling takes 1387 samples; the gain stops at 2000.
  const Case cases[] = {{1387, 2.0f}, {20000, 2000.0f}};
  for (const auto& c : cases) {
    SdrChannelFilter f("nbfm", 0, 0);
    for (int n = 0; n < c.quiet_samples; ++n) f.process({0.0f, 0.0f});
    // The tolerance is 0.2% of the expected gain.
    EXPECT_NEAR(f.gain(), c.want_gain, c.want_gain * 0.002f);
  }
  // A full-scale tone pulls it down by 0.9 per sample until the output
  // stays near 0.5.
  SdrChannelFilter f("usb", 200, 3000);
  // A unit-amplitude 1600 Hz tone sits inside the USB passband, and the output must never exceed
  // full scale, not even on the first samples before the gain has come down.
  for (int n = 0; n < 400; ++n) {
    const double ph = 2 * std::numbers::pi * 1600 * n / kSdrAudioRate;
    EXPECT_LE(std::fabs(f.process({static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))})), 1.0f);
  }
  // The gain settles near 0.5 for a unit input. The lower bound allows one 0.9 step below that,
  // and the upper bound one growth step of 1.0005 above it.
  EXPECT_GT(f.gain(), 0.5f * 0.9f);
  EXPECT_LE(f.gain(), 0.5f * 1.0005f);
}

// A piece of 32767 bytes ends halfway through an I/Q pair, so the path must keep the odd byte and
// pair it with the first byte of the next piece.
TEST(SdrSignal, OddPiecesKeepThePairing) {
  const std::vector<IqTone> tone{{kWanted + 1200, 0.3f}};
  SdrSignalPath whole(kWanted - kCentre, "usb", 200, 3000), odd(kWanted - kCentre, "usb", 200, 3000);
  const auto a = run_path(whole, tone, 200'000, 32768);
  const auto b = run_path(odd, tone, 200'000, 32767);
  ASSERT_GT(a.audio.size(), 2000u);
  // Blocks end at other places; the samples are the same.
  const size_t n = std::min(a.audio.size(), b.audio.size());
  // Blocks end at different places, so the odd run may still hold up to 300 samples that it has
  // not yet handed out.
  ASSERT_GT(n, a.audio.size() - 300);
  // The comparison is exact: the same samples must result from the same arithmetic, whatever the
  // piece size.
  for (size_t k = 0; k < n; ++k) ASSERT_EQ(a.audio[k], b.audio[k]) << k;
}

TEST(SdrSignal, SMeterFollowsTheSignal) {
  struct Case {
    float amplitude;
    float want_db;  // 10 log10(A^2) - 30
  };
  // From 10 log10(A^2) - 30: A = 0.3 gives 10 log10(0.09) - 30 = -40.46, and A = 0.03 gives
  // -60.46.
  const Case cases[] = {{0.3f, -40.46f}, {0.03f, -60.46f}};
  for (const auto& c : cases) {
    SdrSignalPath path(kWanted - kCentre, "usb", 200, 3000);
    const auto r = run_path(path, {{kWanted + 1500, c.amplitude}}, 480'000, 32768);
    ASSERT_FALSE(r.smeter.empty());
    // The last reading is taken after half a second, when the level has settled.
    EXPECT_NEAR(r.smeter.back(), c.want_db, 1.0);
  }
}

TEST(SdrWaterfall, SpanAndCentreClamp) {
  struct Span {
    unsigned zoom;
    double span;
  };
  // Zooms 0 to 4 show the whole 960 kHz; from zoom 5 at 937.5 kHz the span halves with each step,
  // so zoom 9 is 937.5/16 = 58.59375. It is held at 3 kHz from zoom 14 upward.
  const Span spans[] = {{0, 960}, {4, 960}, {5, 937.5}, {9, 58.59375}, {13, 3.662109375}, {14, 3}, {255, 3}};
  for (const auto& s : spans) EXPECT_DOUBLE_EQ(sdr_wf_span_khz(s.zoom), s.span) << s.zoom;

  struct Case {
    unsigned zoom;
    double wanted_cf_khz;
    double want_cf_khz;
  };
  // x is the dongle centre in kHz (7174).
  const double x = kCentre / 1000.0;
  // At zoom 9 the half span is 29.296875 kHz, so the centre is held within 480 - 29.296875 =
  // 450.703125 kHz of the dongle centre and the line never reaches past the 960 kHz spectrum. At
  // zoom 0 the line always sits on the dongle centre.
  const Case cases[] = {
      {9, x - 100, x - 100},
      {9, x - 574, x - 450.703125},
      {9, x + 600, x + 450.703125},
      {0, x - 300, x},
  };
  SdrSignalPath path(kWanted - kCentre, "usb", 200, 3000);
  // 4096 pairs of silence give the path a spectrum to draw from; the cases need only its centre
  // clamp, not its content.
  path.process(make_iq({}, kCentre, 4096), {});
  for (const auto& c : cases) {
    // A fresh waterfall for each case, so each tick is its first line.
    SdrWaterfall wf;
    const auto line = wf.tick(path, c.zoom, c.wanted_cf_khz, kCentre, kWanted);
    ASSERT_TRUE(line);
    EXPECT_DOUBLE_EQ(line->cf_khz, c.want_cf_khz) << c.zoom << " " << c.wanted_cf_khz;
  }
}

TEST(SdrWaterfall, ToneColumnAtEachZoom) {
  struct Case {
    const char* mode;
    int32_t lo, hi;
    unsigned zoom;
    double tone_hz;  // on the air
    double cf_khz;   // requested line centre
  };
  const Case cases[] = {
      {"usb", 200, 3000, 0, kCentre + 240'000.0, kWanted / 1000.0},  // wide, always on the dongle centre
      {"usb", 200, 3000, 9, kWanted + 10'000.0, kWanted / 1000.0},   // wide
      {"usb", 200, 3000, 12, kWanted + 1'000.0, kWanted / 1000.0},   // narrow
      {"cw", 300, 900, 12, kWanted + 1'000.0, kWanted / 1000.0},     // narrow, centred on wanted - 600 Hz
      {"usb", 200, 3000, 14, kWanted - 1'000.0, kWanted / 1000.0},   // narrow, 3 kHz
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " zoom " + std::to_string(c.zoom));
    SdrSignalPath path(kWanted - kCentre, c.mode, c.lo, c.hi);
    // 4096 × 80 pairs fill 4096 narrow samples, and 16384 pairs follow; the next line checks that
    // the narrow buffer is then usable.
    run_path(path, {{c.tone_hz, 0.2f}}, 4096 * 80 + 16384);
    ASSERT_TRUE(path.narrow().usable());
    SdrWaterfall wf;
    const auto line = wf.tick(path, c.zoom, c.cf_khz, kCentre, kWanted);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->seq, 1u);
    // The expected column is the tone's distance from the left edge in column widths. At zoom 0
    // the line spans 7174 ± 480 kHz, so the tone 240 kHz above the centre falls three quarters of
    // the way across.
    const double left_hz = line->cf_khz * 1000 - line->span_khz * 500;
    const double want_col = (c.tone_hz - left_hz) / (line->span_khz * 1000 / kWfColumns);
    const auto peak = std::max_element(line->bins.begin(), line->bins.end()) - line->bins.begin();
    EXPECT_NEAR(static_cast<double>(peak), want_col, 2.0);
    // The tone stands well above the noise floor, which is drawn at 155.
    EXPECT_GT(line->bins[static_cast<size_t>(peak)], 200);
    // The noise floor shows as 155.
    auto sorted = line->bins;
    std::sort(sorted.begin(), sorted.end());
    // The value one fifth of the way up the sorted columns ignores the few columns of the tone, so
    // it measures the floor.
    EXPECT_NEAR(sorted[kWfColumns / 5], 155, 1);
    const Json j = wf_line_to_value(*line);
    EXPECT_EQ(j["zoom"], c.zoom);
    // 1024 bytes are 342 groups of three, and these encode to 4 × 342 = 1368 Base64 characters.
    EXPECT_EQ(j["bins"].get<std::string>().size(), 1368u);  // Base64 of 1024 bytes
  }
}

TEST(SdrWaterfall, ColumnsOutsideTheSpectrumAndAnEvenFloor) {
  std::vector<float> levels(kWfSamples, -60.0f);
  WaterfallFloor floor;
  // A line wider than the spectrum: the outer columns read -140 dB.
  auto bytes = sdr_waterfall_columns(levels, 2.9296875, 0, 0, 14, floor);
  EXPECT_EQ(bytes[0], 75);  // -140 against a floor of -60: 80 dB below 155
  EXPECT_EQ(bytes[512], 155);
  // The -140 dB columns outside the spectrum do not pull the floor down; it stays at the -60 dB of
  // the real levels.
  EXPECT_FLOAT_EQ(floor.floor, -60.0f);
  // The floor follows a tenth of each step.
  std::fill(levels.begin(), levels.end(), -50.0f);
  bytes = sdr_waterfall_columns(levels, 2.9296875, 0, 0, 12, floor);
  // The floor moves a tenth of the way to the new level: -60 + 0.1 × (-50 + 60) = -59. The middle
  // column then reads 155 + (-50 + 59) = 164, so one unit is one dB.
  EXPECT_FLOAT_EQ(floor.floor, -59.0f);
  EXPECT_EQ(bytes[512], 164);
}
