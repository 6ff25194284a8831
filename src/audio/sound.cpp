/*
 * Keeps the process-wide sound host and finds, lists and picks devices through it.
 * guard_sound_host wraps a host so that each call runs on one worker thread per guarded host, as
 * do the start and close of each stream it opens. Callers wait at most a time-out for the answer
 * and then get SoundUnavailable. Once one call overruns or is abandoned, later calls fail at once
 * instead of queueing behind it, and end_sound_work stops all waiting at shutdown. Device listings
 * leave out ALSA plugin names, and rig interfaces are picked by name fragments in priority order.
 */
#include "audio/sound.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/unicode.hpp"

namespace quorin::audio {
namespace {

// The host used before any is installed: no devices, no defaults, and core::Error (not
// SoundUnavailable) from every config or open call.
class NoSoundHost final : public SoundHost {
 public:
  std::vector<SoundDevice> devices() override { return {}; }
  std::optional<SoundDevice> default_input() override { return std::nullopt; }
  std::optional<SoundDevice> default_output() override { return std::nullopt; }
  StreamConfig default_input_config(const SoundDevice&) override { throw core::Error("no sound layer"); }
  StreamConfig default_output_config(const SoundDevice&) override { throw core::Error("no sound layer"); }
  std::unique_ptr<SoundStream> open_output(const SoundDevice&, const StreamConfig&, OutputCallback,
                                           ErrorCallback) override {
    throw core::Error("no sound layer");
  }
  std::unique_ptr<SoundStream> open_input(const SoundDevice&, const StreamConfig&, InputCallback,
                                          ErrorCallback) override {
    throw core::Error("no sound layer");
  }
};

std::mutex g_mu;
std::shared_ptr<SoundHost> g_host;

template <class Has>
std::optional<SoundDevice> find_device(SoundHost& h, const std::string& name, Has has) {
  // A name that mentions JACK enables that backend before devices are listed, so such a device can
  // be found.
  if (names_jack(name)) h.allow_jack();
  std::vector<SoundDevice> all;
  try {
    all = h.devices();
  } catch (const SoundUnavailable&) {
    throw;
  } catch (const core::Error&) {
    return std::nullopt;
  }
  // The first device with the wanted direction and exactly this name wins; unnamed devices never
  // match.
  for (auto& d : all)
    if (has(d) && d.name && *d.name == name) return d;
  return std::nullopt;
}

template <class Has>
std::vector<std::string> list_names(Has has) {
  std::vector<SoundDevice> all;
  try {
    // Lists through the installed host, not one handed in.
    all = sound_host()->devices();
  } catch (const SoundUnavailable&) {
    throw;
  } catch (const core::Error&) {
    return {};
  }
  std::vector<std::string> out;
  for (auto& d : all) {
    // Unnamed devices, ALSA plugin names and repeated names are left out; each first occurrence
    // keeps its place.
    if (!has(d) || !d.name || is_sound_plugin_name(*d.name)) continue;
    bool seen = false;
    for (const auto& n : out) seen = seen || n == *d.name;
    if (!seen) out.push_back(*d.name);
  }
  return out;
}

// Radio sound interfaces by name; the order is the priority.
constexpr const char* kRigFragments[] = {
    "USB AUDIO CODEC", "IC-7",    "IC-9",  "IC-705",        "FTX",    "FT-", "FTDX",
    "K4",              "TX-500", "DIGIRIG", "XIEGU", "USB PNP SOUND", "PCM290", "CODEC",
};

// ALSA's plugins and channel maps by their PCM name (the part before ":").
constexpr std::string_view kPlugins[] = {
    "null",       "lavrate",    "samplerate", "samplerate_best", "samplerate_linear", "samplerate_medium",
    "samplerate_order", "speexrate", "speexrate_best", "speexrate_medium", "speex", "upmix", "vdownmix", "a52",
    "oss",        "usbstream",  "front",      "rear",            "center_lfe",        "side",
    "surround21", "surround40", "surround41", "surround50",      "surround51",        "surround71",
    "iec958",     "spdif",      "hdmi",       "modem",           "phoneline",
};

// ---- the guarded layer

using Clock = std::chrono::steady_clock;

// Set at shutdown: no new call waits, and waiting callers return SoundUnavailable.
std::atomic<bool> g_ended{false};

// One call handed to the worker. What the body makes is the caller's while
// it waits; a result that comes after the caller gave up (a stream nobody
// takes) is dropped by the worker, so the layer is only ever used from there.
using Body = std::function<std::shared_ptr<void>()>;

struct Call {
  Body body;
  bool must_run = false;  // closing a stream: runs even when nobody waits
  // Set by the caller under the worker's mutex when it stops waiting; the worker then skips the
  // call or drops its result.
  bool given_up = false;
  // Set by the worker after the body ran; result and error are valid only then.
  bool done = false;
  std::exception_ptr error;
  std::shared_ptr<void> result;
};

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  explicit Worker(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Runs `body` on the worker and answers what it made; throws
  // SoundUnavailable when it does not end in time, and rethrows what it threw.
  std::shared_ptr<void> run(Body body) {
    // The call is shared, so either side can outlive the other's interest in it.
    auto c = std::make_shared<Call>();
    c->body = std::move(body);
    std::unique_lock lk(mu_);
    // Refuses at once while the previous call hangs, so callers do not pile up behind a stuck
    // layer.
    if (g_ended.load() || stuck_locked()) throw SoundUnavailable();
    push_locked(c);
    // Woken by the worker's notify_all whenever any call finishes, or by wake at shutdown; the
    // predicate filters out other calls' answers.
    cv_.wait_until(lk, Clock::now() + timeout_, [&] { return c->done || g_ended.load(); });
    if (!c->done) {
      // Marked under the lock, so the worker either skips the call or treats its result as an
      // orphan.
      c->given_up = true;
      throw SoundUnavailable();
    }
    if (c->error) std::rethrow_exception(c->error);
    return std::move(c->result);
  }

  // Hands `body` to the worker for certain and waits for it at most the
  // time-out; not at all while the worker is stuck or the program ends.
  void run_anyway(Body body) noexcept {
    // Any failure here, an allocation for one, is swallowed, since GuardedStream's destructor
    // calls this.
    try {
      auto c = std::make_shared<Call>();
      c->body = std::move(body);
      // Runs even when its caller gave up, unlike calls made through run.
      c->must_run = true;
      std::unique_lock lk(mu_);
      // Pushed even while the worker is stuck, so the close happens whenever the worker frees up;
      // only the waiting is skipped.
      const bool wait = !g_ended.load() && !stuck_locked();
      push_locked(c);
      if (wait) cv_.wait_until(lk, Clock::now() + timeout_, [&] { return c->done || g_ended.load(); });
      c->given_up = !c->done;
    } catch (...) {
    }
  }

  void wake() {
    // Notifying under the lock means a caller between checking its predicate and sleeping cannot
    // miss the shutdown.
    std::lock_guard g(mu_);
    cv_.notify_all();
  }

  // The guard is gone: the thread ends once the queue is empty.
  void close() {
    std::lock_guard g(mu_);
    // Queued calls still run; the loop returns only once the queue is empty.
    closing_ = true;
    cv_.notify_all();
  }

 private:
  // The call under way has run out of time, or its caller gave up on it.
  bool stuck_locked() const {
    // Example with a 2000 ms time-out: a call running for 2000 ms or more counts as stuck even
    // while its caller still waits.
    return running_ && (running_->given_up || Clock::now() - busy_since_ >= timeout_);
  }

  void push_locked(const std::shared_ptr<Call>& c) {
    // The thread starts with the first call, and again after a closed loop has ended.
    if (!started_) {
      // A thread that cannot start leaves the call waiting out its time.
      try {
        // The thread holds the worker, so the worker outlives its GuardedHost until the loop
        // returns.
        std::thread t([self = shared_from_this()] { self->loop(); });
        pthread_setname_np(t.native_handle(), "sound-dev");
        t.detach();
        started_ = true;
      } catch (const std::system_error&) {
      }
    }
    queue_.push_back(c);
    cv_.notify_all();
  }

  void loop() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) {
        // Cleared so that a later push starts a new thread.
        started_ = false;
        return;
      }
      std::shared_ptr<Call> c = std::move(queue_.front());
      queue_.pop_front();
      // A call whose caller stopped waiting before it began is dropped unrun, unless it is a
      // stream close.
      if (c->given_up && !c->must_run) continue;
      // Recorded under the lock for stuck_locked.
      busy_since_ = Clock::now();
      running_ = c;
      // The body runs without the lock, so callers can still queue, time out and test for a stuck
      // worker meanwhile.
      lk.unlock();
      std::shared_ptr<void> result;
      std::exception_ptr error;
      try {
        result = c->body();
      } catch (...) {
        error = std::current_exception();
      }
      // The body's captures, such as a stream being closed or the callbacks handed to an open, are
      // destroyed here on the worker and outside the lock, before the call is marked done.
      Body spent = std::move(c->body);
      spent = nullptr;
      lk.lock();
      running_.reset();
      c->done = true;
      c->error = error;
      std::shared_ptr<void> orphan;
      // A result nobody takes, such as a stream opened after its caller gave up, stays with the
      // worker and is destroyed there.
      if (c->given_up) orphan = std::move(result);
      else c->result = std::move(result);
      cv_.notify_all();
      if (orphan) {
        // Released without the lock, since destroying a stream can block.
        lk.unlock();
        orphan.reset();
        lk.lock();
      }
    }
  }

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;  // calls for the worker, answers for the callers
  std::deque<std::shared_ptr<Call>> queue_;
  // The call the worker is running; empty between calls.
  std::shared_ptr<Call> running_;
  Clock::time_point busy_since_;
  // Whether a worker thread exists; mu_ guards it like every field after timeout_.
  bool started_ = false;
  bool closing_ = false;
};

