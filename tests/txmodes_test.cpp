// Transmit waveforms: each generator's audio is measured back by FM or phase
// demodulation, decoded by our own receivers, and by the real peers
// (minimodem, psk31lx, jt9, msk144code) where Debian has one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "audio/txaudio.hpp"
#include "audio/txmodes.hpp"
#include "codecs/digi.hpp"
#include "codecs/ft8.hpp"
#include "codecs/ftx_wav.hpp"
#include "codecs/msk144.hpp"
#include "codecs/sstv.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "logbook/db.hpp"
#include "peers.hpp"
#include "picture_synth.hpp"
#include "pulse_fixture.hpp"
#include "receiver/receiver.hpp"
#include "test_util.hpp"

namespace quorin::audio {
namespace {

using test::error_of;

// The receiver's table the transmit side borrows.
codecs::ftx::CallTable calls;

// kBitMs is one RTTY bit at 45.45 baud, about 22.002 ms.
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kBitMs = 1000.0 / 45.45;
// Build directory holding the tx-wave tool.
const std::string kBin = KESTRELON_BINARY_DIR;

// Frequency of a clean sine over [from, to) ms: for a pure tone
// x[n-1] + x[n+1] = 2 cos(w) x[n], solved by least squares over the window.
double freq_ms(const std::vector<float>& x, double rate, double from_ms, double to_ms) {
  // The window starts at sample 1 or later so that x[n-1] exists, and ends at x.size()-1 or
  // earlier so that x[n+1] exists.
  const auto a = static_cast<std::size_t>(std::max(1.0, from_ms * rate / 1000.0));
  const auto b = std::min(x.size() - 1, static_cast<std::size_t>(to_ms * rate / 1000.0));
  double num = 0, den = 0;
  for (std::size_t n = a; n < b; ++n) {
    num += static_cast<double>(x[n]) * (x[n - 1] + x[n + 1]);
    den += static_cast<double>(x[n]) * x[n];
  }
  // Least squares gives cos w = num / (2 den); for 1000 Hz at 12000 Hz, w = pi/6 and cos w ≈
  // 0.866. The clamp keeps acos defined when noise or a changing amplitude pushes the ratio past
  // ±1.
  return std::acos(std::clamp(num / (2 * den), -1.0, 1.0)) * rate / kTwoPi;
}
double freq_around(const std::vector<float>& x, double rate, double centre_ms, double half_ms) {
  return freq_ms(x, rate, centre_ms - half_ms, centre_ms + half_ms);
}

// Runs a program with its error output joined to its standard output.
std::string run_joined(std::vector<std::string> argv, int* rc) {
  // sh receives the program as $0 and its arguments as $@. exec replaces the shell, so the return
  // code is the program's own, and 2>&1 merges its error output.
  argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  return test::run_capture(argv, rc);
}

// ---- RTTY ------------------------------------------------------------------

// The Baudot codes of a transmission, read by FM demodulation at every bit
// centre after the 1.5 s lead; start and stop bits are checked on the way.
std::vector<int> rtty_codes(const std::vector<float>& x, std::uint32_t rate, double mark) {
  const double total_ms = x.size() * 1000.0 / rate;
  // The length is a fixed 1700 ms (1500 ms lead plus 200 ms tail) plus n codes of 7.5 bits each; n
  // is solved from the total length, and the next line checks the length within half a sample.
  const auto n = static_cast<int>(std::lround((total_ms - 1700.0) / (7.5 * kBitMs)));
  EXPECT_NEAR(static_cast<double>(x.size()), (1700.0 + n * 7.5 * kBitMs) * rate / 1000.0, 0.51);
  auto bit_at = [&](double t) {
    const double f = freq_around(x, rate, t, kBitMs / 4);
    // Mark is the given tone and space lies 170 Hz below it, each accepted within 30 Hz; anything
    // else records a failure and reads as -1.
    if (std::fabs(f - mark) < 30) return 1;
    if (std::fabs(f - (mark - 170)) < 30) return 0;
    ADD_FAILURE() << "neither mark nor space at " << t << " ms: " << f << " Hz";
    return -1;
  };
  std::vector<int> codes;
  for (int i = 0; i < n; ++i) {
    // Code i starts after the lead at 7.5-bit spacing. The start bit is read at its centre (0.5
    // bit), the five data bits at 1.5 to 5.5 with the least significant first, and the 1.5 stop
    // bits at their centre, 6.75.
    const double t0 = 1500.0 + i * 7.5 * kBitMs;
    EXPECT_EQ(bit_at(t0 + 0.5 * kBitMs), 0) << "start bit of code " << i;
    int code = 0;
    for (int j = 0; j < 5; ++j) code |= bit_at(t0 + (j + 1.5) * kBitMs) << j;
    EXPECT_EQ(bit_at(t0 + 6.75 * kBitMs), 1) << "stop bits of code " << i;
    codes.push_back(code);
  }
  return codes;
}

// Every transmission starts with six pairs of alternating codes and the space code 4; minimodem
// prints these as "RYRYRYRYRYRY ".
const std::vector<int> kRyPreamble = {10, 21, 10, 21, 10, 21, 10, 21, 10, 21, 10, 21, 4};

TEST(RttyWave, CodesShiftsAndLengths) {
  struct Case {
    std::string text;
    std::vector<int> codes;  // after the preamble
    float tone = 2125;
    std::uint32_t rate = 12000;
  };
  // Shift codes 31 and 27 are sent before a character whose shift differs from the current one,
  // and again after a space. Characters without a code (NUL, +, =, %, *, tab, é) send nothing.
  const Case cases[] = {
      {"", {}},
      // After a space the shift is sent again: here after the preamble's space.
      {"cq", {31, 14, 23}},
      {"599", {27, 16, 24, 24}},
      {"5NN", {27, 16, 31, 12, 12}},
      {"599 5NN", {27, 16, 24, 24, 4, 27, 16, 31, 12, 12}},
      {"73 73", {27, 7, 1, 4, 27, 7, 1}},
      {"A\nB", {31, 3, 8, 2, 25}},
      {"\r\n", {8, 2, 8, 2}},
      {"DON'T", {31, 9, 24, 12, 27, 11, 31, 16}},  // the apostrophe is code 11
      {"\a", {27, 5}},                             // the bell is code 5
      {std::string("Q\0+=%*\tZ", 8), {31, 23, 17}},
      {"\xc3\xa9", {}},          // É is not in the alphabet
      {"\xc3\x9f", {31, 5, 5}},  // ß upper-cases to SS
      {"599 5NN", {27, 16, 24, 24, 4, 27, 16, 31, 12, 12}, 1500},
      {"599 5NN", {27, 16, 24, 24, 4, 27, 16, 31, 12, 12}, 2125, 8000},
      {"599 5NN", {27, 16, 24, 24, 4, 27, 16, 31, 12, 12}, 2125, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.tone) + " Hz, " + std::to_string(c.rate));
    // Cases that leave tone and rate unset use 2125 Hz at 12000 Hz.
    const auto x = rtty_wave(c.text, c.tone, c.rate);
    auto want = kRyPreamble;
    want.insert(want.end(), c.codes.begin(), c.codes.end());
    EXPECT_EQ(rtty_codes(x, c.rate, c.tone), want);
  }
  // The empty text: 1.5 s lead, 13 characters of 7.5 bits, 200 ms tail.
  EXPECT_EQ(rtty_wave("", 2125, 12000).size(), static_cast<std::size_t>(std::llround(3845.2145 * 12)));
  // 1500 + 13 × 7.5 × 22.0022 + 200 = 3845.2145 ms; at 12 samples per ms that is 46142.57, rounded
  // to 46143.
  EXPECT_EQ(rtty_wave("", 2125, 12000).size(), 46143u);
}

// minimodem decodes the files written by the tx-wave tool; space is given as mark - 170 Hz for
// each case.
TEST(RttyWave, MinimodemDecodesTheToolsFiles) {
  if (test::find_tool("minimodem").empty()) MISSING_PEER() << "minimodem is not installed";
  test::TempDir dir;
  struct Case {
    std::vector<std::string> tx;
    std::string text;
    std::string mark, space;
  };
  const Case cases[] = {
      {{}, "CQ DE K1ABC 599 5NN DON'T 73 73", "2125", "1955"},
      {{"--hz", "1500"}, "599 5NN", "1500", "1330"},
      {{"--rate", "8000"}, "RST 579 AT 8000", "2125", "1955"},
      {{"--rate", "44100"}, "RST 579 AT 44100", "2125", "1955"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string wav = (dir.path() / "out.wav").string();
    std::vector<std::string> argv{kBin + "/tx-wave", "rtty"};
    argv.insert(argv.end(), c.tx.begin(), c.tx.end());
    argv.insert(argv.end(), {c.text, wav});
    int rc = -1;
    run_joined(argv, &rc);
    ASSERT_EQ(rc, 0);
    const auto out = test::run_capture({"minimodem", "--rx", "rtty", "-q", "-M", c.mark, "-S", c.space, "-f", wav});
    // With -q, minimodem prints only the decoded text: the preamble followed by the sent text.
    EXPECT_EQ(out, "RYRYRYRYRYRY " + c.text);
  }
}

// ---- PSK31 -----------------------------------------------------------------

// The bits of a transmission: the envelope's sign at every bit start, read by
// correlation with the carrier; a bit is 1 when the sign stays.
std::vector<int> psk31_bits_of(const std::vector<float>& x, std::uint32_t rate, double tone) {
  // len is the bit length in samples: 384 at 12000 Hz, 256 at 8000 Hz and 1411.2 at 44100 Hz.
  const float len = static_cast<float>(rate) / 31.25f;
  const auto bits = static_cast<std::size_t>(std::lround(static_cast<double>(x.size()) / len));
  // Bit edges are rounded from k × len, so fractional lengths alternate between 1411 and 1412
  // samples; the total must land exactly on an edge.
  auto edge = [&](std::size_t k) { return static_cast<std::size_t>(std::lround(static_cast<float>(k) * len)); };
  EXPECT_EQ(x.size(), edge(bits));
  auto sign_over = [&](std::size_t a, std::size_t b) {
    double s = 0;
    // The phase is reduced with fmod before sin, which keeps the argument small and precise deep
    // into long signals.
    for (std::size_t m = a; m < b; ++m) s += x[m] * std::sin(std::fmod(kTwoPi * tone * static_cast<double>(m) / rate, kTwoPi));
    return s > 0 ? 1 : -1;
  };
  const std::size_t eighth = static_cast<std::size_t>(len / 8);
  std::vector<int> signs;
  // The carrier's sign is read over the first eighth of each bit, plus the last eighth of the
  // signal, giving bits + 1 signs. The first sign must be positive.
  for (std::size_t k = 0; k < bits; ++k) signs.push_back(sign_over(edge(k), edge(k) + eighth));
  signs.push_back(sign_over(x.size() - eighth, x.size()));
  EXPECT_EQ(signs[0], 1);
  std::vector<int> out;
  // The coding is differential: a sign that stays is a 1, a reversal is a 0.
  for (std::size_t k = 0; k < bits; ++k) out.push_back(signs[k + 1] == signs[k] ? 1 : 0);
  return out;
}

TEST(Psk31Wave, BitsAndLengths) {
  struct Case {
    std::string text;
    std::string code_bits;  // between preamble and postamble
    std::uint32_t rate;
    std::size_t samples;
  };
  // Each wave is 64 reversal bits, the character's code with its gap, then 16 steady bits. The
  // empty text is 80 × 384 = 30720 samples, and "e" adds 4 bits (84 × 384 = 32256). At 44100 Hz,
  // 84 × 1411.2 = 118540.8 rounds to 118541.
  const Case cases[] = {
      {"", "", 12000, 30720},  // 80 bits of exactly 384 samples
      {"e", "1100", 12000, 32256},
      {"E", "111011100", 12000, 34176},  // cases are not converted
      {"\t\xc3\xa9", "", 12000, 30720},  // no code: not even the gap
      {std::string("\n\r\0", 3), "11101001111100101010101100", 12000, 40704},
      {"", "", 8000, 20480},
      {"", "", 44100, 112896},  // bits of 1411 or 1412 samples
      {"e", "1100", 44100, 118541},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.rate));
    const auto x = psk31_wave(c.text, 1000, c.rate);
    ASSERT_EQ(x.size(), c.samples);
    // The expected bits are 64 zeros, then the code bits, then 16 ones.
    std::vector<int> want(64, 0);
    for (char b : c.code_bits) want.push_back(b - '0');
    want.insert(want.end(), 16, 1);
    EXPECT_EQ(psk31_bits_of(x, c.rate, 1000), want);
  }
  // A reversal passes through zero at mid-bit; the steady carrier keeps full amplitude.
  const auto x = psk31_wave("", 1000, 12000);
  EXPECT_LT(std::fabs(x[10 * 384 + 192]), 1e-5f);
  // The peak is measured inside the postamble, stopping 120 samples short of the end where the
  // wave fades out.
  EXPECT_GT(*std::max_element(x.end() - 16 * 384, x.end() - 120), 0.999f);
}

