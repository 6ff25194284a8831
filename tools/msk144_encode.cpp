// msk144-encode: turns a message into MSK144 transmit audio (12 kHz WAV,
// carrier 1500 Hz), or with --tones prints its 144 channel symbols (tone
// directions, 1 = carrier + 500 Hz) in two lines of 72 as msk144code does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/ftx_wav.hpp"
#include "codecs/msk144.hpp"

namespace {
void usage(FILE* f) { std::fprintf(f, "usage: msk144-encode [--tones] TEXT [OUT.wav] [FRAMES]\n"); }
}  // namespace

int main(int argc, char** argv) {
  using namespace quorin::codecs;
  bool tones = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tones") == 0) tones = true;
    else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    } else args.emplace_back(argv[i]);
  }
  if (args.empty() || args.size() > 3 || (!tones && args.size() < 2)) {
    usage(stderr);
    return 2;
  }
  const std::string& text = args[0];
  quorin::codecs::ftx::CallTable calls;
  const auto frame = msk144_message_frame(text, calls);
  if (!frame) {
    std::fprintf(stderr, "msk144-encode: not a message MSK144 can carry: %s\n", text.c_str());
    return 1;
  }
  if (tones) {
    const auto d = msk144_tone_directions(*frame);
    for (std::size_t i = 0; i < d.size(); ++i) std::printf("%d%s", d[i], i == 71 || i == 143 ? "\n" : "");
  }
  if (args.size() < 2) return 0;
  long frames = 208;  // about 15 s
  if (args.size() == 3) {
    char* end = nullptr;
    frames = std::strtol(args[2].c_str(), &end, 10);
    if (*end != 0 || frames < 1 || frames > 100000) {
      std::fprintf(stderr, "msk144-encode: FRAMES must be 1..100000\n");
      return 2;
    }
  }
  const auto wave = encode_msk144_wave(text, 1500.0f, static_cast<std::uint64_t>(frames), 0.9f, calls);
  if (!wave || !write_wav(args[1], *wave, 12000)) {
    std::fprintf(stderr, "msk144-encode: cannot write %s\n", args[1].c_str());
    return 1;
  }
  return 0;
}
