#pragma once
// The receiver state and its sessions. One receiver runs at a time: a start
// stops the running one and opens a new session thread; a stopped session's
// threads finish in the background and their events are dropped by the
// generation counter.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "receiver/chain.hpp"
#include "receiver/channel.hpp"
#include "receiver/decode_sink.hpp"
#include "receiver/radio_cmd.hpp"
#include "receiver/records.hpp"
#include "receiver/start_params.hpp"

namespace quorin::receiver {

using CmdChannel = Channel<RadioCmd>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What a source session is given; the source builds its chain from it.
struct SessionContext {
  SessionEmitter emitter;
  StopFlag stop;
  StatusHandle status;
  StartParams params;
  CmdChannel::Receiver cmds;
  DecodeSink sink;
  PlaybackHandle playback;
  int64_t start_ms = 0;
  std::shared_ptr<SlotDecoder> slot_decoder;
  std::shared_ptr<BlockDecoders> block_decoders;
  // The receiver's FT8-family call table, lent to the chain and the transmitter.
  std::shared_ptr<codecs::ftx::CallTable> calls;

  bool stopped() const { return stop->load(); }
  ReceiveChain make_chain() const;
};

// A source runs until it ends or sees its stop flag or closed channel;
// answers an error text when it failed.
using SourceFn = std::function<std::optional<std::string>(SessionContext&)>;
using WaterfallFn = std::function<void(SessionContext&, std::chrono::milliseconds pause)>;

// The receiver sources: the local SDR, and stand-ins for those of later work
// that end at once with "<source> is not built yet".
struct Sources {
  SourceFn sdr;
  SourceFn rig;
  SourceFn owrx;
  SourceFn kiwi;
  WaterfallFn kiwi_waterfall;
};
Sources default_sources();

// A thread of a session and whether its body has returned. A handle that is
// dropped without a join lets its thread run out detached (the thread ends
// once it sees its channel closed) instead of ending the process.
struct SessionThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;

  SessionThread(std::thread t, std::shared_ptr<std::atomic<bool>> d) : thread(std::move(t)), done(std::move(d)) {}
  SessionThread(SessionThread&&) noexcept = default;
  SessionThread& operator=(SessionThread&& o) noexcept {
    if (thread.joinable()) thread.detach();
    thread = std::move(o.thread);
    done = std::move(o.done);
    return *this;
  }
  ~SessionThread() {
    if (thread.joinable()) thread.detach();
  }
};

struct ReceiverState {
  std::optional<CmdChannel::Sender> cmd_tx;
  std::optional<CmdChannel::Sender> wf_tx;
  std::vector<SessionThread> threads;
  // The KiwiSDR of the current session (empty host: another source).
  std::string kiwi_host;
  uint16_t kiwi_port = 0;
  std::optional<std::pair<std::string, core::Clock::steady_tp>> last_kiwi_stop;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  Generation generation = std::make_shared<std::atomic<uint64_t>>(0);
  StatusHandle status = std::make_shared<core::Guarded<RxStatus>>();
  std::optional<EventEmitter> emitter;
  // Where sessions get their sources and decoders; the codecs and the
  // source sessions of later work are wired in here.
  Sources sources = default_sources();
  std::shared_ptr<SlotDecoder> slot_decoder = default_slot_decoder();
  std::shared_ptr<BlockDecoders> block_decoders = default_block_decoders();
  std::shared_ptr<DecodeLog> decodes = std::make_shared<DecodeLog>();
  // Hashed calls heard or sent, kept across sessions; each session and the
  // ftx_wave command borrow it.
  std::shared_ptr<codecs::ftx::CallTable> calls = std::make_shared<codecs::ftx::CallTable>();
};

ReceiverState new_receiver_state();

// These run with the receiver state lock held; the events they answer are
// emitted by the caller once the lock is released.
// Holds a new session back until the events of the stop inside its start
// are out, so they reach the window before the new session's own.
class StartGate {
 public:
  void open();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct StartOutcome {
  std::vector<PendingEvent> events;
  // Set when the system refused the session thread; nothing runs then.
  std::optional<std::string> error;
  std::shared_ptr<StartGate> gate;

  StartOutcome() = default;
  StartOutcome(StartOutcome&&) noexcept = default;
  StartOutcome& operator=(StartOutcome&&) noexcept = default;
  ~StartOutcome() { release(); }
  // Call once the receiver state lock is released: emits the events, then
  // lets the session run.
  void finish() {
    emit_all(events);
    release();
  }
  void release() {
    if (gate) gate->open();
    gate.reset();
  }
};
[[nodiscard]] StartOutcome start_receiver(ReceiverState& rx, EventEmitter emitter, DecodeSink sink,
                                          const StartParams& params, PlaybackHandle playback);
[[nodiscard]] std::vector<PendingEvent> stop_receiver(ReceiverState& rx);
// Nothing, or "receiver is not running", "waterfall is not running",
// "sending on a closed channel".
std::optional<std::string> send_radio_cmd(ReceiverState& rx, RadioCmd cmd);
// Whether a KiwiSDR session runs at host (ASCII letter case aside) and port.
bool kiwi_session_at(const ReceiverState& rx, std::string_view host, uint16_t port);
// The status as rx_status answers it: running while a session thread lives.
RxStatus receiver_status_snapshot(const ReceiverState& rx);

// Threads of the receiver (sessions, joiners) still alive in this process;
// tests wait for 0 before the application goes away.
int live_receiver_threads();
bool wait_receiver_threads_idle(std::chrono::milliseconds timeout);

}  // namespace quorin::receiver