TEST(Psk31Wave, CarrierPhaseStaysExactForMinutes) {
  // About three minutes of audio: the steady carrier at the end still is the
  // sine of the exact phase of its sample number.
  const auto x = psk31_wave(std::string(1400, 'e'), 1234.5f, 12000);
  ASSERT_GT(x.size(), 12000u * 170);
  auto carrier = [](std::size_t m) { return std::sin(std::fmod(kTwoPi * 1234.5 * static_cast<double>(m) / 12000.0, kTwoPi)); };
  // The window lies inside the final steady bits and stops before the closing fade.
  const std::size_t from = x.size() - 15 * 384, to = x.size() - 120;
  double corr = 0;
  for (std::size_t m = from; m < to; ++m) corr += x[m] * carrier(m);
  // After many reversals the carrier can end in either phase, so the sign is taken from the
  // correlation before each sample is compared.
  const double s = corr > 0 ? 1 : -1;
  double worst = 0;
  for (std::size_t m = from; m < to; ++m) worst = std::max(worst, std::fabs(x[m] - s * carrier(m)));
  EXPECT_LT(worst, 1e-4);
}

TEST(Psk31Wave, Psk31lxDecodesTheToolsFile) {
  // Run beside the SoundPulse tests this run made them fail (their streams
  // did not open): it runs only when asked, until that is understood.
  if (!std::getenv("KESTRELON_PSK31LX_TEST")) GTEST_SKIP() << "set KESTRELON_PSK31LX_TEST=1 to run psk31lx";
  // Each missing tool stops the test as a missing peer.
  for (const char* tool : {"psk31lx", "pulseaudio", "pactl", "paplay", "tmux"})
    if (test::find_tool(tool).empty()) MISSING_PEER() << tool << " is not installed";
  // psk31lx listens to the default source: the monitor of the private
  // server's "radio" sink, into which the file is played. It runs in a tmux
  // server of its own, whose screen shows what it received.
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  const auto dir = pulse.dir();
  const std::string wav = (dir / "out.wav").string(), sock = (dir / "tmux.sock").string();
  const std::string text = "CQ CQ de K1ABC pse k";
  int rc = -1;
  run_joined({kBin + "/tx-wave", "psk31", "--hz", "1200", text, wav}, &rc);
  ASSERT_EQ(rc, 0);
  std::string ini = test::read_file("/usr/share/psk31lx/psk31lx.ini");
  // The system settings are copied with the receive frequency changed from 1000 to 1200 Hz,
  // matching --hz, and written under the fixture's home directory.
  ini.replace(ini.find("FREQ=1000"), 9, "FREQ=1200");
  test::write_file(dir / "home" / ".psk31lx.ini", ini);
  run_joined({"pactl", "set-default-source", "radio.monitor"}, &rc);
  ASSERT_EQ(rc, 0);
  // bash enters the fixture directory and starts psk31lx in a detached 120×40 tmux session on a
  // private socket, so its screen can be captured later.
  run_joined({"bash", "-c", "cd \"$0\" && exec tmux -S \"$1\" new-session -d -s psk -x 120 -y 40 psk31lx", dir.string(), sock}, &rc);
  ASSERT_EQ(rc, 0);
  // The pause gives psk31lx time to start listening before playback begins; the second pause lets
  // it finish showing the text.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  run_joined({"paplay", "-d", "radio", wav}, &rc);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto screen = test::run_capture({"tmux", "-S", sock, "capture-pane", "-p", "-t", "psk"});
  test::run_capture({"tmux", "-S", sock, "kill-server"});
  EXPECT_EQ(rc, 0);
  const auto receive = screen.find("Receive"), status = screen.find("Status");
  // The decoded text must appear between the "Receive" label and the "Status" label on the
  // captured screen.
  ASSERT_TRUE(receive != std::string::npos && status != std::string::npos && receive < status) << screen;
  EXPECT_NE(screen.substr(receive, status - receive).find(text), std::string::npos) << screen;
}

