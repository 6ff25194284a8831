#include "platform/sound_portaudio.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/error.hpp"
#include "core/log.hpp"

namespace {

// PortAudio's JACK host and ALSA's JACK plugin both open a JACK client while
// PortAudio starts, whether or not anyone wants JACK. libjack keeps a lock
// in /dev/shm, and a process killed while holding it makes every later
// client open hang for good. So the program answers the open itself, "no
// server", until the user picks a JACK device.
std::atomic<bool> g_jack_allowed{false};

constexpr int kJackFailure = 0x01, kJackServerFailed = 0x10, kJackServerName = 0x04;

}  // namespace

extern "C" __attribute__((visibility("default"))) void* jack_client_open(const char* name, int options, int* status,
                                                                        ...) {
  using Open = void* (*)(const char*, int, int*, ...);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "jack_client_open"));
  if (!g_jack_allowed.load() || !real) {
    if (status) *status = kJackFailure | kJackServerFailed;
    return nullptr;
  }
  if (options & kJackServerName) {
    va_list ap;
    va_start(ap, status);
    const char* server = va_arg(ap, const char*);
    va_end(ap);
    return real(name, options, status, server);
  }
  return real(name, options, status);
}

namespace quorin::platform {
namespace {

constexpr const char* kLog = QLOG_TARGET("sound");
constexpr const char* kJackName = "jack";

// ALSA's and JACK's own messages (a hundred lines at every start on a
// machine without sound cards) go to the log at debug level.
void alsa_message(const char* file, int line, const char* function, int, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  core::log::debug(kLog, "alsa {}:{} {}: {}", file ? file : "", line, function ? function : "", text);
}

void jack_message(const char* text) { core::log::debug(kLog, "jack: {}", text ? text : ""); }

void quiet_jack() {
  using SetFn = void (*)(void (*)(const char*));
  for (const char* f : {"jack_set_error_function", "jack_set_info_function"})
    if (auto set = reinterpret_cast<SetFn>(::dlsym(RTLD_DEFAULT, f))) set(jack_message);
}

// A JACK server of this user answers on its socket in /dev/shm.
bool jack_server_runs() {
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  const std::string path = "/dev/shm/jack_" + std::string(server && *server ? server : "default") + "_" +
                           std::to_string(::getuid()) + "_0";
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ALSA's configuration names a "jack" PCM (the JACK plugin is installed).
bool alsa_has_jack_pcm() {
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) != 0 || !hints) return false;
  bool found = false;
  for (void** h = hints; *h && !found; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    found = name && std::strcmp(name, kJackName) == 0;
    std::free(name);
  }
  snd_device_name_free_hint(hints);
  return found;
}

using audio::SampleFormat;
using audio::SoundDevice;
using audio::StreamConfig;

std::string pa_text(PaError e) {
  std::string t = Pa_GetErrorText(e);
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* h = Pa_GetLastHostErrorInfo();
    if (h && h->errorText && *h->errorText) t += std::string(": ") + h->errorText;
  }
  return t;
}

class PaHost;

class PaSoundStream final : public audio::SoundStream {
 public:
  PaSoundStream(std::shared_ptr<PaHost> h, uint16_t ch, SampleFormat f) : host(std::move(h)), channels(ch), format(f) {}
  ~PaSoundStream() override;
  void start() override {
    PaError e = Pa_StartStream(stream);
    if (e != paNoError) throw core::Error(pa_text(e));
  }

  std::shared_ptr<PaHost> host;
  PaStream* stream = nullptr;
  uint16_t channels;
  SampleFormat format;
  audio::OutputCallback out;
  audio::InputCallback in;
  audio::ErrorCallback error;
  std::atomic<bool> closing{false};  // set before we stop it ourselves
};

int output_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
  auto* s = static_cast<PaSoundStream*>(user);
  s->out(std::span<float>(static_cast<float*>(output), frames * s->channels));
  return paContinue;
}

int input_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void* user) {
  auto* s = static_cast<PaSoundStream*>(user);
  if (input) s->in(audio::InputBuffer{s->format, input, frames * s->channels});
  return paContinue;
}

