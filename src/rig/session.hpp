#pragma once
// The rig session: the user's transceiver as a receiver source. It owns the
// CAT link, the receive-audio source, the receive chain and the transmit
// sink for one receiver run, keys the radio for transmissions and voice, and
// follows what the radio reports.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "audio/rig_audio_in.hpp"
#include "audio/txsink.hpp"
#include "receiver/receiver.hpp"
#include "rig/connect.hpp"

namespace quorin::rig {

// What the session reaches outside the rig floor, handed in by the caller.
struct RigSessionLinks {
  ConnectOptions connect;
  audio::RigAudioLinks audio_in;  // the dial hook is filled in by the session when empty
  audio::TxSinkLinks sink;
};

// Runs until the stop flag, a closed command channel (nothing) or an error
// (its text).
std::optional<std::string> run_rig_session(receiver::SessionContext& ctx, const RigSessionLinks& links = {});
receiver::SourceFn rig_session_source(RigSessionLinks links = {});

// Whether a keying that began at `since` has gone on too long at `now`
// (more than five minutes; exactly five is not yet).
bool watchdog_due(core::Clock::steady_tp since, core::Clock::steady_tp now);

// The transmission of a `tx` command at the sink rate, or the failure text.
struct TxAudio {
  std::vector<float> samples;
  std::optional<std::string> error;
};
// FT8-family texts pack into `calls`, the receiver's table the session borrows.
TxAudio generate_tx_audio(const receiver::Tx& tx, uint32_t sink_rate, codecs::ftx::CallTable& calls);

// A `voice_pcm` block's rate is usable (others are dropped).
inline bool voice_rate_usable(uint32_t rate) { return rate >= 1000 && rate <= 384000; }

}  // namespace quorin::rig