// ---- SSTV ------------------------------------------------------------------

struct Rgb {
  std::uint8_t r, g, b;
};
// Eight vertical bars of 40 pixels.
const Rgb kBars[8] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},  {0, 255, 0},
                      {0, 0, 255},   {128, 64, 32},   {10, 200, 90}, {255, 255, 0}};
// Each row holds 320 pixels of 3 bytes, and pixel x takes the colour of bar x / 40.
std::vector<std::uint8_t> bars_picture(std::uint32_t lines) {
  std::vector<std::uint8_t> p;
  for (std::uint32_t y = 0; y < lines; ++y)
    for (std::uint32_t x = 0; x < 320; ++x) p.insert(p.end(), {kBars[x / 40].r, kBars[x / 40].g, kBars[x / 40].b});
  return p;
}
// Maps a level from 0..255 onto 1500..2300 Hz linearly: 0 gives 1500 Hz, 255 gives 2300 Hz.
double pixel_hz(double v) { return 1500.0 + v * 800.0 / 255.0; }

TEST(SstvWave, Refusals) {
  const std::vector<std::uint8_t> p256(320 * 256 * 3), p240(320 * 240 * 3);
  struct Case {
    const char* mode;
    std::size_t bytes;
    std::string want;
  };
  // Mode names are matched case-sensitively. The size check expects 320 × 256 × 3 = 245760 bytes,
  // or 230400 bytes for the 240-line R36.
  const Case cases[] = {
      {"m1", p256.size(), "SSTV mode m1 is not transmitted"},
      {"M3", p256.size(), "SSTV mode M3 is not transmitted"},
      {"M3", 5, "SSTV mode M3 is not transmitted"},  // the mode is checked first
      {"", 0, "SSTV mode  is not transmitted"},
      {"M1", p256.size() - 1, "picture must be 320\u00d7256 RGB (245760 bytes), got 245759"},
      {"R36", p256.size(), "picture must be 320\u00d7240 RGB (230400 bytes), got 245760"},
      {"S2", p240.size(), "picture must be 320\u00d7256 RGB (245760 bytes), got 230400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The span passes the first c.bytes bytes of a zeroed 256-line picture.
    EXPECT_EQ(error_of([&] { sstv_wave(c.mode, std::span(p256).first(c.bytes), 12000); }), c.want);
  }
}

TEST(SstvWave, HeaderLinePeriodAndLength) {
  struct Case {
    const char* mode;
    std::uint32_t lines;
    int vis;
    double parity_hz;
    double first_line_ms;  // where line 0 starts (after a lone Scottie sync)
    double line_ms;
    double sync_ms;  // where the line's sync pulse starts, from the line start
    double sync_len;
  };
  // The parity bit keeps the count of ones even: code 44 has three ones, so parity is a one (1100
  // Hz); code 40 has two, so parity is a zero (1300 Hz).
  const Case cases[] = {
      {"M1", 256, 44, 1100, 910, 446.446, 0, 4.862},  // code 44 has three ones
      {"M2", 256, 40, 1300, 910, 226.798, 0, 4.862},  // code 40 has two
      {"S1", 256, 60, 1300, 919, 428.22, 279.48, 9},
      {"S2", 256, 56, 1100, 919, 277.692, 179.128, 9},
      {"R36", 240, 8, 1100, 910, 150, 0, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto x = sstv_wave(c.mode, std::vector<std::uint8_t>(320 * c.lines * 3, 0), 12000);
    // The total is the header, then the lines, then a 300 ms tail at 1500 Hz checked at the end;
    // the length must match within one sample.
    const double total = c.first_line_ms + c.lines * c.line_ms + 300;
    EXPECT_NEAR(static_cast<double>(x.size()), total * 12, 1.0);
    // Leader, break, leader, start bit, seven code bits, parity, stop bit.
    EXPECT_NEAR(freq_ms(x, 12000, 20, 290), 1900, 1);
    EXPECT_NEAR(freq_ms(x, 12000, 302, 308), 1200, 1);
    EXPECT_NEAR(freq_ms(x, 12000, 320, 600), 1900, 1);
    EXPECT_NEAR(freq_around(x, 12000, 625, 10), 1200, 1);
    int code = 0;
    for (int i = 0; i < 7; ++i) {
      // The VIS bits are 30 ms long, so bit i is centred at 655 + 30i ms. A one is 1100 Hz and a
      // zero is 1300 Hz, least significant bit first.
      const double f = freq_around(x, 12000, 655 + 30 * i, 10);
      EXPECT_TRUE(std::fabs(f - 1100) < 2 || std::fabs(f - 1300) < 2) << f;
      code |= (f < 1200) << i;
    }
    EXPECT_EQ(code, c.vis);
    EXPECT_NEAR(freq_around(x, 12000, 865, 10), c.parity_hz, 1);
    EXPECT_NEAR(freq_around(x, 12000, 895, 10), 1200, 1);
    if (c.first_line_ms > 910) {
      EXPECT_NEAR(freq_around(x, 12000, 914.5, 3), 1200, 1);
    }
    for (std::uint32_t line : {0u, 1u, c.lines / 2, c.lines - 1}) {
      const double s = c.first_line_ms + line * c.line_ms + c.sync_ms;
      EXPECT_NEAR(freq_ms(x, 12000, s + 0.5, s + c.sync_len - 0.5), 1200, 2) << "line " << line;
      if (line > 0 || c.sync_ms > 0) {  // before line 0 of Martin and Robot 36: the VIS stop bit
        EXPECT_GT(freq_around(x, 12000, s - 0.3, 0.2), 1450) << "line " << line;
      }
      EXPECT_GT(freq_around(x, 12000, s + c.sync_len + 0.3, 0.2), 1450) << "line " << line;
    }
    EXPECT_NEAR(freq_ms(x, 12000, total - 290, total - 20), 1500, 1);
  }
}

TEST(SstvWave, BarColoursInRgbModes) {
  // Channel scans: green, blue, red, each 320 pixels; offsets from the line start.
  struct Case {
    const char* mode;
    double first_line_ms, line_ms, scan_ms;
    double channel_start[3];  // red, green, blue
  };
  const Case cases[] = {
      {"M1", 910, 446.446, 146.432, {4.862 + 0.572 + 2 * 147.004, 4.862 + 0.572, 4.862 + 0.572 + 147.004}},
      {"S1", 919, 428.22, 138.24, {279.48 + 9 + 1.5, 1.5, 1.5 + 138.24 + 1.5}},
  };
  const auto picture = bars_picture(256);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto x = sstv_wave(c.mode, picture, 12000);
    for (std::uint32_t line : {0u, 100u, 255u}) {
      for (int ch = 0; ch < 3; ++ch) {
        const double start = c.first_line_ms + line * c.line_ms + c.channel_start[ch];
        for (int b = 0; b < 8; ++b) {
          const Rgb& col = kBars[b];
          const double v = ch == 0 ? col.r : ch == 1 ? col.g : col.b;
          // Bar b is centred at (b + 0.5) eighths of the scan. The window's half-width, scan / 32,
          // is a quarter of a bar, so it stays clear of the bar edges.
          const double centre = start + (b + 0.5) * c.scan_ms / 8;
          EXPECT_NEAR(freq_around(x, 12000, centre, c.scan_ms / 32), pixel_hz(v), 2)
              << "line " << line << " channel " << ch << " bar " << b;
        }
      }
    }
  }
}

TEST(SstvWave, Robot36StudioRangeColours) {
  const auto x = sstv_wave("R36", bars_picture(240), 12000);
  // Line 0 carries Cr, line 1 Cb; both start 106 ms into their line.
  for (std::uint32_t line : {0u, 1u}) {
    SCOPED_TRACE(line);
    // Robot 36 lines are 150 ms long. Luminance starts at 12 ms, giving 11 ms per 40-pixel bar;
    // chroma starts at 106 ms, giving 5.5 ms per bar.
    const double t = 910 + line * 150.0;
    auto lum = [&](int bar) { return freq_around(x, 12000, t + 12 + (bar + 0.5) * 11, 3); };
    auto chroma = [&](int bar) { return freq_around(x, 12000, t + 106 + (bar + 0.5) * 5.5, 1.5); };
    // Studio range sends black as level 16 and white as level 235; the grey bars of both chroma
    // lines sit at 128.
    EXPECT_NEAR(lum(0), pixel_hz(16), 2);   // black
    EXPECT_NEAR(lum(1), pixel_hz(235), 2);  // white: about 2237 Hz
    EXPECT_NEAR(chroma(0), pixel_hz(128), 2);
    EXPECT_NEAR(chroma(1), pixel_hz(128), 2);
    // A tone around 102.25 ms tells the lines apart: 1500 Hz on Cr lines and 2300 Hz on Cb lines.
    // A 1900 Hz porch follows around 105.25 ms.
    EXPECT_NEAR(freq_around(x, 12000, t + 102.25, 1.5), line == 0 ? 1500 : 2300, 2);
    EXPECT_NEAR(freq_around(x, 12000, t + 105.25, 0.5), 1900, 5);
  }
  // Pure red: Cr lies just below 240 and is truncated to 239.
  EXPECT_NEAR(freq_around(x, 12000, 910 + 106 + 2.5 * 5.5, 1.5), pixel_hz(239), 2);
}

std::map<std::uint32_t, std::vector<std::uint8_t>> receive_sstv(const std::vector<float>& x) {
  auto d = codecs::new_sstv_decoder(12000);
  std::map<std::uint32_t, std::vector<std::uint8_t>> rows;
  // The decoder is fed 4096-sample blocks. Only PictureLine events are kept, keyed by row, and a
  // later event for the same row replaces the earlier one.
  for (std::size_t pos = 0; pos < x.size(); pos += 4096)
    for (auto& e : codecs::decode_sstv_block(d, std::span<const float>(x).subspan(pos, std::min<std::size_t>(4096, x.size() - pos))))
      if (auto* l = std::get_if<codecs::PictureLine>(&e)) rows[l->y] = std::move(l->rgb);
  return rows;
}

TEST(SstvWave, OurReceiverReadsEachFamily) {
  struct Case {
    const char* mode;
    std::uint32_t lines;
    double worst;  // mean error per channel, in levels, at the best pixel shift
  };
  // The receiver places pixels within a few columns (its own tests allow
  // width/100 + 3). Robot 36 is sent in studio range (16..235) and read back
  // with the plain inverse, which costs up to 20 levels near black and white.
  const Case cases[] = {{"M2", 256, 10}, {"S2", 256, 10}, {"R36", 240, 22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto pic = test::make_test_picture(320, c.lines);
    auto x = sstv_wave(c.mode, pic.rgb, 12000);
    // One second of trailing silence follows the picture before decoding.
    x.resize(x.size() + 12000, 0.0f);
    const auto rows = receive_sstv(x);
    ASSERT_EQ(rows.size(), c.lines);
    std::vector<std::vector<std::uint8_t>> ordered;
    for (auto& [y, rgb] : rows) ordered.push_back(rgb);
    const auto e = test::best_shift_error(pic, ordered, 0, c.lines, 8);
    EXPECT_LT(e.error.worst(), c.worst) << e.error.r << " " << e.error.g << " " << e.error.b;
    // The best-fitting pixel shift must be within 6 columns.
    EXPECT_LE(std::abs(e.shift), 6);
  }
  // Mid-grey survives Robot 36's two colour formulas within a few levels
  // (studio luminance 125, then the receiver's truncations), away from the edges.
  auto x = sstv_wave("R36", std::vector<std::uint8_t>(320 * 240 * 3, 128), 12000);
  x.resize(x.size() + 12000, 0.0f);
  const auto rows = receive_sstv(x);
  ASSERT_EQ(rows.size(), 240u);
  for (const auto& [y, rgb] : rows)
    for (std::size_t i = 24 * 3; i < 296 * 3; ++i) ASSERT_NEAR(rgb[i], 128, 7) << "line " << y << " byte " << i;
}

// ---- MSK144 ----------------------------------------------------------------

constexpr const char* kMsk = "K1ABC W9XYZ EN37";

TEST(Msk144Wave, LengthsAndRefusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    float secs;
    std::size_t frames;
  };
  // Never longer than asked; at most the five minutes the watchdog allows.
  for (const Case c : {Case{14, 194}, Case{1, 13}, Case{0.5f, 6}, Case{0, 6}, Case{-3, 6}, Case{nan, 6},
                       Case{300, 4166}, Case{1e9f, 4166}, Case{inf, 4166}}) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(msk144_wave(kMsk, c.secs, 12000, calls).size(), c.frames * 864);
  }
  // The rate is checked before the text, so bad text at 48000 Hz still gets the rate refusal.
  EXPECT_EQ(error_of([] { msk144_wave(kMsk, 14, 48000, calls); }), "MSK144 is made at 12 kHz");
  EXPECT_EQ(error_of([] { msk144_wave("HI #1", 14, 48000, calls); }), "MSK144 is made at 12 kHz");
  for (const char* text : {"HI #1", "THIS TEXT IS FAR TOO LONG TO CARRY", "HELLO WORLD 12"})
    EXPECT_EQ(error_of([text] { msk144_wave(text, 14, 12000, calls); }), "not a message MSK144 can carry") << text;
}

