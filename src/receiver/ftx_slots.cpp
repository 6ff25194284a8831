// The chain's FT8/FT4 slot decoder: the codec, under its own lock.
#include "codecs/ft8.hpp"
#include "receiver/chain.hpp"

namespace quorin::receiver {
namespace {

class CodecSlotDecoder : public SlotDecoder {
 public:
  std::vector<FtxHit> decode_ftx(std::span<const float> samples, uint32_t rate, bool ft4) override {
    std::vector<FtxHit> out;
    for (auto& d : codecs::decode_ftx_slot(samples, static_cast<int32_t>(samples.size()), static_cast<int32_t>(rate), ft4))
      out.push_back({std::move(d.text), d.snr, d.dt, d.freq});
    return out;
  }
};

}  // namespace

std::shared_ptr<SlotDecoder> codec_slot_decoder() {
  static const auto d = std::make_shared<CodecSlotDecoder>();
  return d;
}

}  // namespace quorin::receiver
