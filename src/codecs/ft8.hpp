#pragma once
// FT8/FT4 codec bridge: the codec lock, slot decoding, packing, tones and the
// Gaussian-FSK transmit waveform.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/ftx_message.hpp"

namespace quorin::codecs {

struct FtxDecode {
  std::string text;
  float snr = 0;   // dB in 2500 Hz
  float dt = 0;    // s, relative to the nominal start 0.5 s into the slot
  float freq = 0;  // audio Hz of tone 0
  std::int32_t score = 0;
  // A-priori decode: 0 for a plain one, 1 when decoded as a CQ ("a1"), 2 as a
  // message to the own call ("a2").
  std::uint8_t ap = 0;
};

// One process-wide lock for every codec call and the call-sign table.
std::mutex& ftx_codec_lock();

// my_call, when set, lets weak messages to that call decode with its bits known.
std::vector<FtxDecode> decode_ftx_slot(std::span<const float> samples, std::int32_t count, std::int32_t rate, bool ft4,
                                       std::string_view my_call = {});
std::optional<ftx::Payload> pack_ftx_message(std::string_view text);
std::optional<std::vector<std::uint8_t>> encode_ftx_tones(std::string_view text, bool ft4);
std::optional<std::string> unpack_ftx_message(const ftx::Payload& payload);
// Peak amplitude 1.0; tones.size() × samples-per-symbol samples.
std::vector<float> synth_ftx_wave(std::span<const std::uint8_t> tones, double f0, bool ft4, std::uint32_t rate);

// ---- the codec's own entries (callers hold ftx_codec_lock) ----------------

// The result record the decode entry fills.
struct FtxCodecResult {
  float snr;
  float dt;
  float freq;
  std::int32_t score;
  char text[36];
};
static_assert(sizeof(FtxCodecResult) == 52);

// What the decode entry takes beyond the samples: the own call (NUL-terminated,
// or null) and, when set, an array of max_results bytes for the a-priori type
// of each result (0 for a plain decode).
struct FtxCodecOptions {
  const char* my_call = nullptr;
  std::uint8_t* ap_types = nullptr;
};
int ftx_codec_decode(const float* samples, int count, int rate, bool ft4, FtxCodecResult* results, int max_results,
                     const FtxCodecOptions* options = nullptr);
// 0 on success.
int ftx_codec_pack(const char* text, std::uint8_t* payload10);
// Number of tones written (79 or 105), 0 on failure.
int ftx_codec_tones(const std::uint8_t* payload10, bool ft4, std::uint8_t* tones);
// 0 on success; text is NUL-terminated within text_size.
int ftx_codec_unpack(const std::uint8_t* payload10, char* text, int text_size);
// The call-sign table as the codec sees it.
bool ftx_hash_lookup(int bits, std::uint32_t hash, char* call12);
void ftx_hash_save(const char* call, std::uint32_t hash22);

}  // namespace quorin::codecs
