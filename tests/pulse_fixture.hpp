#pragma once
// A private PulseAudio server for one test: its own socket, two null sinks
// ("spk" and "radio") and a 1000 Hz sine source ("sine"). The program reaches
// it through ALSA's pulse plugin: PULSE_SERVER points at the socket and HOME
// at a folder whose .asoundrc names the devices as a radio's sound card and
// a speaker would be named. The machine's own sound server is never used.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace quorin::test {

inline constexpr const char* kRadioCodec = "IC-7300 USB Audio CODEC";
inline constexpr const char* kSpeakers = "Speakers (USB PNP Sound Device)";
inline constexpr const char* kRadioOut = "Radio Line Out";

class PulseServer {
 public:
  PulseServer() {
    const auto d = dir_.path();
    std::filesystem::create_directories(d / "home");
    std::filesystem::create_directories(d / "run");
    write_file(d / "pa.pa", "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (d / "native").string() +
                                "\nload-module module-null-sink sink_name=spk\n"
                                "load-module module-null-sink sink_name=radio\n"
                                "load-module module-sine-source source_name=sine frequency=1000\n");
    write_file(d / "home" / ".asoundrc", std::string("pcm.\"") + kRadioCodec + "\" { type pulse device \"sine\" }\n" +
                                             "pcm.\"" + kSpeakers + "\" { type pulse device \"spk\" }\n" + "pcm.\"" +
                                             kRadioOut + "\" { type pulse device \"radio\" }\n");
    server_ = "unix:" + (d / "native").string();
    home_.emplace("HOME", (d / "home").c_str());
    runtime_.emplace("XDG_RUNTIME_DIR", (d / "run").c_str());
    pulse_.emplace("PULSE_SERVER", server_.c_str());
    server_proc_.emplace(std::vector<std::string>{"pulseaudio", "-n", "-F", (d / "pa.pa").string(), "--daemonize=no",
                                                  "--exit-idle-time=-1", "--use-pid-file=no"},
                         d / "pa.log");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_proc_->running() && std::chrono::steady_clock::now() < end) {
      int code = -1;
      run_capture({"pactl", "info"}, &code);
      if (code == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string log() const { return read_file(dir_.path() / "pa.log"); }

 private:
  TempDir dir_;
  std::string server_;
  std::optional<ScopedEnv> home_, runtime_, pulse_;
  std::optional<Background> server_proc_;
  bool ready_ = false;
};

}  // namespace quorin::test
