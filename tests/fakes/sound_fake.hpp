/*
 * FakeSoundHost answers each audio::SoundHost call from the public devs vector, using a device's
 * position in it as its SoundDevice id, so default_in, default_out and every lookup by d.id index
 * into devs. Opening a stream records a shared FakeStream under mu_ and hands the caller a Handle
 * sharing it. The test then calls that FakeStream's callbacks itself. Destroying the Handle marks
 * the stream closed and drops its callbacks. ScopedSoundHost swaps the process-wide host in and
 * puts the previous one back when it is destroyed.
 */
#pragma once
// A sound device layer in memory: devices as a test lists them, streams the
// test drives by calling their callbacks, and failures on request.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/sound.hpp"
#include "core/error.hpp"

namespace quorin::test {

struct FakeDevice {
  std::optional<std::string> name;
  uint32_t inputs = 0, outputs = 0;
  uint32_t rate = 48000;
  uint16_t channels = 2;
  audio::SampleFormat input_format = audio::SampleFormat::F32;
  std::string format_name = "f32";
  const char* config_error = nullptr;  // default config fails with this
  // When set, open_output and open_input throw with this text after open_delay, and no stream is
  // recorded.
  const char* open_error = nullptr;
  // Thrown by the handle's start(); the stream has already been recorded by then.
  const char* start_error = nullptr;
  std::chrono::milliseconds open_delay{0};
};

// Held both by the host's list and by the caller's handle, so the test can still inspect it after
// the handle is gone.
struct FakeStream {
  std::string device;
  audio::StreamConfig config;
  audio::OutputCallback out;
  audio::InputCallback in;
  audio::ErrorCallback error;
  std::atomic<bool> open{true};
  std::atomic<bool> started{false};
};

class FakeSoundHost final : public audio::SoundHost {
 public:
  std::vector<FakeDevice> devs;
  int default_in = -1, default_out = -1;
  bool enumerate_fails = false;
  std::function<void()> on_devices;  // runs at every listing (a test may hold it there)
  std::atomic<bool> jack_allowed{false};

  void allow_jack() override { jack_allowed = true; }

  // Streams opened so far, in order.
  std::vector<std::shared_ptr<FakeStream>> streams() {
    std::lock_guard g(mu_);
    return streams_;
  }
  std::shared_ptr<FakeStream> last_stream() {
    std::lock_guard g(mu_);
    return streams_.empty() ? nullptr : streams_.back();
  }

  std::vector<audio::SoundDevice> devices() override {
    if (on_devices) on_devices();
    // on_devices runs before this check, so it also runs on a listing that throws.
    if (enumerate_fails) throw core::Error("cannot enumerate");
    std::vector<audio::SoundDevice> out;
    for (size_t i = 0; i < devs.size(); ++i) out.push_back(describe(i));
    return out;
  }
  std::optional<audio::SoundDevice> default_input() override {
    // default_in must be -1 or an index into devs; describe does not check it.
    return default_in < 0 ? std::nullopt : std::optional(describe(static_cast<size_t>(default_in)));
  }
  std::optional<audio::SoundDevice> default_output() override {
    return default_out < 0 ? std::nullopt : std::optional(describe(static_cast<size_t>(default_out)));
  }
  audio::StreamConfig default_input_config(const audio::SoundDevice& d) override { return config(d, true); }
  audio::StreamConfig default_output_config(const audio::SoundDevice& d) override { return config(d, false); }

  std::unique_ptr<audio::SoundStream> open_output(const audio::SoundDevice& d, const audio::StreamConfig& c,
                                                  audio::OutputCallback data, audio::ErrorCallback error) override {
    auto s = open(d, c);
    s->out = std::move(data);
    s->error = std::move(error);
    // The start error is read now, so changing devs later does not affect this handle.
    return std::make_unique<Handle>(s, devs[d.id].start_error);
  }
  std::unique_ptr<audio::SoundStream> open_input(const audio::SoundDevice& d, const audio::StreamConfig& c,
                                                 audio::InputCallback data, audio::ErrorCallback error) override {
    auto s = open(d, c);
    s->in = std::move(data);
    s->error = std::move(error);
    return std::make_unique<Handle>(s, devs[d.id].start_error);
  }

 private:
  struct Handle final : audio::SoundStream {
    Handle(std::shared_ptr<FakeStream> s, const char* e) : s_(std::move(s)), start_error_(e) {}
    // A closed stream lets go of its callbacks (and what they hold), as a real one does.
    ~Handle() override {
      s_->open = false;
      s_->in = nullptr;
      s_->out = nullptr;
      s_->error = nullptr;
    }
    void start() override {
      // On failure started stays false.
      if (start_error_) throw core::Error(start_error_);
      s_->started = true;
    }
    std::shared_ptr<FakeStream> s_;
    const char* start_error_;
  };

  audio::SoundDevice describe(size_t i) const {
    audio::SoundDevice d;
    d.name = devs[i].name;
    d.max_inputs = devs[i].inputs;
    d.max_outputs = devs[i].outputs;
    // The id is the position in devs, which config and open read back.
    d.id = i;
    return d;
  }
  audio::StreamConfig config(const audio::SoundDevice& d, bool input) const {
    const FakeDevice& f = devs[d.id];
    if (f.config_error) throw core::Error(f.config_error);
    audio::StreamConfig c;
    c.rate = f.rate;
    c.channels = f.channels;
    // Only input configs take the device's format; output configs are always F32, named "f32".
    c.format = input ? f.input_format : audio::SampleFormat::F32;
    c.format_name = input ? f.format_name : "f32";
    return c;
  }
  std::shared_ptr<FakeStream> open(const audio::SoundDevice& d, const audio::StreamConfig& c) {
    const FakeDevice& f = devs[d.id];
    // The delay and the error check run before the lock is taken, so a slow open does not hold up
    // streams() on another thread.
    if (f.open_delay.count()) std::this_thread::sleep_for(f.open_delay);
    if (f.open_error) throw core::Error(f.open_error);
    auto s = std::make_shared<FakeStream>();
    s->device = f.name.value_or("");
    s->config = c;
    std::lock_guard g(mu_);
    streams_.push_back(s);
    return s;
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
};

// Installs a fake layer for the life of the object.
struct ScopedSoundHost {
  std::shared_ptr<FakeSoundHost> host = std::make_shared<FakeSoundHost>();
  // Members initialise in declaration order, so host exists before it is installed; old is
  // restored at destruction.
  std::shared_ptr<audio::SoundHost> old = audio::install_sound_host(host);
  ~ScopedSoundHost() { audio::install_sound_host(old); }
};

}  // namespace quorin::test
