/*
 * Runs transmit audio output. start_rig_audio_outputs creates a shared TxSinkQueue and stop flag,
 * then chooses a sink. The file, online band and TCP sinks each run their own thread, drained
 * through paced_drain at 12000 Hz; a sound device's stream callback drains through
 * fill_tx_output_buffer instead. The owner fills the queue with tx_sink_push and polls
 * tx_sink_dead, which reports the first cause any thread recorded with tx_sink_fail, or a stall
 * while samples wait. Threads end once the TxSink that owns them is destroyed or replaced and sets
 * the stop flag, and the queue mutex guards samples, progress_at and dead across all of them.
 */
#include "audio/txsink.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "audio/sound.hpp"
#include "codecs/ftx_wav.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/threads.hpp"
#include "core/unicode.hpp"
#include "net/tcp.hpp"

namespace quorin::audio {
namespace {

constexpr const char* kLog = QLOG_TARGET("txaudio");
using namespace std::chrono_literals;
using Stop = std::shared_ptr<std::atomic<bool>>;

// Milliseconds start_device waits for its thread; it is atomic so a test can change it from
// another thread.
std::atomic<int64_t> g_device_wait_ms{5000};

int16_t to_i16(float x) {
  if (std::isnan(x)) return 0;
  // NaN becomes silence, and the clamp keeps ±1 within int16. The cast truncates toward zero, so
  // 0.5 gives 16383.
  return static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

// Up to `n` samples from the front, times the level; the rest is silence.
// Answers whether any came from the queue.
bool take_block(TxSinkQueue& q, std::vector<float>& out, size_t n) {
  // progress_at moves only when queue samples were taken, and tx_sink_dead reads that as draining.
  out.assign(n, 0.0f);
  std::lock_guard g(q.mu);
  const size_t k = std::min(n, q.samples.size());
  for (size_t i = 0; i < k; ++i) out[i] = q.samples[i] * q.tx_level;
  q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(k));
  if (k > 0) q.progress_at = core::clock().now();
  return k > 0;
}

// The paced drain of the file, online band and TCP sinks: 20 ms blocks as the
// clock makes them due, checked every 10 ms. `hand` answers false to end.
template <class Hand, class Cycle>
void paced_drain(TxSinkQueue& q, const Stop& stop, uint32_t rate, Hand hand, Cycle after_cycle) {
  // One block is 20 ms: 240 samples at 12000 Hz.
  const size_t block = rate / 50;
  const auto start = core::clock().now();
  uint64_t count = 0;
  std::vector<float> buf;
  while (!stop->load()) {
    // Due samples follow elapsed clock time, not loop passes. After 0.1 s at 12000 Hz, due is 1200
    // and five 240-sample blocks are handed; a late wakeup is made up by handing several blocks at
    // once.
    const double secs = std::chrono::duration<double>(core::clock().now() - start).count();
    const auto due = core::saturate_cast<uint64_t>(std::max(0.0, secs * rate));
    // Blocks are handed whether or not the queue had samples, so an idle sink keeps producing
    // silence in real time.
    while (count + block <= due) {
      const bool any = take_block(q, buf, block);
      if (!hand(buf, any)) return;
      count += block;
    }
    if (!after_cycle()) return;
    core::clock().sleep_for(10ms);
  }
}

// Uses the same conversion as to_i16, with each sample written low byte first.
std::vector<uint8_t> pcm16(const std::vector<float>& b) {
  std::vector<uint8_t> out(2 * b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    const auto v = static_cast<uint16_t>(to_i16(b[i]));
    out[2 * i] = static_cast<uint8_t>(v & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

// Runs a sink body; whatever way it ends, the queue learns it stopped.
void sink_thread(const std::shared_ptr<TxSinkQueue>& q, const Stop& stop, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    tx_sink_fail(*q, e.what());
  }
  // This is also reached when a body returns on its own, after a hand or cycle answered false.
  // Because the first cause stands, an earlier, more specific cause is kept.
  if (!stop->load()) tx_sink_fail(*q, "the sink's thread ended");
}

void file_thread(std::string path, std::shared_ptr<TxSinkQueue> q, Stop stop) {
  sink_thread(q, stop, [&] {
    WavAppender wav(path, 12000);
    auto last = core::clock().now();
    bool failed = false;
    // A flush error marks the sink dead only on its first occurrence.
    auto write = [&] {
      try {
        wav.flush();
      } catch (const core::Error& e) {
        // The first failure is told once; the sink is dead from then on.
        if (!failed) tx_sink_fail(*q, e.what());
        failed = true;
      }
    };
    paced_drain(
        *q, stop, 12000,
        [&](const std::vector<float>& b, bool) {
          wav.add(b);
          return true;
        },
        [&] {
          // The file is flushed at most about once a second, so what is on disk trails the audio
          // by up to a second plus one check cycle.
          if (core::clock().now() - last > 1s) {
            write();
            last = core::clock().now();
          }
          // Answering false after a failure ends the drain, and sink_thread then keeps the write
          // error as the cause.
          return !failed;
        });
    // A final flush on stop writes the last partial second.
    if (!failed) write();
  });
}

void air_thread(TxSinkLinks links, std::shared_ptr<TxSinkQueue> q, Stop stop) {
  sink_thread(q, stop, [&] {
    paced_drain(
        *q, stop, 12000,
        [&](const std::vector<float>& b, bool any) {
          // Blocks of pure silence are not sent, so the band gets messages only while something
          // was queued. A partly filled block is sent whole, padding included.
          if (any && links.air_send) links.air_send(pcm16(b));
          return true;
        },
        [] { return true; });
  });
}

void tcp_thread(int fd, std::shared_ptr<TxSinkQueue> q, Stop stop) {
  sink_thread(q, stop, [&] {
    paced_drain(
        *q, stop, 12000,
        [&](const std::vector<float>& b, bool) {
          const auto bytes = pcm16(b);
          size_t at = 0;
          while (at < bytes.size()) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and the loop resends the
            // remainder after a partial write.
            const ssize_t w = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            // A return of 0 is reported as EPIPE; returning false ends the drain.
            if (w <= 0) {
              tx_sink_fail(*q, "tcp: " + core::os_error_text(w < 0 ? errno : EPIPE));
              return false;
            }
            at += static_cast<size_t>(w);
          }
          return true;
        },
        [] { return true; });
  });
  ::close(fd);
}

sockaddr_storage parse_numeric_address(const std::string& addr, socklen_t& len) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) throw core::Error("invalid socket address syntax");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  const auto p = core::text::parse_port(port);
  // An empty port and a port written with a leading '+' are refused.
  if (!p || port.empty() || port[0] == '+') throw core::Error("invalid socket address syntax");
  sockaddr_storage ss{};
  // A bracketed host is parsed as IPv6 without its brackets. Anything else must be a dotted IPv4
  // address, so an unbracketed "::1:4000" fails.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
      throw core::Error("invalid socket address syntax");
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(*p);
    // len tells the connect call how much of the storage holds the address.
    len = sizeof(sockaddr_in6);
    return ss;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) throw core::Error("invalid socket address syntax");
  a4->sin_family = AF_INET;
  a4->sin_port = htons(*p);
  len = sizeof(sockaddr_in);
  return ss;
}

