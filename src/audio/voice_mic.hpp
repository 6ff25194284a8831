#pragma once
// Push-to-talk from a microphone: a receive-audio source (any source text
// of start_rig_audio_input) whose sound goes to the receiver as 40 ms
// `voice_pcm` pieces at 12000 Hz, on the thread "voice-mic".
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/rig_audio_in.hpp"
#include "receiver/radio_cmd.hpp"

namespace quorin::audio {

using VoiceCmdSink = std::function<void(receiver::RadioCmd)>;

// Cuts captured blocks into 40 ms pieces and brings each to 12000 Hz. No
// sample is lost or repeated between blocks.
class VoicePieces {
 public:
  // False when the rate is too low for a 40 ms piece to hold a sample.
  bool set_rate(uint32_t rate);
  uint32_t rate() const { return rate_; }
  // Appends the block; answers the finished pieces.
  std::vector<std::vector<float>> push(const std::vector<float>& block);

 private:
  uint32_t rate_ = 48000;
  std::vector<float> pending_;
};

// Opens the input and starts "voice-mic"; answers the input's description.
// The thread ends when `stop` is raised or the input is gone (also when the
// input announces a rate under 25 Hz). Throws core::Error with the input's
// failure text.
std::string start_voice_mic(const std::string& device, StopFlag stop, VoiceCmdSink sink,
                            const RigAudioLinks& links = {});

}  // namespace quorin::audio
