#pragma once
// WSPR: the type-1 message code (call, four-character locator, power), its
// channel symbols, and the slot decoder for two minutes of receiver audio.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::codecs {

struct WsprDecode {
  std::string call;  // trimmed, at least 3 characters
  std::string grid;  // 4 characters
  std::int32_t power_dbm = 0;
  double freq_hz = 0;   // absolute audio frequency
  double dt_s = 0;      // start of the transmission from the first sample handed in
  double snr_db = 0;    // in 2500 Hz, −35..20
  double drift_hz = 0;  // frequency change over the whole transmission
};

// Decodes one slot of mono audio at `rate` around the audio frequency f0.
// Pure: no shared state; unusable input yields nothing.
std::vector<WsprDecode> decode_wspr_slot(std::span<const float> samples, std::uint32_t rate, double f0);

namespace wspr {

constexpr int kSymbols = 162;
constexpr double kToneSpacing = 12000.0 / 8192.0;  // Hz, also the symbol rate
constexpr double kBinHz = 375.0 / 512.0;           // averaged-spectrum bin
constexpr std::uint32_t kPoly0 = 0xf2d05351u;
constexpr std::uint32_t kPoly1 = 0xe4613c47u;

using Bits50 = std::array<std::uint8_t, 50>;   // one bit per byte, message order
using Symbols = std::array<std::uint8_t, kSymbols>;

extern const std::array<std::uint8_t, kSymbols> kSync;
// Codeword symbol p travels at channel position perm()[p].
const std::array<std::uint8_t, kSymbols>& interleave_perm();

// Type-1 message fields; none when the call, locator or power cannot be
// carried (calls need a digit in the 2nd or 3rd place, powers end in 0, 3, 7).
std::optional<Bits50> pack(std::string_view call, std::string_view grid, int power_dbm);
struct Message {
  std::string call, grid;
  int power_dbm = 0;
};
// The decoder's reading of 50 bits; none for anything but a type-1 message.
std::optional<Message> unpack(const Bits50& bits);

// 81 bits (message, zero tail) to 162 code symbols, then interleaved with the sync.
std::array<std::uint8_t, kSymbols> encode(const Bits50& bits);
Symbols channel_symbols(const Bits50& bits);

// Sequential (Fano) decoding of 162 de-interleaved soft symbols (128 = no
// information, ≥128 leans to 1; a value v says 1 with probability
// (v + 0.5)/256): the 81 decoded bits, or none when the cycle budget runs
// out. The 31 tail bits are known zeros and never tried as ones.
std::optional<std::array<std::uint8_t, 81>> fano_decode(std::span<const std::uint8_t, kSymbols> soft,
                                                        int max_cycles = 10000);

// What a decoded bit sequence must pass: a type-1 message, a zero tail, and
// its re-encoded symbols agreeing with at least `min_agree` hard decisions of
// `code` (the de-interleaved soft symbols it came from).
std::optional<Message> accept(std::span<const std::uint8_t, kSymbols> code, const std::array<std::uint8_t, 81>& bits,
                              int min_agree = 140);

// Spectral candidates of the 512-bin averaged power spectrum (bins of
// kBinHz, wrapped order): centres whose four tone bins (±1 and ±3 bins) sum
// to more than `min_strength` times the typical such sum within 15 Hz and to
// the most within 2 bins, up to 110 Hz from f0; offsets from f0 in Hz and
// strengths (sum over that floor), strongest first.
struct Candidate {
  double offset_hz = 0;
  double strength = 0;
};
std::vector<Candidate> find_candidates(std::span<const double, 512> power, std::size_t max_count = 16,
                                       double min_strength = 1.06);

// Continuous-phase 4-FSK audio of channel symbols, amplitude 1: tone k at
// f0 + (k − 1.5) × spacing, so f0 is the centre the decoder reports.
std::vector<float> synth_wave(std::span<const std::uint8_t> symbols, double f0, std::uint32_t rate);

// A test slot: signals in white Gaussian noise (rms 0.1) whose power in
// 2500 Hz gives each signal its SNR. For tests and benchmarks.
struct SimSignal {
  Symbols symbols{};
  double freq_hz = 1500;
  double snr_db = -20;
  double start_s = 1.0;
  double drift_hz = 0;  // frequency change over the transmission, centred on freq_hz
};
std::vector<float> simulate_slot(std::span<const SimSignal> signals, std::uint32_t seed, double seconds = 114.0,
                                 std::uint32_t rate = 12000);

}  // namespace wspr
}  // namespace quorin::codecs