TEST(Msk144Wave, RampsOnlyTouchTheEnds) {
  // raw is the unramped encoding: 13 frames at 1500 Hz and amplitude 1.
  const auto raw = *codecs::encode_msk144_wave(kMsk, 1500.0f, 13, 1.0f, calls);
  const auto x = msk144_wave(kMsk, 1, 12000, calls);
  ASSERT_EQ(x.size(), raw.size());
  EXPECT_EQ(x.front(), 0.0f);
  EXPECT_EQ(x.back(), 0.0f);
  for (std::size_t j : {1u, 60u, 119u}) {
    // The ramps are raised cosines over 120 samples: w(0) = 0, w(60) = 0.5, and w approaches 1 at
    // 120. They mirror at the end.
    const float w = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * j / 120.0f);
    EXPECT_FLOAT_EQ(x[j], raw[j] * w);
    EXPECT_FLOAT_EQ(x[x.size() - 1 - j], raw[x.size() - 1 - j] * w);
  }
  // Between the ramps the samples are exactly the raw ones.
  EXPECT_TRUE(std::equal(x.begin() + 120, x.end() - 120, raw.begin() + 120));
}

TEST(Msk144Wave, EveryFrameHoldsTheChannelSymbolsOfMsk144code) {
  if (test::find_tool("msk144code").empty()) MISSING_PEER() << "msk144code is not installed";
  std::istringstream lines(test::run_capture({"msk144code", kMsk}));
  std::string line, symbols;
  while (std::getline(lines, line))
    if (line.find("Channel symbols") != std::string::npos)
      while (std::getline(lines, line) && !line.empty()) symbols += line.substr(line.find_first_not_of(' '));
  ASSERT_EQ(symbols.size(), 144u);

  // FM demodulation: one tone per 6 samples, 2000 Hz for a 1. Tones inside
  // the 120-sample end ramps are not read (the amplitude changes under them).
  const auto x = msk144_wave(kMsk, 1, 12000, calls);
  const std::size_t frames = x.size() / 864;
  std::vector<std::string> got(frames);
  for (std::size_t frame = 0; frame < frames; ++frame)
    for (std::size_t k = 0; k < 144; ++k) {
      const std::size_t at = frame * 864 + k * 6;
      const double ms = at / 12.0;
      // Each of the 144 symbols spans 6 samples (144 × 6 = 864). The frequency is read over the
      // inner 4 samples, and above 1500 Hz counts as a 1; symbols touching either 120-sample ramp
      // become '?'.
      got[frame] += at < 120 || at + 6 > x.size() - 120 ? '?' : freq_ms(x, 12000, ms + 1 / 12.0, ms + 5 / 12.0) > 1500 ? '1' : '0';
    }
  // The rotation of the symbols that the first full frame shows holds for every frame.
  const std::size_t rot = (symbols + symbols).find(got[1]);
  ASSERT_NE(rot, std::string::npos) << got[1];
  for (std::size_t frame = 0; frame < frames; ++frame)
    for (std::size_t k = 0; k < 144; ++k) {
      if (got[frame][k] == '?') continue;
      ASSERT_EQ(got[frame][k], symbols[(k + rot) % 144]) << "frame " << frame << " tone " << k;
    }
}

