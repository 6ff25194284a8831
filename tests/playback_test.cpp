// Speaker playback: tone controls, the queue, the recording, the data
// callback and the output thread (over a fake sound layer).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include "audio/playback.hpp"
#include "audio/sound.hpp"
#include "audio/wav.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "fakes/sound_fake.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
using test::eventually;
using audio::Params;
using audio::PlaybackState;

namespace {

// Produces n sine samples at hz for the given rate and amplitude. The argument from offsets the
// sample index, so a second call with from advanced by n continues the same phase. For example,
// rate 12000 and hz 1000 give 12 samples per cycle.
std::vector<float> tone(uint32_t rate, size_t n, double hz, float amp = 0.5f, size_t from = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(from + i) / rate));
  return v;
}

// Pops every queued sample under queue_mu and returns them in queue order. Tests can then see
// exactly what the push path queued without running the data callback.
std::vector<float> drain(PlaybackState& st) {
  std::lock_guard g(st.queue_mu);
  std::vector<float> out;
  while (st.queue.size()) out.push_back(st.queue.pop());
  return out;
}

// Reads the queue length under the same lock that the push and callback paths take.
size_t queued(PlaybackState& st) {
  std::lock_guard g(st.queue_mu);
  return st.queue.size();
}

// Pushes n copies of v straight into the queue. This skips volume, mute, the tone controls and the
// recording, so the callback tests can set exact queue levels.
void fill(PlaybackState& st, size_t n, float v = 0.25f) {
  std::lock_guard g(st.queue_mu);
  for (size_t i = 0; i < n; ++i) st.queue.push(v);
}

