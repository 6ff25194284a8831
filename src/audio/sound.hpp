#pragma once
// The sound device layer as the audio and rig code see it: devices in the
// layer's order, their default configurations, and streams with data and
// error callbacks. The program installs the real layer at start-up (a
// PortAudio host from platform/); until then, and in tests that install
// nothing, there is no device at all. Tests install fakes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorin::audio {

enum class SampleFormat { I16, U16, F32, Other };

struct SoundDevice {
  std::optional<std::string> name;  // none when the layer cannot read it
  uint32_t max_inputs = 0;          // channels
  uint32_t max_outputs = 0;
  uint64_t id = 0;                  // the layer's own handle
};

struct StreamConfig {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::string format_name = "f32";  // the layer's name of the format, for messages
};

// One device buffer of interleaved input samples in the stream's format.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  size_t samples = 0;
};

// Callbacks run on the layer's own audio thread.
using OutputCallback = std::function<void(std::span<float> interleaved)>;
using InputCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// An open stream; destroying it stops and closes it.
class SoundStream {
 public:
  virtual ~SoundStream() = default;
  virtual void start() = 0;  // throws core::Error
};

class SoundHost {
 public:
  virtual ~SoundHost() = default;
  // The user picked a JACK device: from now on the layer may reach the JACK
  // server (it stays away from it until then).
  virtual void allow_jack() {}
  // Every device of the host, in its order; throws core::Error when the
  // layer cannot enumerate.
  virtual std::vector<SoundDevice> devices() = 0;
  virtual std::optional<SoundDevice> default_input() = 0;
  virtual std::optional<SoundDevice> default_output() = 0;
  // Both throw core::Error.
  virtual StreamConfig default_input_config(const SoundDevice& d) = 0;
  virtual StreamConfig default_output_config(const SoundDevice& d) = 0;
  // f32 output, or input in the config's format, at the layer's default
  // buffer size. Both throw core::Error.
  virtual std::unique_ptr<SoundStream> open_output(const SoundDevice& d, const StreamConfig& c, OutputCallback data,
                                                   ErrorCallback error) = 0;
  virtual std::unique_ptr<SoundStream> open_input(const SoundDevice& d, const StreamConfig& c, InputCallback data,
                                                  ErrorCallback error) = 0;
};

// The layer did not answer in time (a device or server stuck in its start):
// "sound device not available".
struct SoundUnavailable : core::Error {
  SoundUnavailable();
};

// The layer as the program uses it: every call runs on one thread of its
// own and is given up after `timeout`, so a layer stuck in a device's start
// never holds up its caller. While a call has run longer than that, later
// calls fail at once; once it returns, the layer serves again.
std::shared_ptr<SoundHost> guard_sound_host(std::shared_ptr<SoundHost> inner, std::chrono::milliseconds timeout);
// The program is ending: every waiting and later call of a guarded layer
// fails at once, and nothing waits for a stuck one any more.
void end_sound_work();
// Tests: guarded layers serve again after end_sound_work.
void resume_sound_work_for_test();

// A device name that means the JACK server ("jack", a PCM of one's own
// such as "jack_in").
bool names_jack(std::string_view name);
// ALSA's conversion and effect plugins and its channel maps of a card: they
// are no devices of their own, so the lists leave them out (a name chosen
// before is still opened).
bool is_sound_plugin_name(std::string_view name);

// The installed layer (never null: without one, a host with no devices).
std::shared_ptr<SoundHost> sound_host();
// Answers the previous layer, so a test can put it back.
std::shared_ptr<SoundHost> install_sound_host(std::shared_ptr<SoundHost> h);

bool device_has_input_config(const SoundDevice& d);
bool device_has_output_config(const SoundDevice& d);

// The first device offering input (output) whose readable name equals `name`
// byte for byte; none also when the layer cannot enumerate. Throw
// SoundUnavailable.
std::optional<SoundDevice> find_input_device(SoundHost& h, const std::string& name);
std::optional<SoundDevice> find_output_device(SoundHost& h, const std::string& name);

// Names of the input (output) devices in the layer's order, unreadable
// names, plugins and repeats left out; empty when the layer cannot
// enumerate. Throw SoundUnavailable.
std::vector<std::string> list_sound_inputs();
std::vector<std::string> list_sound_outputs();

// The name that most likely is a radio's own sound interface, by a table of
// name fragments in priority order; empty when none matches.
std::string pick_rig_audio_device(const std::vector<std::string>& names);
// The picks over the inputs and the outputs; none when the layer does not
// answer.
std::pair<std::string, std::string> pick_rig_audio_devices();

}  // namespace quorin::audio