void finished_callback(void* user) {
  auto* s = static_cast<PaSoundStream*>(user);
  if (!s->closing && s->error) s->error("the stream stopped");
}

class PaHost final : public audio::SoundHost, public std::enable_shared_from_this<PaHost> {
 public:
  // Takes effect at PortAudio's next fresh start (a listing while none of
  // our streams is open).
  void allow_jack() override {
    if (!g_jack_allowed.exchange(true)) {
      core::log::info(kLog, "sound: a JACK device was chosen; JACK is reached from now on");
      quiet_jack();
    }
  }

  std::vector<SoundDevice> devices() override {
    std::lock_guard g(mu_);
    fresh_locked();
    std::vector<SoundDevice> out;
    const PaHostApiIndex api = api_locked();
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (!info) throw core::Error("no sound host");
    for (int j = 0; j < info->deviceCount; ++j) {
      const PaDeviceIndex i = Pa_HostApiDeviceIndexToDeviceIndex(api, j);
      if (i >= 0) out.push_back(describe_locked(i));
    }
    // JACK stays closed until it is chosen, so offer its device by name
    // when a server runs; choosing it opens JACK (the lookup is by name).
    if (!g_jack_allowed.load() && jack_server_runs() && alsa_has_jack_pcm()) {
      SoundDevice d;
      d.name = kJackName;
      d.max_inputs = d.max_outputs = 2;
      d.id = 0;  // no epoch: found again by its name
      out.push_back(d);
    }
    return out;
  }

  std::optional<SoundDevice> default_input() override { return default_device(true); }
  std::optional<SoundDevice> default_output() override { return default_device(false); }

  StreamConfig default_input_config(const SoundDevice& d) override { return default_config(d, true); }
  StreamConfig default_output_config(const SoundDevice& d) override { return default_config(d, false); }

  std::unique_ptr<audio::SoundStream> open_output(const SoundDevice& d, const StreamConfig& c,
                                                  audio::OutputCallback data, audio::ErrorCallback error) override {
    auto s = std::make_unique<PaSoundStream>(shared_from_this(), c.channels, SampleFormat::F32);
    s->out = std::move(data);
    s->error = std::move(error);
    open(*s, d, c, false);
    return s;
  }

  std::unique_ptr<audio::SoundStream> open_input(const SoundDevice& d, const StreamConfig& c,
                                                 audio::InputCallback data, audio::ErrorCallback error) override {
    auto s = std::make_unique<PaSoundStream>(shared_from_this(), c.channels, c.format);
    s->in = std::move(data);
    s->error = std::move(error);
    open(*s, d, c, true);
    return s;
  }

  void close(PaSoundStream& s) {
    std::lock_guard g(mu_);
    if (!s.stream) return;
    s.closing = true;
    Pa_AbortStream(s.stream);
    Pa_CloseStream(s.stream);
    s.stream = nullptr;
    --open_;
  }

 private:
  // Initialised, and initialised afresh when none of our streams is open, so
  // that devices plugged in since show up.
  void fresh_locked() {
    if (up_ && open_ == 0) {
      Pa_Terminate();
      up_ = false;
    }
    up_locked();
  }

  void up_locked() {
    if (up_) return;
    // PortAudio's JACK host would try to start a JACK server of its own.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    snd_lib_error_set_handler(alsa_message);
    PaError e = Pa_Initialize();
    if (e != paNoError) throw core::Error(pa_text(e));
    up_ = true;
    ++epoch_;
  }

  static PaHostApiIndex api_locked() {
    PaHostApiIndex i = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    return i >= 0 ? i : Pa_GetDefaultHostApi();
  }

