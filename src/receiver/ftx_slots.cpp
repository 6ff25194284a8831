// The chain's slot decoders: the FT8/FT4 codec and the WSPR decoder; both
// keep nothing between calls but the call table the session lends.
#include "codecs/ft8.hpp"
#include "codecs/wspr.hpp"
#include "receiver/chain.hpp"

namespace quorin::receiver {
namespace {

class CodecSlotDecoder : public SlotDecoder {
 public:
  std::vector<FtxHit> decode_ftx(std::span<const float> samples, uint32_t rate, bool ft4) override {
    // Without a session table, each call gets a fresh empty CallTable and no own call, so hashed
    // calls learned in one slot do not carry over to the next.
    codecs::ftx::CallTable calls;
    return decode_ftx_for(samples, rate, ft4, {}, calls);
  }
  std::vector<FtxHit> decode_ftx_for(std::span<const float> samples, uint32_t rate, bool ft4, std::string_view my_call,
                                     codecs::ftx::CallTable& calls) override {
    // The sample count and rate are passed as int32_t.
    return codecs::decode_ftx_slot(samples, static_cast<int32_t>(samples.size()), static_cast<int32_t>(rate), ft4, calls,
                                   my_call);
  }
  std::vector<WsprHit> decode_wspr(std::span<const float> samples, uint32_t rate, float centre_hz) override {
    std::vector<WsprHit> out;
    // Each WSPR result becomes a WsprHit, with frequency, time offset and SNR narrowed to float.
    for (auto& d : codecs::decode_wspr_slot(samples, rate, centre_hz))
      out.push_back({std::move(d.call), std::move(d.grid), d.power_dbm, static_cast<float>(d.freq_hz),
                     static_cast<float>(d.dt_s), static_cast<float>(d.snr_db)});
    return out;
  }
};

}  // namespace

std::shared_ptr<SlotDecoder> codec_slot_decoder() {
  // Built once, on the first call, and shared by every caller after that.
  static const auto d = std::make_shared<CodecSlotDecoder>();
  return d;
}

}  // namespace quorin::receiver
