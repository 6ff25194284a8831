// RTTY and PSK31 decoders and the text decoder builder: synthetic signals for
// the protocol cases, minimodem for the real-peer runs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "codecs/digi.hpp"
#include "codecs/ftx_wav.hpp"
#include "digi_signals.hpp"
#include "peers.hpp"
#include "test_util.hpp"

namespace quorin::codecs {
namespace {

// The text of all blocks joined, the frequency of the last text, and when text first appeared.
struct Decoded {
  std::string text;
  float freq = 0;
  double first_text_s = -1;  // audio time of the first text
};

// Feeds x in blocks of `block` samples, the last one shorter. first_text_s is the end of the first
// block that yielded text: with 1024-sample blocks at 12000 Hz, text in the third block gives
// 3072/12000 = 0.256 s. freq is overwritten on each text.
template <class Dec, class Fn>
Decoded run_blocks(Dec& d, const std::vector<float>& x, std::uint32_t rate, Fn decode, std::size_t block = 1024) {
  Decoded r;
  for (std::size_t pos = 0; pos < x.size(); pos += block) {
    const std::span<const float> b(x.data() + pos, std::min(block, x.size() - pos));
    if (auto t = decode(d, b)) {
      if (r.first_text_s < 0) r.first_text_s = static_cast<double>(pos + b.size()) / rate;
      r.text += t->text;
      r.freq = t->freq_hz;
    }
  }
  return r;
}

// Defaults are 12 kHz audio, 45.45 baud and 170 Hz shift.
Decoded rtty(const std::vector<float>& x, std::uint32_t rate = 12000, float baud = 45.45f, float shift = 170.0f) {
  auto d = new_rtty_decoder(rate, baud, shift);
  return run_blocks(d, x, rate, decode_rtty_block);
}

Decoded psk31(const std::vector<float>& x, std::uint32_t rate = 12000) {
  auto d = new_psk31_decoder(rate);
  return run_blocks(d, x, rate, decode_psk31_block);
}

// The symbol clock settles in the first symbols after a lock, which may read
// a stray space before the text.
std::string after_lock(const std::string& s) { return s.rfind(' ', 0) == 0 ? s.substr(1) : s; }

// The size check comes first so compare is never given a start past the end.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Baud and shift outside the accepted ranges (300 and 1500 excluded, 10 and 50 too low, NaN) fall
// back to the 170 Hz shift. The expected slice_len equal an eighth of a bit in samples:
// 12000/45.45 ≈ 264 gives 33, 50 baud gives 240/8 = 30, 299 baud about 40/8 = 5. Names are
// case-sensitive, so "RTTY" fills no slot.
TEST(TextDecoderSet, BuildsByExactNameWithRttyLimits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float baud, shift;
    const char* slot;  // which slot is filled ("" none)
    std::uint32_t slice_len;
    float want_shift;
  };
  const Case cases[] = {
      {"rtty", 300.0f, 1500.0f, "rtty", 33, 170.0f},  // limits excluded: defaults
      {"rtty", 10.0f, 50.0f, "rtty", 33, 170.0f},
      {"rtty", 50.0f, 850.0f, "rtty", 30, 850.0f},
      {"rtty", 299.0f, 1499.0f, "rtty", 5, 1499.0f},
      {"rtty", nan, nan, "rtty", 33, 170.0f},
      {"cw", 0, 0, "cw", 0, 0},
      {"psk31", 0, 0, "psk31", 0, 0},
      {"RTTY", 45.45f, 170.0f, "", 0, 0},
      {"sstv", 45.45f, 170.0f, "", 0, 0},
      {"", 45.45f, 170.0f, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The band edges are passed as -300 and -2700, and the CW slot is expected to hold 300 and
    // 2700.
    const auto set = build_text_decoder(c.name, 12000, -300, -2700, c.baud, c.shift);
    EXPECT_EQ(std::string(c.slot) == "rtty", set.rtty.has_value());
    EXPECT_EQ(std::string(c.slot) == "cw", set.cw.has_value());
    EXPECT_EQ(std::string(c.slot) == "psk31", set.psk31.has_value());
    EXPECT_EQ(std::string(c.slot).empty(), set.empty());
    if (set.rtty) {
      EXPECT_EQ(set.rtty->slice_len, c.slice_len);
      EXPECT_EQ(set.rtty->shift, c.want_shift);
    }
    if (set.cw) {
      EXPECT_EQ(set.cw->lo_hz, 300.0f);
      EXPECT_EQ(set.cw->hi_hz, 2700.0f);
      EXPECT_EQ(set.cw->chunk_len, 48u);
    }
    if (set.psk31) {
      // 384 samples per symbol is 12000 Hz divided by 31.25 baud.
      EXPECT_FLOAT_EQ(set.psk31->sps, 384.0f);
    }
  }
}

// None of these rates gives a decoder that reads anything, whatever the name; the signal is made
// at 8000 Hz for all of them since only rejection is checked.
TEST(TextDecoderSet, RatesOutsideTheDesignYieldNothing) {
  for (std::uint32_t rate : {0u, 1u, 249u, 3999u, 384001u}) {
    SCOPED_TRACE(rate);
    const std::vector<float> x = test::rtty_codes(test::baudot("RYRYRYRYRYRY"), 1130, 960, 45.45, 8000, 1.5, 4.0);
    for (const char* name : {"cw", "rtty", "psk31"}) {
      auto set = build_text_decoder(name, rate, 300, 2700, 45.45f, 170.0f);
      for (std::size_t pos = 0; pos < x.size(); pos += 512)
        EXPECT_FALSE(decode_text_block(set, std::span<const float>(x.data() + pos, std::min<std::size_t>(512, x.size() - pos))));
    }
  }
  // The lowest usable rate works.
  const auto x = test::rtty_codes(test::baudot("RYRYRYRYRYRYRYRYRYRYRYRY"), 1130, 960, 45.45, 4000, 1.5, 3.0);
  // 4000 Hz is the lowest rate that still decodes.
  EXPECT_NE(rtty(x, 4000).text.find("RYRY"), std::string::npos);
}

// The pair is found on spectra of a twelfth of a second; the audio heard
// before the lock is read too, so nothing of the test pattern is lost.
TEST(Rtty, LocksWithinAFractionOfASecondAndReadsFromTheFirstCharacter) {
  auto d = new_rtty_decoder(12000, 45.45f, 170.0f);
  // At 12000 Hz and 45.45 baud this is 264 samples per bit over 8.
  EXPECT_EQ(d.slice_len, 33u);
  const std::string sent = "RYRYRYRYRYRYRYRYRYRYRYRYRYRYRYRYRYRY";
  const auto x = test::rtty_codes(test::baudot(sent), 2130, 1960, 45.45, 12000, 1.5, 0.1);
  Decoded r;
  double locked_s = -1;
  // 600-sample blocks (50 ms) fix the lock time's resolution; the lock counts from the first block
  // after which mark_hz is non-zero.
  for (std::size_t pos = 0; pos < x.size(); pos += 600) {
    const std::span<const float> b(x.data() + pos, std::min<std::size_t>(600, x.size() - pos));
    if (auto t = decode_rtty_block(d, b)) r.text += t->text;
    if (locked_s < 0 && d.mark_hz != 0.0f) locked_s = static_cast<double>(pos + b.size()) / 12000;
  }
  EXPECT_GT(locked_s, 0.0);
  EXPECT_LT(locked_s, 0.6);
  EXPECT_NEAR(d.mark_hz, 2130.0f, 3.0f);
  EXPECT_NEAR(d.space_hz, 1960.0f, 3.0f);
  // The whole sent text, characters heard before the lock included.
  EXPECT_EQ(r.text, sent);
}

TEST(Rtty, ShiftsBellApostropheAndUnshiftOnSpace) {
  using namespace ita2;
  // The same ITA2 code gives a letter or a figure depending on the shift, hence O and nine share
  // 24, and T and five share 16.
  const std::uint8_t Q = 23, S = 5, J = 11, D = 9, O = 24, N = 12, T = 16, nine = 24, five = 16;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> codes;
    std::string want;
  };
  const Case cases[] = {
      {"figures Q is 1", {kFigs, Q, kLtrs, Q}, "1Q"},
      {"US bell and apostrophe", {kFigs, S, J}, "\a'"},
      {"space in figures returns to letters", {kFigs, five, nine, nine, kSpace, D, O, N, kFigs, J, kLtrs, T},
       "599 DON'T"},
      {"line feed kept, carriage return dropped", {Q, kCarriageReturn, kLineFeed, Q}, "Q\nQ"},
      {"letters after LTRS", {kFigs, Q, kLtrs, D}, "1D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A pattern to lock on first, then the case between LTRS characters.
    std::vector<std::uint8_t> codes = test::baudot("RYRYRYRYRYRYRYRYRYRYRYRYRY");
    codes.insert(codes.end(), {kLtrs, kLtrs});
    codes.insert(codes.end(), c.codes.begin(), c.codes.end());
    codes.insert(codes.end(), {kLtrs, kLtrs});
    const auto r = rtty(test::rtty_codes(codes, 2130, 1960, 45.45, 12000));
    ASSERT_TRUE(ends_with(r.text, c.want)) << r.text;
  }
}

TEST(Rtty, LocksOnTonesBetweenSpectrumBins) {
  // Tones off the spectrum's bins (minimodem's defaults among them) and a
  // 50-baud 850 Hz signal lock on the right pair within the first characters.
  struct Case {
    double mark, space, baud;
    float shift;
  };
  // The first two pairs are 45.45 baud with 170 Hz shift at different places in the band, the
  // third 50 baud with 850 Hz shift.
  for (const Case c : {Case{2125, 1955, 45.45, 170.0f}, Case{1678, 1508, 45.45, 170.0f}, Case{2125, 1275, 50, 850.0f}}) {
    SCOPED_TRACE(c.mark);
    const auto x = test::rtty_codes(test::baudot("RYRYRYRYRYRYRYRYRYRYRY CQ CQ DE K1ABC"), c.mark, c.space, c.baud, 12000,
                                    1.5, 0.1);
    auto d = new_rtty_decoder(12000, static_cast<float>(c.baud), c.shift);
    const auto r = run_blocks(d, x, 12000, decode_rtty_block);
    EXPECT_NEAR(d.mark_hz, c.mark, 3);
    EXPECT_NEAR(d.space_hz, c.space, 3);
    // First text by 0.7 s, with nothing of the pattern lost.
    EXPECT_LE(r.first_text_s, 0.7);
    EXPECT_EQ(r.text, "RYRYRYRYRYRYRYRYRYRYRY CQ CQ DE K1ABC");
  }
}

// A steady 1500 Hz tone for five seconds is taken as mark, the space is put 170 Hz below it, and
// no text comes out.
TEST(Rtty, SingleSteadyToneIsReadAsMark) {
  std::vector<float> x(5 * 12000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(2 * test::kPi * 1500.0 * i / 12000.0);
  auto d = new_rtty_decoder(12000, 45.45f, 170.0f);
  const auto r = run_blocks(d, x, 12000, decode_rtty_block);
  EXPECT_NEAR(d.mark_hz, 1500.0f, 1.0f);
  EXPECT_FLOAT_EQ(d.mark_hz - d.space_hz, 170.0f);
  EXPECT_TRUE(r.text.empty()) << r.text;
}

// Noise alone reads nothing; a transmission that fades for longer than the
// hold and comes back is read again from its first character, and what was
// read before the fade is not repeated by the new lock.
TEST(Rtty, NoiseReadsNothingAndAReturningSignalIsReadOnce) {
  std::vector<float> noise(30 * 12000, 0.0f);
  test::add_noise(noise, 0.0, 12000, 3, 0.05);
  // 30 s of noise alone must give no text.
  EXPECT_TRUE(rtty(noise).text.empty()) << rtty(noise).text;

  auto x = test::rtty_codes(test::baudot("CQ CQ DE K1ABC"), 2125, 1955, 45.45, 12000, 1.5, 0.5, 0.0);
  // Six seconds of silence lie between the transmissions; the expected text shows the second one's
  // text follows with nothing added between and nothing repeated.
  x.resize(x.size() + 6 * 12000, 0.0f);  // gone for six seconds
  const auto again = test::rtty_codes(test::baudot("DE W9XYZ K"), 2125, 1955, 45.45, 12000, 1.5, 0.5, 0.5);
  x.insert(x.end(), again.begin(), again.end());
  test::add_noise(x, 10.0, 12000, 4, 0.125);
  EXPECT_EQ(rtty(x).text, "CQ CQ DE K1ABCDE W9XYZ K");
}

// --- minimodem ---------------------------------------------------------------

std::string peer_dir() {
  // Static: one directory for the whole test program, made on the first call and shared by every
  // file written here.
  static test::TempDir dir;
  return dir.path().string();
}

// Writes the text to msg.txt and runs minimodem --tx through sh -c with that file on stdin,
// writing the WAV into the same directory; a non-zero exit fails the test. The args are pasted
// into the command unquoted.
std::string minimodem_file(const std::string& name, const std::string& text, const std::vector<std::string>& args) {
  const std::string wav = peer_dir() + "/" + name;
  test::write_file(peer_dir() + "/msg.txt", text);
  std::vector<std::string> argv{"/bin/sh", "-c", ""};
  std::string cmd = "cd '" + peer_dir() + "' && minimodem --tx";
  for (const auto& a : args) cmd += " " + a;
  cmd += " -f '" + wav + "' < msg.txt";
  argv[2] = cmd;
  int rc = -1;
  test::run_capture(argv, &rc);
  EXPECT_EQ(rc, 0) << cmd;
  return wav;
}

// Runs the receiver directly, without a shell, quiet, and returns what it printed.
std::string minimodem_rx(const std::string& wav, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"minimodem", "--rx"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-q", "-f", wav});
  return test::run_capture(argv);
}

// On a read failure the expectation fails and an empty vector is returned, so the test continues
// and fails on the decode instead.
std::vector<float> load(const std::string& wav) {
  auto w = read_wav(wav);
  EXPECT_TRUE(w.has_value()) << wav;
  return w ? w->samples : std::vector<float>{};
}

bool have_minimodem() { return std::filesystem::exists("/usr/bin/minimodem"); }

// From the first character on, with or without a test pattern before the
// text, at 12 and 48 kHz; minimodem's files start with less than a second of
// mark.
TEST(RttyPeer, ReadsWhatMinimodemReadsFromTheFirstCharacter) {
  if (!have_minimodem()) MISSING_PEER() << "minimodem is not installed";
  const std::string pattern = "RYRYRYRYRYRYRYRY CQ CQ DE K1ABC K1ABC\nUR 599 DON'T\n";
  const std::string bare = "CQ CQ DE K1ABC K\n";
  struct Case {
    const char* name;
    const std::string& msg;
    std::vector<std::string> tx, rx;
    std::uint32_t rate;
    float baud, shift;
  };
  const Case cases[] = {
      {"r45.wav", pattern, {"rtty", "-R", "12000", "-M", "2125", "-S", "1955"}, {"rtty", "-M", "2125", "-S", "1955"},
       12000, 45.45f, 170.0f},
      {"r45bare.wav", bare, {"rtty", "-R", "12000", "-M", "2125", "-S", "1955"}, {"rtty", "-M", "2125", "-S", "1955"},
       12000, 45.45f, 170.0f},
      {"r45bare48.wav", bare, {"rtty", "-R", "48000", "-M", "1615", "-S", "1445"}, {"rtty", "-M", "1615", "-S", "1445"},
       48000, 45.45f, 170.0f},
      {"r50.wav",
       pattern,
       {"50", "--baudot", "--stopbits", "1.5", "-R", "12000", "-M", "2125", "-S", "1275"},
       {"50", "--baudot", "-M", "2125", "-S", "1275"},
       12000,
       50.0f,
       850.0f},
  };
  // minimodem must read its own file back as the message, and the decoder here must read the same
  // file to the same text, from the first character.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = minimodem_file(c.name, c.msg, c.tx);
    const std::string theirs = minimodem_rx(wav, c.rx);
    EXPECT_EQ(theirs, c.msg);
    EXPECT_EQ(rtty(load(wav), c.rate, c.baud, c.shift).text, c.msg);
  }
}

TEST(RttyPeer, NoisySignalAt0dB) {
  // Both read white noise at the signal's power in 3 kHz without error (the
  // curve down to -6 dB, where minimodem still reads it, is in the bench).
  if (!have_minimodem()) MISSING_PEER() << "minimodem is not installed";
  const std::string msg = "RYRYRYRYRYRYRYRY CQ CQ DE K1ABC K1ABC\nUR 599 DON'T\n";
  auto x = load(minimodem_file("clean.wav", msg, {"rtty", "-R", "12000", "-M", "2125", "-S", "1955"}));
  test::add_noise(x, 0.0, 12000, 7);
  // The noisy samples are written out so minimodem reads exactly the audio the decoder here is
  // given.
  const std::string noisy = peer_dir() + "/noisy.wav";
  ASSERT_TRUE(write_wav(noisy, x, 12000));
  EXPECT_EQ(minimodem_rx(noisy, {"rtty", "-M", "2125", "-S", "1955"}), msg);
  EXPECT_EQ(rtty(load(noisy)).text, msg);
}

// --- PSK31 -------------------------------------------------------------------

TEST(Varicode, TableIsSelfSeparating) {
  // Every code is unique, starts and ends with 1 and has no "00", so two zeros always separate
  // characters and any code decodes back to its character.
  std::set<std::string_view> seen;
  for (const auto& e : varicode::kTable) {
    EXPECT_TRUE(seen.insert(e.bits).second) << e.bits;
    EXPECT_EQ(e.bits.front(), '1');
    EXPECT_EQ(e.bits.back(), '1');
    EXPECT_EQ(e.bits.find("00"), std::string_view::npos) << e.ch;
    EXPECT_EQ(varicode::decode(e.bits), e.ch);
  }
  EXPECT_EQ(varicode::encode('e'), "11");
  EXPECT_EQ(varicode::encode(' '), "1");
  // encode gives no code for a tab.
  EXPECT_FALSE(varicode::encode('\t'));  // other control characters are not carried
}

TEST(Psk31, DecodesOffGridCarriers) {
  const std::string text = "CQ CQ de K1ABC k1abc pse k\n";
  // Carriers off whole hertz must be found within 2 Hz and read, less any stray leading space,
  // within 5 s.
  for (double f : {1000.7, 1500.5, 1733.3}) {
    SCOPED_TRACE(f);
    auto d = new_psk31_decoder(12000);
    const auto r = run_blocks(d, test::psk31_signal(text, f, 12000), 12000, decode_psk31_block);
    EXPECT_NEAR(d.tone_hz, f, 2.0);
    EXPECT_EQ(after_lock(r.text), text);
    EXPECT_LE(r.first_text_s, 5.0);
  }
}

TEST(Psk31, WorksAtTheOtherSourceRates) {
  for (std::uint32_t rate : {8000u, 20250u, 48000u}) {
    SCOPED_TRACE(rate);
    // The carrier sits at 1200.3 Hz, off whole hertz, at each rate.
    const auto r = psk31(test::psk31_signal("hello world", 1200.3, rate), rate);
    EXPECT_EQ(after_lock(r.text), "hello world");
  }
}

TEST(Psk31, IdleGivesZerosAndNoText) {
  auto d = new_psk31_decoder(12000);
  const auto x = test::psk31_signal("", 1500, 12000, 400, 0);
  std::string settled;  // text more than a second after the lock
  for (std::size_t pos = 0; pos < x.size(); pos += 1000) {
    const auto r = decode_psk31_block(d, std::span<const float>(x.data() + pos, std::min<std::size_t>(1000, x.size() - pos)));
    // Only text after 4 s (48000 samples) counts, once the lock has settled.
    if (r && pos > 4 * 12000) settled += r->text;
  }
  EXPECT_EQ(d.tone_hz, 1500.0f);
  EXPECT_EQ(settled, "");
  // Idle is a run of zeros; each pair closes an empty character, so at most one zero can be left
  // over.
  EXPECT_LE(d.bits.size(), 1u);  // every pair of zeros closes an (empty) character
  for (auto b : d.bits) EXPECT_EQ(b, 0);
}

TEST(Psk31, SeparatorsAndOverlongRuns) {
  // Raw symbol streams after an idle to lock on, each closed by "1100" ("e")
  // so that the case's own result shows before it.
  struct Case {
    const char* what;
    std::string bits;
    std::string want;
  };
  const Case cases[] = {
      {"code 11 between separators", "0011001100", "ee"},
      {"NUL is passed on", "00101010101100", std::string(1, 0)},
      {"17 bits without separator dropped", "00" + std::string(17, '1') + "001100", "e"},
      {"15 ones are no code", "00" + std::string(15, '1') + "001100", "e"},
      {"control character outside the table", "0011011011110011001100", "ee"},  // VT, then e e
      {"line feed", "0011101001100", "\ne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 110 zeros of idle to lock on, the case's bits, "1100" for a closing e, then 20 zeros to
    // flush. So "0011001100" reads as 00 11 00 11 00, two e's, then the closing e.
    const std::string stream = std::string(110, '0') + c.bits + "1100" + std::string(20, '0');
    const auto r = psk31(test::psk31_bits(stream, 1500.0, 12000));
    EXPECT_EQ(after_lock(r.text), c.want + "e");
  }
}

TEST(Psk31, CarrierIsSoughtBetween300And2800Hz) {
  struct Case {
    double f;
    bool found;
  };
  // 250 and 2900 Hz lie outside the 300 to 2800 Hz search; for them the tone found must be more
  // than 5 Hz away.
  for (const Case c : {Case{250, false}, Case{310, true}, Case{2790, true}, Case{2900, false}}) {
    SCOPED_TRACE(c.f);
    auto d = new_psk31_decoder(12000);
    run_blocks(d, test::psk31_signal("test", c.f, 12000, 150, 20), 12000, decode_psk31_block);
    if (c.found) {
      EXPECT_NEAR(d.tone_hz, c.f, 2.0);
    } else {
      EXPECT_GT(std::fabs(d.tone_hz - c.f), 5.0);
    }
  }
}

}  // namespace
}  // namespace quorin::codecs
