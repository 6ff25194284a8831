#include "audio/ffmpeg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "audio/sound.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "os/process.hpp"

namespace fs = std::filesystem;

namespace quorin::audio {

Recorder& Recorder::operator=(Recorder&& o) noexcept {
  if (this != &o) {
    if (input_fd >= 0) ::close(input_fd);
    pid = o.pid;
    input_fd = o.input_fd;
    path = std::move(o.path);
    temp = std::move(o.temp);
    errors = std::move(o.errors);
    o.pid = -1;
    o.input_fd = -1;
  }
  return *this;
}

Recorder::~Recorder() {
  if (input_fd >= 0) ::close(input_fd);
}
namespace {

constexpr const char* kTarget = "quorin_lib";

// A regular file we may run: a folder or a dangling name is no candidate.
bool runnable(const fs::path& p) {
  struct stat st {};
  return p.is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Lines split at "\n", a "\r" at a line's end removed; a last line without
// "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string ensure_ffmpeg() {
  std::vector<fs::path> candidates;
  if (auto res = core::env::resource_dir()) candidates.push_back(*res / "ffmpeg");
  std::error_code ec;
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) candidates.push_back(exe.parent_path() / "ffmpeg");
  // Then Debian's own, through PATH: nothing is fetched and run unchecked.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    if (end > start) candidates.push_back(fs::path(dirs.substr(start, end - start)) / "ffmpeg");
    start = end + 1;
  }
  for (const auto& c : candidates)
    if (runnable(c)) return c.string();
  throw core::Error("ffmpeg is not installed: install Debian's ffmpeg package (apt install ffmpeg)");
}

struct ErrorDrain::Shared {
  std::mutex mu;
  std::string text;
};

ErrorDrain::ErrorDrain(int fd) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([fd, sh = shared_] {
    char buf[8192];
    while (true) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      std::lock_guard g(sh->mu);
      sh->text.append(buf, static_cast<size_t>(r));
      if (sh->text.size() > kKeep) {
        size_t cut = sh->text.size() - kKeep;
        // Start the kept part on a character boundary.
        while (cut < sh->text.size() && (static_cast<unsigned char>(sh->text[cut]) & 0xC0) == 0x80) ++cut;
        sh->text.erase(0, cut);
      }
    }
    ::close(fd);
  });
}

ErrorDrain::~ErrorDrain() {
  // A drain never finished (the recorder was dropped) ends by itself at the
  // end of the stream; it owns what it touches.
  if (thread_.joinable()) thread_.detach();
}

std::string ErrorDrain::finish() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard g(shared_->mu);
  return shared_->text;
}

std::string recording_temp_path(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const fs::path p(path);
  const std::string stem = p.stem().string(), ext = p.extension().string();
  std::error_code ec;
  while (true) {
    fs::path t = p.parent_path() /
                 (stem + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ext);
    if (!fs::exists(fs::symlink_status(t, ec))) return t.string();
  }
}

Started start_recorder(const std::string& program, const std::vector<std::string>& args, const std::string& out,
                       const std::string& temp, bool drain_errors) {
  os::process::Options o;
  o.program = program;
  o.args = args;
  o.pipe_stdin = true;
  o.pipe_stderr = true;
  os::process::Child child;
  try {
    child = os::process::Child::start(o);
  } catch (const core::Error& e) {
    throw core::Error("ffmpeg (" + program + "): " + e.what());
  }
  const int input = child.stdin_pipe().release();
  const int error = child.stderr_pipe().release();
  Started s{Recorder(child.release_pid(), input, out, temp), error};
  if (drain_errors) {
    s.rec.errors = std::make_shared<ErrorDrain>(error);
    s.error_fd = -1;
  }
  return s;
}

uint64_t finish_mic_recording(Recorder rec) {
  if (rec.input_fd >= 0) {
    const char q[] = "q\n";
    [[maybe_unused]] auto n = ::write(rec.input_fd, q, 2);
    ::close(rec.input_fd);
    rec.input_fd = -1;
  }
  if (rec.pid > 0) {
    const int pid = std::exchange(rec.pid, -1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int st = 0;
    while (true) {
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) break;  // reaped elsewhere: it has ended
        throw core::Error(std::strerror(errno));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (rec.errors) {
    std::string trimmed = core::text::trim(core::text::sanitize_utf8(rec.errors->finish()));
    if (!trimmed.empty()) core::log::warn(kTarget, "recorder: {}", trimmed);
  }
  const std::string& file = rec.file();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw core::Error("recorder wrote no file (permission denied?)");
  const auto size = static_cast<uint64_t>(st.st_size);
  core::log::info(kTarget, "recorder finished: {} ({} bytes)", rec.path, size);
  std::error_code ec;
  if (size == 0) {
    if (!rec.temp.empty()) fs::remove(rec.temp, ec);
    throw core::Error("empty recording (permission denied?)");
  }
  if (!rec.temp.empty()) {
    fs::rename(rec.temp, rec.path, ec);
    // The recording stays where it is rather than being lost.
    if (ec) throw core::Error("could not put the recording at " + rec.path + " (" + ec.message() + "); it is in " + rec.temp);
  }
  return size;
}

std::string last_recorder_line(const std::string& output) {
  std::string last;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!core::text::trim(line).empty()) last = line;
    start = end + 1;
  }
  if (!last.empty() && last.front() == '[') {
    auto p = last.find("] ");
    if (p != std::string::npos) last = last.substr(p + 2);
  }
  if (last.empty()) return "ffmpeg quit";
  // Cut at a character boundary.
  if (last.size() > 160) {
    size_t cut = 160;
    while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;
    last.resize(cut);
  }
  return last;
}

