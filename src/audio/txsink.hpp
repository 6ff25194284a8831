#pragma once
// Transmit audio sinks: one queue of mono samples drained in real time into
// a WAV file ("file:PATH"), the online band ("air"), a TCP peer
// ("tcp:IP:PORT", raw 16-bit little-endian at 12000 Hz) or a sound output
// device by name (anything else). The owner pushes whole transmissions and
// watches the sink's health: a sink that stopped draining is dead, so the
// radio is not left keyed into a queue nobody plays.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace quorin::audio {

struct TxSinkQueue {
  explicit TxSinkQueue(float level);
  const float tx_level;  // 0 … 1, fixed at the start

  std::mutex mu;
  std::deque<float> samples;
  // Last time samples were taken, or the queue went from empty to filled.
  core::Clock::steady_tp progress_at;
  std::optional<std::string> dead;  // why the sink stopped draining
};

// Marks the sink dead (the first cause stands).
void tx_sink_fail(TxSinkQueue& q, std::string cause);

class TxSink {
 public:
  TxSink(std::shared_ptr<TxSinkQueue> q, std::shared_ptr<std::atomic<bool>> stop, std::string description,
         uint32_t rate);
  TxSink(TxSink&&) noexcept = default;
  TxSink& operator=(TxSink&&) noexcept;
  TxSink(const TxSink&) = delete;
  TxSink& operator=(const TxSink&) = delete;
  ~TxSink();  // sets the stop flag; the thread ends within one cycle

  std::shared_ptr<TxSinkQueue> queue;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string description;  // "file x.wav", "tcp 127.0.0.1:4000", "online band", "NAME @ 48000 Hz"
  uint32_t rate = 12000;    // the rate pushed samples must have
};

// What the sinks reach of the online band: sends one binary message; empty
// or answering false means there is no link.
struct TxSinkLinks {
  std::function<bool()> air_present;
  std::function<void(std::vector<uint8_t>)> air_send;
};

// Throws core::Error with the failure text ("online band: no link",
// "tcp audio out ADDR: ...", "sound output: no answer from the device in 5 s", ...).
TxSink start_rig_audio_outputs(const std::string& name, float level, const TxSinkLinks& links = {});

void tx_sink_push(TxSinkQueue& q, std::span<const float> samples);
void tx_sink_clear(TxSinkQueue& q);
size_t tx_sink_queued(TxSinkQueue& q);
// Why the sink no longer plays, or nothing while it works: its thread or
// stream failed, or it took nothing for `stall` while samples waited.
std::optional<std::string> tx_sink_dead(TxSinkQueue& q, std::chrono::milliseconds stall = std::chrono::seconds(1));

// The device callback's work: one queue sample per frame on every channel.
void fill_tx_output_buffer(TxSinkQueue& q, uint32_t frame_width, std::span<float> buffer);

// How long the device starter waits for its thread (tests shorten it).
void set_tx_device_answer_wait_for_test(std::chrono::milliseconds wait);

// The file sink's writer: appends samples to a 16-bit mono WAV file and
// patches its two sizes, so each write costs only what is new. The file's
// bytes are always those of write_wav_file over everything so far.
class WavAppender {
 public:
  WavAppender(std::string path, uint32_t rate) : path_(std::move(path)), rate_(rate) {}
  ~WavAppender();
  void add(std::span<const float> samples);
  // Writes what came since the last flush; throws core::Error "{path}: {error}".
  void flush();
  uint64_t samples_written() const { return written_; }

 private:
  std::string path_;
  uint32_t rate_;
  int fd_ = -1;
  std::vector<uint8_t> pending_;
  uint64_t written_ = 0;
};

}  // namespace quorin::audio
