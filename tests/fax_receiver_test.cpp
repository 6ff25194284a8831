#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/fax.hpp"
#include "picture_synth.hpp"
#include "test_util.hpp"

using namespace quorin::codecs;
using quorin::test::FaxWriter;
using quorin::test::kFaxPixels;

namespace {

struct Timed {
  PictureEvent ev;
  std::size_t at;  // samples fed when the block that produced it ended
};

// A sender and a receiver side by side: whatever the writer has added since
// the last feed goes to the decoder in blocks.
struct Link {
  explicit Link(std::uint32_t rate = 12000, double lpm = 120, double time_scale = 1.0)
      : d(new_fax_decoder(rate)), w(rate, lpm, time_scale) {}
  FaxDecoder d;
  FaxWriter w;
  std::size_t fed = 0;
  std::vector<Timed> events;
  std::size_t block = 600;

  void feed() {
    const auto& s = w.samples();
    while (fed < s.size()) {
      const std::size_t n = std::min(block, s.size() - fed);
      for (auto& e : decode_fax_block(d, std::span(s).subspan(fed, n))) events.push_back({std::move(e), fed + n});
      fed += n;
    }
  }
  double now() const { return static_cast<double>(fed) / d.rate; }

  std::size_t count_lines() const {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const Timed& t) { return std::holds_alternative<PictureLine>(t.ev); }));
  }
  std::vector<PictureDone> dones() const {
    std::vector<PictureDone> out;
    for (const auto& t : events)
      if (auto* p = std::get_if<PictureDone>(&t.ev)) out.push_back(*p);
    return out;
  }
  std::vector<const Timed*> starts() const {
    std::vector<const Timed*> out;
    for (const auto& t : events)
      if (std::holds_alternative<PictureStart>(t.ev)) out.push_back(&t);
    return out;
  }
  std::vector<const PictureLine*> lines() const {
    std::vector<const PictureLine*> out;
    for (const auto& t : events)
      if (auto* p = std::get_if<PictureLine>(&t.ev)) out.push_back(p);
    return out;
  }
  // Start tone and phasing lines; true when the decoder has locked.
  bool begin_transmission(std::uint32_t phasing = 6) {
    w.start_tone(5);
    w.phasing(phasing);
    feed();
    return d.state == FaxState::Receiving;
  }
  // Sender lines until the decoder has completed `lines` picture lines.
  void chart_until(std::uint64_t lines, std::uint32_t& y) {
    while (d.state == FaxState::Receiving && d.lines < lines) {
      w.line(quorin::test::fax_chart_row(y++));
      feed();
    }
  }
};

// Where the chart's bar pattern sits in a decoded line: the shift (pixels,
// −90..90) at which it matches the sent row best.
int chart_offset(const PictureLine& l, std::uint32_t y) {
  const auto want = quorin::test::fax_chart_row(y);
  int best = 0;
  long best_score = -1;
  for (int s = -90; s <= 90; ++s) {
    long score = 0;
    for (int x = 100; x < static_cast<int>(kFaxPixels) - 100; ++x)
      score += (l.rgb[(x + s) * 3] < 128) == (want[x] < 128);
    if (score > best_score) {
      best_score = score;
      best = s;
    }
  }
  return best;
}

}  // namespace

TEST(FaxDecoder, SteadyTonesGiveTheirLevels) {
  struct Case {
    double hz;
    float level;
  };
  for (const Case& c : {Case{1500, 0.0f}, Case{2300, 1.0f}, Case{1900, 0.5f}, Case{1250, 0.0f}, Case{2600, 1.0f}}) {
    Link k;
    k.w.fm().tone(c.hz, 300);
    k.feed();
    EXPECT_NEAR(k.d.level, c.level, 0.01) << c.hz;
    EXPECT_TRUE(k.events.empty());
  }
}

