/*
 * Tests the recording and muxing commands of App: clamping the capture rectangle, building ffmpeg
 * arguments, picking the last error line, starting and finishing recorder processes, finding
 * ffmpeg, and whole runs against a fake ffmpeg whose behaviour is chosen by the FAKE_FFMPEG
 * environment variable. The Recording fixture joins an App to a shared AppState, a FakeWindow and
 * an EventRecorder sink. Tests call commands by name, then poll the events or the state's recorder
 * slot. Tests that need an outside tool skip through MISSING_PEER when it is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "audio/ffmpeg.hpp"
#include "core/log.hpp"
#include "event_recorder.hpp"
#include "fake_ffmpeg.hpp"
#include "peers.hpp"
#include "test_util.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Turns an Answer into one comparable string: on success "ok: " plus the JSON dump, so a null
// value reads "ok: null"; on failure the error text held in value.
std::string err(const Answer& a) { return a.ok ? "ok: " + a.value.dump() : a.value.get<std::string>(); }

// Window host with a fixed frame, monitor list and display ":99"; tests fill rect and mons before
// handing it to the App.
struct FakeWindow : WindowHost {
  ScreenRect rect;
  std::vector<ScreenRect> mons;
  ScreenRect frame() override { return rect; }
  std::vector<ScreenRect> monitors() override { return mons; }
  std::string display() override { return ":99"; }
};


// A program with a window, a state and an event log; recordings go into a
// temporary folder.
struct Recording {
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st = std::make_shared<AppState>(logbook::Db());
  std::shared_ptr<test::EventRecorder> events = std::make_shared<test::EventRecorder>();
  // The 320x240 frame lies wholly inside the one 1920x1080 monitor, so no start is refused for its
  // position.
  Recording() {
    app.manage(st);
    auto w = std::make_shared<FakeWindow>();
    w->rect = {0, 0, 320, 240};
    w->mons = {{0, 0, 1920, 1080}};
    app.set_window_host(w);
    app.events().set_sink(events);
  }
  // Runs before any member is destroyed, so the App shuts down while the temporary folder still
  // exists.
  ~Recording() { app.shutdown(); }
  // True when the state's screen_recorder slot holds no Recorder; the check runs inside `with`,
  // which hands over the optional by reference.
  bool slot_empty() {
    return st->screen_recorder.with([](std::optional<audio::Recorder>& r) { return !r.has_value(); });
  }
  // Files of the folder other than `keep`.
  std::vector<std::string> others(const std::string& keep) {
    // Used to prove that no leftover file sits next to the target.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

TEST(ScreenRecording, RectangleIsClampedAndEven) {
  struct Case {
    ScreenRect in;
    std::vector<ScreenRect> mons;
    ScreenRect want;
  };
  const ScreenRect hd{0, 0, 1920, 1080};
  // Worked cases: 1001x601 is rounded down to the even 1000x600; x -500 is moved to 0 and the
  // width shrinks by 500 to 700; 1800+400 ends at 2200, inside the second monitor (1920 to 3200),
  // so it is kept; with no monitors only the evening applies.
  const Case cases[] = {
      {{100, 50, 1001, 601}, {hd}, {100, 50, 1000, 600}},
      {{-500, 10, 1200, 700}, {hd}, {0, 10, 700, 700}},
      {{1800, 0, 400, 300}, {hd, {1920, 0, 1280, 1024}}, {1800, 0, 400, 300}},
      {{-100, -100, 51, 51}, {}, {-100, -100, 50, 50}},  // no monitor known: taken as it is
  };
  for (const auto& c : cases) {
    auto r = commands::clamp_to_desktop(c.in, c.mons);
    EXPECT_EQ(r.x, c.want.x);
    EXPECT_EQ(r.y, c.want.y);
    EXPECT_EQ(r.width, c.want.width);
    EXPECT_EQ(r.height, c.want.height);
  }
  // Both are refused: x 1915 leaves 5 columns on the monitor, and the second rectangle meets no
  // monitor at all.
  EXPECT_THROW(commands::clamp_to_desktop({1915, 0, 400, 300}, {hd}), core::Error);
  EXPECT_THROW(commands::clamp_to_desktop({0, 0, 1920, 1080}, {{2000, 0, 100, 100}}), core::Error);
  // The display and offsets form "-i :1+4,6" and the size "100x80"; the output carries a "file:"
  // prefix, so a path starting with '-' is not read as an option.
  auto args = commands::screen_recorder_args(":1", {4, 6, 100, 80}, "/tmp/a.screen.mov");
  std::string joined;
  for (auto& a : args) joined += a + " ";
  EXPECT_NE(joined.find("-f x11grab -framerate 30 -draw_mouse 0 -video_size 100x80 -i :1+4,6 -c:v libx264"),
            std::string::npos);
  EXPECT_EQ(args.back(), "file:/tmp/a.screen.mov");
}

TEST(ScreenRecording, LastLineOfTheRecorder) {
  // Empty or blank output gives "ffmpeg quit"; otherwise the last non-blank line, without its
  // "[x11grab @ ...]" prefix and trailing \r, cut to 160 characters.
  EXPECT_EQ(audio::last_recorder_line(""), "ffmpeg quit");
  EXPECT_EQ(audio::last_recorder_line("\n  \n"), "ffmpeg quit");
  EXPECT_EQ(audio::last_recorder_line("first\n[x11grab @ 0x55] Cannot open display :9\r\n\n"), "Cannot open display :9");
  EXPECT_EQ(audio::last_recorder_line(std::string(200, 'a')).size(), 160u);
}

TEST(ScreenRecording, CommandsWithoutWindowOrRecording) {
  test::TempDir t;
  App app;
  auto st = std::make_shared<AppState>(logbook::Db());
  app.manage(st);
  EXPECT_EQ(err(test::call(app, "screen_record_stop")), "not recording");
  auto target = t.path() / "keep.mov";
  test::write_file(target, "earlier");
  // With no window host the start is refused before the target is touched.
  EXPECT_EQ(err(test::call(app, "screen_record_start", {{"path", target.string()}})),
            "screen recording needs the program's window (it is not open in serve mode)");
  EXPECT_EQ(test::read_file(target), "earlier");  // a refused start keeps the file
  auto w = std::make_shared<FakeWindow>();
  w->rect = {5000, 0, 800, 600};
  w->mons = {{0, 0, 1920, 1080}};
  app.set_window_host(w);
  // x 5000 is beyond the only monitor, which ends at 1920.
  EXPECT_EQ(err(test::call(app, "screen_record_start", {{"path", target.string()}})), "the window is off the screen");
  EXPECT_EQ(test::read_file(target), "earlier");
  EXPECT_EQ(err(test::call(app, "screen_record_start", Json::object())),
            "invalid args `path` for command `screen_record_start`: command screen_record_start missing required key path");
}

TEST(ScreenRecording, FinishAsksToQuitAndChecksTheFile) {
  test::TempDir t;
  // A recorder stand-in that writes its file when told "q".
  auto prog = t.path() / "rec.sh";
  // The script reads one line from stdin, writes the 4 bytes "data" to its first argument only
  // when that line is q, and prints a warning to stderr. finish_mic_recording returns the size of
  // the file, hence 4. Its error_fd is closed because nothing reads it here.
  test::write_file(prog, "#!/bin/sh\nread line\n[ \"$line\" = q ] && printf data > \"$1\"\necho 'some warning' >&2\n");
  fs::permissions(prog, fs::perms::owner_all);
  auto out = (t.path() / "out.mov").string();
  auto s = audio::start_recorder(prog.string(), {out}, out);  // no temporary name: the file itself
  ::close(s.error_fd);
  EXPECT_EQ(audio::finish_mic_recording(std::move(s.rec)), 4u);

  // This script writes "other" while finish looks for "never", so no file is found and finish
  // throws.
  auto s2 = audio::start_recorder(prog.string(), {(t.path() / "other").string()}, (t.path() / "never").string());
  ::close(s2.error_fd);
  try {
    audio::finish_mic_recording(std::move(s2.rec));
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "recorder wrote no file (permission denied?)");
  }
  EXPECT_THROW(audio::start_recorder((t.path() / "missing").string(), {}, out), core::Error);
}

TEST(FfmpegLookup, ResourceFolderThenPathRegularExecutablesOnly) {
  test::FakeFfmpeg fake;
  if (fake.path().empty()) MISSING_PEER() << "the process has another resource folder";
  // A copy in the resource folder is preferred over PATH.
  EXPECT_EQ(audio::ensure_ffmpeg(), fake.path().string());
  test::TempDir bin;
  // PATH becomes an empty folder, so after the next step no candidate is left.
  test::ScopedEnv path("PATH", bin.path().c_str());
  // Not executable, or a folder: no candidate.
  fs::permissions(fake.path(), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(bin.path() / "ffmpeg");
  try {
    audio::ensure_ffmpeg();
    FAIL() << "found " << audio::ensure_ffmpeg();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "ffmpeg is not installed: install Debian's ffmpeg package (apt install ffmpeg)");
  }
  // A small program is as good as a large one.
  test::write_file(bin.path() / "other", "#!/bin/sh\n");
  fs::remove(bin.path() / "ffmpeg");
  // The symlink to a tiny executable script is accepted, and the link's path is returned, not the
  // target's.
  fs::create_symlink(bin.path() / "other", bin.path() / "ffmpeg");
  fs::permissions(bin.path() / "other", fs::perms::owner_all);
  EXPECT_EQ(audio::ensure_ffmpeg(), (bin.path() / "ffmpeg").string());
}

TEST(ScreenRecording, QuitOnItsOwnTellsThePageAndKeepsTheOlderFile) {
  test::FakeFfmpeg fake;
  if (fake.path().empty()) MISSING_PEER() << "the process has another resource folder";
  Recording r;
  // In quit mode the start still answers at once; the failure arrives later as a rec:error event
  // carrying the last error line. The slot is cleared, the earlier file keeps its content, and no
  // other file is left in the folder.
  test::ScopedEnv mode("FAKE_FFMPEG", "quit");
  auto target = r.dir.path() / "-screen.mp4";  // a name like an option
  test::write_file(target, "earlier");
  ASSERT_EQ(err(test::call(r.app, "screen_record_start", {{"path", target.string()}})), "ok: null");
  ASSERT_TRUE(test::eventually([&] { return !r.events->named("rec:error").empty(); }, 5000ms));
  EXPECT_EQ(r.events->named("rec:error")[0], Json("Cannot open display :99"));
  EXPECT_TRUE(r.slot_empty());
  EXPECT_EQ(test::read_file(target), "earlier");
  EXPECT_TRUE(r.others("-screen.mp4").empty());
  EXPECT_EQ(err(test::call(r.app, "screen_record_stop")), "not recording");
}

// The first recording ends on its own and empties the slot. A rec:error "ffmpeg quit", the text
// empty error output gives, then arrives after the second start. Yet the slot still holds the
// second recorder, and stop gets its 5-byte file "new+q".
TEST(ScreenRecording, LateWatcherLeavesANewRecordingOnTheSamePathAlone) {
  test::FakeFfmpeg fake;
  if (fake.path().empty()) MISSING_PEER() << "the process has another resource folder";
  Recording r;
  auto target = (r.dir.path() / "screen.mp4").string();
  {
    // The first one closes its error output, so its watcher takes it at once
    // and waits for it to end; it dies a second later.
    test::ScopedEnv mode("FAKE_FFMPEG", "close");
    ASSERT_EQ(err(test::call(r.app, "screen_record_start", {{"path", target}})), "ok: null");
    ASSERT_TRUE(test::eventually([&] { return r.slot_empty(); }, 5000ms));
  }
  test::ScopedEnv mode("FAKE_FFMPEG", "early");
  ASSERT_EQ(err(test::call(r.app, "screen_record_start", {{"path", target}})), "ok: null");
  ASSERT_TRUE(test::eventually([&] { return !r.events->named("rec:error").empty(); }, 5000ms));
  EXPECT_EQ(r.events->named("rec:error")[0], Json("ffmpeg quit"));
  EXPECT_FALSE(r.slot_empty());
  EXPECT_EQ(err(test::call(r.app, "screen_record_stop")), "ok: 5");
  EXPECT_EQ(test::read_file(target), "new+q");
  EXPECT_TRUE(r.others("screen.mp4").empty());
}

TEST(MicRecording, ErrorOutputIsDrainedWhileRecording) {
  test::FakeFfmpeg fake;
  if (fake.path().empty()) MISSING_PEER() << "the process has another resource folder";
  Recording r;
  core::log::setup(r.dir.path() / "k.log");
  // Flood mode writes a lot to stderr. If nothing drained the pipe, the recorder would block and
  // never read the q. The 300ms pause gives the pipe time to fill, and stop must still finish
  // within 10s with the 8-byte "recorded".
  test::ScopedEnv mode("FAKE_FFMPEG", "flood");
  auto target = (r.dir.path() / "voice.wav").string();
  ASSERT_EQ(err(test::call(r.app, "mic_record_start", {{"device", "sine"}, {"path", target}})), "ok: null");
  // A recorder blocked on its error output would never read the "q".
  std::this_thread::sleep_for(300ms);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(err(test::call(r.app, "mic_record_stop")), "ok: 8");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(test::read_file(target), "recorded");
  // Shutting the log down before reading it lets both expected lines be in the file.
  core::log::shutdown();
  const auto log = test::read_file(r.dir.path() / "k.log");
  EXPECT_NE(log.find("flood end"), std::string::npos);
  EXPECT_NE(log.find("recorder finished: " + target + " (8 bytes)"), std::string::npos);
}

TEST(Mux, ArgumentsForEachNumberOfAudioFiles) {
  const std::vector<std::string> head = {"-hide_banner", "-loglevel", "error", "-y", "-i", "file:v.mp4"};
  struct Case {
    std::vector<std::string> audios;
    std::vector<std::string> tail;
  };
  // Zero audio files copy the video only. One file is mapped as 1:a and encoded to aac at 160k.
  // Two or more are joined by amix with inputs=n, labels [1:a] to [n:a] and duration=longest.
  // Every input and the output get "file:", even "pipe:1".
  const Case cases[] = {
      {{}, {"-map", "0:v", "-c:v", "copy", "file:-out.mp4"}},
      {{"a.wav"}, {"-i", "file:a.wav", "-map", "0:v", "-c:v", "copy", "-map", "1:a", "-c:a", "aac", "-b:a", "160k",
                   "file:-out.mp4"}},
      {{"a.wav", "pipe:1"},
       {"-i", "file:a.wav", "-i", "file:pipe:1", "-map", "0:v", "-c:v", "copy", "-filter_complex",
        "[1:a][2:a]amix=inputs=2:duration=longest:normalize=0[a]", "-map", "[a]", "-c:a", "aac", "-b:a", "160k",
        "file:-out.mp4"}},
      {{"a", "b", "c"},
       {"-i", "file:a", "-i", "file:b", "-i", "file:c", "-map", "0:v", "-c:v", "copy", "-filter_complex",
        "[1:a][2:a][3:a]amix=inputs=3:duration=longest:normalize=0[a]", "-map", "[a]", "-c:a", "aac", "-b:a", "160k",
        "file:-out.mp4"}},
  };
  for (const auto& c : cases) {
    auto want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(audio::mux_args("v.mp4", c.audios, "-out.mp4"), want) << c.audios.size() << " audio files";
  }
}

TEST(Mux, FailureAnswersTheLastLineWithText) {
  test::TempDir t;
  struct Case {
    const char* prints;
    int code;
    const char* want;
  };
  // The error is the last line that has text, with its inner and outer spaces kept and only \r
  // dropped. Empty output gives "unknown error". An exit code of 0 does not throw, which is what
  // an empty want stands for.
  const Case cases[] = {
      {"first\n  second line  \r\n\n \n", 1, "mux failed:   second line  "},
      {"", 3, "mux failed: unknown error"},
      {"only a warning\n", 0, ""},
  };
  auto prog = t.path() / "ffmpeg";
  for (const auto& c : cases) {
    test::write_file(prog, std::string("#!/bin/sh\nprintf '") + c.prints + "' >&2\nexit " + std::to_string(c.code) + "\n");
    fs::permissions(prog, fs::perms::owner_all);
    try {
      audio::mux_av(prog.string(), "v.mp4", {"a.wav"}, "out.mp4");
      EXPECT_STREQ("", c.want);
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  try {
    // A program that cannot be started gives a message beginning "ffmpeg (<path>): ".
    audio::mux_av((t.path() / "missing").string(), "v.mp4", {}, "out.mp4");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg (" + (t.path() / "missing").string() + "): ", 0), 0u) << e.what();
  }
}

TEST(Mux, LiveVideoWithTwoAudioFiles) {
  if (test::find_tool("ffmpeg").empty() || test::find_tool("sox").empty()) MISSING_PEER() << "no ffmpeg or sox";
  test::TempDir t;
  const auto d = t.path();
  int code = -1;
  // The video lasts 4s, the 48kHz mic 2s and the 12kHz file 5s, so the mixed track should follow
  // the longest, 5s. The older out file must be replaced.
  test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                     "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (d / "v.mp4").string()},
                    &code);
  ASSERT_EQ(code, 0);
  test::run_capture({"sox", "-n", "-r", "48000", "-b", "16", (d / "mic.wav").string(), "synth", "2", "sine", "440"}, &code);
  ASSERT_EQ(code, 0);
  test::run_capture({"sox", "-n", "-r", "12000", "-b", "16", (d / "rx.wav").string(), "synth", "5", "sine", "1000"}, &code);
  ASSERT_EQ(code, 0);
  App app;
  auto out = (d / "out.mp4").string();
  test::write_file(out, "an older file");
  ASSERT_EQ(err(test::call(app, "mux_av",
                           {{"video", (d / "v.mp4").string()},
                            {"audios", {(d / "mic.wav").string(), (d / "rx.wav").string()}},
                            {"out", out}})),
            "ok: null");
  auto probe = test::run_capture(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,duration", "-of", "compact", out});
  EXPECT_NE(probe.find("codec_name=h264|codec_type=video"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac|codec_type=audio"), std::string::npos) << probe;
  // One audio track, as long as the longer input.
  size_t at = probe.find("codec_type=audio|duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  // 26 is the length of "codec_type=audio|duration=" (16+1+9), so the number starts right after
  // it.
  EXPECT_NEAR(std::stod(probe.substr(at + 26)), 5.0, 0.1) << probe;
  EXPECT_EQ(probe.find("codec_type=audio", at + 1), std::string::npos) << probe;
  // A missing input: ffmpeg's own line.
  auto bad = err(test::call(app, "mux_av", {{"video", (d / "none.mp4").string()}, {"audios", Json::array()}, {"out", out}}));
  EXPECT_EQ(bad.rfind("mux failed: ", 0), 0u) << bad;
  EXPECT_NE(bad.find("No such file or directory"), std::string::npos) << bad;
  app.shutdown();
}
