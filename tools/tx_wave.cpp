// tx-wave: writes one transmit generator's audio, times the transmit gain, as
// a 16-bit mono WAV file.
//   tx-wave rtty   [--hz F]   [--rate R] TEXT OUT.wav       (mark, 2125 Hz)
//   tx-wave psk31  [--hz F]   [--rate R] TEXT OUT.wav       (1000 Hz)
//   tx-wave msk144 [--secs S] [--rate R] TEXT OUT.wav       (14 s)
//   tx-wave sstv   [--mode M] [--rate R] PICTURE.rgb OUT.wav (M1; 320 × lines × 3 bytes)
// The rate defaults to 12000. A refusal of the generator exits 1 with its text
// on stderr; bad usage exits 2.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "audio/txaudio.hpp"
#include "audio/txmodes.hpp"
#include "audio/wav.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"

namespace {

// The table a receiver would lend the transmit side.
quorin::codecs::ftx::CallTable calls;

int usage() {
  std::fprintf(stderr,
               "usage: tx-wave rtty [--hz F] [--rate R] TEXT OUT.wav\n"
               "       tx-wave psk31 [--hz F] [--rate R] TEXT OUT.wav\n"
               "       tx-wave msk144 [--secs S] [--rate R] TEXT OUT.wav\n"
               "       tx-wave sstv [--mode M] [--rate R] PICTURE.rgb OUT.wav\n");
  return 2;
}

struct Options {
  std::string kind;
  double hz = 0;
  double secs = 14;
  std::string mode = "M1";
  std::uint32_t rate = 12000;
  std::vector<std::string> rest;
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.kind = argv[1];
  if (o.kind == "rtty") o.hz = 2125;
  else if (o.kind == "psk31") o.hz = 1000;
  else if (o.kind != "msk144" && o.kind != "sstv") return std::nullopt;
  const bool has_hz = o.kind == "rtty" || o.kind == "psk31";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      o.rest.push_back(a);
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    const auto num = quorin::core::text::read_decimal(v);
    if (a == "--hz" && has_hz && num) o.hz = *num;
    else if (a == "--secs" && o.kind == "msk144" && num) o.secs = *num;
    else if (a == "--mode" && o.kind == "sstv") o.mode = v;
    else if (a == "--rate" && num && *num >= 1000 && *num <= 384000 && *num == static_cast<std::uint32_t>(*num))
      o.rate = static_cast<std::uint32_t>(*num);
    else return std::nullopt;
  }
  if (o.rest.size() != 2) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorin;
  const auto o = parse(argc, argv);
  if (!o) return usage();
  const std::string& input = o->rest[0];
  const std::string& out_path = o->rest[1];
  std::vector<float> wave;
  try {
    if (o->kind == "rtty") wave = audio::rtty_wave(input, static_cast<float>(o->hz), o->rate);
    else if (o->kind == "psk31") wave = audio::psk31_wave(input, static_cast<float>(o->hz), o->rate);
    else if (o->kind == "msk144") wave = audio::msk144_wave(input, static_cast<float>(o->secs), o->rate, calls);
    else {
      std::ifstream f(input, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "tx-wave: cannot read %s\n", input.c_str());
        return 1;
      }
      const std::vector<std::uint8_t> picture{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
      wave = audio::sstv_wave(o->mode, picture, o->rate);
    }
  } catch (const core::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // A non-finite sample (from a tone out of range) is written as silence.
  for (float& x : wave) x = std::isfinite(x) ? x * audio::kTxGain : 0.0f;
  try {
    const std::string bytes = audio::write_wav_file(o->rate, wave);
    core::files::write_file_atomic(out_path, bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tx-wave: cannot write %s: %s\n", out_path.c_str(), e.what());
    return 1;
  }
  return 0;
}