// Sends the log to a file in a fresh temporary directory while the object lives, and shuts logging
// down when it is destroyed. Each test therefore counts only the lines it caused.
struct LogCapture {
  test::TempDir dir;
  LogCapture() { core::log::setup(dir.path() / "test.log"); }
  ~LogCapture() { core::log::shutdown(); }
  std::string text() const { return test::read_file(dir.path() / "test.log"); }
  size_t count(const std::string& s) const {
    const std::string t = text();
    size_t n = 0;
    // The search resumes one character past each match start, so overlapping occurrences are
    // counted too.
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
};


// Copies four bytes at offset at into a uint32 in host byte order. The WAV checks therefore read
// correctly only on a little-endian host.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Reads a signed 16-bit value the same way. Sample i of a WAV with a 44-byte header starts at byte
// 44 + 2*i.
int16_t le16s(const std::string& b, size_t at) {
  int16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

}  // namespace

// The numbers the queue, the lead control and the device pick are built on.
TEST(PlaybackNumbers, EdgeCases) {
  auto st = audio::new_playback_state();
  // Queue bound at 12000 Hz with the 500 ms lead: up to 18000 stay, more cut to the newest 6000.
  std::vector<float> block(6000, 0.1f);
  // Three blocks of 6000 samples make 18000 samples, which is 1.5 s at 12000 Hz. That is still
  // within the bound, so all of them stay.
  for (int i = 0; i < 3; ++i) audio::playback_push_block(*st, 12000, block);
  const double after_three = static_cast<double>(queued(*st));
  audio::playback_push_block(*st, 12000, block);
  const double after_four = static_cast<double>(queued(*st));
  // After the fourth push the newest 6000 samples remain, and 6000 at 12000 Hz is the 500 ms this
  // reports.
  const double ms_of_6000 = audio::playback_status(*st).queued_ms;

  struct Row {
    const char* what;
    double got, want;
  };
  // For 480 frames at 48000 Hz, the span of input at 12000 Hz is 480 * 12000 / 48000 = 120
  // samples; 441 frames at 44100 Hz give 120 as well. The expected 122 is two more than that span.
  // Trim grows 0.04 per second over the lead (0.1 s over gives 0.004) and stops at +/-0.01.
  const Row rows[] = {
      {"queue holds 18000 after three pushes", after_three, 18000},
      {"the fourth push cuts to 6000", after_four, 6000},
      {"queued_ms of 6000 at 12000 Hz", ms_of_6000, 500},
      {"needed, 480 frames 12000 -> 48000", static_cast<double>(audio::playback_needed(480, 12000, 48000)), 122},
      {"needed, 441 frames 12000 -> 44100", static_cast<double>(audio::playback_needed(441, 12000, 44100)), 122},
      {"needed, device rate 0 saturates", static_cast<double>(audio::playback_needed(480, 12000, 0)),
       static_cast<double>(UINT64_MAX)},
      {"trim at the lead", audio::playback_trim(0.5f, 0.5f), 0},
      {"trim 0.1 s over", audio::playback_trim(0.6f, 0.5f), 0.004},
      {"trim 0.25 s over", audio::playback_trim(0.75f, 0.5f), 0.01},
      {"trim 2 s over", audio::playback_trim(2.5f, 0.5f), 0.01},
      {"trim 0.25 s under", audio::playback_trim(0.25f, 0.5f), -0.01},
  };
  // The tolerance is relative to the expected value with a floor of 1e-6. The UINT64_MAX row,
  // compared as a double, therefore gets a tolerance of about 1.8e13.
  for (const auto& r : rows) EXPECT_NEAR(r.got, r.want, 1e-6 * std::max(1.0, std::abs(r.want))) << r.what;

  struct Pick {
    std::vector<std::string> names;
    std::string want;
  };
  const Pick picks[] = {
      {{"Speakers (USB PNP Sound Device)", "Line (IC-7300)"}, "Line (IC-7300)"},  // fragment order beats list order
      {{"FT-991A", "Mic (USB Audio CODEC)"}, "Mic (USB Audio CODEC)"},
      {{"HDMI", "line (usb audio codec)"}, "line (usb audio codec)"},  // case ignored
      {{"Radio IC-705"}, "Radio IC-705"},
      {{"XIEGU G90", "Digirig Mobile"}, "Digirig Mobile"},
      {{"HDMI", "Built-in"}, ""},
      {{}, ""},
  };
  // In the first row a later name wins over an earlier one, so the order of the matched fragments
  // decides, not the order of the list. An empty result means no name matched, including for an
  // empty list.
  for (const auto& p : picks) EXPECT_EQ(audio::pick_rig_audio_device(p.names), p.want) << p.want;
}

TEST(ToneControls, SectionsMatchSox) {
  // Noise through the peak (600 Hz, Q 8, +18 dB), a +6 dB bass and a -4 dB
  // treble shelf, beside sox's Cookbook sections; low level so that sox's
  // fixed-point path never clips.
  test::TempDir dir;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.04f, 0.04f);
  std::vector<float> in(12000);
  for (float& x : in) x = u(rng);
  // The samples are written as 16-bit WAV and then read back out of that same buffer. Ours and
  // sox's filters therefore start from identical quantized samples rather than from the float
  // originals.
  const std::string wav = audio::write_wav_file(12000, in);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(le16s(wav, 44 + 2 * i)) / 32768.0f;
  test::write_file(dir.path() / "in.wav", wav);
  int code = -1;
  // Asks sox to read in.wav and write raw 32-bit floats through the equalizer, the bass shelf and
  // the treble shelf. These carry the frequencies and gains given above, with Q 8 for the peak and
  // 0.7 for both shelves.
  test::run_capture({"sox", (dir.path() / "in.wav").string(), "-t", "f32", (dir.path() / "out.f32").string(), "equalizer",
                     "600", "8q", "18", "bass", "6", "250", "0.7q", "treble", "-4", "2500", "0.7q"},
                    &code);
  ASSERT_EQ(code, 0);
  const std::string raw = test::read_file(dir.path() / "out.f32");
  ASSERT_EQ(raw.size(), in.size() * 4);

  auto st = audio::new_playback_state();
  // Volume 1 and no mute leave the level untouched, so only the three filter sections shape the
  // output.
  audio::playback_set_params(*st, Params{1.0f, false, 6.0f, -4.0f, true, 600.0f, 8.0f});
  std::vector<float> ours;
  // The input is fed as 960-sample blocks and drained after each one, which checks that filter
  // memory carries across pushes. 12000 samples make twelve full blocks and a final 480.
  for (size_t at = 0; at < in.size(); at += 960) {
    const size_t n = std::min<size_t>(960, in.size() - at);
    audio::playback_push_block(*st, 12000, std::span<const float>(in).subspan(at, n));
    auto d = drain(*st);
    ours.insert(ours.end(), d.begin(), d.end());
  }
  ASSERT_EQ(ours.size(), in.size());
  double sig = 0, diff = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    float s;
    std::memcpy(&s, raw.data() + 4 * i, 4);
    sig += static_cast<double>(s) * s;
    diff += (static_cast<double>(s) - ours[i]) * (static_cast<double>(s) - ours[i]);
  }
  // Single-precision sections agree with sox's to about -103 dB (a wrong
  // formula or constant shows as -20 dB or worse).
  const double db = 10 * std::log10(diff / sig);
  EXPECT_LT(db, -95.0) << "ours and sox's are " << db << " dB apart";
}