TEST(FaxDecoder, StartAndStopTonesMoveTheState) {
  Link k;
  k.w.start_tone(0.5);  // five windows: not yet
  k.w.silence(2.5);
  k.feed();
  EXPECT_EQ(k.d.state, FaxState::Idle);
  k.w.start_tone(1.0);
  k.feed();
  EXPECT_EQ(k.d.state, FaxState::Phasing);
  k.w.stop_tone(2.0);  // heard while phasing: nothing
  k.feed();
  EXPECT_EQ(k.d.state, FaxState::Phasing);
  EXPECT_TRUE(k.events.empty());
}

TEST(FaxDecoder, RatesBelow4kHzDecodeNothing) {
  FaxWriter w(12000);
  w.start_tone(1);
  w.phasing(6);
  for (std::uint32_t rate : {0u, 1u, 3u, 3999u}) {
    auto d = new_fax_decoder(rate);
    EXPECT_TRUE(decode_fax_block(d, w.samples()).empty()) << rate;
  }
}

// ---- phasing ---------------------------------------------------------------

TEST(FaxPhasing, LocksOnPhasingLinesAt120And60Lpm) {
  struct Case {
    double lpm;
    bool white_pulse;
  };
  for (const Case& c : {Case{120, false}, Case{120, true}, Case{60, false}, Case{60, true}}) {
    SCOPED_TRACE(::testing::Message() << c.lpm << " lpm, white pulse " << c.white_pulse);
    Link k(12000, c.lpm);
    k.w.start_tone(5);
    k.w.phasing(8, c.white_pulse);
    k.feed();
    ASSERT_EQ(k.d.state, FaxState::Receiving);
    EXPECT_NEAR(k.d.samples_per_line, 12000 * 60 / c.lpm, 0.5);
    k.w.phasing(3, c.white_pulse);
    k.feed();
    const auto starts = k.starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto& s = std::get<PictureStart>(starts[0]->ev);
    EXPECT_EQ(s.mode, "FAX");
    EXPECT_EQ(s.width, 1810u);
    EXPECT_EQ(s.height, 1800u);
    const auto lines = k.lines();
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]->y, i);
    // The pulse begins the line, to within the detectors' resolution.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto& px = lines[i]->rgb;
      const auto pulse_at = [&](int x) { return (px[x * 3] > 128) == c.white_pulse; };
      EXPECT_TRUE(pulse_at(60)) << i;
      EXPECT_FALSE(pulse_at(200)) << i;
      EXPECT_FALSE(pulse_at(1700)) << i;
    }
  }
}

