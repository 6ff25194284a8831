// The PortAudio layer against a private PulseAudio server: device lists,
// a radio's sound card as a receive source, and the speaker in real time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <thread>

#include "audio/playback.hpp"
#include "audio/rig_audio_in.hpp"
#include "audio/sound.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/sound_portaudio.hpp"
#include "pulse_fixture.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
using test::eventually;

namespace {

struct PortAudioInstalled {
  std::shared_ptr<audio::SoundHost> old = audio::install_sound_host(platform::portaudio_host());
  ~PortAudioInstalled() { audio::install_sound_host(old); }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}


// The sink names our streams play into, from pactl.
std::vector<std::string> our_sinks() {
  const Json sinks = core::json::parse(test::run_capture({"pactl", "-f", "json", "list", "sinks"}));
  const Json inputs = core::json::parse(test::run_capture({"pactl", "-f", "json", "list", "sink-inputs"}));
  std::vector<std::string> out;
  for (const auto& in : inputs)
    for (const auto& s : sinks)
      if (s["index"] == in["sink"]) out.push_back(s["name"].get<std::string>());
  return out;
}

// Pushes `secs` of a 1000 Hz tone at 12000 Hz in 20 ms blocks, in real time.
void push_tone(audio::PlaybackState& st, double secs, size_t& phase) {
  const auto t0 = std::chrono::steady_clock::now();
  const int blocks = static_cast<int>(secs * 50);
  for (int b = 0; b < blocks; ++b) {
    std::vector<float> x(240);
    for (float& s : x) s = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(phase++) / 12000));
    audio::playback_push_block(st, 12000, x);
    std::this_thread::sleep_until(t0 + (b + 1) * 20ms);
  }
}

}  // namespace

TEST(SoundPulse, DevicesAndTheRadioCodecAsSource) {
  test::PulseServer pa;
  ASSERT_TRUE(pa.ready()) << pa.log();
  PortAudioInstalled pa_layer;
  const auto inputs = audio::list_sound_inputs(), outputs = audio::list_sound_outputs();
  EXPECT_TRUE(contains(inputs, test::kRadioCodec)) << ::testing::PrintToString(inputs);
  EXPECT_TRUE(contains(outputs, test::kSpeakers)) << ::testing::PrintToString(outputs);
  EXPECT_EQ(audio::pick_rig_audio_devices().first, test::kRadioCodec);
  auto host = audio::sound_host();
  auto spk = audio::find_output_device(*host, test::kSpeakers);
  ASSERT_TRUE(spk);
  const auto cfg = host->default_output_config(*spk);
  EXPECT_EQ(cfg.rate, 44100u);
  EXPECT_EQ(cfg.channels, 2u);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = audio::RigAudioChannel::make();
  EXPECT_EQ(audio::start_rig_audio_input(test::kRadioCodec, stop, std::move(tx)),
            std::string(test::kRadioCodec) + " @ 44100 Hz");
  std::vector<audio::RigAudioMsg> got;
  std::vector<float> samples;
  ASSERT_TRUE(eventually([&] {
    while (auto m = rx.try_recv()) {
      if (auto* b = std::get_if<audio::AudioBlock>(&*m)) samples.insert(samples.end(), b->begin(), b->end());
      got.push_back(std::move(*m));
    }
    return samples.size() >= 44100 / 2;
  }, 5000ms));
  stop->store(true);
  EXPECT_TRUE(eventually([&] { return rx.disconnected() || (rx.try_recv(), false); }));
  ASSERT_TRUE(std::holds_alternative<audio::AudioRate>(got[0]));
  EXPECT_EQ(std::get<audio::AudioRate>(got[0]).hz, 44100u);
  // 1000 Hz from the zero crossings of the last 0.25 s.
  int crossings = 0;
  const size_t from = samples.size() - 11025;
  for (size_t i = from + 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  EXPECT_NEAR(crossings, 250, 3);
}

TEST(SoundPulse, SpeakerPlaysWithoutGapsAndMovesToAnotherDevice) {
  test::PulseServer pa;
  ASSERT_TRUE(pa.ready()) << pa.log();
  PortAudioInstalled pa_layer;
  auto st = audio::new_playback_state();
  audio::start_audio_output_thread(st, std::string(test::kSpeakers));
  ASSERT_TRUE(eventually([&] { return st->device_rate == 44100; }, 5000ms)) << pa.log();

  const auto capture = pa.dir() / "spk.raw";
  std::optional<test::Background> parec;
  parec.emplace(std::vector<std::string>{"parec", "-d", "spk.monitor", "--rate=48000", "--channels=1", "--format=s16le", "--raw"},
                capture);
  ASSERT_TRUE(parec->running());
  // A fresh stream through ALSA's pulse plugin can wait about a second before
  // the server asks it for audio; the test starts once that is behind it.
  std::this_thread::sleep_for(1500ms);

  size_t phase = 0;
  push_tone(*st, 1.6, phase);
  EXPECT_TRUE(st->running);
  EXPECT_EQ(st->underruns, 0u);
  // The receiver stalls: the queue runs dry once.
  EXPECT_TRUE(eventually([&] { return st->underruns > 0; }, 5000ms));
  EXPECT_EQ(st->underruns, 1u);
  EXPECT_EQ(st->lead_ms, 800u);
  push_tone(*st, 1.0, phase);
  EXPECT_EQ(st->underruns, 1u);
  EXPECT_EQ(our_sinks(), std::vector<std::string>{"spk"});

  audio::start_audio_output_thread(st, std::string(test::kRadioOut));
  EXPECT_TRUE(eventually([&] { return our_sinks() == std::vector<std::string>{"radio"}; }, 5000ms)) << ::testing::PrintToString(our_sinks());
  st->generation += 1;
  parec.reset();

  // The first second of tone, from where it begins, in 20 ms windows: our
  // side never starved (no underrun above); what the server heard has no
  // gap beyond a scheduling hiccup of the machine.
  const std::string raw = test::read_file(capture);
  std::vector<int16_t> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  size_t start = 0;
  while (start < pcm.size() && std::abs(pcm[start]) < 1000) ++start;
  ASSERT_LT(start + 48000, pcm.size()) << "no tone heard";
  std::vector<size_t> silent;
  int crossings = 0;
  for (size_t w = start; w + 960 <= start + 48000; w += 960) {
    double e = 0;
    for (size_t i = w; i < w + 960; ++i) {
      e += static_cast<double>(pcm[i]) * pcm[i];
      crossings += i > w && pcm[i - 1] < 0 && pcm[i] >= 0;
    }
    if (std::sqrt(e / 960) < 5000.0) silent.push_back((w - start) / 48);
  }
  EXPECT_LE(silent.size(), 2u) << "gaps at (ms) " << ::testing::PrintToString(silent);
  EXPECT_NEAR(crossings, 1000 - 20 * static_cast<int>(silent.size()), 25);  // 1000 Hz
}