TEST(ToneControls, MeaninglessValuesGiveTheIdentitySection) {
  struct Case {
    const char* what;
    audio::Biquad b;
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const Case cases[] = {
      {"q 0", audio::design_peak(600, 0, 12000)},
      {"q negative", audio::design_peak(600, -2, 12000)},
      {"q NaN", audio::design_peak(600, nan, 12000)},
      {"centre at half the rate", audio::design_peak(6000, 8, 12000)},
      {"centre above half the rate", audio::design_peak(7000, 8, 12000)},
      {"centre 0", audio::design_peak(0, 8, 12000)},
      {"rate 0 peak", audio::design_peak(600, 8, 0)},
      {"rate 0 bass", audio::design_low_shelf(6, 0)},
      {"rate 0 treble", audio::design_high_shelf(6, 0)},
      {"treble above half the rate", audio::design_high_shelf(6, 4000)},
      {"bass gain beyond float", audio::design_low_shelf(2000, 12000)},
      {"treble gain infinite", audio::design_high_shelf(inf, 12000)},
      {"bass gain NaN", audio::design_low_shelf(nan, 12000)},
  };
  // Each degenerate design must fall back to the pass-through section. These cover a Q that is
  // zero, negative or NaN, a centre of zero or at or above half the rate (6000 Hz at 12000), a
  // rate of zero, a shelf lying above half of 4000 Hz, and a gain too large, infinite or NaN.
  for (const auto& c : cases) EXPECT_TRUE(c.b.identity()) << c.what;
  EXPECT_FALSE(audio::design_peak(600, 8, 12000).identity());

  // Through the push: such values pass samples unchanged, never NaN.
  auto st = audio::new_playback_state();
  // Every filter value here is degenerate: bass of 2000 dB, NaN treble, a 9000 Hz peak at a 12000
  // Hz rate, and Q -1. The queued samples must therefore equal the input exactly, and the vector
  // comparison is bitwise.
  audio::playback_set_params(*st, Params{1.0f, false, 2000.0f, nan, true, 9000.0f, -1.0f});
  const auto x = tone(12000, 480, 1000);
  audio::playback_push_block(*st, 12000, x);
  EXPECT_EQ(drain(*st), x);
}

TEST(ToneControls, RedesignOnlyWhenAFilterValueChanges) {
  auto st = audio::new_playback_state();
  Params p;
  p.bass_db = 6;
  audio::playback_set_params(*st, p);
  audio::playback_push_block(*st, 12000, tone(12000, 480, 200));
  // A non-zero bass memory after a 200 Hz tone shows that the shelf actually ran. The test needs
  // this before checking that the memory survives.
  const float z1 = st->bass.z1;
  ASSERT_NE(z1, 0.0f);
  ASSERT_TRUE(st->treble.identity());
  p.volume = 0.2f;
  p.muted = true;
  // A change to only volume or mute leaves filter_rate at 12000 and the bass memory untouched.
  // This shows no redesign happened.
  audio::playback_set_params(*st, p);  // volume and mute only: memories stay
  EXPECT_EQ(st->filter_rate, 12000u);
  EXPECT_EQ(st->bass.z1, z1);
  // Each change to a filter field resets filter_rate to 0 to mark the designs stale. The last
  // lambda changes nothing, yet peak_q is still NaN from the step before, and NaN compares unequal
  // to itself, so it still counts as a change.
  for (auto change : std::initializer_list<void (*)(Params&)>{
           [](Params& q) { q.peak_on = true; }, [](Params& q) { q.peak_hz = 700; }, [](Params& q) { q.peak_q = 4; },
           [](Params& q) { q.treble_db = -3; }, [](Params& q) { q.bass_db = 5; },
           [](Params& q) { q.peak_q = std::nanf(""); }, [](Params& q) { (void)q; /* NaN stays NaN: a change */ }}) {
    change(p);
    audio::playback_set_params(*st, p);
    EXPECT_EQ(st->filter_rate, 0u);
    // Even an empty block redesigns, starting from zero memory.
    audio::playback_push_block(*st, 12000, {});
    EXPECT_EQ(st->filter_rate, 12000u);
    EXPECT_EQ(st->bass.z1, 0.0f);
    // A short tone makes the memories non-zero again, so the zero check after the next redesign
    // proves the memory was reset.
    audio::playback_push_block(*st, 12000, tone(12000, 48, 200));
  }
  // -0 is no bass; the smallest other gain is a shelf.
  p = Params{};
  p.bass_db = -0.0f;
  audio::playback_set_params(*st, p);
  audio::playback_push_block(*st, 12000, {});
  EXPECT_TRUE(st->bass.identity());
  p.bass_db = 1e-6f;
  audio::playback_set_params(*st, p);
  audio::playback_push_block(*st, 12000, {});
  EXPECT_FALSE(st->bass.identity());
  // A new block rate redesigns for that rate.
  audio::playback_push_block(*st, 8000, {});
  EXPECT_EQ(st->filter_rate, 8000u);
  EXPECT_EQ(st->input_rate.load(), 8000u);
}

TEST(PlaybackQueue, MuteDisableAndRecording) {
  auto st = audio::new_playback_state();
  Params p;
  // Volume 2 on a 0.25-amplitude tone peaks at 0.5, so each output sample must be exactly twice
  // its input.
  p.volume = 2.0f;  // not limited
  audio::playback_set_params(*st, p);
  const auto x = tone(12000, 240, 500, 0.25f);
  audio::playback_push_block(*st, 12000, x);
  auto got = drain(*st);
  ASSERT_EQ(got.size(), x.size());
  for (size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(got[i], 2.0f * x[i]);

  // Muted: zeros at the same pace; the recording keeps the sound.
  audio::start_audio_recording(*st);
  p.muted = true;
  audio::playback_set_params(*st, p);
  audio::playback_push_block(*st, 12000, x);
  got = drain(*st);
  // When muted, the queue still gains one sample per input sample, all of them zero. This keeps
  // the playback pace.
  EXPECT_EQ(got, std::vector<float>(x.size(), 0.0f));

  // Off: the queue empties at once, nothing more is queued, the recording goes on.
  fill(*st, 100);
  audio::playback_set_enabled(*st, false);
  EXPECT_EQ(queued(*st), 0u);
  audio::playback_push_block(*st, 12000, x);
  EXPECT_EQ(queued(*st), 0u);
  audio::playback_set_enabled(*st, true);
  {
    std::lock_guard g(st->recording_mu);
    ASSERT_TRUE(st->recording);
    // The recording started after the first push, so it holds the muted block and the disabled
    // block, 480 samples. Sample 7 equals the raw input rather than twice it, because recording
    // happens before volume and mute.
    EXPECT_EQ(st->recording->samples.size(), 2 * x.size());
    EXPECT_EQ(st->recording->samples[7], x[7]);  // before volume and mute
  }
  audio::playback_clear(*st);
  EXPECT_EQ(audio::playback_status(*st).queued_ms, 0u);
}

TEST(WavWriter, HeaderAndSampleConversion) {
  // An empty file is only the 44-byte header: the RIFF size is 36, the fmt chunk size is 16, the
  // rate is 12000, and the data size is 0. The byte rate of 24000 equals 12000 samples times 2
  // bytes.
  const std::string empty = audio::write_wav_file(12000, {});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(empty, 4), 36u);
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(empty, 16), 16u);
  EXPECT_EQ(le32(empty, 24), 12000u);
  EXPECT_EQ(le32(empty, 28), 24000u);
  EXPECT_EQ(empty.substr(36, 4), "data");
  EXPECT_EQ(le32(empty, 40), 0u);
  const std::vector<float> s = {1.5f, -2.0f, 1.0f, -1.0f, std::nanf(""), 0.5f, -0.00002f};
  const std::string b = audio::write_wav_file(8000, s);
  ASSERT_EQ(b.size(), 44 + 2 * s.size());
  EXPECT_EQ(le32(b, 4), 36 + 2 * s.size());
  // Samples are clamped to +/-1 and scaled by 32767, with NaN becoming 0. The scaled value is
  // truncated: 0.5 gives 16383.5 and becomes 16383, and -0.00002 gives about -0.66 and becomes 0.
  const int16_t want[] = {32767, -32767, 32767, -32767, 0, 16383, 0};
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(le16s(b, 44 + 2 * i), want[i]) << i;
}