TEST(FaxPhasing, EachDetectorLocksOnASignalOnlyItSees) {
  struct Case {
    const char* what;
    bool white_pulse;
    double width, ramp_ms;
    FaxLock lock;
  };
  // Sharp steps, but too wide a pulse for the histogram and too much black
  // for the correlation; soft ramps hide steps from the edge detector.
  const std::vector<Case> cases = {
      {"wide white pulses with sharp steps", true, 0.20, 0, FaxLock::Edge},
      {"narrow white pulses with soft ramps", true, 0.06, 30, FaxLock::Histogram},
      {"wide black pulses with soft ramps", false, 0.20, 30, FaxLock::Correlation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link k;
    k.w.grey(128, 0.3);
    k.w.phasing(12, c.white_pulse, c.width, c.ramp_ms);
    k.feed();
    ASSERT_EQ(k.starts().size(), 1u);
    EXPECT_EQ(k.d.lock, c.lock);
    EXPECT_NEAR(k.d.samples_per_line, 6000.0, 1.0);
    if (c.lock == FaxLock::Correlation) {
      EXPECT_EQ(k.starts()[0]->at % 12000, 0u);
    }
  }
}

TEST(FaxPhasing, PulsesAtSixtyLpmAreNotTakenForTwiceTheRate) {
  // Folded at 120 lpm these pulses look sharp too, but only every other line.
  Link k(12000, 60);
  k.w.grey(128, 0.3);
  k.w.phasing(8, false, 0.05);
  k.feed();
  EXPECT_EQ(k.d.lock, FaxLock::Histogram);
  EXPECT_EQ(k.d.samples_per_line, 12000.0);
}

// ---- the end of a picture ----------------------------------------------------

TEST(FaxEnd, EighteenHundredLinesEndThePictureWithoutTheTrailingWhite) {
  Link k(8000, 180);
  k.block = 4000;
  ASSERT_TRUE(k.begin_transmission(10));
  std::uint32_t y = 0;
  const std::vector<std::uint8_t> white(kFaxPixels, 255);
  while (k.d.state == FaxState::Receiving) {
    // The line being written is the decoder's next but one.
    if (k.d.lines < 1789) k.w.line(quorin::test::fax_chart_row(y++));
    else k.w.line(white);
    k.feed();
  }
  const auto lines = k.lines();
  ASSERT_EQ(lines.size(), 1800u);
  const auto all_white = [](const PictureLine* l) {
    return std::all_of(l->rgb.begin(), l->rgb.end(), [](std::uint8_t v) { return v >= 240; });
  };
  EXPECT_EQ(std::find_if_not(lines.rbegin(), lines.rend(), all_white) - lines.rbegin(), 10);
  ASSERT_EQ(k.dones().size(), 1u);
  EXPECT_EQ(k.dones()[0].lines, 1790u);
  const auto& last = k.events.back();
  ASSERT_TRUE(std::holds_alternative<PictureDone>(last.ev));
  ASSERT_TRUE(std::holds_alternative<PictureLine>(k.events[k.events.size() - 2].ev));
  EXPECT_EQ(std::get<PictureLine>(k.events[k.events.size() - 2].ev).y, 1799u);
}

TEST(FaxEnd, StopToneEndsThePictureLeavingOutTrailingWhiteLines) {
  // At 60 lpm the stop tone is recognised before it fills a line of its own;
  // at the faster rates lines complete while it sounds: neither they nor the
  // white lines before the tone are picture.
  for (const double lpm : {60.0, 90.0, 120.0, 180.0})
    for (std::uint64_t white : {0u, 10u}) {
      SCOPED_TRACE(::testing::Message() << lpm << " lpm, " << white << " white lines");
      Link k(12000, lpm);
      ASSERT_TRUE(k.begin_transmission());
      std::uint32_t y = 0;
      k.chart_until(12, y);
      const std::size_t chart = k.count_lines();
      for (std::uint64_t i = 0; i < white; ++i) k.w.grey(255, 60.0 / lpm);
      k.feed();
      const std::size_t before = k.count_lines();
      k.w.stop_tone(3);
      k.feed();
      EXPECT_EQ(k.d.state, FaxState::Idle);
      ASSERT_EQ(k.dones().size(), 1u);
      if (lpm == 60.0) {
        EXPECT_EQ(k.count_lines(), before);
      }
      if (white == 0) {
        EXPECT_EQ(k.dones()[0].lines, before);
      } else {
        // The receiver's line grid need not meet the sender's: the line
        // that holds the chart's end may also hold some white.
        EXPECT_GE(k.dones()[0].lines, chart);
        EXPECT_LE(k.dones()[0].lines, chart + 1);
      }
    }
}

TEST(FaxEnd, StopToneBeforeTheFirstLineReportsOneLine) {
  // The correlation lock starts the line grid where it locks: a 60 lpm line
  // takes a second, longer than the stop tone needs to be recognised.
  FaxWriter w(12000, 60);
  w.grey(128, 0.3);
  w.phasing(8, false, 0.2, 30);
  auto d = new_fax_decoder(12000);
  std::size_t i = 0;
  for (; i < w.samples().size() && d.state != FaxState::Receiving; ++i) decode_fax_block(d, std::span(w.samples()).subspan(i, 1));
  ASSERT_EQ(d.lock, FaxLock::Correlation);
  FaxWriter stop(12000);
  stop.stop_tone(1.5);
  const auto ev = decode_fax_block(d, stop.samples());
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<PictureDone>(ev[0]));
  EXPECT_EQ(std::get<PictureDone>(ev[0]).lines, 1u);
}