// Every guarded host's worker, held weakly, so end_sound_work can wake them all.
std::mutex g_workers_mu;
std::vector<std::weak_ptr<Worker>> g_workers;

template <class R, class F>
R on_worker(Worker& w, F f) {
  // Carries any result type, move-only ones such as streams included, through the type-erased
  // call: boxed in a shared_ptr on the worker and unboxed by move here.
  auto made = w.run([f = std::move(f)]() -> std::shared_ptr<void> { return std::make_shared<R>(f()); });
  return std::move(*std::static_pointer_cast<R>(made));
}

class GuardedStream final : public SoundStream {
 public:
  GuardedStream(std::shared_ptr<Worker> w, std::unique_ptr<SoundStream> s)
      : worker_(std::move(w)), inner_(std::make_shared<std::unique_ptr<SoundStream>>(std::move(s))) {}
  ~GuardedStream() override {
    // Closing goes through run_anyway, so the destructor never throws and the close is queued even
    // while the worker hangs.
    worker_->run_anyway([inner = std::move(inner_)]() -> std::shared_ptr<void> {
      inner->reset();
      return nullptr;
    });
  }
  void start() override {
    // A copy of inner_ keeps the stream alive while start runs, even if this object is destroyed
    // after its caller times out.
    worker_->run([inner = inner_]() -> std::shared_ptr<void> {
      (*inner)->start();
      return nullptr;
    });
  }