// Each test gets its own playback state and temporary directory. path() builds a file name inside
// that directory.
class PlaybackRecording : public ::testing::Test {
 protected:
  std::shared_ptr<PlaybackState> st = audio::new_playback_state();
  test::TempDir dir;
  std::string path(const char* n) { return (dir.path() / n).string(); }
};

TEST_F(PlaybackRecording, StopWritesWhatArrivedAndSoxiReadsIt) {
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees a
  // core::Error.
  EXPECT_THROW(
      {
        try {
          audio::stop_audio_recording(*st, path("x.wav"));
        } catch (const core::Error& e) {
          EXPECT_STREQ(e.what(), "not recording");
          throw;
        }
      },
      core::Error);
  audio::start_audio_recording(*st);
  EXPECT_TRUE(audio::audio_recording_active(*st));
  // A recording with no samples still writes a header-only file of 44 bytes, reports 0 seconds,
  // and ends the recording.
  EXPECT_EQ(audio::stop_audio_recording(*st, path("empty.wav")), 0.0);
  EXPECT_FALSE(audio::audio_recording_active(*st));
  EXPECT_EQ(std::filesystem::file_size(path("empty.wav")), 44u);

  audio::start_audio_recording(*st);
  const auto block = tone(12000, 12000, 700, 0.3f);
  // Ninety one-second blocks at 12000 Hz give 1080000 samples, which is 90 s. The file is 44 +
  // 2160000 bytes, and soxi must read back the rate, the sample count and 16 bits.
  for (int i = 0; i < 90; ++i) audio::playback_push_block(*st, 12000, block);
  EXPECT_EQ(audio::stop_audio_recording(*st, path("long.wav")), 90.0);
  EXPECT_EQ(std::filesystem::file_size(path("long.wav")), 44u + 2 * 90 * 12000);
  const auto soxi = test::run_capture({"soxi", "-r", path("long.wav")}) + test::run_capture({"soxi", "-s", path("long.wav")}) +
                    test::run_capture({"soxi", "-b", path("long.wav")});
  EXPECT_EQ(soxi, "12000\n1080000\n16\n");
}