TEST(FaxEnd, SilenceEndsThePictureAfterTenSeconds) {
  Link k;
  ASSERT_TRUE(k.begin_transmission());
  std::uint32_t y = 0;
  k.chart_until(10, y);
  const double quiet_from = k.now();
  k.w.silence(12);
  k.feed();
  ASSERT_EQ(k.dones().size(), 1u);
  const Timed& done = k.events.back();
  ASSERT_TRUE(std::holds_alternative<PictureDone>(done.ev));
  const double after = static_cast<double>(done.at) / 12000 - quiet_from;
  EXPECT_GT(after, 10.0);
  EXPECT_LT(after, 10.6);
  EXPECT_EQ(std::get<PictureDone>(done.ev).lines, k.count_lines());
}

TEST(FaxEnd, NoiseEndsThePictureWithoutTheNoisyLines) {
  Link k;
  ASSERT_TRUE(k.begin_transmission());
  std::uint32_t y = 0;
  k.chart_until(30, y);
  const std::size_t picture = k.count_lines();
  std::vector<float> noise(static_cast<std::size_t>(12000 * 30), 0.0f);
  quorin::test::add_passband_noise(noise, 12000, 0.0, 5);  // as strong as the tone was
  for (std::size_t i = 0; i < noise.size(); i += 600) {
    for (auto& e : decode_fax_block(k.d, std::span(noise).subspan(i, 600))) k.events.push_back({std::move(e), i});
    if (k.d.state != FaxState::Receiving) break;
  }
  ASSERT_EQ(k.dones().size(), 1u);
  EXPECT_GT(k.count_lines(), picture + 10);  // noise lines were drawn...
  const auto reported = k.dones()[0].lines;    // ...but are not counted
  EXPECT_LE(reported, picture + 4);
  EXPECT_GE(reported, picture - 10);
}

TEST(FaxEnd, StartToneAfterTwentyLinesIsIgnoredAfterTwentyOneItEnds) {
  for (std::uint64_t at : {20u, 21u}) {
    SCOPED_TRACE(at);
    Link k(12000, 60);
    ASSERT_TRUE(k.begin_transmission());
    std::uint32_t y = 0;
    k.chart_until(at, y);
    // A one-second start tone, recognised before the next line completes.
    k.w.start_tone(1.0);
    k.feed();
    if (at == 20) {
      EXPECT_EQ(k.d.state, FaxState::Receiving);
      EXPECT_TRUE(k.dones().empty());
      k.chart_until(24, y);
      EXPECT_EQ(k.d.lines, 24u);
    } else {
      EXPECT_EQ(k.d.state, FaxState::Phasing);
      ASSERT_EQ(k.dones().size(), 1u);
      EXPECT_EQ(k.dones()[0].lines, 21u);
    }
  }
}

TEST(FaxEnd, FortySecondsAfterAStartToneThePictureStartsAtTheKeptPeriod) {
  Link k(12000, 60);
  k.w.start_tone(5);
  k.w.phasing(6);
  k.w.line(quorin::test::fax_chart_row(0));
  k.w.stop_tone(2);
  k.feed();
  ASSERT_EQ(k.dones().size(), 1u);
  ASSERT_EQ(k.d.state, FaxState::Idle);
  // A new transmission without phasing lines.
  const double tone_at = k.now();
  k.w.start_tone(5);
  k.w.grey(255, 45);
  k.feed();
  const auto starts = k.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(k.d.lock, FaxLock::Timeout);
  EXPECT_EQ(k.d.samples_per_line, 12000.0);
  EXPECT_EQ(starts[1]->at % 12000, 0u);
  const double after = static_cast<double>(starts[1]->at) / 12000 - tone_at;
  EXPECT_GT(after, 40.8);  // the tone is accepted after eight windows
  EXPECT_LT(after, 42.0);
}

// ---- slant -------------------------------------------------------------------