int connect_tcp(const std::string& addr) {
  net::Address a;
  try {
    a.addr = parse_numeric_address(addr, a.len);
  } catch (const core::Error& e) {
    throw core::Error("tcp audio out " + addr + ": " + e.what());
  }
  a.family = a.addr.ss_family;
  net::ConnectOptions o;
  // The connect attempt is given 3 s. no_delay turns Nagle's algorithm off, so each 20 ms block
  // leaves without waiting to be merged.
  o.timeout = std::chrono::seconds(3);
  o.no_delay = true;
  try {
    // release hands the descriptor over; from here the caller must close it.
    return net::tcp_connect({a}, o).release();
  } catch (const core::Error& e) {
    throw core::Error("tcp audio out " + addr + ": " + e.what());
  }
}

// The device thread's answer to its starter. A starter that gave up marks
// the start abandoned; a late thread then closes its stream and ends.
struct DeviceStart {
  std::mutex mu;
  std::condition_variable cv;
  // Set once by the thread's answer; error stays empty on success.
  bool answered = false;
  // Set by start_device, under mu, when it stops waiting.
  bool abandoned = false;
  // Set whenever device_thread returns, so a thread that ends without answering wakes its starter
  // at once instead of after the full wait.
  bool ended = false;
  std::optional<std::string> error;
  std::string description;
  uint32_t rate = 0;
};

