// CW decoder: lock, mark and gap timing, speed tracking, re-lock and loss of
// the tone on synthetic keying; ebook2cw and multimon-ng as the real peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/cw.hpp"
#include "codecs/ftx_wav.hpp"
#include "digi_signals.hpp"
#include "peers.hpp"
#include "test_util.hpp"

namespace quorin::codecs {
namespace {

constexpr std::uint32_t kRate = 12000;

std::string decode_all(CwDecoder& d, const std::vector<float>& x, std::size_t block = 1024) {
  std::string out;
  for (std::size_t pos = 0; pos < x.size(); pos += block) {
    if (auto r = decode_cw_block(d, std::span<const float>(x.data() + pos, std::min(block, x.size() - pos)))) {
      EXPECT_FALSE(r->text.empty());
      EXPECT_EQ(r->freq_hz, d.tone_hz);
      out += r->text;
    }
  }
  return out;
}

// Edit distance of `got` against `want`, over the length of `want`.
double cer(const std::string& got, const std::string& want) {
  const std::size_t n = got.size(), m = want.size();
  std::vector<std::size_t> prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (got[i - 1] == want[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[m]) / static_cast<double>(std::max<std::size_t>(m, 1));
}

// A decoder locked on 700 Hz that no pause will release during a test.
CwDecoder locked_decoder() {
  CwDecoder d = new_cw_decoder(kRate, 300, 2700);
  d.tone_hz = 700.0f;
  d.coef = static_cast<float>(2 * std::cos(2 * test::kPi * 700.0 / kRate));
  d.cand_hz = 700.0f;
  d.cand_count = 10;
  d.active = true;
  d.hold = 1000;
  return d;
}

// Silence, one mark of `mark_ms`, silence; a little noise throughout.
std::vector<float> one_mark(double mark_ms, double before_ms = 300, double after_ms = 400) {
  std::vector<float> x;
  auto append = [&](double ms, bool on) {
    const std::size_t n = static_cast<std::size_t>(ms * kRate / 1000);
    const std::size_t edge = kRate / 200;
    for (std::size_t i = 0; i < n; ++i) {
      const double k = on ? std::min<double>({1.0, double(i) / edge, double(n - i) / edge}) : 0.0;
      x.push_back(static_cast<float>(0.5 * (0.5 - 0.5 * std::cos(test::kPi * k)) *
                                     std::sin(2 * test::kPi * 700.0 * x.size() / kRate)));
    }
  };
  append(before_ms, false);
  append(mark_ms, true);
  append(after_ms, false);
  test::add_noise(x, 30.0, kRate, 5, 0.125);
  return x;
}

// The tone is found within a few spectrum frames and the audio before the
// lock is read too, with the dot length taken from its first elements: the
// first letter is read, at speeds far from the 60 ms the dot starts at.
TEST(Cw, ReadsFromTheFirstLetterAtAnySpeed) {
  for (double wpm : {20.0, 12.0, 40.0}) {
    SCOPED_TRACE(wpm);
    auto d = new_cw_decoder(kRate, 300, 2700);
    const auto x = test::morse_signal("PARIS PARIS PARIS PARIS", wpm, 700, kRate);
    std::string text;
    double locked_s = -1;
    for (std::size_t pos = 0; pos < x.size(); pos += 1024) {
      if (auto r = decode_cw_block(d, std::span<const float>(x.data() + pos, std::min<std::size_t>(1024, x.size() - pos))))
        text += r->text;
      if (locked_s < 0 && d.tone_hz != 0.0f) locked_s = double(pos) / kRate;
    }
    EXPECT_NEAR(d.tone_hz, 700.0f, 2.0f);
    EXPECT_LT(locked_s, 0.8);
    EXPECT_EQ(text, "PARIS PARIS PARIS PARIS ");
  }
}

TEST(Cw, MarksAgainstTheDotLength) {
  struct Case {
    double mark_ms;
    const char* want;
    float dot_lo, dot_hi;  // dot_ms afterwards
  };
  const Case cases[] = {
      // (keyed marks read a few ms longer than sent: edges and smoothing)
      {14, "", 60, 60},      // under 0.4 dot: ignored
      {100, "E ", 66, 70},   // under 2 dots: a dot, 0.8·60 + 0.2·100
      {130, "T ", 57, 60},   // a dash, 0.9·60 + 0.1·130/3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark_ms);
    auto d = locked_decoder();
    EXPECT_EQ(decode_all(d, one_mark(c.mark_ms)), c.want);
    EXPECT_GE(d.dot_ms, c.dot_lo);
    EXPECT_LE(d.dot_ms, c.dot_hi);
  }
}

TEST(Cw, GapsEndCharactersAndAddOneSpace) {
  struct Case {
    double gap_ms;
    const char* want;
  };
  // Two 60 ms dots; with dot_ms 60 a character ends after 108 ms of gap. The
  // space after the last one comes once text was answered in an earlier block.
  for (const Case c : {Case{80, "I "}, Case{140, "EE "}}) {
    SCOPED_TRACE(c.gap_ms);
    auto d = locked_decoder();
    auto x = one_mark(60, 300, c.gap_ms);
    const auto y = one_mark(60, 0, 400);
    x.insert(x.end(), y.begin(), y.end());
    EXPECT_EQ(decode_all(d, x), c.want);
  }
  // A long pause (20 dot lengths, within the 1.5 s the lock holds) gives one
  // space only.
  auto d = locked_decoder();
  auto x = one_mark(60, 300, 1200);
  for (int i = 0; i < 2; ++i) {
    const auto y = one_mark(60, 0, 1200);
    x.insert(x.end(), y.begin(), y.end());
  }
  EXPECT_EQ(decode_all(d, x), "E E E ");
}

TEST(Cw, DotLengthStaysWithinLimits) {
  for (double wpm : {5.0, 60.0}) {
    SCOPED_TRACE(wpm);
    auto d = new_cw_decoder(kRate, 300, 2700);
    const auto x = test::morse_signal(wpm < 10 ? "TEST TEST" : "TEST TEST TEST TEST TEST TEST TEST TEST", wpm, 700, kRate);
    for (std::size_t pos = 0; pos < x.size(); pos += 1024) {
      decode_cw_block(d, std::span<const float>(x.data() + pos, std::min<std::size_t>(1024, x.size() - pos)));
      ASSERT_GE(d.dot_ms, 20.0f);
      ASSERT_LE(d.dot_ms, 200.0f);
    }
  }
}

TEST(Cw, FollowsSpeedAcrossTheRange) {
  // Speed, pitch (612 is off the spectrum's bins) and SNR in 3 kHz, against
  // the largest character error rate (the whole text counted) that still
  // shows the decoder works.
  struct Case {
    double wpm, pitch, snr, max_cer;
  };
  const std::string msg = "CQ CQ DE K1ABC K1ABC PSE K TEST DE W9XYZ 5NN TU";
  for (const Case c : {Case{12, 612, 10, 0.02}, Case{20, 700, 10, 0.02}, Case{25, 612, 10, 0.02},
                       Case{35, 700, 10, 0.02}, Case{20, 612, 0, 0.4}}) {
    SCOPED_TRACE(testing::Message() << c.wpm << " wpm " << c.pitch << " Hz " << c.snr << " dB");
    auto x = test::morse_signal(msg, c.wpm, c.pitch, kRate, 0.3, 1.0);
    test::add_noise(x, c.snr, kRate, 3, 0.125);
    auto d = new_cw_decoder(kRate, 300, 2700);
    const std::string got = decode_all(d, x);
    EXPECT_LE(cer(got, msg + " "), c.max_cer) << got;
  }
}

TEST(Cw, RelocksOnAMovedToneAndLetsGoOfAVanishedOne) {
  auto d = new_cw_decoder(kRate, 300, 2700);
  auto x = test::morse_signal("TEST TEST TEST", 20, 700, kRate);
  const auto moved = test::morse_signal("TEST TEST TEST", 20, 800, kRate);
  x.insert(x.end(), moved.begin(), moved.end());
  EXPECT_EQ(decode_all(d, x), "TEST TEST TEST TEST TEST TEST ");
  EXPECT_NEAR(d.tone_hz, 800.0f, 2.0f);
  ASSERT_TRUE(d.active);

  // Silence from here (the signal ended half a second ago): the activity
  // outlasts 1.5 s without the tone and ends within 2.5 s.
  const std::vector<float> half_second(kRate / 2, 0.0f);
  decode_cw_block(d, half_second);
  decode_cw_block(d, half_second);
  EXPECT_TRUE(d.active);
  decode_cw_block(d, half_second);
  decode_cw_block(d, half_second);
  EXPECT_FALSE(d.active);
  EXPECT_TRUE(d.symbol.empty());
  EXPECT_FALSE(d.key_down);
  EXPECT_EQ(d.run_len, 0u);
  EXPECT_EQ(d.pending_state, 2);
}

TEST(Cw, MorseTable) {
  struct Case {
    const char* code;
    const char* want;
  };
  for (const Case c : {Case{".-", "A"}, Case{"--..", "Z"}, Case{"-----", "0"}, Case{".----.", "'"}, Case{"-.--.", "("},
                       Case{"-.--.-", ")"}, Case{"-...-", "="}, Case{".-.-.", "+"}, Case{".--.-.", "@"},
                       Case{".-...", "&"}, Case{"...-.-", ">"}, Case{"..--.-", "_"}, Case{"..-..", "\xEF\xBF\xBD"},
                       Case{"...-.", "\xEF\xBF\xBD"}, Case{"........", "\xEF\xBF\xBD"}}) {
    EXPECT_EQ(morse_char(c.code), c.want) << c.code;
  }
}

TEST(Cw, UnusableRatesAndNarrowPassbands) {
  for (std::uint32_t rate : {0u, 100u, 249u, 3999u}) {
    auto d = new_cw_decoder(rate, 300, 2700);
    EXPECT_FALSE(decode_cw_block(d, std::vector<float>(20000, 0.5f))) << rate;
    EXPECT_TRUE(d.samples.empty());
  }
  // A passband under 80 Hz scans no frequency: no tone, no text, no stall.
  auto d = new_cw_decoder(kRate, 650, 720);
  EXPECT_EQ(decode_all(d, test::morse_signal("TEST TEST TEST", 20, 700, kRate)), "");
  EXPECT_EQ(d.tone_hz, 0.0f);
}

// --- ebook2cw and multimon-ng ---------------------------------------------

// ebook2cw's audio from its first word on, clean (as multimon-ng reads it at
// 20 wpm) and with noise down to +6 dB in 3 kHz, at 20 and 30 wpm.
TEST(CwPeer, ReadsEbook2cwFromTheFirstWord) {
  for (const char* tool : {"/usr/bin/ebook2cw", "/usr/bin/ffmpeg", "/usr/bin/multimon-ng"})
    if (!std::filesystem::exists(tool)) MISSING_PEER() << tool << " is not installed";
  test::TempDir dir;
  const std::string d = dir.path().string();
  const std::string sent = "CQ CQ DE K1ABC K1ABC PSE K";
  test::write_file(d + "/text.txt", sent + "\n");
  auto trimmed = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  };
  for (const char* wpm : {"20", "30"}) {
    SCOPED_TRACE(wpm);
    int rc = -1;
    test::run_capture({"/bin/sh", "-c",
                       "cd '" + d + "' && ebook2cw -w " + wpm + " -f 700 -s 12000 -b 64 -q 2 -o cq < text.txt >/dev/null 2>&1 && "
                       "ffmpeg -loglevel error -y -i cq0000.mp3 -ar 12000 -ac 1 cq.wav"},
                      &rc);
    ASSERT_EQ(rc, 0);
    // (multimon-ng itself reads 20 wpm, not 30)
    if (std::string(wpm) == "20") {
      EXPECT_EQ(trimmed(test::run_capture({"multimon-ng", "-q", "-t", "wav", "-a", "MORSE_CW", d + "/cq.wav"})), sent);
    }
    const auto wav = read_wav(d + "/cq.wav");
    ASSERT_TRUE(wav);
    for (double snr : {99.0, 10.0, 6.0}) {
      SCOPED_TRACE(snr);
      auto x = wav->samples;
      if (snr < 99) test::add_noise(x, snr, wav->rate, 11, 0.125 * 0.5);
      auto dec = new_cw_decoder(wav->rate, 300, 2700);
      EXPECT_EQ(trimmed(decode_all(dec, x)), sent);
    }
  }
}

}  // namespace
}  // namespace quorin::codecs
