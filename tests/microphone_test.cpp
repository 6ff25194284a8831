#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "audio/ffmpeg.hpp"
#include "core/log.hpp"
#include "peers.hpp"
#include "pulse_fixture.hpp"
#include "test_util.hpp"

using namespace quorin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string err(const Answer& a) { return a.ok ? "ok: " + a.value.dump() : a.value.get<std::string>(); }

std::string devices_text(const std::vector<audio::MicDevice>& v) {
  std::string s;
  for (const auto& d : v) s += d.id + "=" + d.name + ";";
  return s;
}

// "Rough frequency" of `sox FILE -n stat`, -1 when there is none.
double rough_frequency(const fs::path& wav) {
  int code = -1;
  // sox writes its statistics on the error output.
  auto out = test::run_capture({"sh", "-c", "sox \"$0\" -n stat 2>&1", wav.string()}, &code);
  auto at = out.find("Rough   frequency:");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 18));
}

// Runs the body in `dir` and comes back (relative paths in the commands).
struct InFolder {
  fs::path old = fs::current_path();
  explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old); }
};

}  // namespace

TEST(MicList, SourcesOfTheLister) {
  struct Case {
    const char* name;
    const char* text;
    const char* prefix;
    const char* want;
  };
  const Case cases[] = {
      {"default mark and order", "Auto-detected sources for pulse:\n  spk.monitor [Monitor of Null Output] (none)\n"
                                 "* sine [Sine source at 1000 Hz] (none)\n",
       "", "spk.monitor=Monitor of Null Output;sine=Sine source at 1000 Hz;"},
      {"brackets in a description", "  usb.in [USB Mic [front] analog] (audio)\r\n", "",
       "usb.in=USB Mic [front] analog;"},
      {"no server", "Auto-detected sources for pulse:\nCannot list sources: Generic error in an external library\n", "",
       ""},
      {"a crash cut the last line", "Auto-detected sources for alsa:\n  null [Discard all samples] (none)\n  pul", "alsa:",
       "alsa:null=Discard all samples;"},
      {"empty description, no media types", "* mic []\n", "", "mic=mic;"},
      {"not device lines", "some message [x]\n\n*\n*x [y]\n", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(devices_text(audio::parse_sources(c.text, c.prefix)), c.want) << c.name;
}

TEST(MicList, AlsaListsDevicesNotPlugins) {
  // What ffmpeg lists on a machine with an HDA card and a radio's USB codec
  // (ALSA's two description lines joined without a gap).
  const std::string listed =
      "Auto-detected sources for alsa:\n"
      "  null [Discard all samples (playback) or generate zero samples (capture)] (none)\n"
      "  samplerate [Rate Converter Plugin Using Samplerate Library] (none)\n"
      "  speexrate [Rate Converter Plugin Using Speex Resampler] (none)\n"
      "  jack [JACK Audio Connection Kit] (none)\n"
      "  pulse [PulseAudio Sound Server] (none)\n"
      "  upmix [Plugin for channel upmix (4,6,8)] (none)\n"
      "  default [Default ALSA device] (none)\n"
      "  hw:CARD=PCH,DEV=0 [HDA Intel PCH, ALC892 AnalogDirect hardware device without any conversions] (none)\n"
      "  plughw:CARD=PCH,DEV=0 [HDA Intel PCH, ALC892 AnalogHardware device with all software conversions] (none)\n"
      "  sysdefault:CARD=PCH [HDA Intel PCH, ALC892 AnalogDefault Audio Device] (none)\n"
      "  front:CARD=PCH,DEV=0 [HDA Intel PCH, ALC892 AnalogFront output / input] (none)\n"
      "  dsnoop:CARD=PCH,DEV=0 [HDA Intel PCH, ALC892 AnalogDirect sample snooping device] (none)\n"
      "  hw:CARD=PCH,DEV=2 [HDA Intel PCH, ALC892 Alt AnalogDirect hardware device without any conversions] (none)\n"
      "  dsnoop:CARD=PCH,DEV=2 [HDA Intel PCH, ALC892 Alt AnalogDirect sample snooping device] (none)\n"
      "  hw:CARD=CODEC,DEV=0 [USB Audio CODEC, USB AudioDirect hardware device without any conversions] (none)\n"
      "  sysdefault:CARD=CODEC [USB Audio CODEC, USB AudioDefault Audio Device] (none)\n"
      "  usbstream:CARD=CODEC [USB Audio CODECUSB Stream Output] (none)\n"
      "  hw:2,0 [hw:2,0] (none)\n"
      "  my_radio [Radio input] (none)\n";
  EXPECT_EQ(devices_text(audio::alsa_microphones(audio::parse_sources(listed, "alsa:"))),
            "alsa:default=Default ALSA device;"
            "alsa:sysdefault:CARD=PCH=HDA Intel PCH, ALC892 Analog;"
            "alsa:dsnoop:CARD=PCH,DEV=2=HDA Intel PCH, ALC892 Alt Analog;"
            "alsa:sysdefault:CARD=CODEC=USB Audio CODEC, USB Audio;"
            "alsa:hw:2,0=hw:2,0;"
            "alsa:my_radio=Radio input;");
  EXPECT_TRUE(audio::alsa_microphones(audio::parse_sources(
                                          "  null [Discard all samples] (none)\n  lavrate [Rate Converter] (none)\n",
                                          "alsa:"))
                  .empty());
}

TEST(MicList, AlsaWhenNoServerAnswersAndWhatACrashedListerPrinted) {
  test::TempDir t;
  auto prog = t.path() / "ffmpeg";
  test::write_file(prog,
                   "#!/bin/sh\n"
                   "if [ \"$3\" = pulse ]; then echo 'Auto-detected sources for pulse:'; "
                   "echo 'Cannot list sources: Generic error in an external library'; exit 0; fi\n"
                   "printf 'Auto-detected sources for alsa:\\n  null [Discard all samples] (none)\\n"
                   "  My Mic [My Mic] (none)\\n  cut'\n"
                   "kill -SEGV $$\n");
  fs::permissions(prog, fs::perms::owner_all);
  core::log::setup(t.path() / "k.log");
  EXPECT_EQ(devices_text(audio::mic_devices(prog.string())), "alsa:My Mic=My Mic;");
  core::log::shutdown();
  EXPECT_NE(test::read_file(t.path() / "k.log").find("microphones (alsa): My Mic"), std::string::npos);
  EXPECT_THROW(audio::mic_devices((t.path() / "missing").string()), core::Error);
}

TEST(MicRecording, FilterChainAndArguments) {
  const std::string radio =
      ",highpass=f=300,lowpass=f=2700,acompressor=threshold=-20dB:ratio=4:attack=3:release=80:makeup=6dB,"
      "alimiter=limit=0.95";
  const std::string announcer =
      ",highpass=f=80,equalizer=f=3000:width_type=q:width=1:g=3,acompressor=threshold=-18dB:ratio=3:attack=5:"
      "release=120:makeup=4dB,alimiter=limit=0.95";
  struct Case {
    std::optional<double> gain;
    std::optional<std::string> fx;
    std::string want;
  };
  const Case cases[] = {
      {0.1, std::nullopt, "volume=0.50"},
      {25.0, std::nullopt, "volume=20.00"},
      {std::nullopt, std::nullopt, "volume=4.00"},
      {1.234, "radio", "volume=1.23" + radio},
      {std::nullopt, "announcer", "volume=4.00" + announcer},
      {std::nullopt, "Radio", "volume=4.00"},
      {2.0, "none", "volume=2.00"},
      {2.0, "", "volume=2.00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(audio::mic_filter_chain(c.gain, c.fx), c.want) << c.gain.value_or(-1) << " " << c.fx.value_or("-");

  using V = std::vector<std::string>;
  const V head = {"-hide_banner", "-loglevel", "error", "-y"};
  const V tail = {"-af", "volume=4.00", "-ac", "1", "-c:a", "pcm_s16le", "file:-x.wav"};
  auto with = [&](V mid) {
    V v = head;
    v.insert(v.end(), mid.begin(), mid.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(audio::mic_recorder_args("sine", "volume=4.00", "-x.wav"), with({"-f", "pulse", "-i", "sine"}));
  EXPECT_EQ(audio::mic_recorder_args("alsa:hw:1", "volume=4.00", "-x.wav"), with({"-f", "alsa", "-i", "hw:1"}));
  EXPECT_EQ(audio::mic_recorder_args("-ar", "volume=4.00", "-x.wav"), with({"-f", "pulse", "-i", "-ar"}));
}

TEST(MicRecording, CommandsBeforeAnythingRuns) {
  App app;
  app.manage(std::make_shared<AppState>(logbook::Db()));
  EXPECT_EQ(err(test::call(app, "mic_record_stop")), "microphone not recording");
  EXPECT_EQ(err(test::call(app, "mic_record_start", {{"path", "a.wav"}})),
            "invalid args `device` for command `mic_record_start`: command mic_record_start missing required key device");
  EXPECT_EQ(err(test::call(app, "mic_record_start", {{"device", "sine"}, {"path", "a.wav"}, {"gain", "loud"}})).rfind(
                "invalid args `gain` for command `mic_record_start`: ", 0),
            0u);
  app.shutdown();
}

// One private sound server for the live recordings: 3 s from its 1000 Hz
// source through the command (plain chain, a relative name like an option)
// and through both effect chains at the same time.
TEST(MicRecording, LiveFromTheSineSource) {
  if (test::find_tool("ffmpeg").empty() || test::find_tool("sox").empty()) MISSING_PEER() << "no ffmpeg or sox";
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  test::TempDir t;
  InFolder here(t.path());
  App app;
  app.manage(std::make_shared<AppState>(logbook::Db()));

  auto list = test::call(app, "mic_devices");
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_NE(list.value.dump().find(R"({"id":"sine","name":"Sine source at 1000 Hz"})"), std::string::npos)
      << list.value.dump();

  ASSERT_EQ(err(test::call(app, "mic_record_start", {{"device", "sine"}, {"path", "-x.wav"}, {"gain", 0.5}})),
            "ok: null");
  EXPECT_EQ(err(test::call(app, "mic_record_start", {{"device", "sine"}, {"path", "y.wav"}})),
            "microphone already recording");
  const std::string program = audio::ensure_ffmpeg();
  std::vector<audio::Recorder> fx;
  for (const char* name : {"radio", "announcer"}) {
    const std::string out = (t.path() / (std::string(name) + ".wav")).string();
    const std::string temp = audio::recording_temp_path(out);
    fx.push_back(
        audio::start_recorder(program, audio::mic_recorder_args("sine", audio::mic_filter_chain(0.5, name), temp), out,
                              temp, true)
            .rec);
  }
  // The sine source hands out its audio in bursts of about 2 s, and a
  // loaded machine starts ffmpeg slowly: wait until every file holds audio.
  auto holds_audio = [&](const std::string& start) {
    for (auto& e : fs::directory_iterator(t.path())) {
      const auto n = e.path().filename().string();
      std::error_code ec;
      if (n.rfind(start + ".part-", 0) == 0 && fs::file_size(e.path(), ec) > 96000) return true;
    }
    return false;
  };
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(test::eventually([&] { return holds_audio("-x") && holds_audio("radio") && holds_audio("announcer"); },
                               15000ms));
  auto size = test::call(app, "mic_record_stop");
  ASSERT_TRUE(size.ok) << size.value.dump();
  EXPECT_EQ(size.value.get<uint64_t>(), fs::file_size(t.path() / "-x.wav"));
  EXPECT_EQ(err(test::call(app, "mic_record_stop")), "microphone not recording");
  for (auto& r : fx) EXPECT_GT(audio::finish_mic_recording(std::move(r)), 44u);

  auto info = test::run_capture({"soxi", "--", "-x.wav"});
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  EXPECT_NE(info.find("16-bit Signed Integer PCM"), std::string::npos) << info;
  // ffmpeg asks the sound server for 48000 Hz when it is given no rate.
  EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
  EXPECT_NEAR(rough_frequency(t.path() / "-x.wav"), 1000, 15) << fs::file_size(t.path() / "-x.wav");
  for (const char* name : {"radio", "announcer"})
    EXPECT_NEAR(rough_frequency(t.path() / (std::string(name) + ".wav")), 1000, 60) << name;
  app.shutdown();
}

// A device that cannot be opened: the start succeeds, the stop answers the
// missing file, the older recording at the path stays and nothing is left.
TEST(MicRecording, LiveUnknownDeviceKeepsTheOlderFile) {
  if (test::find_tool("ffmpeg").empty()) MISSING_PEER() << "no ffmpeg";
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  test::TempDir t;
  core::log::setup(t.path() / "k.log");
  App app;
  app.manage(std::make_shared<AppState>(logbook::Db()));
  auto target = t.path() / "voice.wav";
  test::write_file(target, "an older recording");
  for (const char* device : {"nosuchdev", "-nosuchdev"}) {
    ASSERT_EQ(err(test::call(app, "mic_record_start", {{"device", device}, {"path", target.string()}})), "ok: null");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(err(test::call(app, "mic_record_stop")), "recorder wrote no file (permission denied?)") << device;
    EXPECT_EQ(test::read_file(target), "an older recording");
  }
  size_t files = 0;
  for (auto& e : fs::directory_iterator(t.path())) files += e.path().extension() == ".wav";
  EXPECT_EQ(files, 1u);
  core::log::shutdown();
  const auto log = test::read_file(t.path() / "k.log");
  EXPECT_NE(log.find("recorder: nosuchdev: "), std::string::npos) << log;
  EXPECT_NE(log.find("recorder: -nosuchdev: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Unrecognized option"), std::string::npos) << log;
  app.shutdown();
}

// No sound server: ALSA's devices are listed with "alsa:" ids, and such an
// id records through ALSA.
TEST(MicRecording, LiveAlsaWhenNoSoundServerAnswers) {
  if (test::find_tool("ffmpeg").empty()) MISSING_PEER() << "no ffmpeg";
  test::TempDir t;
  fs::create_directory(t.path() / "home");
  test::ScopedEnv home("HOME", (t.path() / "home").c_str());  // no PCMs of the user's own
  test::ScopedEnv server("PULSE_SERVER", ("unix:" + (t.path() / "none").string()).c_str());
  App app;
  app.manage(std::make_shared<AppState>(logbook::Db()));
  // This machine has no sound card: nothing to list, ALSA's plugins are no microphones...
  auto list = test::call(app, "mic_devices");
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value.dump().find("Discard all samples"), std::string::npos) << list.value.dump();
  // ...but an "alsa:" id still records through ALSA.
  auto target = t.path() / "silence.wav";
  ASSERT_EQ(err(test::call(app, "mic_record_start", {{"device", "alsa:null"}, {"path", target.string()}})), "ok: null");
  std::this_thread::sleep_for(1s);
  auto size = test::call(app, "mic_record_stop");
  ASSERT_TRUE(size.ok) << size.value.dump();
  EXPECT_GT(size.value.get<uint64_t>(), 44u);
  EXPECT_EQ(size.value.get<uint64_t>(), fs::file_size(target));
  app.shutdown();
}
