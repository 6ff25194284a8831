// The audio commands as the page calls them, over a fake sound layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/receiver.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "audio/playback.hpp"
#include "core/threads.hpp"
#include "event_recorder.hpp"
#include "fakes/sound_fake.hpp"
#include "logbook/db.hpp"
#include "receiver/test_source.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace std::chrono_literals;
using test::eventually;

namespace {

std::string err(const Answer& a) { return a.ok ? "ok: " + a.value.dump() : a.value.get<std::string>(); }

using Events = test::EventRecorder;

class AudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.host->devs.push_back({"Line (IC-7300)", 2, 2, 48000});
    fake.host->devs.push_back({"Speakers", 0, 2, 44100});
    fake.host->devs.push_back({std::nullopt, 2, 2});
    fake.host->devs.push_back({"Speakers", 0, 2, 22050});
    fake.host->devs.push_back({"USB Audio CODEC", 1, 0, 48000});
    fake.host->default_out = 1;
    st = std::make_shared<AppState>(logbook::open_logbook(dir.path() / "quorin.sqlite"));
    st->rx.with([](receiver::ReceiverState& r) { r = receiver::new_receiver_state(); });
    st->playback = audio::new_playback_state();
    app.manage(st);
    app.events().set_sink(ev);
  }
  void TearDown() override {
    (void)call("rx_stop");
    EXPECT_TRUE(receiver::wait_receiver_threads_idle(10s));
    st->playback->generation += 1;
    std::this_thread::sleep_for(250ms);
    app.events().set_sink(nullptr);
    app.shutdown();
  }
  Answer call(const std::string& cmd, Json args = Json::object()) { return test::call(app, cmd, std::move(args)); }
  std::optional<std::string> setting(const char* key) {
    return st->db.with([&](logbook::Db& db) { return logbook::get_setting(db, key); });
  }

  test::ScopedSoundHost fake;
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;
  std::shared_ptr<Events> ev = std::make_shared<Events>();
};

const Json kParams = {{"volume", 1},      {"muted", false},  {"bass_db", 3},  {"treble_db", -2.5},
                      {"peak_on", true},  {"peak_hz", 700},  {"peak_q", 4}};

}  // namespace

TEST_F(AudioCommands, StatsBeforeAnyDeviceAndTheToneControlsArgument) {
  EXPECT_EQ(err(call("audio_stats")), R"(ok: {"underruns":0,"queued_ms":0,"device_rate":0,"running":false})");
  ASSERT_EQ(err(call("audio_set", {{"params", kParams}})), "ok: null");
  auto p = audio::playback_params(*st->playback);
  EXPECT_EQ(p.volume, 1.0f);
  EXPECT_EQ(p.treble_db, -2.5f);
  EXPECT_TRUE(p.peak_on);
  EXPECT_EQ(p.peak_q, 4.0f);
  ASSERT_EQ(err(call("audio_set", {{"params", Json::array({0.5, true, 0, 0, false, 600, 8})}})), "ok: null");
  EXPECT_TRUE(audio::playback_params(*st->playback).muted);

  struct Bad {
    Json params;
    std::string error;
  };
  Json no_q = kParams;
  no_q.erase("peak_q");
  Json text_mute = kParams;
  text_mute["muted"] = "no";
  const Bad bad[] = {
      {no_q, "invalid args `params` for command `audio_set`: missing field `peak_q`"},
      {text_mute, "invalid args `params` for command `audio_set`: invalid type: string \"no\", expected a boolean"},
      {Json::array({0.5, true, 0, 0, false, 600}),
       "invalid args `params` for command `audio_set`: invalid length 6, expected struct Params with 7 elements"},
      {Json::array({0.5, true, 0, 0, false, 600, 8, 1}),
       "invalid args `params` for command `audio_set`: invalid length 8, expected fewer elements in array"},
  };
  for (const auto& b : bad) EXPECT_EQ(err(call("audio_set", {{"params", b.params}})), b.error);
  EXPECT_TRUE(audio::playback_params(*st->playback).muted);  // nothing changed

  ASSERT_EQ(err(call("audio_enable", {{"on", false}})), "ok: null");
  EXPECT_FALSE(st->playback->enabled);
  ASSERT_EQ(err(call("audio_enable", {{"on", true}})), "ok: null");
  EXPECT_TRUE(st->playback->enabled);
}

