#include "audio/playback.hpp"

#include <algorithm>
#include <cmath>

#include "audio/wav.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/numeric.hpp"

namespace quorin::audio {
namespace {

// A section whose design made no filter passes samples unchanged.
Biquad finish(float b0, float b1, float b2, float a0, float a1, float a2) {
  Biquad s;
  s.b0 = b0 / a0;
  s.b1 = b1 / a0;
  s.b2 = b2 / a0;
  s.a1 = a1 / a0;
  s.a2 = a2 / a0;
  for (float c : {s.b0, s.b1, s.b2, s.a1, s.a2})
    if (!std::isfinite(c)) return Biquad{};
  return s;
}

// w0 strictly between 0 and π, or no filter can be made.
bool usable(float w0) { return w0 > 0.0f && w0 < 3.1415927f && std::isfinite(w0); }

bool differs(float a, float b) { return !(a == b); }  // NaN on either side differs

}  // namespace

Biquad design_peak(float hz, float q, float rate) {
  const float w0 = 6.2831855f * hz / rate;
  if (!usable(w0) || !(q > 0.0f)) return Biquad{};
  const float alpha = std::sin(w0) / (2.0f * q);
  const float A = 2.8183827f;
  const float c = std::cos(w0);
  return finish(1.0f + alpha * A, -2.0f * c, 1.0f - alpha * A, 1.0f + alpha / A, -2.0f * c, 1.0f - alpha / A);
}

namespace {

// What both shelves share: cos w0, A and k = 2·√A·α with a quality of 0.7.
struct Shelf {
  float c, A, k;
};

std::optional<Shelf> shelf(float db, float w0) {
  if (!usable(w0)) return std::nullopt;
  const float A = std::pow(10.0f, db / 40.0f);
  const float alpha = std::sin(w0) / 1.4f;
  return Shelf{std::cos(w0), A, 2.0f * std::sqrt(A) * alpha};
}

}  // namespace

Biquad design_low_shelf(float db, float rate) {
  const auto s = shelf(db, 1570.7964f / rate);
  if (!s) return Biquad{};
  const auto [c, A, k] = *s;
  return finish(A * ((A + 1) - (A - 1) * c + k), 2 * A * ((A - 1) - (A + 1) * c), A * ((A + 1) - (A - 1) * c - k),
                (A + 1) + (A - 1) * c + k, -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - k);
}

Biquad design_high_shelf(float db, float rate) {
  const auto s = shelf(db, 15707.964f / rate);
  if (!s) return Biquad{};
  const auto [c, A, k] = *s;
  return finish(A * ((A + 1) + (A - 1) * c + k), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - k),
                (A + 1) - (A - 1) * c + k, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - k);
}

SampleRing::SampleRing(size_t capacity) : buf_(std::max<size_t>(capacity, 1)) {}

void SampleRing::grow() {
  std::vector<float> n(buf_.size() * 2);
  for (size_t i = 0; i < len_; ++i) n[i] = buf_[(head_ + i) % buf_.size()];
  buf_.swap(n);
  head_ = 0;
}

void SampleRing::push(float x) {
  if (len_ == buf_.size()) grow();
  size_t at = head_ + len_;
  if (at >= buf_.size()) at -= buf_.size();
  buf_[at] = x;
  ++len_;
}

float SampleRing::pop() {
  const float x = buf_[head_];
  if (++head_ == buf_.size()) head_ = 0;
  --len_;
  return x;
}

void SampleRing::drop(size_t n) {
  n = std::min(n, len_);
  head_ = (head_ + n) % buf_.size();
  len_ -= n;
}

PlaybackState::PlaybackState() : window_start(core::clock().now()) {}

std::shared_ptr<PlaybackState> new_playback_state() { return std::make_shared<PlaybackState>(); }