TEST(FaxRefine, ASlowChartIsStraightenedUnlessRefineIsOff) {
  for (bool refine : {true, false}) {
    SCOPED_TRACE(refine ? "refine" : "FAX_NOREFINE");
    quorin::test::ScopedEnv off("FAX_NOREFINE", refine ? nullptr : "");
    // Locked at the nominal 6000 samples by the histogram; the sender, 0.02 %
    // slow, needs 6001.2 (a third of a pixel per line).
    Link k(12000, 120, 1.0002);
    k.block = 6000;
    k.w.grey(128, 0.3);
    k.w.phasing(8, true, 0.06, 30);
    k.feed();
    ASSERT_EQ(k.d.lock, FaxLock::Histogram);
    ASSERT_EQ(k.d.samples_per_line, 6000.0);
    const std::size_t first = k.count_lines();
    for (std::uint32_t y = 0; y < 300; ++y) k.w.line(quorin::test::fax_chart_row(y));
    k.feed();
    const auto lines = k.lines();
    ASSERT_GE(lines.size(), first + 295);
    // The chart's place, line by line (rules and their neighbours left out),
    // unwrapped over the bar spacing.
    std::vector<int> at;
    for (std::uint32_t y = 0; y < 295; ++y) {
      if (y % 100 >= 49 && y % 100 <= 51) continue;
      int x = chart_offset(*lines[first + y], y);
      while (!at.empty() && x - at.back() > 90) x -= 181;
      while (!at.empty() && at.back() - x > 90) x += 181;
      at.push_back(x);
    }
    const int drift = std::abs(at.back() - at.front());
    if (refine) {
      EXPECT_NEAR(k.d.samples_per_line, 6001.2, 0.1);
      const auto [lo, hi] = std::minmax_element(at.begin() + 100, at.begin() + 200);
      EXPECT_LE(*hi - *lo, 2) << "straight once the period is found";
      EXPECT_LT(drift, 20);
    } else {
      EXPECT_EQ(k.d.samples_per_line, 6000.0);
      EXPECT_GT(drift, 80);  // 1.2 samples a line
    }
  }
}

TEST(FaxRefine, ASlopedLineDoesNotSlantTheChart) {
  // A sender at exactly 120 lpm, a chart of one sloped line (a pixel to the
  // right every line, 8 pixels wide) on white: the refine must not take the
  // line's slope for a slant of the whole picture.
  constexpr int kWide = 8;
  auto row = [](std::uint32_t y) {
    std::vector<std::uint8_t> r(kFaxPixels, 255);
    for (int i = 0; i < kWide; ++i) r[(200 + y + static_cast<std::uint32_t>(i)) % kFaxPixels] = 0;
    return r;
  };
  Link k(12000, 120);
  k.block = 6000;
  k.w.grey(128, 0.3);
  k.w.phasing(8, true, 0.06, 30);
  k.feed();
  ASSERT_EQ(k.d.lock, FaxLock::Histogram);
  ASSERT_EQ(k.d.samples_per_line, 6000.0);
  const std::size_t first = k.count_lines();
  for (std::uint32_t y = 0; y < 300; ++y) k.w.line(row(y));
  k.feed();
  const auto lines = k.lines();
  ASSERT_GE(lines.size(), first + 295);
  // Where the line starts in each decoded line (the receiver's grid may sit
  // anywhere against the sender's, so circularly), against where it was sent.
  const int w = static_cast<int>(kFaxPixels);
  std::vector<int> off;
  for (std::uint32_t y = 2; y < 295; ++y) {  // the first line may still hold phasing
    const auto& px = lines[first + y]->rgb;
    auto black = [&](int x) { return px[static_cast<std::size_t>((x + w) % w) * 3] < 128; };
    int start = -1;
    for (int x = 0; x < w && start < 0; ++x)
      if (black(x) && !black(x - 1)) start = x;
    ASSERT_GE(start, 0) << y;
    off.push_back(((start - static_cast<int>(200 + y)) % w + w + w / 2) % w - w / 2);
  }
  const auto [lo, hi] = std::minmax_element(off.begin(), off.end());
  EXPECT_LE(*hi - *lo, 2) << "line period now " << k.d.samples_per_line;
  EXPECT_NEAR(k.d.samples_per_line, 6000.0, 0.02);
}

// ---- debug switches and analyses --------------------------------------------

