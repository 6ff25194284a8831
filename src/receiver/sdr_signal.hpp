#pragma once
// The local SDR's signal path and waterfall: 8-bit I/Q at 960000 pairs per
// second becomes 12000 Hz audio (mixer, low-pass decimation by 80, channel
// filter, demodulator, AGC) with an S-meter reading, and waterfall lines
// from the raw stream or from the baseband after the decimator.
#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quorin::receiver {

using Cf = std::complex<float>;

inline constexpr uint32_t kSdrAudioRate = 12000;
inline constexpr uint32_t kSdrDecimation = 80;
inline constexpr size_t kSdrAudioBlock = 1024;
inline constexpr size_t kWfSamples = 4096;
inline constexpr size_t kWfColumns = 1024;

// "am", "nbfm", "cw", "lsb" or "usb" for a mode text (exact case).
std::string sdr_mode_name(std::string_view mode);
// "AM", "FM", "CW", "LSB", "USB" for a demodulator name.
std::string sdr_rig_mode(std::string_view demodulator);
// The centre of the CW passband in Hz; 0 for the other demodulators.
double sdr_cw_offset(std::string_view demodulator, int32_t lo_cut, int32_t hi_cut);

inline Cf iq_to_complex(uint8_t i, uint8_t q) {
  return {(static_cast<float>(i) - 127.5f) / 127.5f, (static_cast<float>(q) - 127.5f) / 127.5f};
}

// Complex taps: each real tap moved to `centre_hz` (at 12000 Hz).
std::vector<Cf> bandpass_from_lowpass(const std::vector<float>& taps, double centre_hz);

// The newest kWfSamples samples of a stream.
class WfBuffer {
 public:
  void append(const Cf* s, size_t n);
  bool usable() const { return data_.size() == kWfSamples; }
  size_t size() const { return data_.size(); }
  const std::vector<Cf>& samples() const { return data_; }

 private:
  std::vector<Cf> data_;
};

// First stage: 641-tap low-pass (5400 Hz at 960000 Hz), one output per 80
// inputs.
class SdrDecimator {
 public:
  SdrDecimator();
  // True when `x` completed an output.
  bool push(Cf x, Cf& out);

 private:
  std::vector<float> rtaps_;  // reversed, so the sum runs forward
  std::vector<float> re_, im_;  // the ring, stored twice
  size_t write_ = 0;
  uint32_t phase_ = 0;
};

// Second stage at 12000 Hz: the mode's passband, demodulator, S-meter power
// and AGC.
class SdrChannelFilter {
 public:
  SdrChannelFilter(std::string_view demodulator, int32_t lo_cut, int32_t hi_cut);
  // One audio sample (within -1..1) for one baseband sample.
  float process(Cf d);
  float power() const { return power_; }
  float gain() const { return gain_; }
  const std::string& demodulator() const { return demod_; }
  const std::vector<Cf>& taps() const { return taps_; }

 private:
  std::string demod_;
  std::vector<Cf> taps_;     // reversed
  std::vector<Cf> history_;  // stored twice
  size_t index_ = 0;
  Cf previous_{0.0f, 0.0f};
  float carrier_ = 0.0f;
  float gain_ = 1.0f;
  float power_ = 1e-9f;
};

class SdrSignalPath {
 public:
  using BlockFn = std::function<void(std::span<const float> audio, float smeter_db)>;

  // `offset_hz`: the wanted frequency minus the dongle centre.
  SdrSignalPath(int64_t offset_hz, std::string_view demodulator, int32_t lo_cut, int32_t hi_cut);
  // New mixer step and channel filter; the mixer phase, the decimator and the
  // audio block carry on.
  void retune(int64_t offset_hz, std::string_view demodulator, int32_t lo_cut, int32_t hi_cut);
  // One piece of the byte stream, any length; a byte left over pairs with the
  // next piece. Every audio block of 1024 samples or more goes to `on_block`.
  void process(std::span<const uint8_t> piece, const BlockFn& on_block);

  double cw_offset() const { return cw_offset_; }
  const WfBuffer& wide() const { return wide_; }
  const WfBuffer& narrow() const { return narrow_; }
  const SdrChannelFilter& channel() const { return filter_; }

 private:
  void set_step(int64_t offset_hz);
  std::array<float, 256> lut_{};
  double angle_ = 0.0;
  double step_ = 0.0;
  double cw_offset_ = 0.0;
  std::optional<uint8_t> carry_;
  std::vector<uint8_t> joined_;
  std::vector<Cf> baseband_;
  SdrDecimator decimator_;
  SdrChannelFilter filter_;
  std::vector<float> audio_;
  WfBuffer wide_, narrow_;
};

// --- waterfall --------------------------------------------------------------

struct WaterfallFloor {
  bool known = false;
  float floor = 0.0f;
};

// 30000 / 2^zoom kHz, within 3 .. 960.
double sdr_wf_span_khz(unsigned zoom);
// 4096 levels in dB, lowest frequency first.
std::vector<float> sdr_waterfall_spectrum(const std::vector<Cf>& samples);
std::array<uint8_t, kWfColumns> sdr_waterfall_columns(const std::vector<float>& levels, double bin_hz,
                                                      double spectrum_centre_hz, double cf_khz, double span_khz,
                                                      WaterfallFloor& floor);

struct WfLine {
  std::array<uint8_t, kWfColumns> bins{};
  unsigned zoom = 0;
  double cf_khz = 0;
  double span_khz = 0;
  uint64_t seq = 0;
};
// The "rx:wf" payload.
Json wf_line_to_value(const WfLine& l);

struct SdrWaterfall {
  WaterfallFloor floor;
  uint64_t seq = 0;
  // One tick: counts itself, and answers a line when a buffer is usable.
  std::optional<WfLine> tick(const SdrSignalPath& path, unsigned zoom, double wf_centre_khz, int64_t centre_hz,
                             int64_t wanted_hz);
};

}  // namespace quorin::receiver