 private:
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<std::unique_ptr<SoundStream>> inner_;
};

class GuardedHost final : public SoundHost {
 public:
  GuardedHost(std::shared_ptr<SoundHost> inner, std::chrono::milliseconds timeout)
      : inner_(std::move(inner)), worker_(std::make_shared<Worker>(timeout)) {
    std::lock_guard g(g_workers_mu);
    // Dead entries are pruned here, so the registry keeps only live hosts' workers plus those that
    // died since the last construction.
    std::erase_if(g_workers, [](const auto& w) { return w.expired(); });
    g_workers.push_back(worker_);
  }
  // The worker thread ends once its queue drains; streams still open hold the worker and can
  // restart its thread to close.
  ~GuardedHost() override { worker_->close(); }

  // The one call made straight on the caller's thread.
  void allow_jack() override { inner_->allow_jack(); }
  std::vector<SoundDevice> devices() override {
    // Each body captures the inner host by shared_ptr and its arguments by value, since the
    // caller's references may be gone by the time a timed-out call runs.
    return on_worker<std::vector<SoundDevice>>(*worker_, [h = inner_] { return h->devices(); });
  }
  std::optional<SoundDevice> default_input() override {
    return on_worker<std::optional<SoundDevice>>(*worker_, [h = inner_] { return h->default_input(); });
  }
  std::optional<SoundDevice> default_output() override {
    return on_worker<std::optional<SoundDevice>>(*worker_, [h = inner_] { return h->default_output(); });
  }
  StreamConfig default_input_config(const SoundDevice& d) override {
    return on_worker<StreamConfig>(*worker_, [h = inner_, d] { return h->default_input_config(d); });
  }
  StreamConfig default_output_config(const SoundDevice& d) override {
    return on_worker<StreamConfig>(*worker_, [h = inner_, d] { return h->default_output_config(d); });
  }
  std::unique_ptr<SoundStream> open_output(const SoundDevice& d, const StreamConfig& c, OutputCallback data,
                                           ErrorCallback error) override {
    auto s = on_worker<std::unique_ptr<SoundStream>>(
        *worker_, [h = inner_, d, c, data = std::move(data), error = std::move(error)] {
          return h->open_output(d, c, data, error);
        });
    // The opened stream is wrapped so that its start and close run on this same worker.
    return std::make_unique<GuardedStream>(worker_, std::move(s));
  }
  std::unique_ptr<SoundStream> open_input(const SoundDevice& d, const StreamConfig& c, InputCallback data,
                                          ErrorCallback error) override {
    auto s = on_worker<std::unique_ptr<SoundStream>>(
        *worker_, [h = inner_, d, c, data = std::move(data), error = std::move(error)] {
          return h->open_input(d, c, data, error);
        });
    return std::make_unique<GuardedStream>(worker_, std::move(s));
  }