TEST_F(PlaybackRecording, AFailedWriteKeepsEverything) {
  audio::start_audio_recording(*st);
  const auto a = tone(12000, 1200, 700, 0.3f);
  audio::playback_push_block(*st, 12000, a);
  std::filesystem::create_directory(dir.path() / "folder");
  try {
    // Writing to a directory must fail with an operating-system error. Only the folder may remain
    // afterwards, with no partial file beside it.
    audio::stop_audio_recording(*st, path("folder"));
    ADD_FAILURE() << "a folder was written as a file";
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("os error"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(audio::audio_recording_active(*st));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder"));
  for (const auto& f : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(f.path().filename(), "folder") << "left behind: " << f.path();
  audio::playback_push_block(*st, 12000, a);
  // The failed stop kept the first 1200 samples and the recording stayed active. With 1200 more
  // the total is 2400, which is 0.2 s at 12000 Hz.
  EXPECT_DOUBLE_EQ(audio::stop_audio_recording(*st, path("ok.wav")), 0.2);
  const std::string b = test::read_file(path("ok.wav"));
  ASSERT_EQ(b.size(), 44u + 2 * 2400);
  // The second copy starts at sample 1200, so sample 1300 must equal sample 100.
  EXPECT_EQ(le16s(b, 44 + 2 * 1300), le16s(b, 44 + 2 * 100));  // the same tone went in twice
}

TEST_F(PlaybackRecording, OneRateForTheWholeFile) {
  // The first block sets the rate; a ramp at twice that rate is brought down to it.
  audio::start_audio_recording(*st);
  std::vector<float> ramp(2400);
  // The first ramp rises by 1/4800 per sample at 12000 Hz.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4800.0f;
  audio::playback_push_block(*st, 12000, std::span<const float>(ramp).subspan(0, 1200));
  std::vector<float> fast(2400);
  // At 24000 Hz the ramp rises by half that per sample and continues from the 1200th sample's
  // value. Bringing it down to 12000 Hz should restore a step of 1/4800, which is about 6.83 in
  // 16-bit units. The 2400 fast samples become about 1200, for a total near 2400, or 0.2 s.
  for (size_t i = 0; i < fast.size(); ++i) fast[i] = (1200.0f + static_cast<float>(i) / 2.0f) / 4800.0f;
  audio::playback_push_block(*st, 24000, std::span<const float>(fast).subspan(0, 1000));
  // Splitting the fast samples into 1000 and 1400 checks that the rate conversion carries its
  // position across blocks without a jump in the ramp.
  audio::playback_push_block(*st, 24000, std::span<const float>(fast).subspan(1000));
  EXPECT_NEAR(audio::stop_audio_recording(*st, path("r.wav")), 0.2, 0.001);
  const std::string b = test::read_file(path("r.wav"));
  EXPECT_EQ(le32(b, 24), 12000u);
  const size_t n = (b.size() - 44) / 2;
  EXPECT_NEAR(static_cast<double>(n), 2400, 2);
  for (size_t i = 1; i < n; ++i) {
    const int step = le16s(b, 44 + 2 * i) - le16s(b, 44 + 2 * (i - 1));
    ASSERT_NEAR(step, 6.8, 1.5) << "the ramp breaks at " << i;
  }
}

TEST_F(PlaybackRecording, KeepsTheLastHour) {
  // At 10 Hz an hour is 36000 samples and a minute 600.
  audio::start_audio_recording(*st);
  const std::vector<float> block(10, 0.1f);
  // At 10 Hz, 3600 one-second blocks are exactly an hour, and all of it is kept.
  for (int i = 0; i < 3600; ++i) audio::playback_push_block(*st, 10, block);
  EXPECT_EQ(audio::stop_audio_recording(*st, path("h.wav")), 3600.0);
  audio::start_audio_recording(*st);
  for (int i = 0; i < 3601; ++i) audio::playback_push_block(*st, 10, block);
  // One block past the hour drops a whole minute, so 3601 s become 3541 s.
  EXPECT_EQ(audio::stop_audio_recording(*st, path("h.wav")), 3541.0);
}

// ---- the data callback -------------------------------------------------

class DataCallback : public ::testing::Test {
 protected:
  // Swaps in a manual clock so the underrun window and the log rate depend only on
  // clock.advance(). TearDown restores the previous clock.
  void SetUp() override {
    old = core::set_clock(&clock);
    st = audio::new_playback_state();
    r.state = st;
    r.channels = 2;
    r.rate = 48000;
  }
  void TearDown() override { core::set_clock(old); }
  std::vector<float> buffer(size_t frames = 480) {
    // The buffer is prefilled with 9.0, so any slot the callback leaves unwritten stands out.
    std::vector<float> b(frames * r.channels, 9.0f);
    audio::playback_data_callback(r, b);
    return b;
  }
  core::ManualClock clock;
  core::Clock* old = nullptr;
  std::shared_ptr<PlaybackState> st;
  audio::PlaybackResampler r;
};

TEST_F(DataCallback, WaitsForTheLeadThenInterpolates) {
  // 4799 samples is one short of the 500 ms lead at 12000 Hz (6000 samples). The callback must
  // write silence, stay stopped and take nothing.
  fill(*st, 4799);
  EXPECT_EQ(buffer(), std::vector<float>(960, 0.0f));
  EXPECT_FALSE(st->running);
  EXPECT_EQ(queued(*st), 4799u);  // nothing taken while waiting
  {
    std::lock_guard g(st->queue_mu);
    st->queue.clear();
  }
  // Exactly the lead queued: no trim, step 0.25; a ramp comes out as a finer ramp.
  {
    std::lock_guard g(st->queue_mu);
    for (int i = 0; i < 6000; ++i) st->queue.push(static_cast<float>(i));
  }
  auto b = buffer();
  EXPECT_TRUE(st->running);
  for (size_t f = 0; f < 480; ++f) {
    ASSERT_EQ(b[2 * f], b[2 * f + 1]) << "left and right differ";
    // The first frame takes sample 0 and holds it while the position crosses 1.
    const float want = f < 4 ? 0.0f : static_cast<float>(f - 4) * 0.25f;
    ASSERT_NEAR(b[2 * f], want, 1e-4) << f;
  }
  EXPECT_EQ(queued(*st), 6000u - 120);
  // Once playing it goes on with less than the start level.
  {
    std::lock_guard g(st->queue_mu);
    // 200 samples is less than the start level but more than the 122 one buffer needs, so playback
    // must continue without an underrun.
    st->queue.drop(st->queue.size() - 200);
  }
  b = buffer();
  EXPECT_NE(b[100], 0.0f);
  EXPECT_EQ(st->underruns, 0u);
}

TEST_F(DataCallback, UnderrunsRaiseTheLeadAndAreLoggedOncePer10s) {
  LogCapture log;
  // Off, or on but never started: a short queue is no underrun.
  audio::playback_set_enabled(*st, false);
  fill(*st, 10000);
  buffer();
  audio::playback_set_enabled(*st, true);
  buffer();
  EXPECT_EQ(st->underruns, 0u);
  const std::vector<float> block(1200, 0.1f);
  auto play_then_starve = [&] {
    {
      std::lock_guard g(st->queue_mu);
      st->queue.clear();
    }
    // Filling exactly the lead starts playback. Leaving 121 samples, one short of the 122 needed,
    // then stops it and counts an underrun.
    fill(*st, 12000 * st->lead_ms / 1000);
    buffer();
    ASSERT_TRUE(st->running);
    {
      std::lock_guard g(st->queue_mu);
      st->queue.clear();
    }
    fill(*st, 121);
    buffer();  // 121 < 122 needed
    EXPECT_FALSE(st->running);
  };
  // These 1200 samples over the following 2 s give the reported rate of 600 samples per second.
  // Samples from fill() bypass the push and are not counted.
  audio::playback_push_block(*st, 12000, block);  // 1200 samples brought in the window
  clock.advance(2000ms);
  play_then_starve();
  EXPECT_EQ(st->underruns, 1u);
  // Each underrun raises the lead by 300 ms. 500 becomes 800, becomes 2000 after five underruns,
  // and would pass 4000 at the twelfth, where it stops.
  EXPECT_EQ(st->lead_ms, 800u);
  EXPECT_EQ(log.count("audio: underrun #1, lead now 800 ms, stream brought 600 of 12000 samples/s over the last 2 s"), 1u)
      << log.text();
  for (int i = 0; i < 3; ++i) {
    clock.advance(3000ms);
    play_then_starve();
  }
  // Underruns 2 to 4 come 3, 6 and 9 s after the logged one, so they fall inside its 10 s quiet
  // period and are not logged.
  EXPECT_EQ(log.count("audio: underrun #"), 1u);
  clock.advance(1000ms);
  // This underrun comes 10 s after the logged one and is logged. Its 10 s window starts after the
  // 1200-sample push, so it reports 0 samples per second.
  play_then_starve();  // 10 s after the logged one; its window spans all of them
  EXPECT_EQ(log.count("audio: underrun #5, lead now 2000 ms, stream brought 0 of 12000 samples/s over the last 10 s"), 1u)
      << log.text();
  for (int i = 0; i < 7; ++i) play_then_starve();
  EXPECT_EQ(st->underruns, 12u);
  EXPECT_EQ(st->lead_ms, 4000u);
  play_then_starve();
  EXPECT_EQ(st->lead_ms, 4000u);
}

// ---- the output thread over a fake layer ---------------------------------

class OutputThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake devices are: an input-only device, a nameless output, two outputs named Speakers at
    // 44100 and 22050, a padded name at 32000, the default System at 48000 (index 5), one whose
    // open fails and one whose start fails.
    auto& d = fake.host->devs;
    d.push_back({"Mic only", 1, 0});
    d.push_back({std::nullopt, 0, 2});
    d.push_back({"Speakers", 0, 2, 44100});
    d.push_back({" Speakers ", 0, 2, 32000});
    d.push_back({"Speakers", 0, 2, 22050});  // a second one of that name
    d.push_back({"System", 0, 2, 48000, 1});
    d.push_back({"Broken", 0, 2});
    d.back().open_error = "device busy";
    d.push_back({"Mute", 0, 2});
    d.back().start_error = "cannot start";
    fake.host->default_out = 5;
  }
  void TearDown() override {
    // Raising the generation tells the last output thread to leave. The sleep gives it time to
    // close its stream before the fake host goes away.
    st->generation += 1;  // the last thread leaves
    std::this_thread::sleep_for(250ms);
  }
  void start(std::optional<std::string> name) { audio::start_audio_output_thread(st, std::move(name)); }
  test::ScopedSoundHost fake;
  LogCapture log;
  std::shared_ptr<PlaybackState> st = audio::new_playback_state();
};

TEST_F(OutputThread, PicksTheDeviceByExactNameElseTheDefault) {
  struct Case {
    std::optional<std::string> name;
    const char* device;
    uint32_t rate;
    bool warns;
  };
  // Only an exact name match picks a device. Of two devices sharing a name, the first (44100)
  // wins. A different case or an input-only device falls back to the default with a warning, and a
  // blank or missing name uses the default silently.
  const Case cases[] = {
      {"Speakers", "Speakers", 44100, false},
      {" Speakers ", " Speakers ", 32000, false},
      {"speakers", "System", 48000, true},
      {"Mic only", "System", 48000, true},
      {"  ", "System", 48000, false},
      {std::nullopt, "System", 48000, false},
  };
  size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    start(c.name);
    ASSERT_TRUE(eventually([&] { return fake.host->streams().size() == opened + 1; }));
    auto s = fake.host->last_stream();
    EXPECT_EQ(s->device, c.device);
    ASSERT_TRUE(eventually([&] { return st->device_rate == c.rate; }));
    EXPECT_TRUE(s->started);
    const std::string warn = "audio: output " + c.name.value_or("") + " not found, using the system default";
    EXPECT_EQ(log.count(warn) > 0, c.warns);
    // The thread before leaves and closes its stream.
    if (opened) {
      // Each new start makes the previous thread leave and close its stream.
      EXPECT_TRUE(eventually([&] { return !fake.host->streams()[opened - 1]->open; }, 1000ms));
    }
    ++opened;
  }
  // Four of the six cases end on the default device, so its open line appears four times.
  EXPECT_EQ(log.count("audio: System @ 48000 Hz, 1 ch"), 4u);
  EXPECT_GE(log.count("audio: output changed, this one leaves"), 4u);
  // A mono sample goes to every channel of the stream's frames.
  {
    std::lock_guard g(st->queue_mu);
    // A full second of queued samples is well past any lead, so the stream callback plays at once.
    for (int i = 0; i < 48000; ++i) st->queue.push(0.5f);
  }
  std::vector<float> buf(96, 0);
  fake.host->last_stream()->out(buf);
  EXPECT_EQ(buf, std::vector<float>(96, 0.5f));
}