TEST(Msk144Wave, OurReceiverReadsIt) {
  auto x = msk144_wave(kMsk, 1, 12000, calls);
  // Trailing silence of 8192 samples follows the wave, and the decoder reads it in 2048-sample
  // blocks.
  x.resize(x.size() + 8192, 0.0f);
  auto d = codecs::new_msk144_decoder(12000, 1500.0f, 100.0f);
  std::vector<std::string> texts;
  for (std::size_t pos = 0; pos < x.size(); pos += 2048)
    for (auto& r : codecs::decode_msk144_block(d, std::span<const float>(x).subspan(pos, std::min<std::size_t>(2048, x.size() - pos))))
      texts.push_back(r.text);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), kMsk);
}

// ---- shared ends -----------------------------------------------------------

TEST(TxWaves, EndsFadeToZeroAndPeaksStayWithinOne) {
  // Each wave must start and end on an exact zero and peak between 0.99 and 1.
  const std::vector<std::pair<const char*, std::vector<float>>> waves = {
      {"rtty", rtty_wave("RYRY", 2125, 12000)},
      {"rtty 44100", rtty_wave("RYRY", 2125, 44100)},
      {"psk31", psk31_wave("e", 1000, 12000)},
      {"sstv", sstv_wave("R36", bars_picture(240), 12000)},
      {"msk144", msk144_wave(kMsk, 0.5f, 12000, calls)},
  };
  for (const auto& [name, x] : waves) {
    SCOPED_TRACE(name);
    ASSERT_GT(x.size(), 1000u);
    EXPECT_EQ(x.front(), 0.0f);
    EXPECT_EQ(x.back(), 0.0f);
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(peak, 0.99f);
  }
}