 private:
  std::shared_ptr<SoundHost> inner_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace

// The text of every refusal and time-out of the guarded layer.
SoundUnavailable::SoundUnavailable() : core::Error("sound device not available") {}

std::shared_ptr<SoundHost> guard_sound_host(std::shared_ptr<SoundHost> inner, std::chrono::milliseconds timeout) {
  // Each guarded host gets its own worker and thread.
  return std::make_shared<GuardedHost>(std::move(inner), timeout);
}

void end_sound_work() {
  // Set before waking, so each woken caller sees it in its predicate.
  g_ended.store(true);
  std::lock_guard g(g_workers_mu);
  for (const auto& w : g_workers)
    if (auto s = w.lock()) s->wake();
}

void resume_sound_work_for_test() { g_ended.store(false); }

bool names_jack(std::string_view name) {
  const std::string low = core::text::to_lower(name);
  // Contains "jack" in any case but not "(hw:": "jack-out" qualifies, "Headset Jack (hw:1,0)" does
  // not.
  return low.find("jack") != std::string::npos && low.find("(hw:") == std::string::npos;
}

bool is_sound_plugin_name(std::string_view name) {
  // Compares the part before the first ':', or the whole name when there is none: "hdmi:CARD=0" is
  // a plugin, "default" is not.
  const std::string_view pcm = name.substr(0, name.find(':'));
  for (std::string_view p : kPlugins)
    if (pcm == p) return true;
  return false;
}

std::shared_ptr<SoundHost> sound_host() {
  std::lock_guard g(g_mu);
  // With nothing installed, a host with no devices is created once and kept.
  if (!g_host) g_host = std::make_shared<NoSoundHost>();
  return g_host;
}

std::shared_ptr<SoundHost> install_sound_host(std::shared_ptr<SoundHost> h) {
  std::lock_guard g(g_mu);
  // Returns the previous host so that a caller can put it back.
  auto old = std::move(g_host);
  g_host = std::move(h);
  return old;
}

// A device counts for a direction when it has at least one channel that way.
bool device_has_input_config(const SoundDevice& d) { return d.max_inputs > 0; }
bool device_has_output_config(const SoundDevice& d) { return d.max_outputs > 0; }

std::optional<SoundDevice> find_input_device(SoundHost& h, const std::string& name) {
  return find_device(h, name, device_has_input_config);
}
std::optional<SoundDevice> find_output_device(SoundHost& h, const std::string& name) {
  return find_device(h, name, device_has_output_config);
}

std::vector<std::string> list_sound_inputs() { return list_names(device_has_input_config); }
std::vector<std::string> list_sound_outputs() { return list_names(device_has_output_config); }

std::string pick_rig_audio_device(const std::vector<std::string>& names) {
  std::vector<std::string> upper;
  upper.reserve(names.size());
  for (const auto& n : names) upper.push_back(core::text::to_upper(n));
  // Fragments are tried in priority order across all names, so an earlier fragment beats an
  // earlier position: for ["Mic CODEC", "USB Audio CODEC"] the second wins on "USB AUDIO CODEC".
  // Matching uses upper-case copies.
  for (const char* f : kRigFragments)
    for (size_t i = 0; i < names.size(); ++i)
      if (upper[i].find(f) != std::string::npos) return names[i];
  // No fragment matches: an empty name.
  return {};
}

std::pair<std::string, std::string> pick_rig_audio_devices() {
  auto pick = [](auto list) {
    try {
      // A layer that does not answer gives an empty pick for that direction instead of an error.
      return pick_rig_audio_device(list());
    } catch (const SoundUnavailable&) {
      return std::string();
    }
  };
  return {pick(list_sound_inputs), pick(list_sound_outputs)};
}

}  // namespace quorin::audio
