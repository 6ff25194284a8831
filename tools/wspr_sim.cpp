// wspr-sim: writes a test WSPR slot as a 12 kHz WAV file: one signal (from a
// message, or from channel symbols as wsprsim -c prints them) starting 1 s
// in, in white noise scaled to the SNR in 2500 Hz.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/ftx_wav.hpp"
#include "codecs/wspr.hpp"

namespace {
void usage(FILE* f) {
  std::fprintf(f,
               "usage: wspr-sim [-f HZ] [-s SNR] [-d HZ] [--seed N] (-m \"CALL GRID DBM\" | -c \"SYMBOLS\") OUT.wav\n"
               "  -f   audio centre frequency (default 1500)\n"
               "  -s   SNR in 2500 Hz (default -20)\n"
               "  -d   frequency drift over the transmission (default 0)\n");
}
}  // namespace

int main(int argc, char** argv) {
  using namespace quorin::codecs;
  double freq = 1500, snr = -20, drift = 0;
  unsigned seed = 1;
  std::string message, symbols, out;
  // Any argument that is not a known flag, including a mistyped one, is taken as the output path,
  // and the last such argument wins.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the value after a flag and advances i past it; a flag given as the last argument
    // prints usage and exits with status 2.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-f") freq = std::atof(next());
    else if (a == "-s") snr = std::atof(next());
    else if (a == "-d") drift = std::atof(next());
    else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
    else if (a == "-m") message = next();
    else if (a == "-c") symbols = next();
    else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else out = a;
  }
  // Exactly one of -m and -c must be given: if both or neither are set, the two empty() results
  // are equal and usage is printed.
  if (out.empty() || message.empty() == symbols.empty()) {
    usage(stderr);
    return 2;
  }
  wspr::SimSignal sig;
  sig.freq_hz = freq;
  sig.snr_db = snr;
  sig.drift_hz = drift;
  if (!message.empty()) {
    char call[16] = {}, grid[8] = {};
    int dbm = -1;
    std::optional<wspr::Bits50> bits;
    // The widths 15 and 7 leave room for the terminator in call and grid. All three fields must
    // parse, and pack can still reject them by returning no value.
    if (std::sscanf(message.c_str(), "%15s %7s %d", call, grid, &dbm) == 3) bits = wspr::pack(call, grid, dbm);
    if (!bits) {
      std::fprintf(stderr, "wspr-sim: not a type-1 message: %s\n", message.c_str());
      return 1;
    }
    sig.symbols = wspr::channel_symbols(*bits);
  } else {
    std::size_t n = 0;
    for (char c : symbols) {
      if (c == ' ' || c == '\n' || c == '\t') continue;
      // The count is checked before the write, so a 163rd digit is rejected instead of overflowing
      // sig.symbols. Whitespace is skipped, so spaced or wrapped symbol lists are accepted.
      if (c < '0' || c > '3' || n == wspr::kSymbols) {
        std::fprintf(stderr, "wspr-sim: expected %d symbols 0..3\n", wspr::kSymbols);
        return 1;
      }
      sig.symbols[n++] = static_cast<std::uint8_t>(c - '0');
    }
    if (n != wspr::kSymbols) {
      std::fprintf(stderr, "wspr-sim: expected %d symbols 0..3, got %zu\n", wspr::kSymbols, n);
      return 1;
    }
  }
  // The one signal is passed as a one-element sequence, and the seed is passed on for the noise.
  const auto audio = wspr::simulate_slot({&sig, 1}, seed);
  if (!write_wav(out, audio, 12000)) {
    std::fprintf(stderr, "wspr-sim: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
