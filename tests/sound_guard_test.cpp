// The sound layer as the program uses it: every call on a thread of its own
// with a time-out, a stuck device start that holds up nobody, the end of the
// program that waits for nothing, and the device lists without ALSA plugins.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "audio/playback.hpp"
#include "audio/sound.hpp"
#include "core/error.hpp"
#include "fakes/sound_fake.hpp"
#include "rig_test_util.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
using test::eventually;

namespace {

using Clock = std::chrono::steady_clock;

// Holds every listing of the fake layer until released, as a device start
// stuck on a lock does.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    std::lock_guard g(mu);
    closed = true;
  }
  void open() {
    std::lock_guard g(mu);
    closed = false;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !closed; });
  }
};

class GuardedLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake->devs.push_back({"Line (IC-7300)", 2, 2, 48000});
    fake->devs.push_back({"Speakers", 0, 2, 44100});
    fake->devs.push_back({"Broken", 0, 2});
    fake->devs.back().config_error = "no config";
    fake->default_out = 1;
    fake->on_devices = [this] { gate->pass(); };
    old = audio::install_sound_host(audio::guard_sound_host(fake, kTimeout));
  }
  void TearDown() override {
    gate->open();
    audio::resume_sound_work_for_test();
    audio::install_sound_host(old);
  }

  // How long a call took and what it answered.
  template <class F>
  std::pair<Clock::duration, std::string> timed(F f) {
    const auto t0 = Clock::now();
    std::string what;
    try {
      f();
      what = "answered";
    } catch (const audio::SoundUnavailable& e) {
      what = std::string("unavailable: ") + e.what();
    } catch (const core::Error& e) {
      what = std::string("error: ") + e.what();
    }
    return {Clock::now() - t0, what};
  }

  static constexpr auto kTimeout = 300ms;
  std::shared_ptr<test::FakeSoundHost> fake = std::make_shared<test::FakeSoundHost>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<audio::SoundHost> old;
};

constexpr const char* kUnavailable = "unavailable: sound device not available";

}  // namespace

TEST_F(GuardedLayer, AnswersAsTheLayerDoes) {
  EXPECT_EQ(audio::list_sound_inputs(), std::vector<std::string>{"Line (IC-7300)"});
  EXPECT_EQ(audio::list_sound_outputs(), (std::vector<std::string>{"Line (IC-7300)", "Speakers", "Broken"}));
  auto host = audio::sound_host();
  // The layer's own errors stay its own.
  auto broken = audio::find_output_device(*host, "Broken");
  ASSERT_TRUE(broken);
  EXPECT_EQ(timed([&] { host->default_output_config(*broken); }).second, "error: no config");
  // A stream opens, starts, and closes with its wrapper.
  auto dev = host->default_output();
  ASSERT_TRUE(dev);
  const auto cfg = host->default_output_config(*dev);
  EXPECT_EQ(cfg.rate, 44100u);
  auto stream = host->open_output(*dev, cfg, [](std::span<float>) {}, [](const std::string&) {});
  stream->start();
  auto s = fake->last_stream();
  EXPECT_TRUE(s->started);
  stream.reset();
  EXPECT_FALSE(s->open);
}

TEST_F(GuardedLayer, AStuckStartTimesOutAndLaterCallsFailAtOnceUntilItReturns) {
  gate->close();
  auto [first, what] = timed([] { audio::list_sound_inputs(); });
  EXPECT_EQ(what, kUnavailable);
  EXPECT_GE(first, kTimeout);
  EXPECT_LT(first, kTimeout + 2s);
  // The worker still hangs in the first listing: nobody waits for it again.
  auto [second, what2] = timed([] { audio::list_sound_outputs(); });
  EXPECT_EQ(what2, kUnavailable);
  EXPECT_LT(second, kTimeout / 2);
  // Nor does the scan's pick fail: it finds nothing.
  EXPECT_EQ(audio::pick_rig_audio_devices(), std::make_pair(std::string(), std::string()));
  // The speaker says so and stays silent.
  test::RigLog log;
  auto st = audio::new_playback_state();
  audio::start_audio_output_thread(st, std::string("Speakers"));
  EXPECT_TRUE(eventually([&] { return log.text().find("audio: sound device not available") != std::string::npos; }))
      << log.text();
  EXPECT_EQ(st->device_rate, 0u);
  // Once the start returns, the layer serves again.
  gate->open();
  EXPECT_TRUE(eventually([] {
    try {
      return audio::list_sound_inputs() == std::vector<std::string>{"Line (IC-7300)"};
    } catch (const audio::SoundUnavailable&) {
      return false;
    }
  }));
  st->generation += 1;
}

