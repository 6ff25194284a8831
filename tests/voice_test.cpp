// Push-to-talk from a microphone: the 40 ms pieces, and voice_start and
// voice_stop against a rig session on Hamlib's dummy radio.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "audio/resample.hpp"
#include "audio/voice_mic.hpp"
#include "audio/wav.hpp"
#include "fakes/sound_fake.hpp"
#include "logbook/db.hpp"
#include "peers.hpp"
#include "rig_test_util.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
using test::eventually;

namespace {

std::string speech_wav(const test::TempDir& dir, uint32_t rate) {
  const auto base = (dir.path() / "speech.wav").string();
  if (!std::filesystem::exists(base)) test::run_capture({"espeak-ng", "-w", base, "CQ CQ test"});
  if (rate == 22050) return base;
  const auto out = (dir.path() / ("s" + std::to_string(rate) + ".wav")).string();
  test::run_capture({"sox", base, "-r", std::to_string(rate), out});
  return out;
}

TEST(VoicePieces, FortyMillisecondPiecesLoseNoSample) {
  if (test::find_tool("espeak-ng").empty() || test::find_tool("sox").empty()) MISSING_PEER() << "espeak-ng or sox missing";
  test::TempDir dir;
  for (uint32_t rate : {22050u, 48000u, 44100u, 12000u}) {
    const auto wav = audio::read_pcm16_wav(speech_wav(dir, rate));
    ASSERT_EQ(wav.rate, rate);
    const auto& in = wav.samples;
    audio::VoicePieces p;
    p.set_rate(rate);
    std::vector<float> out;
    size_t pieces = 0;
    // Blocks of odd sizes: what is left under 40 ms waits for the next.
    for (size_t at = 0, k = 0; at < in.size(); ++k) {
      const size_t n = std::min(in.size() - at, size_t{37} + (k * 611) % 1900);
      for (auto& piece : p.push(std::vector<float>(in.begin() + at, in.begin() + at + n))) {
        EXPECT_EQ(piece.size(), 480u) << rate;
        out.insert(out.end(), piece.begin(), piece.end());
        ++pieces;
      }
      at += n;
    }
    const size_t h = rate / 25;
    ASSERT_EQ(pieces, in.size() / h) << rate;
    // Piece j is input piece j brought to 12000 Hz; at 48 kHz sample k is
    // input sample 4k, at 12 kHz the input itself.
    for (size_t j = 0; j < pieces; ++j) {
      const std::span<const float> src(in.data() + j * h, h);
      const auto want = audio::resample_linear(src, rate / 12000.0, 0, 480);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin() + static_cast<std::ptrdiff_t>(j * 480))) << rate << " piece " << j;
    }
    if (rate == 48000) {
      for (size_t k = 0; k < out.size(); k += 97) ASSERT_EQ(out[k], in[4 * k]);
    }
    if (rate == 12000) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    }
  }
}

TEST(VoicePieces, ARateChangeCountsPendingSamplesAtTheNewRate) {
  audio::VoicePieces p;
  EXPECT_TRUE(p.push(std::vector<float>(1000, 0.1f)).empty());  // 48000: 1920 a piece
  EXPECT_TRUE(p.set_rate(12000));
  auto out = p.push(std::vector<float>(10, 0.2f));
  ASSERT_EQ(out.size(), 2u);  // 1010 pending at 480 a piece
  EXPECT_EQ(out[1].size(), 480u);
  EXPECT_FALSE(p.set_rate(24));
  EXPECT_TRUE(p.push(std::vector<float>(100, 0.0f)).empty());
}

// A file microphone whose rate gives no sample in 40 ms ends its thread at
// once instead of spinning out empty pieces.
TEST(VoicePieces, ARateUnder25HzEndsTheVoiceThread) {
  test::TempDir dir;
  const auto wav = (dir.path() / "slow.wav").string();
  test::write_file(wav, audio::write_wav_file(20, std::vector<float>(200, 0.5f)));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  const std::string desc = audio::start_voice_mic("file:" + wav, stop, [calls](receiver::RadioCmd) { ++*calls; });
  EXPECT_NE(desc.find("20 Hz"), std::string::npos) << desc;
  ASSERT_TRUE(eventually([&] { return calls.use_count() == 1; }, 2000ms)) << "the thread let its sink go";
  EXPECT_EQ(calls->load(), 0);
  stop->store(true);
}

