#pragma once
// The decoders the receive chain runs on every block: the signal classifier
// and the one decoder the user selected. Each kind sits behind a small
// interface, so the chain's rules (which slot exists, when it is rebuilt,
// what its results become) do not depend on one codec's types. The default
// factory wires in the codecs; tests hand the chain their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codecs/picture.hpp"
#include "codecs/aprs.hpp"
#include "codecs/classify.hpp"
#include "codecs/ftx_message.hpp"
#include "core/json.hpp"

namespace quorin::receiver {

// New text from a CW, RTTY or PSK31 decoder, with the tone it is locked on.
struct TextHit {
  std::string text;
  float freq = 0;
};

struct Msk144Hit {
  std::string text;
  float snr = 0;
  float dt = 0;
  float freq = 0;
};

// What an SSTV or fax decoder completed in one block, in order.
using codecs::PictureDone;
using codecs::PictureEvent;
using codecs::PictureLine;
using codecs::PictureStart;

// Every decoder answers the rate it was built for: the chain compares it
// with its own to decide on a rebuild.
class ClassifierSlot {
 public:
  virtual ~ClassifierSlot() = default;
  virtual uint32_t rate() const = 0;
  virtual void push(std::span<const float> samples) = 0;
  // The "rx:detect" payload, when the classifier has an answer.
  virtual std::optional<Json> result(const std::string& mode, int32_t lo_cut, int32_t hi_cut) = 0;
  // Forgets the audio heard so far (after a tune).
  virtual void reset() = 0;
};

class TextSlot {
 public:
  virtual ~TextSlot() = default;
  virtual std::optional<TextHit> decode(std::span<const float> samples) = 0;
};

// At most one of the three is present.
struct TextSlots {
  std::unique_ptr<TextSlot> cw;
  std::unique_ptr<TextSlot> rtty;
  std::unique_ptr<TextSlot> psk31;
};

class Msk144Slot {
 public:
  virtual ~Msk144Slot() = default;
  virtual uint32_t rate() const = 0;
  virtual std::vector<Msk144Hit> decode(std::span<const float> samples) = 0;
};

class AprsSlot {
 public:
  virtual ~AprsSlot() = default;
  virtual uint32_t rate() const = 0;
  virtual std::vector<codecs::AprsPacket> decode(std::span<const float> samples) = 0;
};

// The SSTV and the fax receiver.
class PictureSlot {
 public:
  virtual ~PictureSlot() = default;
  virtual uint32_t rate() const = 0;
  virtual std::vector<PictureEvent> decode(std::span<const float> samples) = 0;
};

class BlockDecoders {
 public:
  virtual ~BlockDecoders() = default;
  virtual std::unique_ptr<ClassifierSlot> classifier(uint32_t rate) = 0;
  // The text decoder a name asks for ("cw", "rtty", "psk31"); none for any
  // other name or values the decoder refuses.
  virtual TextSlots text(const std::string& name, uint32_t rate, int32_t lo_cut, int32_t hi_cut, float rtty_baud,
                         float rtty_shift) = 0;
  // calls: the session's call table the MSK144 receiver resolves hashed calls in.
  virtual std::unique_ptr<Msk144Slot> msk144(uint32_t rate, float centre_hz, float tolerance_hz,
                                             std::shared_ptr<codecs::ftx::CallTable> calls) = 0;
  virtual std::unique_ptr<AprsSlot> aprs(uint32_t rate) = 0;
  virtual std::unique_ptr<PictureSlot> sstv(uint32_t rate) = 0;
  virtual std::unique_ptr<PictureSlot> fax(uint32_t rate) = 0;
};

// The "rx:detect" payload: mode, conf, freq_hz, width_hz, count.
Json classification_to_value(const codecs::Classification& c);

// The codecs of the program.
std::shared_ptr<BlockDecoders> default_block_decoders();

// Rates the chain builds and runs its block decoders at; outside them every
// slot stays empty.
constexpr uint32_t kMinDecoderRate = 4000;
constexpr uint32_t kMaxDecoderRate = 192000;

}  // namespace quorin::receiver
