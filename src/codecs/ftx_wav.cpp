#include "codecs/ftx_wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quorin::codecs {
namespace {
std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
}  // namespace

std::optional<WavAudio> read_wav(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return std::nullopt;
  const auto size = f.tellg();
  if (size < 0) return std::nullopt;
  std::vector<unsigned char> d(static_cast<std::size_t>(size));
  f.seekg(0);
  if (!f.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(d.size()))) return std::nullopt;
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0) return std::nullopt;
  std::size_t pos = 12;
  WavAudio w;
  int channels = 0, bits = 0, format = 0;
  while (pos + 8 <= d.size()) {
    const std::uint32_t len = le32(&d[pos + 4]);
    const std::size_t body = pos + 8;
    if (body + len > d.size() && std::memcmp(&d[pos], "data", 4) != 0) return std::nullopt;
    if (std::memcmp(&d[pos], "fmt ", 4) == 0 && len >= 16) {
      format = le16(&d[body]);
      channels = le16(&d[body + 2]);
      w.rate = le32(&d[body + 4]);
      bits = le16(&d[body + 14]);
    } else if (std::memcmp(&d[pos], "data", 4) == 0) {
      if (format != 1 || bits != 16 || channels < 1) return std::nullopt;
      const std::size_t end = std::min<std::size_t>(d.size(), body + len);
      const std::size_t frame = 2 * static_cast<std::size_t>(channels);
      w.samples.resize(end > body ? (end - body) / frame : 0);
      for (std::size_t i = 0; i < w.samples.size(); ++i)
        w.samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(&d[body + i * frame]))) / 32768.0f;
      return w;
    }
    pos = body + len + (len & 1);
  }
  return std::nullopt;
}

std::string mono16_wav_header(std::uint32_t rate, std::size_t samples) {
  std::string s = "RIFF";
  const auto bytes = static_cast<std::uint32_t>(samples * 2);
  put32(s, 36 + bytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, 1);
  put32(s, rate);
  put32(s, rate * 2);
  put16(s, 2);
  put16(s, 16);
  s += "data";
  put32(s, bytes);
  return s;
}

bool write_wav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate) {
  std::string s = mono16_wav_header(rate, samples.size());
  for (float x : samples) {
    // A non-finite sample is silence: NaN has no integer value.
    const float v = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
    put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f))));
  }
  std::ofstream f(path, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
  return static_cast<bool>(f);
}

}  // namespace quorin::codecs