TEST(TxWaves, OurTextDecodersReadThem) {
  struct Case {
    const char* decoder;
    std::string text;
    std::vector<float> wave;
  };
  // The decoders lock after three one-second scans: a word to lock on first.
  const Case cases[] = {
      {"rtty", "CQ CQ DE K1ABC K1ABC 599 5NN", rtty_wave("VVV VVV CQ CQ DE K1ABC K1ABC 599 5NN  ", 2125, 12000)},
      {"psk31", "CQ CQ de K1ABC pse k", psk31_wave("vvv vvv CQ CQ de K1ABC pse k  ", 1000, 12000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoder);
    // Both decoders are built with the same rate, band and RTTY parameters; the expected text only
    // has to appear somewhere in what they print.
    auto set = codecs::build_text_decoder(c.decoder, 12000, 300, 2700, 45.45f, 170.0f);
    std::string got;
    for (std::size_t pos = 0; pos < c.wave.size(); pos += 1024)
      if (auto t = codecs::decode_text_block(set, std::span<const float>(c.wave).subspan(pos, std::min<std::size_t>(1024, c.wave.size() - pos))))
        got += t->text.text;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
  }
}

// ---- FT8/FT4 ---------------------------------------------------------------

std::vector<std::int16_t> pcm_of(const std::string& b64) {
  // Bytes are read as little-endian 16-bit pairs; an odd trailing byte is dropped.
  const auto bytes = core::base64_decode_lenient(b64);
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8));
  return out;
}