TEST_F(GuardedLayer, TheEndOfTheProgramWaitsForNoDevice) {
  gate->close();
  auto waiting = std::async(std::launch::async, [&] { return timed([] { audio::list_sound_inputs(); }); });
  std::this_thread::sleep_for(kTimeout / 3);
  audio::end_sound_work();
  auto [took, what] = waiting.get();
  EXPECT_EQ(what, kUnavailable);
  EXPECT_LT(took, kTimeout);
  // From now on nothing is asked of the layer at all.
  gate->open();
  EXPECT_EQ(timed([] { audio::list_sound_outputs(); }).second, kUnavailable);
}

TEST_F(GuardedLayer, AStreamOpenedAfterItsCallerGaveUpIsClosedAgain) {
  fake->devs[1].open_delay = kTimeout * 2;
  auto host = audio::sound_host();
  auto dev = host->default_output();
  ASSERT_TRUE(dev);
  const auto cfg = host->default_output_config(*dev);
  auto [took, what] = timed([&] { host->open_output(*dev, cfg, [](std::span<float>) {}, [](const std::string&) {}); });
  EXPECT_EQ(what, kUnavailable);
  ASSERT_TRUE(eventually([&] { return fake->streams().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return !fake->last_stream()->open; }));
  EXPECT_FALSE(fake->last_stream()->started);
}

TEST(SoundLists, PluginsAreNoDevicesAndJackIsReachedOnlyWhenChosen) {
  test::ScopedSoundHost fake;
  for (const char* n : {"HDA Intel PCH: ALC892 Analog (hw:0,0)", "sysdefault", "front", "surround40", "samplerate",
                        "speexrate", "pulse", "upmix", "vdownmix", "dmix", "default", "lavrate", "speex", "jack",
                        "oss", "null", "my_radio"})
    fake.host->devs.push_back({n, 2, 2});
  const std::vector<std::string> want = {"HDA Intel PCH: ALC892 Analog (hw:0,0)", "sysdefault", "pulse", "dmix",
                                         "default", "jack", "my_radio"};
  EXPECT_EQ(audio::list_sound_inputs(), want);
  EXPECT_EQ(audio::list_sound_outputs(), want);
  // The hint forms of the card's own PCMs count alike.
  for (const char* n : {"surround51:CARD=PCH,DEV=0", "iec958:CARD=PCH,DEV=0", "front:CARD=CODEC,DEV=0"})
    EXPECT_TRUE(audio::is_sound_plugin_name(n)) << n;
  for (const char* n : {"sysdefault:CARD=CODEC", "plughw:CARD=CODEC,DEV=0", "hw:CARD=PCH,DEV=0", "nullable"})
    EXPECT_FALSE(audio::is_sound_plugin_name(n)) << n;

  // A plugin chosen before is still found by its name.
  auto host = audio::sound_host();
  EXPECT_TRUE(audio::find_output_device(*host, "samplerate"));
  // Listing and other names leave JACK alone; a JACK name opens it.
  // A card's own jack socket is no JACK.
  EXPECT_FALSE(audio::names_jack("HDA Intel PCH: Headphone Jack (hw:0,0)"));
  EXPECT_TRUE(audio::names_jack("jack_in"));
  audio::find_output_device(*host, "pulse");
  EXPECT_FALSE(fake.host->jack_allowed);
  audio::find_input_device(*host, "JACK");
  EXPECT_TRUE(fake.host->jack_allowed);
}