void screen_recorder_watch_thread(int error_fd, RecorderWatch watch, int pid) {
  std::string output;
  char buf[8192];
  while (true) {
    ssize_t r = ::read(error_fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    output.append(buf, static_cast<size_t>(r));
  }
  ::close(error_fd);
  std::string trimmed = core::text::trim(output);
  if (!trimmed.empty()) core::log::warn(kTarget, "recorder: {}", trimmed);
  std::optional<Recorder> mine;
  try {
    if (watch.take) mine = watch.take(pid);
  } catch (const core::PoisonedLock&) {
    return;
  }
  if (!mine) return;  // stopped by the user, or already replaced
  int status = 0;
  ::waitpid(pid, &status, 0);
  mine->pid = -1;
  std::error_code ec;
  fs::remove(mine->file(), ec);
  std::string line = last_recorder_line(output);
  core::log::error(kTarget, "screen recorder quit on its own ({}): {}", os::process::exit_text(status), line);
  if (watch.emit) watch.emit("rec:error", line);
}

// ---- microphones

std::vector<MicDevice> parse_sources(std::string_view text, std::string_view id_prefix) {
  std::vector<MicDevice> out;
  for (std::string_view line : split_lines(text)) {
    // A device line: "*" (the default) or a blank, a blank, then the name.
    if (line.size() < 3 || (line[0] != '*' && line[0] != ' ') || line[1] != ' ') continue;
    std::string_view rest = line.substr(2);
    // A line cut short (a lister that crashed) has no description: skipped.
    const size_t open = rest.find(" [");
    if (open == std::string_view::npos) continue;
    std::string_view desc = rest.substr(open + 2);
    // The description may hold brackets itself; the media types "(…)"
    // after it hold none.
    const size_t close = desc.rfind(']');
    if (close == std::string_view::npos) continue;
    std::string name = core::text::trim(rest.substr(0, open));
    std::string description = core::text::trim(desc.substr(0, close));
    if (name.empty()) continue;
    out.push_back({std::string(id_prefix) + name, description.empty() ? name : description});
  }
  return out;
}

std::vector<MicDevice> alsa_microphones(const std::vector<MicDevice>& listed) {
  // The PCMs of one card device, the best first.
  constexpr std::string_view kKinds[] = {"sysdefault", "default", "dsnoop", "plughw", "hw"};
  // ALSA's descriptions end in a line of their own, which ffmpeg joins on.
  constexpr std::string_view kSecondLines[] = {
      "Default Audio Device",          "Direct hardware device without any conversions",
      "Hardware device with all software conversions", "Direct sample snooping device",
      "Direct sample mixing device",   "Front output / input",
  };
  struct Pick {
    std::string key;
    size_t rank;
    MicDevice device;
  };
  std::vector<Pick> picks;
  for (const auto& d : listed) {
    const std::string_view pcm = std::string_view(d.id).substr(d.id.rfind("alsa:", 0) == 0 ? 5 : 0);
    // The sound servers' PCMs lead nowhere here: no server answered.
    if (pcm.empty() || is_sound_plugin_name(pcm) || pcm == "pulse" || pcm == "jack") continue;
    MicDevice m = d;
    for (std::string_view line : kSecondLines)
      if (m.name.size() > line.size() && m.name.ends_with(line)) {
        m.name = core::text::trim(std::string_view(m.name).substr(0, m.name.size() - line.size()));
        break;
      }
    const size_t colon = pcm.find(':');
    std::string key = std::string(pcm);
    size_t rank = std::size(kKinds);
    if (colon != std::string_view::npos) {
      const std::string_view kind = pcm.substr(0, colon), args = pcm.substr(colon + 1);
      for (size_t i = 0; i < std::size(kKinds); ++i)
        if (kind == kKinds[i]) rank = i;
      // CARD=X,DEV=N or X,N; a card's own PCMs name device 0.
      std::string card, dev = "0";
      for (std::string_view rest = args; !rest.empty();) {
        const size_t comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        if (part.starts_with("CARD=")) card = part.substr(5);
        else if (part.starts_with("DEV=")) dev = part.substr(4);
        else if (card.empty()) card = part;
        else dev = part;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      if (rank < std::size(kKinds)) key = "card " + card + "," + dev;
    }
    auto same = std::find_if(picks.begin(), picks.end(), [&](const Pick& p) { return p.key == key; });
    if (same == picks.end()) picks.push_back({key, rank, std::move(m)});
    else if (rank < same->rank) *same = {key, rank, std::move(m)};
  }
  std::vector<MicDevice> out;
  for (auto& p : picks) out.push_back(std::move(p.device));
  return out;
}

std::vector<MicDevice> mic_devices(const std::string& program) {
  auto list = [&](const char* server) {
    os::process::Options o;
    o.program = program;
    o.args = {"-hide_banner", "-sources", server};
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    try {
      // A lister that crashes or hangs gives what it printed.
      return os::process::run(o, std::chrono::seconds(20));
    } catch (const core::Error& e) {
      throw core::Error("ffmpeg (" + program + "): " + e.what());
    }
  };
  auto pulse = list("pulse");
  const char* kind = "pulse";
  std::vector<MicDevice> devices;
  if (pulse.out.find("Cannot list sources") != std::string::npos ||
      pulse.err.find("Cannot list sources") != std::string::npos) {
    // No sound server answers: ALSA's own devices.
    kind = "alsa";
    devices = alsa_microphones(parse_sources(core::text::sanitize_utf8(list("alsa").out), "alsa:"));
  } else {
    devices = parse_sources(core::text::sanitize_utf8(pulse.out));
  }
  std::string names;
  for (const auto& d : devices) names += (names.empty() ? "" : " | ") + d.name;
  core::log::info(kTarget, "microphones ({}): {}", kind, names);
  return devices;
}

std::string mic_filter_chain(std::optional<double> gain, const std::optional<std::string>& fx) {
  const double g = std::clamp(gain.value_or(4.0), 0.5, 20.0);
  char volume[32];
  std::snprintf(volume, sizeof volume, "volume=%.2f", g);
  if (fx == "radio")
    return std::string(volume) +
           ",highpass=f=300,lowpass=f=2700,acompressor=threshold=-20dB:ratio=4:attack=3:release=80:makeup=6dB,"
           "alimiter=limit=0.95";
  if (fx == "announcer")
    return std::string(volume) +
           ",highpass=f=80,equalizer=f=3000:width_type=q:width=1:g=3,acompressor=threshold=-18dB:ratio=3:attack=5:"
           "release=120:makeup=4dB,alimiter=limit=0.95";
  return volume;
}

std::vector<std::string> mic_recorder_args(const std::string& device, const std::string& chain,
                                           const std::string& file) {
  const bool alsa = device.rfind("alsa:", 0) == 0;
  // Paths go in as "file:" so that "-x.wav" or "pipe:1" stay file names.
  return {"-hide_banner", "-loglevel", "error", "-y", "-f", alsa ? "alsa" : "pulse", "-i",
          alsa ? device.substr(5) : device, "-af", chain, "-ac", "1", "-c:a", "pcm_s16le", "file:" + file};
}

// ---- muxing

std::vector<std::string> mux_input_labels(size_t k) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= k; ++i) out.push_back("[" + std::to_string(i) + ":a]");
  return out;
}

