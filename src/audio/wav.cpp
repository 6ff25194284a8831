#include "audio/wav.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "codecs/ftx_wav.hpp"
#include "core/error.hpp"
#include "core/numeric.hpp"

namespace quorin::audio {
namespace {

void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
uint32_t le32(const std::string& b, uint64_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, uint64_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

}  // namespace

std::string write_wav_file(uint32_t rate, std::span<const float> samples) {
  std::string b = codecs::mono16_wav_header(rate, samples.size());
  b.reserve(44 + 2 * samples.size());
  for (float x : samples) {
    const auto v = core::saturate_cast<int16_t>(static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32767.0);
    put16(b, static_cast<uint16_t>(v));
  }
  return b;
}

PcmWav read_pcm16_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw core::Error(path + ": " + core::os_error_text(errno));
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw core::Error(path + ": " + core::os_error_text(errno));
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    throw core::Error(path + ": not a WAV file");
  PcmWav w;
  uint16_t bits = 16;
  // Offsets in 64 bits: a chunk size near 4 GiB must not wrap past the file.
  const uint64_t size = b.size();
  uint64_t at = 12;
  while (true) {
    if (at + 8 > size) throw core::Error(path + ": no data chunk");
    const uint64_t len = le32(b, at + 4);
    const uint64_t body = at + 8;
    if (b.compare(at, 4, "data") == 0) {
      if (bits != 16 || w.rate == 0)
        throw core::Error(path + ": only 16-bit PCM is played (this is " + std::to_string(bits) + "-bit)");
      const uint64_t end = body + std::min(len, size - body);
      const uint64_t frame = 2 * static_cast<uint64_t>(std::max<uint16_t>(w.channels, 1));
      const uint64_t frames = (end - body) / frame;
      w.samples.resize(frames);
      for (uint64_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (uint64_t c = 0; c < frame / 2; ++c)
          sum += static_cast<float>(static_cast<int16_t>(le16(b, body + i * frame + 2 * c))) / 32768.0f;
        w.samples[i] = sum / static_cast<float>(frame / 2);
      }
      return w;
    }
    if (b.compare(at, 4, "fmt ") == 0 && len >= 16 && body + 16 <= size) {
      w.channels = std::max<uint16_t>(le16(b, body + 2), 1);
      w.rate = le32(b, body + 4);
      bits = le16(b, body + 14);
    }
    at = body + len + (len & 1);
  }
}

}  // namespace quorin::audio