void device_thread(std::string name, std::shared_ptr<TxSinkQueue> q, Stop stop, std::shared_ptr<DeviceStart> ds) {
  std::unique_ptr<SoundStream> stream;
  // Publishes the outcome under the lock and wakes the starter; it answers false when the starter
  // already gave up.
  auto answer = [&](std::optional<std::string> err, std::string desc, uint32_t rate) {
    std::lock_guard g(ds->mu);
    ds->answered = true;
    ds->error = std::move(err);
    ds->description = std::move(desc);
    ds->rate = rate;
    ds->cv.notify_all();
    return !ds->abandoned;
  };
  // The destructor runs on every return path of device_thread, answered or not.
  struct Ended {
    std::shared_ptr<DeviceStart> ds;
    ~Ended() {
      std::lock_guard g(ds->mu);
      ds->ended = true;
      ds->cv.notify_all();
    }
  } ended{ds};
  try {
    auto host = sound_host();
    std::optional<SoundDevice> dev;
    // A blank or whitespace-only name selects the default output.
    if (core::text::trim(name).empty()) {
      dev = host->default_output();
      if (!dev) {
        answer("no sound output device", "", 0);
        return;
      }
    } else {
      dev = find_output_device(*host, name);
      if (!dev) {
        answer("sound output \"" + name + "\" not found", "", 0);
        return;
      }
    }
    StreamConfig cfg;
    try {
      cfg = host->default_output_config(*dev);
    } catch (const core::Error& e) {
      answer(std::string("sound output: ") + e.what(), "", 0);
      return;
    }
    const std::string dname = dev->name.value_or("");
    // A config that reports 0 channels is treated as mono.
    const uint32_t width = std::max<uint32_t>(cfg.channels, 1);
    if (cfg.format != SampleFormat::I16 && cfg.format != SampleFormat::F32) {
      answer("sound output: sample format " + cfg.format_name + " not handled", "", 0);
      return;
    }
    // For I16 output the callback clamps samples to ±1 and turns NaN into 0; F32 output gets them
    // unchanged.
    const bool limit = cfg.format == SampleFormat::I16;
    // The error callback keeps only a weak reference, so it reports a failure only while the queue
    // still exists.
    std::weak_ptr<TxSinkQueue> wq = q;
    try {
      stream = host->open_output(
          *dev, cfg,
          [q, width, limit](std::span<float> buf) {
            fill_tx_output_buffer(*q, width, buf);
            if (limit)
              for (float& x : buf) x = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
          },
          [wq](const std::string& e) {
            core::log::warn(kLog, "rig audio out: {}", e);
            if (auto s = wq.lock()) tx_sink_fail(*s, "sound output: " + e);
          });
      stream->start();
    } catch (const core::Error& e) {
      stream.reset();
      answer("sound output " + dname + ": " + e.what(), "", 0);
      return;
    }
    core::log::info(kLog, "rig audio out: {} @ {} Hz, {} ch", dname, cfg.rate, width);
    if (!answer(std::nullopt, dname + " @ " + std::to_string(cfg.rate) + " Hz", cfg.rate)) {
      // Nobody waits any more: let the device go.
      stream.reset();
      return;
    }
  } catch (const core::Error& e) {
    answer(std::string("sound output: ") + e.what(), "", 0);
    return;
  }
  while (!stop->load()) std::this_thread::sleep_for(50ms);
  stream.reset();
}

