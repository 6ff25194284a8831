#pragma once
// WAV files: the 16-bit mono files the program writes, and the 16-bit PCM
// files a file source plays.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorin::audio {

// The complete bytes of a mono 16-bit PCM WAV file (44-byte header): each
// sample clamped to −1 … 1, times 32767, truncated; NaN gives 0.
std::string write_wav_file(uint32_t rate, std::span<const float> samples);

struct PcmWav {
  uint32_t rate = 0;
  uint16_t channels = 1;
  std::vector<float> samples;  // mono: the mean over the channels of each frame
};

// Reads a whole 16-bit PCM file; throws core::Error "{path}: not a WAV file",
// "{path}: no data chunk", "{path}: only 16-bit PCM is played (this is N-bit)",
// or "{path}: {system error}".
PcmWav read_pcm16_wav(const std::string& path);

}  // namespace quorin::audio
