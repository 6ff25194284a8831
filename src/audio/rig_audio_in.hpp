#pragma once
// Received audio of a radio (or a microphone) from a source text:
//   "air"           the online band link (its own thread delivers)
//   "tcp:HOST:PORT" raw 16-bit little-endian mono PCM at 12000 Hz from a peer
//   "file:A;B;..."  16-bit PCM WAV files played in real time, looping; with
//                   several files the one matching the dial frequency plays
//   anything else   a sound input device by exact name (blank: the default)
// Every source sends one `AudioRate` on the channel ahead of its blocks and
// then `AudioBlock`s of mono floats at that rate. The consumer converts to
// its own rate; no source resamples.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/sound.hpp"
#include "receiver/channel.hpp"

namespace quorin::audio {

struct AudioRate {
  uint32_t hz = 0;
  bool operator==(const AudioRate&) const = default;
};
using AudioBlock = std::vector<float>;
using RigAudioMsg = std::variant<AudioRate, AudioBlock>;
using RigAudioChannel = receiver::Channel<RigAudioMsg>;
using RigAudioSender = RigAudioChannel::Sender;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What the sources reach of the rig side, handed in by the caller.
struct RigAudioLinks {
  // The radio's last known dial frequency in Hz, 0 while unknown; the file
  // source asks once per block. Empty: always 0.
  std::function<uint64_t()> dial_hz;
  // Hands the sender to the running online band link (which announces
  // 12000 Hz and delivers its audio); false when no link runs. Empty: no link.
  std::function<bool(RigAudioSender)> attach_air;
};

// Starts the source; answers its description ("tcp 127.0.0.1:4000 @ 12000 Hz",
// "file x.wav @ 12000 Hz (14074 kHz)", "USB Audio CODEC @ 48000 Hz", ...)
// once it runs, or throws core::Error with the failure text. A device source
// answers within 5 s. The source runs until `stop` is set (a TCP source also
// ends when its peer closes or nobody receives any more); when it ends its
// sender goes, and the consumer's channel reports disconnection.
std::string start_rig_audio_input(const std::string& source, StopFlag stop, RigAudioSender tx,
                                  const RigAudioLinks& links = {});

// A file source's choice of file by dial frequency: the dial in kHz (0:
// unknown) and each file's frequency from its name (none: plays anywhere).
// Answers the index to play, or -1 for noise.
int pick_audio_file(double dial_khz, const std::vector<std::optional<double>>& file_khz);
// The frequency a file's name carries: the first run of four or more ASCII
// digits in the last path component.
std::optional<double> audio_file_khz(const std::string& path);
// Whether a file of `seconds` lasts a whole number of 15 s slots (±0.3 s).
bool audio_file_slot_aligned(double seconds);

// The device callback's conversion: each whole frame of interleaved samples
// becomes the mean of its channels.
AudioBlock mix_input_frames(const InputBuffer& in, uint32_t channels);

}  // namespace quorin::audio
