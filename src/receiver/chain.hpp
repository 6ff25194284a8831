#pragma once
// The receive chain: every source hands its audio blocks to one chain, which
// collects the timed-mode slots, decodes them on threads of their own, plays
// or forwards the audio and keeps the receiver status current.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "codecs/ft8.hpp"
#include "codecs/ftx_message.hpp"
#include "core/clock.hpp"
#include "receiver/block_decoders.hpp"
#include "receiver/radio_cmd.hpp"
#include "receiver/records.hpp"
#include "receiver/start_params.hpp"

namespace quorin::receiver {

// One FT8/FT4 decode as a slot decoder reports it: the codec's own record,
// carried as it is to the sink's `SlotDecode`.
using FtxHit = codecs::FtxDecode;

// One WSPR decode; the chain makes its text "CALL GRID 37 dBm".
struct WsprHit {
  std::string call;
  std::string locator;
  int power_dbm = 0;
  float freq = 0;
  float dt = 0;
  float snr = 0;
};

// The seam to the slot codecs. Runs on a slot decode thread, at most one call
// per mode at a time. The defaults decode nothing.
class SlotDecoder {
 public:
  virtual ~SlotDecoder() = default;
  virtual std::vector<FtxHit> decode_ftx(std::span<const float> /*samples*/, uint32_t /*rate*/, bool /*ft4*/) {
    return {};
  }
  // The same, knowing the station's own call (empty when unset) and the
  // session's call table for hashed calls.
  virtual std::vector<FtxHit> decode_ftx_for(std::span<const float> samples, uint32_t rate, bool ft4,
                                             std::string_view /*my_call*/, codecs::ftx::CallTable& /*calls*/) {
    return decode_ftx(samples, rate, ft4);
  }
  virtual std::vector<WsprHit> decode_wspr(std::span<const float> /*samples*/, uint32_t /*rate*/,
                                           float /*centre_hz*/) {
    return {};
  }
};

// The decoder the chain uses when the session gives none: the FT8/FT4 codec
// and the WSPR decoder.
std::shared_ptr<SlotDecoder> default_slot_decoder();
std::shared_ptr<SlotDecoder> codec_slot_decoder();

// Speaker output. The playback of the audio side implements it; without one
// the chain sends "rx:audio" to the window.
class AudioOut {
 public:
  virtual ~AudioOut() = default;
  virtual void push_block(uint32_t rate, std::span<const float> samples) = 0;
  // Drops what waits to be played (the radio was retuned).
  virtual void clear() {}
};
using PlaybackHandle = std::shared_ptr<AudioOut>;

// Audio to the paired phones (remote access); empty when nothing forwards it.
using RemoteAudio = std::function<void(uint32_t rate, std::span<const float> samples)>;

// Texts already handed to the sink in one FT8/FT4 slot.
struct SlotTexts {
  std::mutex mu;
  std::unordered_set<std::string> seen;
  // True the first time a text is offered.
  bool insert(const std::string& t) {
    std::lock_guard g(mu);
    return seen.insert(t).second;
  }
};

struct ReceiveChain {
  uint32_t rate = 12000;
  double freq_khz = 0;
  std::string mode;
  int32_t lo_cut = 0;
  int32_t hi_cut = 0;
  std::string decoder;
  bool audio = false;
  bool ft8 = false;
  bool ft4 = false;
  double slot_len = 15.0;
  double slot_start = 0;
  bool early_done = false;
  std::vector<float> slot_samples;
  std::shared_ptr<SlotTexts> slot_texts;
  std::vector<float> wspr_samples;
  double wspr_slot_start = 0;
  double wspr_last_slot = -1.0;
  // Decoder slots: the classifier always, and the one decoder `decoder`
  // names (MSK144 is built by the first block that needs it).
  uint32_t decoder_rate = 12000;  // rate the text decoder was built for
  float rtty_baud = 45.45f;
  float rtty_shift = 170.0f;
  std::unique_ptr<ClassifierSlot> classifier;
  std::unique_ptr<TextSlot> cw;
  std::unique_ptr<TextSlot> rtty;
  std::unique_ptr<TextSlot> psk31;
  std::unique_ptr<PictureSlot> sstv;
  std::unique_ptr<AprsSlot> aprs;
  std::unique_ptr<PictureSlot> fax;
  std::unique_ptr<Msk144Slot> msk144;
  // The slots were emptied for a rate outside the decoders' range; the next
  // block at a usable rate builds them again.
  bool slots_parked = false;
  std::shared_ptr<BlockDecoders> block_decoders;
  bool started = false;
  core::Clock::steady_tp status_clock;
  EventEmitter emitter;
  StatusHandle status;
  DecodeSink sink;
  PlaybackHandle playback;
  std::shared_ptr<SlotDecoder> slot_decoder;
  std::string my_call;
  RemoteAudio remote_audio;
  // The session's FT8-family call table: slot decodes and MSK144 resolve
  // hashed calls through it, the session's transmitter packs into it.
  std::shared_ptr<codecs::ftx::CallTable> calls;
};

ReceiveChain new_receive_chain(EventEmitter emitter, StatusHandle status, const StartParams& params,
                               DecodeSink sink, PlaybackHandle playback,
                               std::shared_ptr<SlotDecoder> decoder = nullptr,
                               std::shared_ptr<BlockDecoders> blocks = nullptr,
                               std::shared_ptr<codecs::ftx::CallTable> calls = nullptr);
void set_chain_rate(ReceiveChain& c, uint32_t rate);
void apply_radio_cmd(ReceiveChain& c, const RadioCmd& cmd);
void process_audio_block(ReceiveChain& c, std::span<const float> samples, bool has_level = false,
                         float level_db = 0.0f);
void tick_receive_chain(ReceiveChain& c);

// Slot decode work, process-wide: per mode (FT8/FT4 together, WSPR) at most
// one decode runs and at most one final pass waits behind it.
struct SlotWorkStats {
  uint64_t started = 0;   // passes handed to a decode thread
  uint64_t dropped = 0;   // early passes dropped because a decode was running
  uint64_t replaced = 0;  // waiting passes replaced by a newer one
};
SlotWorkStats slot_work_stats();
// Waits (real time) until no slot decode runs or waits; false on time-out.
bool wait_slot_decodes_idle(std::chrono::milliseconds timeout);

}  // namespace quorin::receiver
