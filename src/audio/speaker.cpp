// The "audio-out" thread and the data callback of the speaker stream.
#include <algorithm>
#include <thread>

#include "audio/playback.hpp"
#include "audio/sound.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/threads.hpp"
#include "core/unicode.hpp"

namespace quorin::audio {
namespace {

constexpr const char* kLog = QLOG_TARGET("playback");

// Each underrun raises the target lead by 300 ms, up to 4000 ms. The warning goes out at most once
// every 10 s and compares the samples counted in window_samples since then with the expected rate
// `e`.
void underrun(PlaybackState& st, float e) {
  const uint32_t n = st.underruns.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint32_t lead = std::min<uint32_t>(st.lead_ms.load(std::memory_order_relaxed) + 300, 4000);
  st.lead_ms.store(lead, std::memory_order_relaxed);
  std::lock_guard t(st.throttle_mu);
  const auto now = core::clock().now();
  if (st.last_underrun_log && now - *st.last_underrun_log < std::chrono::seconds(10)) return;
  double secs;
  uint64_t count;
  {
    std::lock_guard w(st.window_mu);
    secs = std::chrono::duration<double>(now - st.window_start).count();
    count = st.window_samples;
    st.window_start = now;
    st.window_samples = 0;
  }
  // A window shorter than half a second reports 0 instead of an unreliable rate.
  const double measured = secs > 0.5 ? static_cast<double>(count) / secs : 0.0;
  core::log::warn(kLog, "audio: underrun #{}, lead now {} ms, stream brought {:.0f} of {:.0f} samples/s over the last {:.0f} s",
                  n, lead, measured, e, secs);
  st.last_underrun_log = now;
}

// The thread carries the generation it was started for. A newer start raises the counter, so this
// thread sees it is stale and leaves.
void audio_output_thread(std::optional<std::string> name, std::shared_ptr<PlaybackState> st, uint32_t generation) {
  auto current = [&] { return st->generation.load(std::memory_order_relaxed) == generation; };
  // Only the newest thread speaks for the device: when it fails, nothing plays.
  auto fail = [&] {
    if (current()) st->device_rate.store(0, std::memory_order_relaxed);
  };
  auto host = sound_host();
  std::optional<SoundDevice> dev;
  // A name made only of spaces counts as no name and selects the system default.
  const bool named = name && !core::text::trim(*name).empty();
  try {
    if (named) {
      dev = find_output_device(*host, *name);
      if (!dev) core::log::warn(kLog, "audio: output {} not found, using the system default", *name);
    }
    if (!dev) dev = host->default_output();
  } catch (const SoundUnavailable& e) {
    core::log::warn(kLog, "audio: {}", e.what());
    return fail();
  }
  if (!dev) {
    core::log::warn(kLog, "audio: no output device");
    return fail();
  }
  StreamConfig cfg;
  try {
    cfg = host->default_output_config(*dev);
  } catch (const core::Error& e) {
    core::log::warn(kLog, "audio: no output config: {}", e.what());
    return fail();
  }
  core::log::info(kLog, "audio: {} @ {} Hz, {} ch", dev->name.value_or(""), cfg.rate, cfg.channels);
  std::unique_ptr<SoundStream> stream;
  try {
    PlaybackResampler r;
    r.state = st;
    // At least one channel, because the data callback divides the buffer length by this value.
    r.channels = std::max<uint32_t>(cfg.channels, 1);
    r.rate = cfg.rate;
    // The callback holds its own copy of the resampler, so each stream starts with fresh
    // interpolation state.
    stream = host->open_output(
        *dev, cfg, [r](std::span<float> buf) mutable { playback_data_callback(r, buf); },
        [](const std::string& e) { core::log::warn(kLog, "audio stream: {}", e); });
  } catch (const core::Error& e) {
    core::log::warn(kLog, "audio: cannot open stream: {}", e.what());
    return fail();
  }
  try {
    stream->start();
  } catch (const core::Error& e) {
    core::log::warn(kLog, "audio: play: {}", e.what());
    stream.reset();
    return fail();
  }
  // Known only now that the stream runs: a receiver started later hands its
  // audio to this queue only when someone drains it.
  if (current()) st->device_rate.store(cfg.rate, std::memory_order_relaxed);
  while (current()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stream.reset();
  core::log::info(kLog, "audio: output changed, this one leaves");
}

}  // namespace

// The input samples one device buffer consumes, plus 2 as margin for interpolation. For example,
// 512 frames from 12000 Hz onto 48000 Hz need 128 + 2 = 130.
uint64_t playback_needed(size_t frames, float in_rate, uint32_t dev_rate) {
  const float f = static_cast<float>(frames) * in_rate / static_cast<float>(dev_rate);
  const auto n = core::saturate_cast<uint64_t>(f);
  return n > UINT64_MAX - 2 ? UINT64_MAX : n + 2;
}

// Speeds up or slows down playback by 4% of the queue's excess over the lead, capped at ±1%. With
// 1.2 s queued against a 1.0 s lead, the result is +0.008.
float playback_trim(float queued_s, float lead_s) { return std::clamp(0.04f * (queued_s - lead_s), -0.01f, 0.01f); }

void playback_data_callback(PlaybackResampler& r, std::span<float> buffer) {
  PlaybackState& st = *r.state;
  const uint32_t lead_ms = st.lead_ms.load(std::memory_order_relaxed);
  const float e = static_cast<float>(std::max<uint32_t>(st.input_rate.load(std::memory_order_relaxed), 1));
  std::lock_guard g(st.queue_mu);
  const size_t q = st.queue.size();
  const size_t frames = buffer.size() / r.channels;
  const uint64_t needed = playback_needed(frames, e, r.rate);
  const bool enabled = st.enabled.load(std::memory_order_relaxed);
  const bool running = st.running.load(std::memory_order_relaxed);
  if (enabled && q >= needed) {
    const float lead = static_cast<float>(lead_ms) / 1000.0f;
    const float queued = static_cast<float>(q) / e;
    // Prebuffering: after a stop, output resumes only once 80% of the lead is queued, which is
    // 9600 samples for a 1000 ms lead at 12000 Hz.
    if (0.8f * lead > queued && !running) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      return;
    }
    st.running.store(true, std::memory_order_relaxed);
    // The input samples advanced per output frame. From 12000 Hz into 48000 Hz this is 0.25, so
    // each input sample spans four frames.
    const float step = (1.0f + playback_trim(queued, lead)) * e / static_cast<float>(r.rate);
    // An empty queue yields the fallback: the held sample while advancing, or zero while priming.
    auto take = [&](float fallback) { return st.queue.size() ? st.queue.pop() : fallback; };
    float* out = buffer.data();
    for (size_t f = 0; f < frames; ++f) {
      // Whole input samples are consumed until the position is fractional again, so previous and
      // current always straddle it.
      if (r.position >= 1.0f) {
        r.primed = true;
        do {
          r.previous = r.current;
          r.current = take(r.previous);
          r.position -= 1.0f;
        } while (r.position >= 1.0f);
      } else if (!r.primed) {
        const float s = take(0.0f);
        r.previous = r.current = s;
        r.primed = true;
      }
      const float v = r.previous + (r.current - r.previous) * r.position;
      for (uint32_t c = 0; c < r.channels; ++c) *out++ = v;
      r.position += step;
    }
    // A trailing part shorter than a frame gets silence.
    std::fill(out, buffer.data() + buffer.size(), 0.0f);
    return;
  }
  // Only a running stream that runs short counts as an underrun.
  if (enabled && running && q < needed) underrun(st, e);
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  // Priming is reset only after a shortage. Clearing running sends the next callback back through
  // prebuffering.
  if (q < needed) r.primed = false;
  st.running.store(false, std::memory_order_relaxed);
}

void start_audio_output_thread(const std::shared_ptr<PlaybackState>& st, std::optional<std::string> name) {
  // The new generation makes any older audio-out thread leave within its 200 ms poll.
  const uint32_t generation = st->generation.fetch_add(1, std::memory_order_relaxed) + 1;
  try {
    core::spawn_thread("audio-out", [st, generation, name = std::move(name)]() mutable {
      audio_output_thread(std::move(name), st, generation);
    });
  } catch (const core::Error&) {
    // The older thread leaves all the same: nothing drains the queue now.
    if (st->generation.load(std::memory_order_relaxed) == generation) st->device_rate.store(0, std::memory_order_relaxed);
    throw;
  }
}

}  // namespace quorin::audio