TEST(FtxWave, HalfScaleTruncatedSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    std::int16_t want;
  };
  for (const Case c : {Case{1.0f, 16383}, Case{-1.0f, -16383}, Case{0.5f, 8191}, Case{1e-5f, 0}, Case{3.0f, 32767},
                       Case{-3.0f, -32768}, Case{nan, 0}, Case{inf, 0}, Case{-inf, 0}}) {
    SCOPED_TRACE(c.x);
    // The value is x × 16383.5 truncated toward zero: 1.0 gives 16383.5 → 16383, and 0.5 gives
    // 8191.75 → 8191. Out-of-range values clamp to 32767 or -32768, and NaN or infinities give 0.
    EXPECT_EQ(pcm16_truncated(c.x, 0.5f * 32767.0f), c.want);
  }
}

TEST(FtxWave, CommandAnswersBase64Pcm) {
  App app;
  struct Case {
    bool ft4;
    std::size_t samples;
    std::size_t chars;
  };
  // FT8 is 79 × 1920 = 151680 samples, or 303360 bytes, which base64 at 4 characters per 3 bytes
  // turns into 404480. FT4 is 105 × 576 = 60480 samples, or 120960 bytes, giving 161280
  // characters.
  for (const Case c : {Case{false, 79 * 1920, 404480}, Case{true, 105 * 576, 161280}}) {
    SCOPED_TRACE(c.ft4);
    const auto a = test::call(app, "ftx_wave", {{"text", "CQ K1ABC FN42"}, {"ft4", c.ft4}, {"hz", 1000.0}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    const auto b64 = a.value.get<std::string>();
    EXPECT_EQ(b64.size(), c.chars);
    const auto pcm = pcm_of(b64);
    ASSERT_EQ(pcm.size(), c.samples);
    const auto wave = codecs::synth_ftx_wave(*codecs::encode_ftx_tones("CQ K1ABC FN42", c.ft4, calls), 1000.0, c.ft4, 12000);
    for (std::size_t i = 0; i < pcm.size(); ++i)
      ASSERT_EQ(pcm[i], static_cast<std::int16_t>(wave[i] * 16383.5f)) << i;
    EXPECT_EQ(*std::max_element(pcm.begin(), pcm.end()), 16383);

    // Outside the character set, or free text longer than the 13 characters
    // it can hold: refused, never cut.
    for (const char* text : {"HI #1", "THIS TEXT IS FAR TOO LONG TO CARRY", "HELLO WORLD 12"}) {
      SCOPED_TRACE(text);
      const auto bad = test::call(app, "ftx_wave", {{"text", text}, {"ft4", c.ft4}, {"hz", 1000.0}});
      EXPECT_FALSE(bad.ok);
      EXPECT_EQ(bad.value, "not a message the protocol can carry");
    }
  }
  // A tone beyond float's range makes no samples of undefined value: silence.
  const auto far = test::call(app, "ftx_wave", {{"text", "CQ K1ABC FN42"}, {"ft4", false}, {"hz", 1e300}});
  ASSERT_TRUE(far.ok);
  const auto pcm = pcm_of(far.value.get<std::string>());
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](std::int16_t v) { return v == 0; }));
  // Leaving out hz is refused with the command's argument error.
  EXPECT_EQ(test::call(app, "ftx_wave", {{"text", "CQ K1ABC FN42"}, {"ft4", false}}).value,
            "invalid args `hz` for command `ftx_wave`: command ftx_wave missing required key hz");
}

// The command packs into the receiver's call table, so the answer to a call
// it sent hashed resolves in the receiver's decodes.
TEST(FtxWave, CommandPacksIntoTheReceiversCallTable) {
  App app;
  auto st = std::make_shared<AppState>(logbook::Db());
  // Managing the state is what gives the command a receiver call table to pack into.
  app.manage(st);
  ASSERT_TRUE(test::call(app, "ftx_wave", {{"text", "W9XYZ <PJ4/K1ABC> -11"}, {"ft4", false}, {"hz", 1000.0}}).ok);
  const auto table = st->rx.with([](receiver::ReceiverState& rx) { return rx.calls; });
  // The hashed call in angle brackets must now resolve from its 22-bit hash.
  EXPECT_EQ(table->lookup(codecs::ftx::hash22("PJ4/K1ABC"), 22), "PJ4/K1ABC");
}