TxSink start_device(const std::string& name, std::shared_ptr<TxSinkQueue> q, Stop stop) {
  auto ds = std::make_shared<DeviceStart>();
  // The thread takes copies of the shared state, so it can outlive this call if the wait times
  // out.
  core::spawn_thread("rig-audio-out", [name, q, stop, ds] { device_thread(name, q, stop, ds); });
  std::unique_lock lk(ds->mu);
  // Wakes on an answer or when the thread ends; with the default value it gives up after 5000 ms.
  const bool ok = ds->cv.wait_for(lk, std::chrono::milliseconds(g_device_wait_ms.load()),
                                  [&] { return ds->answered || ds->ended; });
  // abandoned is set while mu is still held, so a later answer sees it and closes its stream.
  if (!ok || !ds->answered) {
    ds->abandoned = true;
    throw core::Error("sound output: no answer from the device in 5 s");
  }
  if (ds->error) throw core::Error(*ds->error);
  return TxSink(std::move(q), std::move(stop), ds->description, ds->rate);
}

}  // namespace

TxSinkQueue::TxSinkQueue(float level)
    : tx_level(std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f)), progress_at(core::clock().now()) {}

void tx_sink_fail(TxSinkQueue& q, std::string cause) {
  std::lock_guard g(q.mu);
  // Later causes are ignored, so tx_sink_dead reports the first failure.
  if (!q.dead) q.dead = std::move(cause);
}

TxSink::TxSink(std::shared_ptr<TxSinkQueue> q, std::shared_ptr<std::atomic<bool>> s, std::string d, uint32_t r)
    : queue(std::move(q)), stop(std::move(s)), description(std::move(d)), rate(r) {}

TxSink& TxSink::operator=(TxSink&& o) noexcept {
  if (this != &o) {
    // The sink being replaced is told to stop before it is overwritten, so its thread does not
    // keep running with no owner.
    if (stop) stop->store(true);
    queue = std::move(o.queue);
    stop = std::move(o.stop);
    description = std::move(o.description);
    rate = o.rate;
  }
  return *this;
}

TxSink::~TxSink() {
  // A moved-from TxSink has no stop flag and stops nothing.
  if (stop) stop->store(true);
}

TxSink start_rig_audio_outputs(const std::string& name, float level, const TxSinkLinks& links) {
  auto q = std::make_shared<TxSinkQueue>(level);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (name.starts_with("file:")) {
    // Everything after "file:" is the path, so "file:out.wav" writes out.wav.
    std::string path = name.substr(5);
    core::spawn_thread("rig-audio-out-f", [path, q, stop] { file_thread(path, q, stop); });
    return TxSink(q, stop, "file " + path, 12000);
  }
  if (name == "air") {
    // The link is checked only here; losing it later does not stop the sink.
    if (!links.air_present || !links.air_present()) throw core::Error("online band: no link");
    core::spawn_thread("rig-audio-out-a", [links, q, stop] { air_thread(links, q, stop); });
    return TxSink(q, stop, "online band", 12000);
  }
  if (name.starts_with("tcp:")) {
    const std::string addr = name.substr(4);
    // The connection is made before the thread starts, so a bad address or a refused connection
    // throws to the caller.
    const int fd = connect_tcp(addr);
    try {
      core::spawn_thread("rig-audio-out-t", [fd, q, stop] { tcp_thread(fd, q, stop); });
    } catch (const core::Error&) {
      ::close(fd);
      throw;
    }
    return TxSink(q, stop, "tcp " + addr, 12000);
  }
  // Any other name is a sound device, the only sink whose rate can differ from 12000.
  return start_device(name, q, stop);
}

void tx_sink_push(TxSinkQueue& q, std::span<const float> samples) {
  std::lock_guard g(q.mu);
  // Restarts the stall clock when samples arrive into an empty queue. Otherwise, after 10 s idle,
  // a push would look like a 10 s stall at once.
  if (q.samples.empty() && !samples.empty()) q.progress_at = core::clock().now();
  q.samples.insert(q.samples.end(), samples.begin(), samples.end());
}

