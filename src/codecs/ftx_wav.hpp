#pragma once
// Minimal 16-bit PCM WAV reading and writing for the FT8/FT4 tools and tests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorin::codecs {

struct WavAudio {
  std::uint32_t rate = 0;
  std::vector<float> samples;  // first channel, −1..1
};

std::optional<WavAudio> read_wav(const std::filesystem::path& path);
// The 44-byte header of a mono 16-bit PCM file of `samples` samples (the
// 32-bit size fields wrap as the format's own arithmetic does).
std::string mono16_wav_header(std::uint32_t rate, std::size_t samples);
// Mono 16-bit; samples are clipped to −1..1, non-finite ones written as 0.
bool write_wav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate);

}  // namespace quorin::codecs
