// Signal classifier: the answer gate, the band and region rules, the label
// rules as one table, and whole files from the peer tools (sox, espeak-ng,
// minimodem, ebook2cw, wsprsim, ft8sim) and our own PSK31 synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/classify.hpp"
#include "codecs/ftx_wav.hpp"
#include "digi_signals.hpp"
#include "peers.hpp"
#include "test_util.hpp"

namespace quorin::codecs {
namespace {

constexpr std::uint32_t kRate = 12000;

struct Answer {
  double at_s;  // audio time
  Classification c;
};

// Runs the classifier over the audio as the chain does (blocks of 0.1 s, the
// clock following the audio from `start` Unix seconds).
std::vector<Answer> classify(const std::vector<float>& x, std::uint32_t rate, const std::string& mode = "usb",
                             std::int32_t lo = 300, std::int32_t hi = 2700, double start = 1'800'000'000.0) {
  std::vector<Answer> out;
  const std::size_t block = rate / 10;
  auto clock_at = [&](std::size_t samples) {
    const double t = static_cast<double>(samples) / rate;
    return ClockReading{static_cast<std::int64_t>(std::llround(t * 1000)), start + t};
  };
  auto c = new_classifier(rate, clock_at(0));
  for (std::size_t pos = 0; pos < x.size(); pos += block) {
    const std::span<const float> b(x.data() + pos, std::min(block, x.size() - pos));
    const auto now = clock_at(pos + b.size());
    classifier_push(c, b, now.wall_s);
    if (auto r = classifier_result(c, mode, lo, hi, now)) out.push_back({now.wall_s - start, *r});
  }
  return out;
}

// How often each label was answered.
std::map<std::string, int> labels(const std::vector<Answer>& a, double from_s = 0) {
  std::map<std::string, int> m;
  for (const auto& x : a)
    if (x.at_s >= from_s) ++m[x.c.mode];
  return m;
}

std::string describe(const std::vector<Answer>& a) {
  std::ostringstream s;
  for (const auto& x : a) s << x.at_s << ":" << x.c.mode << "/" << x.c.conf << "/" << x.c.freq_hz << " ";
  return s.str();
}

std::vector<float> sine(double f, double seconds, std::uint32_t rate = kRate, double amp = 0.5) {
  std::vector<float> x(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(amp * std::sin(2 * test::kPi * f * i / rate));
  return x;
}

TEST(Classifier, AnswersOnlyWithAFullRingAndOncePerSecond) {
  auto c = new_classifier(kRate, {5000, 0.0});
  const std::vector<float> half(kRate / 2, 0.1f);
  std::vector<bool> answered;
  for (int i = 1; i <= 8; ++i) {  // half a second of audio and 500 ms per step
    classifier_push(c, half, 0.0);
    answered.push_back(classifier_result(c, "usb", 300, 2700, {5000 + 500 * i, 0.0}).has_value());
  }
  // Ring full after 2 s (step 4); then at most one answer per 1000 ms.
  EXPECT_EQ(answered, (std::vector<bool>{false, false, false, true, false, true, false, true}));
  // Within a second of construction nothing is answered even with a full ring.
  auto d = new_classifier(kRate, {0, 0.0});
  classifier_push(d, std::vector<float>(2 * kRate, 0.1f), 0.0);
  EXPECT_FALSE(classifier_result(d, "usb", 300, 2700, {999, 0.0}));
  EXPECT_TRUE(classifier_result(d, "usb", 300, 2700, {1000, 0.0}));
  // A retune empties the history: two seconds again before an answer.
  reset_classifier(d);
  classifier_push(d, std::vector<float>(kRate, 0.1f), 0.0);
  EXPECT_FALSE(classifier_result(d, "usb", 300, 2700, {5000, 0.0}));
  EXPECT_TRUE(d.levels.size() == 10);
}

TEST(Classifier, RatesOutsideTheDesignNeverAnswer) {
  for (std::uint32_t rate : {0u, 10u, 3999u}) {
    auto c = new_classifier(rate, {0, 0.0});
    classifier_push(c, std::vector<float>(50000, 0.2f), 0.0);
    EXPECT_FALSE(classifier_result(c, "usb", 300, 2700, {10000, 0.0})) << rate;
  }
  // 48 kHz is fine.
  const auto a = classify(sine(1000, 4, 48000), 48000);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back().c.mode, "carrier");
  EXPECT_NEAR(a.back().c.freq_hz, 1000, 30);
}

TEST(Classifier, LevelHistoryIsBounded) {
  auto c = new_classifier(kRate, {0, 0.0});
  for (int i = 0; i < 200; ++i) classifier_push(c, std::vector<float>(kRate / 10, 0.1f), i / 10.0);
  EXPECT_EQ(c.levels.size(), kMaxLevels);
  EXPECT_DOUBLE_EQ(c.levels.front().time, 4.0);
  EXPECT_NEAR(c.levels.back().level_db, -20.0f, 0.01f);
}

TEST(Classifier, FoldsCutoffsIntoAnAudioBand) {
  struct Case {
    std::int32_t lo, hi;
    float want_lo, want_hi;
  };
  const std::int32_t big = std::numeric_limits<std::int32_t>::max(), small = std::numeric_limits<std::int32_t>::min();
  for (const Case c : {Case{-2800, -300, 300, 2800}, Case{-5000, 5000, 50, 3000}, Case{0, 150, 0, 300},
                       Case{300, 2700, 300, 2700}, Case{2700, 300, 300, 2700}, Case{1000, 1100, 900, 1100},
                       Case{small, big, 50, 3000}, Case{small, small, 2800, 3000}}) {
    const auto b = fold_cutoffs(c.lo, c.hi);
    EXPECT_EQ(b.lo_hz, c.want_lo) << c.lo << " " << c.hi;
    EXPECT_EQ(b.hi_hz, c.want_hi) << c.lo << " " << c.hi;
  }
}

TEST(Classifier, SeparatesRegionsAndPeaks) {
  // Spectra in dB with the threshold at 0: bins above 0 belong to regions.
  struct Case {
    const char* what;
    std::vector<float> s;
    std::vector<BinSpan> want;
  };
  const Case cases[] = {
      {"one bin at the threshold is bridged", {-5, 5, 5, 0, 5, 5, -5}, {{1, 5}}},
      {"two bins below split", {-5, 5, 5, -1, -1, 5, 5, -5}, {{1, 2}, {5, 6}}},
      {"valley 8 dB under the weaker peak: one signal", {-5, 30, 20, 16, 24, 10, -5}, {{1, 5}}},
      {"valley 12 dB under the weaker peak: two", {-5, 30, 20, 12, 24, 10, -5}, {{1, 3}, {4, 5}}},
      {"region at the band's edge", {-5, -5, 5, 6, 7}, {{2, 4}}},
      {"nothing above", {-5, 0, -1, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(separate_signals(c.s, 1, c.s.size() - 1, 0.0f), c.want);
  }
}

// A candidate for the label table: keyed (range 20 dB, 20 transitions, duty
// 0.5) or steady, at `freq` Hz, `width` bins wide.
SignalCandidate cand(float freq, std::uint32_t width, float range, std::uint32_t transitions = 20, float duty = 0.5f,
                     float psk = 0.0f, int phase = 0) {
  SignalCandidate c;
  c.freq_hz = freq;
  c.width_bins = width;
  c.p90_db = 50.0f;
  c.p10_db = 50.0f - range;
  c.transitions = transitions;
  c.duty = duty;
  c.psk_ratio_db = psk;
  for (int f = 0; f < 64; ++f) c.envelope.push_back(static_cast<float>(std::sin((f + phase) * 0.7)));
  return c;
}

TEST(Classifier, LabelRulesAndTheirBoundaries) {
  // Envelopes of different phase, so that five or more signals do not read
  // as one broad signal moving together.
  const auto phase_of = [](float f) { return static_cast<int>(f) / 100; };
  const auto keyed = [&](float f) { return cand(f, 8, 20, 20, 0.5f, 0.0f, phase_of(f)); };
  const auto steady = [](float f, std::uint32_t w = 3) { return cand(f, w, 2, 0, 1.0f); };
  const auto psk = [&](float f) { return cand(f, 5, 3, 0, 1.0f, 9.0f, phase_of(f)); };
  const auto digi = [](float f) { return cand(f, 6, 4, 0, 1.0f); };
  struct Case {
    const char* what;
    std::vector<SignalCandidate> cands;
    LabelInputs in;
    bool drifts;
    const char* mode;
    float conf;
    std::uint32_t count;
    float freq;
  };
  auto in = [](float occupied = 100, bool ft8 = false, bool ft4 = false, double wall = 60) {
    return LabelInputs{11.71875f, occupied, false, ft8, ft4, wall};
  };
  std::vector<SignalCandidate> pair{cand(1000, 8, 20), cand(1170, 8, 20)};
  pair[1].envelope.clear();
  for (int f = 0; f < 64; ++f) pair[1].envelope.push_back(-pair[0].envelope[f]);
  auto shifted = [&](float d) {
    auto p = pair;
    p[1].freq_hz = 1000 + d;
    return p;
  };
  // RTTY idle: the space keyed in bursts that spread wide, the mark barely
  // dipping (a range of 4 dB) against them.
  auto idle = [&](float mark_range, std::uint32_t space_width) {
    auto p = pair;
    p[0].width_bins = space_width;
    p[1].p10_db = p[1].p90_db - mark_range;
    p[1].transitions = 24;
    return p;
  };
  auto bpsk = [](float db) {
    auto c = cand(1500, 6, 4, 0, 1.0f);
    c.bpsk_db = db;
    return std::vector<SignalCandidate>{c};
  };
  const Case cases[] = {
      {"empty band", {}, in(100), false, "noise", 0.9f, 0, 0},
      {"wide occupancy, few signals", {steady(1000)}, in(900), false, "broadcast", 0.6f, 1, 0},
      {"a 25-bin signal is broad", {cand(1500, 25, 10)}, in(100), false, "broadcast", 0.6f, 1, 0},
      {"opposed pair at 170 Hz", pair, in(), false, "rtty", 0.85f, 1, 1000},
      {"pair at 150 Hz", shifted(150), in(), false, "rtty", 0.85f, 1, 1000},
      {"pair at 195 Hz", shifted(195), in(), false, "rtty", 0.85f, 1, 1000},
      {"pair at 196 Hz is two cw", shifted(196), in(), false, "cw", 0.8f, 2, 1196},
      {"pair at 450 Hz", shifted(450), in(), false, "rtty", 0.85f, 1, 1000},
      {"pair at 850 Hz", shifted(850), in(), false, "rtty", 0.85f, 1, 1000},
      {"envelopes together: no pair", {cand(1000, 8, 20), cand(1160, 8, 20)}, in(), false, "cw", 0.8f, 2, 1160},
      {"cw: 90 transitions", {cand(700, 8, 20, 90)}, in(), false, "cw", 0.8f, 1, 700},
      {"cw: 91 transitions is not", {cand(700, 8, 20, 91)}, in(), false, "digital", 0.3f, 1, 700},
      {"cw: duty 0.9", {cand(700, 8, 20, 20, 0.9f)}, in(), false, "cw", 0.8f, 1, 700},
      {"cw: duty 0.95 is not", {cand(700, 8, 20, 20, 0.95f)}, in(), false, "digital", 0.3f, 1, 700},
      {"rtty idle: the mark barely moves", idle(4, 16), in(), false, "rtty", 0.85f, 1, 1000},
      {"rtty idle: a space 20 bins wide", idle(4, 20), in(), false, "rtty", 0.85f, 1, 1000},
      {"rtty idle: 21 bins is no pair", idle(4, 21), in(), false, "digital", 0.4f, 1, 1170},
      {"rtty idle: a mark moving 3 dB is no pair", idle(3, 8), in(), false, "cw", 0.8f, 1, 1000},
      {"psk line", {psk(1500)}, in(), false, "psk", 0.75f, 1, 1500},
      {"psk text: its square's line", bpsk(4), in(), false, "psk", 0.75f, 1, 1500},
      {"psk: a square's line 3.9 dB up is not", bpsk(3.9f), in(), false, "digital", 0.4f, 1, 1500},
      {"psk: 9 bins wide is not", {cand(1500, 9, 3, 0, 1.0f, 9.0f)}, in(), false, "digital", 0.3f, 1, 1500},
      {"carrier", {steady(1000)}, in(), false, "carrier", 0.7f, 1, 1000},
      {"carrier: 5 bins is digital", {steady(1000, 5)}, in(), false, "digital", 0.4f, 1, 1000},
      {"drifting carrier, even minute + 60 s", {steady(1500)}, in(100, false, false, 1'800'000'020.0 + 40),
       true, "wspr", 0.7f, 1, 1500},
      {"drifting carrier at 115 s", {steady(1500)}, in(100, false, false, 1'800'000'000.0 + 115), true, "wspr", 0.4f,
       1, 1500},
      {"digital without timing", {digi(1200)}, in(), false, "digital", 0.4f, 1, 1200},
      {"three digital signals", {digi(1000), digi(1200), digi(1400)}, in(), false, "ft8", 0.5f, 3, 1400},
      {"digital with FT8 timing", {digi(1200)}, in(100, true), false, "ft8", 0.9f, 1, 1200},
      {"digital with FT4 timing", {digi(1200)}, in(100, false, true), false, "ft4", 0.85f, 1, 1200},
      {"cw two, psk three: psk", {keyed(500), keyed(900), psk(1300), psk(1700), psk(2100)}, in(), false, "psk", 0.75f,
       3, 2100},
      {"cw two, psk two: cw", {keyed(500), keyed(900), psk(1300), psk(1700)}, in(), false, "cw", 0.8f, 2, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = label_signals(c.cands, "usb", c.in, [&](float) { return c.drifts; });
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_FLOAT_EQ(r.conf, c.conf);
    EXPECT_EQ(r.count, c.count);
    EXPECT_FLOAT_EQ(r.freq_hz, c.freq);
  }
  // The broad answer follows the receive mode.
  for (auto [mode, want] : {std::pair{"sam", "am"}, {"nbfm", "fm"}, {"am", "am"}, {"usb", "broadcast"}})
    EXPECT_EQ(label_signals({}, mode, in(1200), [](float) { return false; }).mode, want) << mode;
}

TEST(Classifier, SlotTimingFromTheLevelHistory) {
  // 16 s of levels from a slot boundary: loud 0.5 … 13 s of each 15 s slot.
  std::deque<LevelEntry> ft8, ft4, flat;
  for (int i = 0; i < 160; ++i) {
    const double t = 1'800'000'000.0 + i / 10.0;
    const double p8 = std::fmod(t, 15.0), p4 = std::fmod(t, 7.5);
    ft8.push_back({t, p8 > 0.5 && p8 < 13.0 ? -10.0f : -30.0f});
    ft4.push_back({t, p4 > 0.5 && p4 < 5.0 ? -10.0f : -30.0f});
    flat.push_back({t, -10.0f});
  }
  EXPECT_TRUE(ft8_slot_timing(ft8));
  EXPECT_TRUE(ft4_slot_timing(ft4));
  EXPECT_FALSE(ft8_slot_timing(flat));
  ft8.resize(99);  // under 100 entries: never
  EXPECT_FALSE(ft8_slot_timing(ft8));
}

// --- whole signals -----------------------------------------------------------

std::vector<float> load(const std::string& path) {
  auto w = read_wav(path);
  EXPECT_TRUE(w.has_value()) << path;
  if (w) {
    EXPECT_EQ(w->rate, kRate);
  }
  return w ? w->samples : std::vector<float>{};
}

bool have(const char* tool) { return std::filesystem::exists(std::string("/usr/bin/") + tool); }

int shell(const std::string& cmd) {
  int rc = -1;
  test::run_capture({"/bin/sh", "-c", cmd}, &rc);
  return rc;
}

TEST(ClassifierSignals, SynthesizedModes) {
  // Own synthesis: RTTY text and RTTY idle (the letters shift over and over:
  // the mark on nearly all the time, the space in short bursts), keyed CW,
  // a PSK31 idle (its reversals make the 31.25 Hz envelope line) and PSK31
  // text (reversals on some symbols only, which the 85 ms analysis frames
  // smooth away; its square holds a line its plain signal lacks).
  auto rtty = test::rtty_codes(test::baudot("CQ CQ DE K1ABC K1ABC PSE K"), 2125, 1955, 45.45, kRate, 1.5, 0.1);
  auto rtty_idle = test::rtty_codes(std::vector<std::uint8_t>(40, ita2::kLtrs), 2125, 1955, 45.45, kRate, 1.5, 0.1);
  auto cw = test::morse_signal("CQ CQ DE K1ABC K1ABC", 20, 700, kRate);
  auto idle = test::psk31_signal("", 1500.5, kRate, 200);
  const char* qso = "CQ CQ de k1abc k1abc pse k, ur rst 599 599 name joe qth boston";
  auto text = test::psk31_signal(qso, 1500.5, kRate, 20);
  auto weak_text = test::psk31_signal(qso, 912.5, kRate, 20);
  for (auto* x : {&rtty, &rtty_idle, &cw, &idle, &text}) test::add_noise(*x, 20, kRate, 2);
  test::add_noise(weak_text, 6, kRate, 3);
  struct Case {
    const char* name;
    const char* want;
    const std::vector<float>* x;
    float freq;
  };
  for (const Case c : {Case{"rtty text", "rtty", &rtty, 1955}, Case{"rtty idle", "rtty", &rtty_idle, 1955},
                       Case{"cw", "cw", &cw, 700}, Case{"psk31 idle", "psk", &idle, 1500.5},
                       Case{"psk31 text", "psk", &text, 1500.5}, Case{"psk31 text at 6 dB", "psk", &weak_text, 912.5}}) {
    SCOPED_TRACE(c.name);
    const auto a = classify(*c.x, kRate);
    const auto m = labels(a);
    EXPECT_GE(m.count(c.want) ? m.at(c.want) : 0, static_cast<int>(a.size()) - 1) << describe(a);
    for (const auto& e : a) {
      if (e.c.mode == c.want) {
        EXPECT_NEAR(e.c.freq_hz, c.freq, 10);
      }
    }
  }
}

TEST(ClassifierSignals, PeerFiles) {
  for (const char* t : {"sox", "espeak-ng", "minimodem", "ebook2cw", "ffmpeg"})
    if (!have(t)) MISSING_PEER() << t << " is not installed";
  test::TempDir dir;
  const std::string d = "cd '" + dir.path().string() + "' && ";
  ASSERT_EQ(shell(d + "sox -n -r 12000 -b 16 c.wav synth 4 sine 1000 vol 0.5"), 0);
  ASSERT_EQ(shell(d + "sox -n -r 12000 -b 16 n.wav synth 4 whitenoise vol 0.3"), 0);
  ASSERT_EQ(shell(d + "espeak-ng -w v.wav 'This is a test of the station receiver. The quick brown fox jumps "
                      "over the lazy dog.' && sox v.wav -r 12000 v12.wav"),
            0);
  ASSERT_EQ(shell(d + "printf 'RYRYRYRYRYRY CQ CQ DE K1ABC\\n' > m.txt && "
                      "minimodem --tx rtty -R 12000 -M 2125 -S 1955 -f r.wav < m.txt"),
            0);
  ASSERT_EQ(shell(d + "echo CQ CQ DE K1ABC K1ABC > t.txt && ebook2cw -w 25 -f 700 -s 12000 -b 64 -q 2 -o cq < t.txt "
                      ">/dev/null 2>&1 && ffmpeg -loglevel error -y -i cq0000.mp3 -ar 12000 -ac 1 cq.wav"),
            0);
  struct Case {
    const char* file;
    const char* rx_mode;
    const char* want;
    double from_s;
  };
  for (const Case c : {Case{"c.wav", "usb", "carrier", 0}, Case{"n.wav", "usb", "noise", 0},
                       Case{"v12.wav", "usb", "voice", 0}, Case{"v12.wav", "sam", "am", 0},
                       Case{"v12.wav", "nbfm", "fm", 0}, Case{"r.wav", "usb", "rtty", 3},
                       Case{"cq.wav", "usb", "cw", 0}}) {
    SCOPED_TRACE(std::string(c.file) + " " + c.rx_mode);
    const auto a = classify(load(dir.path().string() + "/" + c.file), kRate, c.rx_mode);
    ASSERT_FALSE(a.empty());
    const auto m = labels(a, c.from_s);
    int n = 0;
    for (auto& [k, v] : m) n += v;
    EXPECT_EQ(m.count(c.want) ? m.at(c.want) : 0, n) << describe(a);
  }
}

TEST(ClassifierSignals, WsprFromWsprsimSymbols) {
  if (!have("wsprsim")) MISSING_PEER() << "wsprsim is not installed";
  const std::string out = test::run_capture({"wsprsim", "-c", "K1ABC FN42 37"});
  std::vector<int> symbols;
  std::istringstream s(out.substr(out.find(':') + 1));
  for (int v; s >> v;) symbols.push_back(v);
  ASSERT_EQ(symbols.size(), 162u);
  // 4-FSK, 8192 samples per symbol at 12 kHz, tones 12000/8192 Hz apart; ten
  // seconds from 50 s past an even minute (so the answers fall in 52 … 60 s).
  std::vector<float> x;
  double phase = 0;
  for (std::size_t k = 0; k < 15; ++k) {
    const double f = 1500.0 + symbols[k] * 12000.0 / 8192.0;
    for (int n = 0; n < 8192; ++n) {
      x.push_back(static_cast<float>(0.5 * std::sin(phase)));
      phase += 2 * test::kPi * f / kRate;
    }
  }
  const double even_minute = 1'800'000'000.0;  // divisible by 120
  const auto a = classify(x, kRate, "usb", 300, 2700, even_minute + 50);
  const auto m = labels(a);
  ASSERT_GE(m.count("wspr") ? m.at("wspr") : 0, static_cast<int>(a.size()) / 2) << describe(a);
  for (const auto& e : a) {
    if (e.c.mode == "wspr") {
      EXPECT_FLOAT_EQ(e.c.conf, 0.7f);
    }
  }
  // The same signal 5 s before the minute: the two-minute phase gives 0.4.
  for (const auto& e : classify(x, kRate, "usb", 300, 2700, even_minute + 104)) {
    if (e.c.mode == "wspr" && e.at_s > 9) {
      EXPECT_FLOAT_EQ(e.c.conf, 0.4f);
    }
  }
}

TEST(ClassifierSignals, Ft8SlotsFromFt8sim) {
  if (!have("ft8sim")) MISSING_PEER() << "ft8sim is not installed";
  test::TempDir dir;
  ASSERT_EQ(shell("cd '" + dir.path().string() + "' && ft8sim 'K1ABC W9XYZ EN37' 1500 0 0 0 1 10 >/dev/null"), 0);
  auto slot = load(dir.path().string() + "/000000_000001.wav");
  ASSERT_EQ(slot.size(), 15u * kRate);
  std::vector<float> x = slot;
  x.insert(x.end(), slot.begin(), slot.begin() + 5 * kRate);  // 20 s from a slot boundary
  const auto a = classify(x, kRate, "usb", 200, 3000, 1'800'000'000.0);
  for (const auto& e : a) {
    if (e.at_s < 10) {
      EXPECT_FALSE(e.c.mode == "ft8" && e.c.conf > 0.5f) << describe(a);  // under 100 levels
    }
  }
  // Once the window lies inside the second slot's transmission (from 15.5 s).
  const auto late = labels(a, 17.6);
  ASSERT_GE(late.count("ft8") ? late.at("ft8") : 0, 2) << describe(a);
  for (const auto& e : a) {
    if (e.at_s >= 17.6) {
      EXPECT_FLOAT_EQ(e.c.conf, 0.9f) << describe(a);
    }
  }
}

}  // namespace
}  // namespace quorin::codecs