TEST_F(AudioCommands, OutputSetStoresTheTrimmedNameAndOpensIt) {
  ASSERT_EQ(err(call("audio_output_set", {{"name", "  Speakers \t"}})), "ok: null");
  EXPECT_EQ(setting("audio_out"), "Speakers");
  ASSERT_TRUE(eventually([&] { return st->playback->device_rate == 44100; }));
  EXPECT_EQ(fake.host->last_stream()->device, "Speakers");
  // The same device again: a new stream, the old one closes.
  ASSERT_EQ(err(call("audio_output_set", {{"name", "Speakers"}})), "ok: null");
  ASSERT_TRUE(eventually([&] { return fake.host->streams().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return !fake.host->streams()[0]->open; }, 1000ms));
  EXPECT_EQ(err(call("audio_stats")), R"(ok: {"underruns":0,"queued_ms":0,"device_rate":44100,"running":false})");

  core::fail_thread_starts_for_test("Resource temporarily unavailable");
  EXPECT_EQ(err(call("audio_output_set", {{"name", "Line (IC-7300)"}})), "Resource temporarily unavailable");
  core::fail_thread_starts_for_test(nullptr);
  EXPECT_EQ(st->playback->device_rate, 0u);
  EXPECT_EQ(err(call("audio_stats")).find("ok:"), 0u);  // the program goes on
}

TEST_F(AudioCommands, RecordingCommands) {
  EXPECT_EQ(err(call("audio_rec_stop", {{"path", (dir.path() / "a.wav").string()}})), "not recording");
  EXPECT_EQ(err(call("audio_rec_active")), "ok: false");
  ASSERT_EQ(err(call("audio_rec_start")), "ok: null");
  EXPECT_EQ(err(call("audio_rec_active")), "ok: true");
  audio::playback_push_block(*st->playback, 12000, std::vector<float>(6000, 0.1f));
  EXPECT_EQ(err(call("audio_rec_stop", {{"path", dir.path().string()}})).find("Is a directory"), 0u);
  EXPECT_EQ(err(call("audio_rec_active")), "ok: true");
  EXPECT_EQ(err(call("audio_rec_stop", {{"path", (dir.path() / "a.wav").string()}})), "ok: 0.5");
  EXPECT_EQ(err(call("audio_rec_active")), "ok: false");
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "a.wav"), 44u + 12000);
}

TEST_F(AudioCommands, DeviceLists) {
  EXPECT_EQ(err(call("rig_audio_inputs")), R"x(ok: ["Line (IC-7300)","USB Audio CODEC"])x");
  EXPECT_EQ(err(call("rig_audio_outputs")), R"x(ok: ["Line (IC-7300)","Speakers"])x");
  EXPECT_EQ(audio::pick_rig_audio_devices(), std::make_pair(std::string("USB Audio CODEC"), std::string("Line (IC-7300)")));
  fake.host->enumerate_fails = true;
  EXPECT_EQ(err(call("rig_audio_inputs")), "ok: []");
  EXPECT_EQ(err(call("rig_audio_outputs")), "ok: []");
}

TEST_F(AudioCommands, ReceiverPlaysToTheSpeakerOnlyWhileAStreamPlays) {
  // A source that plays 0.2 s of audio into the chain, then holds.
  receiver::TestSourceOptions o;
  o.samples = std::vector<float>(2400, 0.1f);
  o.hold = true;
  st->rx.with([&](receiver::ReceiverState& r) { r.sources.kiwi = receiver::make_test_source(o); });
  const Json params = {{"params", {{"host", "kiwi.example"}, {"port", 8073}, {"freq_khz", 7074}, {"audio", true}}}};

  ASSERT_EQ(err(call("rx_start", params)), "ok: null");  // no stream yet: audio to the window
  ASSERT_TRUE(eventually([&] { return ev->count("rx:audio") > 0; }));
  EXPECT_EQ(audio::playback_status(*st->playback).queued_ms, 0u);

  ASSERT_EQ(err(call("audio_output_set", {{"name", "Speakers"}})), "ok: null");
  ASSERT_TRUE(eventually([&] { return st->playback->device_rate != 0; }));
  const size_t to_window = ev->count("rx:audio");
  ASSERT_EQ(err(call("rx_start", params)), "ok: null");
  ASSERT_TRUE(eventually([&] { return audio::playback_status(*st->playback).queued_ms >= 200; }));
  EXPECT_EQ(ev->count("rx:audio"), to_window);
}