std::vector<std::string> mux_args(const std::string& video, const std::vector<std::string>& audios,
                                  const std::string& out) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-y", "-i", "file:" + video};
  for (const auto& f : audios) {
    a.push_back("-i");
    a.push_back("file:" + f);
  }
  for (const char* s : {"-map", "0:v", "-c:v", "copy"}) a.push_back(s);
  if (audios.size() == 1) {
    a.push_back("-map");
    a.push_back("1:a");
  } else if (audios.size() >= 2) {
    std::string mix;
    for (const auto& l : mux_input_labels(audios.size())) mix += l;
    mix += "amix=inputs=" + std::to_string(audios.size()) + ":duration=longest:normalize=0[a]";
    for (const std::string& s : {std::string("-filter_complex"), mix, std::string("-map"), std::string("[a]")})
      a.push_back(s);
  }
  if (!audios.empty())
    for (const char* s : {"-c:a", "aac", "-b:a", "160k"}) a.push_back(s);
  a.push_back("file:" + out);
  return a;
}

std::string mux_failure_line(std::string_view output) {
  auto lines = split_lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!core::text::trim(*it).empty()) return std::string(*it);
  return "unknown error";
}

void mux_av(const std::string& program, const std::string& video, const std::vector<std::string>& audios,
            const std::string& out) {
  os::process::Options o;
  o.program = program;
  o.args = mux_args(video, audios, out);
  o.pipe_stderr = true;
  os::process::Captured cap;
  try {
    // Copying the video and encoding the audio runs far faster than real
    // time; the limit only keeps a stuck ffmpeg from holding the command.
    cap = os::process::run(o, std::chrono::hours(6));
  } catch (const core::Error& e) {
    throw core::Error("ffmpeg (" + program + "): " + e.what());
  }
  if (cap.status && WIFEXITED(*cap.status) && WEXITSTATUS(*cap.status) == 0) return;
  std::string why = "mux failed: " + mux_failure_line(core::text::sanitize_utf8(cap.err));
  core::log::warn(kTarget, "{}", why);
  throw core::Error(why);
}

}  // namespace quorin::audio