void tx_sink_clear(TxSinkQueue& q) {
  std::lock_guard g(q.mu);
  // progress_at is left alone, since an empty queue is never reported as stalled.
  q.samples.clear();
}

size_t tx_sink_queued(TxSinkQueue& q) {
  std::lock_guard g(q.mu);
  return q.samples.size();
}

std::optional<std::string> tx_sink_dead(TxSinkQueue& q, std::chrono::milliseconds stall) {
  std::lock_guard g(q.mu);
  if (q.dead) return q.dead;
  // A stall counts only while samples wait.
  if (!q.samples.empty() && core::clock().now() - q.progress_at > stall) return std::string("no sample was taken for 1 s");
  return std::nullopt;
}

void fill_tx_output_buffer(TxSinkQueue& q, uint32_t frame_width, std::span<float> buffer) {
  // A frame width of 0 is treated as 1.
  const size_t w = std::max<uint32_t>(frame_width, 1);
  std::lock_guard g(q.mu);
  bool took = false;
  // The buffer is interleaved frames of w floats. Each frame takes one queue sample copied to
  // every channel, or 0 once the queue is empty; with w = 2, an 8-float buffer takes 4 samples. A
  // trailing partial frame is filled too.
  for (size_t at = 0; at < buffer.size(); at += w) {
    float v = 0.0f;
    if (!q.samples.empty()) {
      v = q.samples.front() * q.tx_level;
      q.samples.pop_front();
      took = true;
    }
    for (size_t c = at; c < std::min(at + w, buffer.size()); ++c) buffer[c] = v;
  }
  // Only a callback that took samples counts as progress.
  if (took) q.progress_at = core::clock().now();
}

void set_tx_device_answer_wait_for_test(std::chrono::milliseconds wait) { g_device_wait_ms.store(wait.count()); }

// ---- WAV appender ---------------------------------------------------------

WavAppender::~WavAppender() {
  if (fd_ >= 0) ::close(fd_);
}

void WavAppender::add(std::span<const float> samples) {
  const size_t at = pending_.size();
  pending_.resize(at + 2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Each sample is clamped to ±1, scaled by 32767 and stored low byte first.
    const auto v = static_cast<uint16_t>(
        core::saturate_cast<int16_t>(static_cast<double>(std::clamp(samples[i], -1.0f, 1.0f)) * 32767.0));
    pending_[at + 2 * i] = static_cast<uint8_t>(v & 0xff);
    pending_[at + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

namespace {
void write_all_at(int fd, const void* data, size_t n, off_t at, const std::string& path) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // pwrite writes at an explicit offset, so the header rewrite at 0 and the data append need no
    // seek.
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes is reported as ENOSPC.
    if (w <= 0) throw core::Error(path + ": " + core::os_error_text(w < 0 ? errno : ENOSPC));
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
}
}  // namespace

void WavAppender::flush() {
  if (fd_ < 0) {
    // The file is opened and truncated on the first flush, replacing any existing file; later
    // flushes reuse the descriptor.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw core::Error(path_ + ": " + core::os_error_text(errno));
    written_ = 0;
  }
  // n is the sample total after this flush; pending_ holds 2 bytes per sample.
  const uint64_t n = written_ + pending_.size() / 2;
  // Data starts at byte 44 and is appended at 44 + 2 × written_, then the header is rewritten with
  // the new total. If either write throws, written_ and pending_ keep their values.
  if (!pending_.empty()) write_all_at(fd_, pending_.data(), pending_.size(), static_cast<off_t>(44 + 2 * written_), path_);
  const std::string header = codecs::mono16_wav_header(rate_, n);
  write_all_at(fd_, header.data(), header.size(), 0, path_);
  written_ = n;
  pending_.clear();
}

}  // namespace quorin::audio