  SoundDevice describe_locked(PaDeviceIndex i) const {
    SoundDevice d;
    d.id = (static_cast<uint64_t>(epoch_) << 32) | static_cast<uint32_t>(i);
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) {
      if (info->name) d.name = info->name;
      d.max_inputs = static_cast<uint32_t>(std::max(0, info->maxInputChannels));
      d.max_outputs = static_cast<uint32_t>(std::max(0, info->maxOutputChannels));
    }
    return d;
  }

  std::optional<SoundDevice> default_device(bool input) {
    std::lock_guard g(mu_);
    try {
      fresh_locked();
    } catch (const core::Error&) {
      return std::nullopt;  // no layer, no default
    }
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api_locked());
    if (!info) return std::nullopt;
    const PaDeviceIndex i = input ? info->defaultInputDevice : info->defaultOutputDevice;
    if (i == paNoDevice || i < 0) return std::nullopt;
    return describe_locked(i);
  }

  // The device's index now; a device seen before a fresh start of PortAudio
  // is found again by its name.
  PaDeviceIndex resolve_locked(const SoundDevice& d, bool input) {
    up_locked();
    if (static_cast<uint32_t>(d.id >> 32) == epoch_) return static_cast<PaDeviceIndex>(d.id & 0xffffffffu);
    const PaHostApiIndex api = api_locked();
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    for (int j = 0; info && d.name && j < info->deviceCount; ++j) {
      const PaDeviceIndex i = Pa_HostApiDeviceIndexToDeviceIndex(api, j);
      const PaDeviceInfo* di = i >= 0 ? Pa_GetDeviceInfo(i) : nullptr;
      if (di && di->name && *d.name == di->name && (input ? di->maxInputChannels : di->maxOutputChannels) > 0) return i;
    }
    throw core::Error("the device is gone");
  }

  StreamConfig default_config(const SoundDevice& d, bool input) {
    std::lock_guard g(mu_);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(resolve_locked(d, input));
    if (!info) throw core::Error("the device is gone");
    const int max = input ? info->maxInputChannels : info->maxOutputChannels;
    if (max <= 0) throw core::Error(input ? "the device has no input" : "the device has no output");
    if (!(info->defaultSampleRate >= 1.0 && info->defaultSampleRate < 4294967296.0))
      throw core::Error("the device has no default sample rate");
    StreamConfig c;
    c.rate = static_cast<uint32_t>(info->defaultSampleRate);
    c.channels = static_cast<uint16_t>(std::min(max, 2));
    c.format = SampleFormat::F32;
    c.format_name = "f32";
    return c;
  }

  void open(PaSoundStream& s, const SoundDevice& d, const StreamConfig& c, bool input) {
    std::lock_guard g(mu_);
    PaStreamParameters p{};
    p.device = resolve_locked(d, input);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(p.device);
    if (!info) throw core::Error("the device is gone");
    p.channelCount = c.channels;
    switch (input ? c.format : SampleFormat::F32) {
      case SampleFormat::F32: p.sampleFormat = paFloat32; break;
      case SampleFormat::I16: p.sampleFormat = paInt16; break;
      default: throw core::Error("sample format " + c.format_name + " is not offered");
    }
    // At least 100 ms of device buffering: PulseAudio through ALSA's plugin
    // drops out at its 35 ms default on a busy machine; receiver audio has
    // half a second of queue ahead of it anyway.
    p.suggestedLatency = std::max(input ? info->defaultHighInputLatency : info->defaultHighOutputLatency, 0.1);
    PaError e = Pa_OpenStream(&s.stream, input ? &p : nullptr, input ? nullptr : &p, c.rate,
                              paFramesPerBufferUnspecified, paNoFlag, input ? input_callback : output_callback, &s);
    if (e != paNoError) {
      s.stream = nullptr;
      throw core::Error(pa_text(e));
    }
    ++open_;
    Pa_SetStreamFinishedCallback(s.stream, finished_callback);
  }

  std::mutex mu_;
  bool up_ = false;
  int open_ = 0;
  uint32_t epoch_ = 0;
};

PaSoundStream::~PaSoundStream() { host->close(*this); }

}  // namespace

std::shared_ptr<audio::SoundHost> portaudio_host() {
  // PortAudio's start probes every device; a few seconds is plenty.
  static std::shared_ptr<audio::SoundHost> host =
      audio::guard_sound_host(std::make_shared<PaHost>(), std::chrono::seconds(8));
  return host;
}

}  // namespace quorin::platform
