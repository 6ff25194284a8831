// screen_record_start, screen_record_stop, the microphone recorder and its
// device list, mux_av.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "core/log.hpp"
#include "app/state.hpp"
#include "audio/ffmpeg.hpp"

namespace quorin::commands {
namespace {

constexpr const char* kTarget = "quorin_lib";

std::string status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal: " + std::to_string(WTERMSIG(st));
  return "status " + std::to_string(st);
}

// Empties the slot; the lock is not held while the recorder is finished.
std::optional<audio::Recorder> take_recorder(core::Guarded<std::optional<audio::Recorder>>& slot) {
  return slot.with([](std::optional<audio::Recorder>& r) {
    std::optional<audio::Recorder> out;
    if (r) out.emplace(std::move(*r));
    r.reset();
    return out;
  });
}

}  // namespace

ScreenRect clamp_to_desktop(const ScreenRect& r, const std::vector<ScreenRect>& monitors) {
  ScreenRect out = r;
  if (!monitors.empty()) {
    int left = monitors[0].x, top = monitors[0].y, right = monitors[0].x + monitors[0].width,
        bottom = monitors[0].y + monitors[0].height;
    for (const auto& m : monitors) {
      left = std::min(left, m.x);
      top = std::min(top, m.y);
      right = std::max(right, m.x + m.width);
      bottom = std::max(bottom, m.y + m.height);
    }
    out.x = std::max(r.x, left);
    out.y = std::max(r.y, top);
    out.width = std::min(r.x + r.width, right) - out.x;
    out.height = std::min(r.y + r.height, bottom) - out.y;
    if (out.width < 16 || out.height < 16) throw core::Error("the window is off the screen");
  }
  out.width &= ~1;
  out.height &= ~1;
  return out;
}

std::vector<std::string> screen_recorder_args(const std::string& display, const ScreenRect& r, const std::string& path) {
  return {"-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", "30", "-draw_mouse", "0",
          "-video_size", std::to_string(r.width) + "x" + std::to_string(r.height), "-i",
          display + "+" + std::to_string(r.x) + "," + std::to_string(r.y), "-c:v", "libx264", "-preset", "veryfast",
          "-crf", "20", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "file:" + path};
}

void install_recording(Dispatcher& d) {
  d.add("screen_record_start", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto& st = inv.st();
    auto path = inv.args.req<std::string>("path");
    App& app = inv.app;
    return st.screen_recorder.with([&](std::optional<audio::Recorder>& slot) -> Json {
      if (slot) {
        int status = 0;
        pid_t r = ::waitpid(slot->pid, &status, WNOHANG);
        if (r != slot->pid) throw core::Error("already recording");
        core::log::warn(kTarget, "screen recorder had already exited ({}); starting a new recording", status_text(status));
        slot->pid = -1;
        // What it wrote before it quit is no recording.
        std::error_code ec;
        if (!slot->temp.empty()) std::filesystem::remove(slot->temp, ec);
        slot.reset();
      }
      auto win = app.window_host();
      if (!win) throw core::Error("screen recording needs the program's window (it is not open in serve mode)");
      ScreenRect rect = clamp_to_desktop(win->frame(), win->monitors());
      std::string program = audio::ensure_ffmpeg();
      // A file of this recording's own: an earlier file at `path` stays
      // until the stop has a recording to put there.
      const std::string temp = audio::recording_temp_path(path);
      auto started = audio::start_recorder(program, screen_recorder_args(win->display(), rect, temp), path, temp);
      core::log::info(kTarget, "screen recording started (ffmpeg x11grab): {},{} {}x{} \u2192 {}", rect.x, rect.y, rect.width,
                rect.height, path);
      int pid = started.rec.pid;
      int efd = started.error_fd;
      audio::RecorderWatch watch;
      watch.take = [&app](int watched) -> std::optional<audio::Recorder> {
        auto state = app.state();
        if (!state) return std::nullopt;
        return state->screen_recorder.with([&](std::optional<audio::Recorder>& s) -> std::optional<audio::Recorder> {
          if (!s || s->pid != watched) return std::nullopt;
          std::optional<audio::Recorder> out(std::move(*s));
          s.reset();
          return out;
        });
      };
      watch.emit = [&app](std::string_view name, const std::string& line) { app.events().emit(name, line); };
      std::thread([efd, watch = std::move(watch), pid] { audio::screen_recorder_watch_thread(efd, watch, pid); })
          .detach();
      slot.emplace(std::move(started.rec));
      return nullptr;
    });
  });
  d.add("screen_record_stop", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto rec = take_recorder(inv.st().screen_recorder);
    if (!rec) throw core::Error("not recording");
    return audio::finish_mic_recording(std::move(*rec));
  });

  d.add("mic_devices", Runs::Main, Needs::Nothing, [](Invocation&) -> Json {
    Json out = Json::array();
    for (const auto& m : audio::mic_devices(audio::ensure_ffmpeg())) out.push_back(Json{{"id", m.id}, {"name", m.name}});
    return out;
  });
  d.add("mic_record_start", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto device = inv.args.req<std::string>("device");
    auto path = inv.args.req<std::string>("path");
    auto gain = inv.args.opt<double>("gain");
    auto fx = inv.args.opt<std::string>("fx");
    return inv.st().mic_recorder.with([&](std::optional<audio::Recorder>& slot) -> Json {
      // Even an ended ffmpeg holds the slot until the stop has reported it.
      if (slot) throw core::Error("microphone already recording");
      const std::string chain = audio::mic_filter_chain(gain, fx);
      std::string program = audio::ensure_ffmpeg();
      const std::string temp = audio::recording_temp_path(path);
      auto started = audio::start_recorder(program, audio::mic_recorder_args(device, chain, temp), path, temp, true);
      core::log::info(kTarget, "microphone recording started: {} ({}) \u2192 {}", device, chain, path);
      slot.emplace(std::move(started.rec));
      return nullptr;
    });
  });
  d.add("mic_record_stop", Runs::Main, Needs::State, [](Invocation& inv) -> Json {
    auto rec = take_recorder(inv.st().mic_recorder);
    if (!rec) throw core::Error("microphone not recording");
    return audio::finish_mic_recording(std::move(*rec));
  });
  d.add("mux_av", Runs::Main, Needs::Nothing, [](Invocation& inv) -> Json {
    auto video = inv.args.req<std::string>("video");
    auto audios = inv.args.req<std::vector<std::string>>("audios");
    auto out = inv.args.req<std::string>("out");
    audio::mux_av(audio::ensure_ffmpeg(), video, audios, out);
    return nullptr;
  });
}

}  // namespace quorin::commands
