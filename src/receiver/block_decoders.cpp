// The chain's block decoders: one adapter per codec.
#include "receiver/block_decoders.hpp"

#include <chrono>

#include "codecs/aprs.hpp"
#include "codecs/digi.hpp"
#include "codecs/fax.hpp"
#include "codecs/msk144.hpp"
#include "codecs/sstv.hpp"
#include "core/clock.hpp"
#include "receiver/records.hpp"

namespace quorin::receiver {

namespace {

// The classifier reads no clock of its own: it gets the core's, which tests drive.
codecs::ClockReading clock_reading() {
  using namespace std::chrono;
  const auto& c = core::clock();
  return {duration_cast<milliseconds>(c.now().time_since_epoch()).count(), wall_seconds()};
}

// --- signal classifier -------------------------------------------------------
class ClassifierCodec : public ClassifierSlot {
 public:
  explicit ClassifierCodec(uint32_t rate) : c_(codecs::new_classifier(rate, clock_reading())) {}
  uint32_t rate() const override { return c_.rate; }
  void push(std::span<const float> samples) override { codecs::classifier_push(c_, samples, wall_seconds()); }
  std::optional<Json> result(const std::string& mode, int32_t lo_cut, int32_t hi_cut) override {
    auto r = codecs::classifier_result(c_, mode, lo_cut, hi_cut, clock_reading());
    if (!r) return std::nullopt;
    return classification_to_value(*r);
  }
  void reset() override { codecs::reset_classifier(c_); }

 private:
  codecs::Classifier c_;
};

// --- CW, RTTY, PSK31 -----------------------------------------------------------
class TextCodec : public TextSlot {
 public:
  explicit TextCodec(codecs::TextDecoderSet set) : set_(std::move(set)) {}
  std::optional<TextHit> decode(std::span<const float> samples) override {
    auto r = codecs::decode_text_block(set_, samples);
    if (!r) return std::nullopt;
    return TextHit{std::move(r->text.text), r->text.freq_hz};
  }

 private:
  codecs::TextDecoderSet set_;
};

TextSlots build_text(const std::string& name, uint32_t rate, int32_t lo_cut, int32_t hi_cut, float rtty_baud,
                     float rtty_shift) {
  auto set = codecs::build_text_decoder(name, rate, lo_cut, hi_cut, rtty_baud, rtty_shift);
  TextSlots t;
  if (set.cw) t.cw = std::make_unique<TextCodec>(std::move(set));
  else if (set.rtty) t.rtty = std::make_unique<TextCodec>(std::move(set));
  else if (set.psk31) t.psk31 = std::make_unique<TextCodec>(std::move(set));
  return t;
}

// --- MSK144 --------------------------------------------------------------------
class Msk144Codec : public Msk144Slot {
 public:
  Msk144Codec(uint32_t rate, float centre_hz, float tolerance_hz, std::shared_ptr<codecs::ftx::CallTable> calls)
      : rate_(rate), d_(codecs::new_msk144_decoder(rate, centre_hz, tolerance_hz, std::move(calls))) {}
  uint32_t rate() const override { return rate_; }
  std::vector<Msk144Hit> decode(std::span<const float> samples) override {
    std::vector<Msk144Hit> out;
    for (auto& h : codecs::decode_msk144_block(d_, samples))
      out.push_back({std::move(h.text), static_cast<float>(h.snr_db), h.t_s, h.freq_hz});
    return out;
  }

 private:
  uint32_t rate_;
  codecs::Msk144Decoder d_;
};

// --- SSTV and HF fax --------------------------------------------------------
class SstvCodec : public PictureSlot {
 public:
  explicit SstvCodec(uint32_t rate) : rate_(rate), d_(codecs::new_sstv_decoder(rate)) {}
  uint32_t rate() const override { return rate_; }
  std::vector<PictureEvent> decode(std::span<const float> samples) override {
    return codecs::decode_sstv_block(d_, samples);
  }

 private:
  uint32_t rate_;
  codecs::SstvDecoder d_;
};

class FaxCodec : public PictureSlot {
 public:
  explicit FaxCodec(uint32_t rate) : rate_(rate), d_(codecs::new_fax_decoder(rate)) {}
  uint32_t rate() const override { return rate_; }
  std::vector<PictureEvent> decode(std::span<const float> samples) override {
    return codecs::decode_fax_block(d_, samples);
  }

 private:
  uint32_t rate_;
  codecs::FaxDecoder d_;
};

// --- APRS --------------------------------------------------------------------
class AprsCodec : public AprsSlot {
 public:
  // The demodulator raises low rates to 8000 for itself; the chain compares
  // with the rate it asked for, so a low rate does not rebuild it every block.
  explicit AprsCodec(uint32_t rate) : rate_(rate), demod_(codecs::new_afsk1200_demod(rate)) {}
  uint32_t rate() const override { return rate_; }
  std::vector<codecs::AprsPacket> decode(std::span<const float> samples) override {
    return codecs::decode_aprs_block(demod_, samples);
  }

 private:
  uint32_t rate_;
  codecs::Afsk1200Demod demod_;
};

class CodecDecoders : public BlockDecoders {
 public:
  std::unique_ptr<ClassifierSlot> classifier(uint32_t rate) override {
    return std::make_unique<ClassifierCodec>(rate);
  }
  TextSlots text(const std::string& name, uint32_t rate, int32_t lo_cut, int32_t hi_cut, float rtty_baud,
                 float rtty_shift) override {
    return build_text(name, rate, lo_cut, hi_cut, rtty_baud, rtty_shift);
  }
  std::unique_ptr<Msk144Slot> msk144(uint32_t rate, float centre_hz, float tolerance_hz,
                                     std::shared_ptr<codecs::ftx::CallTable> calls) override {
    return std::make_unique<Msk144Codec>(rate, centre_hz, tolerance_hz, std::move(calls));
  }
  std::unique_ptr<AprsSlot> aprs(uint32_t rate) override { return std::make_unique<AprsCodec>(rate); }
  std::unique_ptr<PictureSlot> sstv(uint32_t rate) override { return std::make_unique<SstvCodec>(rate); }
  std::unique_ptr<PictureSlot> fax(uint32_t rate) override { return std::make_unique<FaxCodec>(rate); }
};

}  // namespace

Json classification_to_value(const codecs::Classification& c) {
  return Json{{"mode", c.mode},
              {"conf", core::json::f32(c.conf)},
              {"freq_hz", core::json::f32(c.freq_hz)},
              {"width_hz", core::json::f32(c.width_hz)},
              {"count", c.count}};
}

std::shared_ptr<BlockDecoders> default_block_decoders() {
  static const auto d = std::make_shared<CodecDecoders>();
  return d;
}

}  // namespace quorin::receiver