TEST_F(OutputThread, NothingPlaysAfterAFailureSoNoRateIsKnown) {
  start("Speakers");
  ASSERT_TRUE(eventually([&] { return st->device_rate == 44100; }));
  struct Case {
    std::function<void()> arrange;
    std::optional<std::string> name;
    const char* line;
  };
  // Each failure must leave device_rate at 0. The arrange steps change the fake host and are not
  // undone: the config error on device 5 is still set when the default is removed in the last
  // case.
  const Case cases[] = {
      {[] {}, "Broken", "audio: cannot open stream: device busy"},
      {[] {}, "Mute", "audio: play: cannot start"},
      {[&] { fake.host->devs[5].config_error = "no config"; }, std::nullopt, "audio: no output config: no config"},
      {[&] { fake.host->default_out = -1; }, "Unknown", "audio: no output device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    c.arrange();
    start("Speakers");
    // Each case first returns to a working stream at 44100, so the drop to 0 is caused by that
    // case's failure.
    ASSERT_TRUE(eventually([&] { return st->device_rate == 44100; }));
    start(c.name);
    ASSERT_TRUE(eventually([&] { return log.count(c.line) > 0; })) << log.text();
    EXPECT_TRUE(eventually([&] { return st->device_rate == 0; }));
  }
  // A stream that fails to start is closed again.
  for (auto& s : fake.host->streams()) {
    if (s->device == "Mute") {
      EXPECT_FALSE(s->open);
    }
  }
}

TEST_F(OutputThread, AThreadThatCannotStartIsAnErrorNotTheEnd) {
  start("Speakers");
  ASSERT_TRUE(eventually([&] { return st->device_rate == 44100; }));
  core::fail_thread_starts_for_test("Resource temporarily unavailable");
  // When the thread cannot start, the error reaches the caller and the device rate goes to 0. The
  // stream of the thread already running is still closed.
  EXPECT_THROW(start("Speakers"), core::Error);
  core::fail_thread_starts_for_test(nullptr);
  EXPECT_EQ(st->device_rate, 0u);
  EXPECT_TRUE(eventually([&] { return !fake.host->streams()[0]->open; }, 1000ms));
  // Once starts are allowed again, the same call opens the device normally.
  start("Speakers");
  EXPECT_TRUE(eventually([&] { return st->device_rate == 44100; }));
}