TEST(FaxDebug, WindowLinesOnlyForBusyWindowsAndOnlyWhenAsked) {
  const std::regex window(
      R"(fax window \d+\.\ds: mcross \d+/s black \d\.\d\d white \d\.\d\d swing \d\.\d\d start_like \d\.\d\d )"
      R"(stop_like \d\.\d\d state (Idle|Phasing|Receiving))");
  for (bool on : {true, false}) {
    quorin::test::ScopedEnv dbg("FAX_DEBUG", on ? "" : nullptr);  // present, even empty, counts
    FaxWriter w(12000);
    w.silence(1.0);
    w.start_tone(1.2);
    w.silence(1.0);
    auto d = new_fax_decoder(12000);
    ::testing::internal::CaptureStderr();
    decode_fax_block(d, w.samples());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!on) {
      EXPECT_EQ(err, "");
      continue;
    }
    std::istringstream in(err);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      EXPECT_TRUE(std::regex_match(line, window)) << line;
      ++n;
    }
    EXPECT_GE(n, 10);  // the tone's windows, and none of the quiet ones
    EXPECT_LE(n, 13);
    EXPECT_NE(err.find("state Idle\n"), std::string::npos);
    EXPECT_NE(err.find("state Phasing\n"), std::string::npos);
  }
}

TEST(FaxDebug, RefineLineTellsThePeriodFound) {
  quorin::test::ScopedEnv dbg("FAX_DEBUG", "1");
  ::testing::internal::CaptureStderr();
  Link k(12000, 120, 1.0002);
  k.w.grey(128, 0.3);
  k.w.phasing(8, true, 0.06, 30);
  k.feed();
  for (std::uint32_t y = 0; y < 14; ++y) k.w.line(quorin::test::fax_chart_row(y));
  k.feed();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(k.d.lock, FaxLock::Histogram);
  const std::regex refine(R"(fax refine at \d+\.\ds: corr 1\.00 peak 6001\.\d\d line_len 6000\.00 line \d+)");
  std::istringstream in(err);
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("fax refine", 0) == 0) found.push_back(line);
  ASSERT_EQ(found.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(found[0], refine)) << found[0];
}

TEST(FaxAnalyses, CorrelationRefineNearestRateAndDilation) {
  // Windows that cannot be compared give nothing; flat ones correlate 0.
  const std::vector<float> ramp = {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  EXPECT_FALSE(lagged_correlation(ramp, 3, 0));
  EXPECT_FALSE(lagged_correlation(ramp, 0, 2));
  EXPECT_FALSE(lagged_correlation(ramp, 4, 3));             // too short
  EXPECT_FALSE(lagged_correlation(std::vector<float>(8, 0.7f), 3, 2));  // mean above 0.6
  EXPECT_FALSE(lagged_correlation(std::vector<float>(8, 0.0f), 3, 2));  // mean below 0.005
  EXPECT_EQ(lagged_correlation(std::vector<float>(8, 0.3f), 3, 2), 0.0f);
  EXPECT_NEAR(*lagged_correlation(std::vector<float>{0, 1, 0, 0, 1, 0}, 3, 3), 1.0f, 1e-6);

  // A pulse train of period 100.4: the refine lands between the whole lags.
  std::vector<float> train(3000, 0.0f);
  for (double t = 0; t < 3000; t += 100.4)
    for (int k = 0; k < 10 && t + k < 3000; ++k) train[static_cast<std::size_t>(t) + k] = 1.0f;
  auto p = refine_line_period(train, 1000, 100.0);
  ASSERT_TRUE(p);
  EXPECT_GT(p->score, 0.8f);
  EXPECT_NEAR(p->period, 100.4, 0.3);
  EXPECT_FALSE(refine_line_period(std::vector<float>(500, 1.0f), 400, 100.0));

  // Ties go to the earlier entry of 120, 60, 90, 180.
  EXPECT_EQ(nearest_lpm(75), 60);
  EXPECT_EQ(nearest_lpm(150), 120);
  EXPECT_EQ(nearest_lpm(105), 120);
  EXPECT_EQ(nearest_lpm(400), 180);

  std::vector<float> lv(30, 1.0f);
  lv[15] = 0.2f;
  const auto dil = dilate_black(lv);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(dil[i], (i >= 8 && i <= 22) ? 1.0f : 0.0f) << i;
}