void playback_push_block(PlaybackState& st, uint32_t rate, std::span<const float> samples) {
  const size_t n = samples.size();
  st.input_rate.store(rate, std::memory_order_relaxed);
  {
    std::lock_guard g(st.window_mu);
    st.window_samples += n;
  }
  const Params p = playback_params(st);
  const float gain = p.muted ? 0.0f : p.volume;

  std::vector<float> filtered(n);
  {
    std::lock_guard g(st.filter_mu);
    if (rate != st.filter_rate) {
      const auto r = static_cast<float>(rate);
      st.peak = p.peak_on ? design_peak(p.peak_hz, p.peak_q, r) : Biquad{};
      st.bass = p.bass_db != 0.0f ? design_low_shelf(p.bass_db, r) : Biquad{};
      st.treble = p.treble_db != 0.0f ? design_high_shelf(p.treble_db, r) : Biquad{};
      st.filter_rate = rate;
    }
    for (size_t i = 0; i < n; ++i) filtered[i] = st.treble.process(st.bass.process(st.peak.process(samples[i])));
  }

  {
    std::lock_guard g(st.recording_mu);
    if (st.recording) {
      Recording& rec = *st.recording;
      if (rec.rate == 0 && n > 0) rec.rate = rate;
      if (rate == rec.rate || rec.rate == 0 || rate == 0) {
        rec.converting_from = 0;
        rec.samples.insert(rec.samples.end(), filtered.begin(), filtered.end());
      } else {
        // The file has one rate: later blocks at another rate are brought to the first one's.
        if (rec.converting_from != rate) {
          rec.converting_from = rate;
          rec.conv = LinearStream(static_cast<double>(rate) / rec.rate);
        }
        rec.conv.run(filtered, rec.samples);
      }
      const uint64_t hour = static_cast<uint64_t>(rec.rate) * 3600;
      if (rec.rate && rec.samples.size() > hour) {
        const auto minute = std::min<size_t>(static_cast<size_t>(rec.rate) * 60, rec.samples.size());
        rec.samples.erase(rec.samples.begin(), rec.samples.begin() + static_cast<ptrdiff_t>(minute));
      }
    }
  }

  if (!st.enabled.load(std::memory_order_relaxed)) return;
  std::lock_guard g(st.queue_mu);
  for (float x : filtered) st.queue.push(x * gain);
  const float lead = static_cast<float>(st.lead_ms.load(std::memory_order_relaxed)) / 1000.0f;
  const auto max = core::saturate_cast<uint64_t>((1.0f + lead) * static_cast<float>(rate));
  const auto keep = core::saturate_cast<uint64_t>(lead * static_cast<float>(rate));
  if (st.queue.size() > max) st.queue.drop(st.queue.size() - std::min<uint64_t>(keep, st.queue.size()));
}

void playback_clear(PlaybackState& st) {
  std::lock_guard g(st.queue_mu);
  st.queue.clear();
}

PlaybackStatus playback_status(PlaybackState& st) {
  size_t q;
  {
    std::lock_guard g(st.queue_mu);
    q = st.queue.size();
  }
  PlaybackStatus s;
  const uint32_t r = std::max<uint32_t>(st.input_rate.load(std::memory_order_relaxed), 1);
  s.queued_ms = core::saturate_cast<uint32_t>(static_cast<float>(q) / static_cast<float>(r) * 1000.0f);
  s.device_rate = st.device_rate.load(std::memory_order_relaxed);
  s.underruns = st.underruns.load(std::memory_order_relaxed);
  s.running = st.running.load(std::memory_order_relaxed);
  return s;
}

void playback_set_params(PlaybackState& st, const Params& p) {
  bool filters_changed;
  {
    std::lock_guard g(st.params_mu);
    const Params& o = st.params;
    filters_changed = differs(o.bass_db, p.bass_db) || differs(o.treble_db, p.treble_db) ||
                      differs(o.peak_hz, p.peak_hz) || differs(o.peak_q, p.peak_q) || o.peak_on != p.peak_on;
    st.params = p;
  }
  if (filters_changed) {
    std::lock_guard g(st.filter_mu);
    st.filter_rate = 0;
  }
}

Params playback_params(PlaybackState& st) {
  std::lock_guard g(st.params_mu);
  return st.params;
}

void playback_set_enabled(PlaybackState& st, bool on) {
  st.enabled.store(on, std::memory_order_relaxed);
  if (!on) playback_clear(st);
}

void start_audio_recording(PlaybackState& st) {
  Recording r;
  r.samples.reserve(720000);
  std::lock_guard g(st.recording_mu);
  st.recording = std::move(r);
}

bool audio_recording_active(PlaybackState& st) {
  std::lock_guard g(st.recording_mu);
  return st.recording.has_value();
}

double stop_audio_recording(PlaybackState& st, const std::string& path) {
  // The samples leave the state while the file is written, but the
  // recording stays armed: should the write fail, what came meanwhile is
  // appended and nothing is lost.
  Recording taken;
  {
    std::lock_guard g(st.recording_mu);
    if (!st.recording) throw core::Error("not recording");
    Recording& rec = *st.recording;
    taken.rate = rec.rate;
    taken.samples = std::move(rec.samples);
    rec.samples = {};
  }
  const uint32_t rate = taken.rate ? taken.rate : st.input_rate.load(std::memory_order_relaxed);
  try {
    const std::string bytes = write_wav_file(rate, taken.samples);
    core::files::write_file_atomic(path, bytes.data(), bytes.size());
  } catch (const core::Error&) {
    std::lock_guard g(st.recording_mu);
    if (st.recording) {
      Recording& rec = *st.recording;
      taken.samples.insert(taken.samples.end(), rec.samples.begin(), rec.samples.end());
      rec.samples = std::move(taken.samples);
      if (rec.rate == 0) rec.rate = taken.rate;
    } else {
      st.recording = std::move(taken);
    }
    throw;
  }
  {
    std::lock_guard g(st.recording_mu);
    st.recording.reset();
  }
  return static_cast<double>(taken.samples.size()) / std::max<uint32_t>(rate, 1);
}

}  // namespace quorin::audio
