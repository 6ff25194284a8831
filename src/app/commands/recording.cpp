// screen_record_start, screen_record_stop.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
          "-crf", "20", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path};
}

void install_recording(Dispatcher& d) {
  d.set_handler("screen_record_start", [](Invocation& inv) -> Json {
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
        slot.reset();
      }
      auto win = app.window_host();
      if (!win) throw core::Error("screen recording needs the program's window (it is not open in serve mode)");
      ScreenRect rect = clamp_to_desktop(win->frame(), win->monitors());
      std::string program = audio::ensure_ffmpeg();
      // Only now, with everything in place, is an earlier file given up.
      ::unlink(path.c_str());
      auto started = audio::start_recorder(program, screen_recorder_args(win->display(), rect, path), path);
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
  d.set_handler("screen_record_stop", [](Invocation& inv) -> Json {
    std::optional<audio::Recorder> rec;
    inv.st().screen_recorder.with([&](std::optional<audio::Recorder>& slot) {
      if (slot) {
        rec.emplace(std::move(*slot));
        slot.reset();
      }
    });
    if (!rec) throw core::Error("not recording");
    return audio::finish_mic_recording(std::move(*rec));
  });
}

}  // namespace quorin::commands