TEST(FtxWave, Jt9DecodesTheCommandsAudio) {
  if (test::find_tool("jt9").empty()) MISSING_PEER() << "jt9 is not installed";
  App app;
  test::TempDir dir;
  struct Case {
    bool ft4;
    const char* text;
    double hz;
    double slot_s;
    const char* flag;
    const char* mark;
  };
  // FT8 uses a 15 s slot, the -8 flag and mode mark "~"; FT4 uses a 7.5 s slot, -5 and "+".
  for (const Case c : {Case{false, "CQ K1ABC FN42", 1234, 15, "-8", "~"}, Case{true, "K1ABC W9XYZ R-09", 987, 7.5, "-5", "+"}}) {
    SCOPED_TRACE(c.text);
    const auto a = test::call(app, "ftx_wave", {{"text", c.text}, {"ft4", c.ft4}, {"hz", c.hz}});
    ASSERT_TRUE(a.ok);
    std::vector<float> slot(static_cast<std::size_t>(c.slot_s * 12000), 0.0f);
    const auto pcm = pcm_of(a.value.get<std::string>());
    // The audio starts 6000 samples (0.5 s) into the slot at 1/32767 scale, and is cut off if it
    // runs past the slot.
    for (std::size_t i = 0; i < pcm.size() && 6000 + i < slot.size(); ++i) slot[6000 + i] = pcm[i] / 32767.0f;
    ASSERT_TRUE(codecs::write_wav(dir.path() / "f.wav", slot, 12000));
    const auto out = test::run_capture({"bash", "-c", "cd '" + dir.path().string() + "' && jt9 " + c.flag + " -d 3 f.wav"});
    bool found = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(c.text) == std::string::npos) continue;
      std::istringstream f(line);
      std::string time, mark;
      int snr = 0, hz = 0;
      double dt = 0;
      // A decode line is read as time, SNR, time offset, frequency in Hz and mode mark; the
      // reported frequency must be within 3 Hz of the requested one.
      f >> time >> snr >> dt >> hz >> mark;
      EXPECT_EQ(mark, c.mark) << line;
      EXPECT_NEAR(hz, c.hz, 3) << line;
      found = true;
    }
    EXPECT_TRUE(found) << out;
  }
}

// ---- the tx-wave tool ------------------------------------------------------

TEST(TxWaveTool, UsageRefusalsAndGain) {
  test::TempDir dir;
  const std::string tool = kBin + "/tx-wave", out = (dir.path() / "o.wav").string(),
                    pic = (dir.path() / "p.rgb").string();
  const auto picture = bars_picture(256);
  test::write_file(pic, std::string(picture.begin(), picture.end()));
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string stderr_text;  // for refusals
  };
  // Usage errors exit with 2 and print text starting with "usage: tx-wave". Refusals from the
  // generators exit with 1 and print only their message.
  const Case cases[] = {
      {{}, 2, ""},
      {{"fsk", "T", out}, 2, ""},
      {{"rtty", "T"}, 2, ""},
      {{"rtty", "T", out, "extra"}, 2, ""},
      {{"rtty", "--hz", "abc", "T", out}, 2, ""},
      {{"rtty", "--hz"}, 2, ""},
      {{"rtty", "--secs", "3", "T", out}, 2, ""},
      {{"msk144", "--hz", "1500", "T", out}, 2, ""},
      {{"psk31", "--rate", "0", "T", out}, 2, ""},
      {{"psk31", "--rate", "12000.5", "T", out}, 2, ""},
      {{"sstv", "--mode", "M3", pic, out}, 1, "SSTV mode M3 is not transmitted\n"},
      {{"sstv", "--mode", "R36", pic, out}, 1, "picture must be 320\u00d7240 RGB (230400 bytes), got 245760\n"},
      {{"msk144", "--rate", "48000", "HI #1", out}, 1, "MSK144 is made at 12 kHz\n"},
      {{"msk144", "HI #1", out}, 1, "not a message MSK144 can carry\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int rc = -1;
    const auto text = run_joined(argv, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 2) EXPECT_EQ(text.rfind("usage: tx-wave", 0), 0u) << text;
    else EXPECT_EQ(text, c.stderr_text);
  }
  // No refused call may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(out));

  // The file holds the generator's samples times the transmit gain.
  struct Made {
    std::vector<std::string> args;
    std::vector<float> wave;
    std::uint32_t rate;
  };
  const Made made[] = {
      {{"sstv", "--mode", "M2", pic, out}, sstv_wave("M2", picture, 12000), 12000},
      {{"msk144", "--secs", "2", kMsk, out}, msk144_wave(kMsk, 2, 12000, calls), 12000},
      {{"psk31", "--rate", "8000", "--hz", "700", "e", out}, psk31_wave("e", 700, 8000), 8000},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(m.args[0]);
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), m.args.begin(), m.args.end());
    int rc = -1;
    run_joined(argv, &rc);
    ASSERT_EQ(rc, 0);
    const auto wav = codecs::read_wav(out);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->rate, m.rate);
    ASSERT_EQ(wav->samples.size(), m.wave.size());
    for (std::size_t i = 0; i < m.wave.size(); ++i)
      ASSERT_EQ(std::lround(wav->samples[i] * 32768.0), std::trunc(static_cast<double>(kTxGain * m.wave[i]) * 32767.0)) << i;
  }
}

TEST(WavWriter, NonFiniteSamplesAreSilence) {
  test::TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(codecs::write_wav(dir.path() / "n.wav", {0.5f, nan, inf, -inf, -2.0f}, 12000));
  const auto w = codecs::read_wav(dir.path() / "n.wav");
  ASSERT_TRUE(w);
  // The writer rounds 0.5 × 32767 = 16383.5 up to 16384, clamps -2.0 to -32767, and writes NaN and
  // infinities as 0.
  const std::vector<float> want = {16384 / 32768.0f, 0, 0, 0, -32767 / 32768.0f};
  ASSERT_EQ(w->samples.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(w->samples[i], want[i], 1.0 / 32768) << i;
}

}  // namespace
}  // namespace quorin::audio