class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    st = std::make_shared<AppState>(logbook::open_logbook(dir.path() / "quorin.sqlite"));
    st->playback = audio::new_playback_state();
    app.manage(st);
  }
  void TearDown() override {
    (void)call("voice_stop");
    (void)call("rx_stop");
    EXPECT_TRUE(receiver::wait_receiver_threads_idle(10s));
    app.shutdown();
  }
  Answer call(const std::string& cmd, Json args = Json::object()) { return test::call(app, cmd, std::move(args)); }
  static std::string text(const Answer& a) { return a.ok ? "ok: " + a.value.dump() : a.value.get<std::string>(); }
  bool keyed() { return test::run_capture({"rigctl", "-m", "2", "-r", radio->address(), "t"}).starts_with("1"); }
  void start_radio() {
    radio = std::make_unique<test::Rigctld>(true);
    const auto quiet = (dir.path() / "quiet.wav").string();
    test::write_file(quiet, audio::write_wav_file(12000, std::vector<float>(12000, 0.0f)));
    Json rig = {{"protocol", "rigctld"}, {"host", radio->address()}, {"audio_in", "file:" + quiet},
                {"audio_out", "file:" + (dir.path() / "out.wav").string()}};
    const auto started = call("rx_start", {{"params", {{"host", ""}, {"port", 0}, {"freq_khz", 14074}, {"mode", "usb"}, {"rig", rig}}}});
    ASSERT_TRUE(started.ok) << text(started);
    ASSERT_TRUE(eventually([&] {
      return st->rx.with([](receiver::ReceiverState& r) { return r.status->with([](auto& s) { return s.rig_connected; }); });
    }, 5000ms));
  }

  test::ScopedSoundHost fake;
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;
  std::unique_ptr<test::Rigctld> radio;
};

TEST_F(VoiceCommands, WithoutAReceiver) {
  EXPECT_EQ(text(call("voice_stop")), "receiver is not running");
  // The microphone opens, the send fails: the microphone is closed again.
  const auto wav = (dir.path() / "mic.wav").string();
  test::write_file(wav, audio::write_wav_file(12000, std::vector<float>(1200, 0.1f)));
  EXPECT_EQ(text(call("voice_start", {{"device", "file:" + wav}})), "receiver is not running");
  EXPECT_FALSE(st->voice.with([](audio::StopFlag& f) { return f != nullptr; }));
}

TEST_F(VoiceCommands, TalkKeysTheRadioFromTheMicrophone) {
  if (test::find_tool("espeak-ng").empty() || test::find_tool("sox").empty()) MISSING_PEER() << "espeak-ng or sox missing";
  start_radio();
  if (HasFatalFailure()) return;
  const std::string mic = "file:" + speech_wav(dir, 48000);
  // An unknown microphone answers its error and never keys the radio.
  EXPECT_EQ(text(call("voice_start", {{"device", "x"}})), "microphone: sound input \"x\" not found");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(keyed());
  EXPECT_FALSE(st->voice.with([](audio::StopFlag& f) { return f != nullptr; }));

  const auto first = call("voice_start", {{"device", mic}});
  ASSERT_TRUE(first.ok) << text(first);
  EXPECT_NE(first.value.get<std::string>().find("48000 Hz"), std::string::npos) << first.value;
  ASSERT_TRUE(eventually([&] { return keyed(); }, 3000ms));
  auto flag = st->voice.with([](audio::StopFlag& f) { return f; });
  // Twice: the first session ends, the second talks on.
  ASSERT_TRUE(call("voice_start", {{"device", mic}}).ok);
  EXPECT_TRUE(flag->load());
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(keyed());
  EXPECT_EQ(text(call("voice_stop")), "ok: null");
  ASSERT_TRUE(eventually([&] { return !keyed(); }, 3000ms));
  // Nothing running, receiver running: off is still sent, the answer empty.
  EXPECT_EQ(text(call("voice_stop")), "ok: null");
}

}  // namespace
