#include "receiver/sdr_signal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "codecs/fft.hpp"
#include "codecs/filters.hpp"
#include "core/base64.hpp"

namespace quorin::receiver {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr size_t kDecimatorTaps = 641;

// A low-pass design with unit gain at 0 Hz, as 32-bit taps.
std::vector<float> unit_lowpass(size_t m, double cutoff) {
  const auto d = codecs::blackman_lowpass_taps(m, cutoff, 0, m + 1);
  double sum = 0;
  for (double t : d) sum += t;
  std::vector<float> out;
  out.reserve(d.size());
  for (double t : d) out.push_back(static_cast<float>(t / sum));
  return out;
}

const std::vector<float>& hann_4096() {
  static const std::vector<float> w = [] {
    std::vector<float> v(kWfSamples);
    for (size_t n = 0; n < kWfSamples; ++n)
      v[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(n) / kWfSamples));
    return v;
  }();
  return w;
}

}  // namespace

std::string sdr_mode_name(std::string_view mode) {
  if (mode == "am" || mode == "sam") return "am";
  if (mode == "fm" || mode == "nbfm" || mode == "wfm") return "nbfm";
  if (mode == "cw" || mode == "cwr") return "cw";
  if (mode == "lsb") return "lsb";
  return "usb";
}

std::string sdr_rig_mode(std::string_view d) {
  if (d == "am") return "AM";
  if (d == "cw") return "CW";
  if (d == "lsb") return "LSB";
  if (d == "nbfm") return "FM";
  return "USB";
}

double sdr_cw_offset(std::string_view d, int32_t lo, int32_t hi) {
  if (d != "cw") return 0.0;
  return (std::fabs(static_cast<double>(lo)) + std::fabs(static_cast<double>(hi))) / 2.0;
}

std::vector<Cf> bandpass_from_lowpass(const std::vector<float>& taps, double centre_hz) {
  std::vector<Cf> out;
  out.reserve(taps.size());
  const double mid = (static_cast<double>(taps.size()) - 1.0) / 2.0;
  for (size_t k = 0; k < taps.size(); ++k) {
    const double phi = (static_cast<double>(k) - mid) * 2.0 * kPi * centre_hz / kSdrAudioRate;
    out.emplace_back(taps[k] * static_cast<float>(std::cos(phi)), taps[k] * static_cast<float>(std::sin(phi)));
  }
  return out;
}

void WfBuffer::append(const Cf* s, size_t n) {
  if (n >= kWfSamples) {
    data_.assign(s + (n - kWfSamples), s + n);
    return;
  }
  if (data_.size() + n > kWfSamples)
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(data_.size() + n - kWfSamples));
  data_.insert(data_.end(), s, s + n);
}

SdrDecimator::SdrDecimator() : re_(2 * kDecimatorTaps, 0.0f), im_(2 * kDecimatorTaps, 0.0f) {
  auto taps = unit_lowpass(kDecimatorTaps - 1, 0.005625);
  rtaps_.assign(taps.rbegin(), taps.rend());
}

bool SdrDecimator::push(Cf x, Cf& out) {
  const size_t newest = write_;
  re_[newest] = re_[newest + kDecimatorTaps] = x.real();
  im_[newest] = im_[newest + kDecimatorTaps] = x.imag();
  write_ = (write_ + 1) % kDecimatorTaps;
  if (++phase_ < kSdrDecimation) return false;
  phase_ = 0;
  // Four partial sums: the taps run oldest to newest over one stretch.
  const float* t = rtaps_.data();
  const float* r = re_.data() + newest + 1;
  const float* i = im_.data() + newest + 1;
  float ar[4] = {0, 0, 0, 0}, ai[4] = {0, 0, 0, 0};
  size_t k = 0;
  for (; k + 4 <= kDecimatorTaps; k += 4)
    for (size_t u = 0; u < 4; ++u) {
      ar[u] += t[k + u] * r[k + u];
      ai[u] += t[k + u] * i[k + u];
    }
  for (; k < kDecimatorTaps; ++k) {
    ar[0] += t[k] * r[k];
    ai[0] += t[k] * i[k];
  }
  out = {(ar[0] + ar[1]) + (ar[2] + ar[3]), (ai[0] + ai[1]) + (ai[2] + ai[3])};
  return true;
}

SdrChannelFilter::SdrChannelFilter(std::string_view demodulator, int32_t lo_cut, int32_t hi_cut)
    : demod_(demodulator) {
  const double lo = std::fabs(static_cast<double>(lo_cut));
  const double hi = std::fabs(static_cast<double>(hi_cut));
  const double a = std::min(lo, hi), b = std::max(lo, hi);
  std::vector<Cf> taps;
  if (demod_ == "am") {
    const auto lp = unit_lowpass(160, std::min(std::max(b, 2000.0) / kSdrAudioRate, 0.45));
    for (float t : lp) taps.emplace_back(t, 0.0f);
  } else if (demod_ == "nbfm") {
    const auto lp = unit_lowpass(96, 5500.0 / kSdrAudioRate);
    for (float t : lp) taps.emplace_back(t, 0.0f);
  } else {
    const auto lp = unit_lowpass(190, std::max((b - a) / 2.0 / kSdrAudioRate, 0.002));
    taps = bandpass_from_lowpass(lp, demod_ == "lsb" ? -(a + b) / 2.0 : (a + b) / 2.0);
  }
  taps_.assign(taps.rbegin(), taps.rend());
  history_.assign(2 * taps_.size(), Cf{0.0f, 0.0f});
}

float SdrChannelFilter::process(Cf d) {
  const size_t n = taps_.size();
  history_[index_] = history_[index_ + n] = d;
  const Cf* t = taps_.data();
  const Cf* h = history_.data() + index_ + 1;
  float sr = 0, si = 0;
  for (size_t k = 0; k < n; ++k) {
    sr += t[k].real() * h[k].real() - t[k].imag() * h[k].imag();
    si += t[k].real() * h[k].imag() + t[k].imag() * h[k].real();
  }
  index_ = (index_ + 1) % n;

  float u;
  const float mag2 = sr * sr + si * si;
  if (demod_ == "nbfm") {
    const Cf p = previous_;
    previous_ = {sr, si};
    if (std::sqrt(mag2) < 0.0001f) {
      u = 0.0f;
    } else {
      // S times the conjugate of the previous sample: the phase step.
      const float re = sr * p.real() + si * p.imag();
      const float im = si * p.real() - sr * p.imag();
      u = std::atan2(im, re) * 0.38197184f;
    }
  } else if (demod_ == "am") {
    const float m = std::sqrt(mag2);
    carrier_ += (m - carrier_) * 0.0005f;
    u = m - carrier_;
  } else {
    u = sr;
  }
  power_ += (mag2 - power_) * 0.002f;
  const float factor = std::fabs(u) * gain_ > 0.5f ? 0.9f : 1.0005f;
  gain_ = std::clamp(gain_ * factor, 0.1f, 2000.0f);
  return std::clamp(gain_ * u, -1.0f, 1.0f);
}

SdrSignalPath::SdrSignalPath(int64_t offset_hz, std::string_view demodulator, int32_t lo_cut, int32_t hi_cut)
    : filter_(demodulator, lo_cut, hi_cut) {
  for (int b = 0; b < 256; ++b) lut_[static_cast<size_t>(b)] = (static_cast<float>(b) - 127.5f) / 127.5f;
  cw_offset_ = sdr_cw_offset(demodulator, lo_cut, hi_cut);
  set_step(offset_hz);
}

void SdrSignalPath::set_step(int64_t offset_hz) {
  step_ = -2.0 * kPi * (static_cast<double>(offset_hz) - cw_offset_) / kSdrDecimation / kSdrAudioRate;
}

void SdrSignalPath::retune(int64_t offset_hz, std::string_view demodulator, int32_t lo_cut, int32_t hi_cut) {
  cw_offset_ = sdr_cw_offset(demodulator, lo_cut, hi_cut);
  set_step(offset_hz);
  filter_ = SdrChannelFilter(demodulator, lo_cut, hi_cut);
}

void SdrSignalPath::process(std::span<const uint8_t> piece, const BlockFn& on_block) {
  std::span<const uint8_t> bytes = piece;
  if (carry_) {
    joined_.clear();
    joined_.push_back(*carry_);
    joined_.insert(joined_.end(), piece.begin(), piece.end());
    bytes = joined_;
    carry_.reset();
  }
  if (bytes.size() % 2 == 1) {
    carry_ = bytes.back();
    bytes = bytes.first(bytes.size() - 1);
  }
  const size_t pairs = bytes.size() / 2;
  const uint8_t* b = bytes.data();

  // The wide waterfall sees the raw stream.
  const size_t wide_n = std::min(pairs, kWfSamples);
  {
    Cf raw[kWfSamples];
    const size_t first = pairs - wide_n;
    for (size_t k = 0; k < wide_n; ++k) raw[k] = {lut_[b[2 * (first + k)]], lut_[b[2 * (first + k) + 1]]};
    wide_.append(raw, wide_n);
  }

  baseband_.clear();
  for (size_t k = 0; k < pairs; ++k) {
    const float xr = lut_[b[2 * k]], xi = lut_[b[2 * k + 1]];
    const float s = static_cast<float>(std::sin(angle_));
    const float c = static_cast<float>(std::cos(angle_));
    angle_ += step_;
    if (angle_ > kPi)
      angle_ -= 2.0 * kPi;
    else if (angle_ < -kPi)
      angle_ += 2.0 * kPi;
    Cf out;
    if (decimator_.push({xr * c - s * xi, s * xr + c * xi}, out)) baseband_.push_back(out);
  }
  narrow_.append(baseband_.data(), baseband_.size());

  for (const Cf& d : baseband_) audio_.push_back(filter_.process(d));
  if (audio_.size() >= kSdrAudioBlock) {
    const float smeter = 10.0f * std::log10(filter_.power() + 1e-12f) - 30.0f;
    if (on_block) on_block(audio_, smeter);
    audio_.clear();
  }
}

// --- waterfall --------------------------------------------------------------

double sdr_wf_span_khz(unsigned zoom) {
  // ldexp rather than a shift: a zoom of 32 or more is no fault here.
  return std::clamp(30000.0 / std::ldexp(1.0, static_cast<int>(std::min(zoom, 1000u))), 3.0, 960.0);
}

std::vector<float> sdr_waterfall_spectrum(const std::vector<Cf>& samples) {
  const auto& w = hann_4096();
  std::vector<Cf> x(kWfSamples);
  const size_t n = std::min(samples.size(), kWfSamples);
  for (size_t k = 0; k < n; ++k) x[k] = {samples[k].real() * w[k], samples[k].imag() * w[k]};
  codecs::fft_radix2_in_place(x.data(), kWfSamples);
  std::vector<float> levels(kWfSamples);
  for (size_t k = 0; k < kWfSamples; ++k) {
    const float p = x[k].real() * x[k].real() + x[k].imag() * x[k].imag();
    levels[k ^ (kWfSamples / 2)] = 10.0f * std::log10(p / 16777216.0f + 1e-14f);
  }
  return levels;
}

std::array<uint8_t, kWfColumns> sdr_waterfall_columns(const std::vector<float>& levels, double bin_hz,
                                                      double spectrum_centre_hz, double cf_khz, double span_khz,
                                                      WaterfallFloor& floor) {
  const double left = cf_khz * 1000.0 - span_khz * 500.0;
  const double w = span_khz * 1000.0 / kWfColumns;
  const double half = static_cast<double>(levels.size() / 2);
  const double count = static_cast<double>(levels.size());
  std::array<float, kWfColumns> col{};
  for (size_t j = 0; j < kWfColumns; ++j) {
    const double f1 = left + static_cast<double>(j) * w, f2 = f1 + w;
    const double first = std::max(0.0, std::floor(half + (f1 - spectrum_centre_hz) / bin_hz));
    const double end = std::min(count, std::max(0.0, std::ceil(half + (f2 - spectrum_centre_hz) / bin_hz)));
    float v = -140.0f;
    bool any = false;
    for (double m = first; m < end; m += 1.0) {
      const float l = levels[static_cast<size_t>(m)];
      if (std::isnan(l)) continue;
      v = any ? std::max(v, l) : l;
      any = true;
    }
    col[j] = v;
  }
  auto sorted = col;
  std::nth_element(sorted.begin(), sorted.begin() + kWfColumns / 5, sorted.end());
  const float v = sorted[kWfColumns / 5];
  if (floor.known) {
    floor.floor += (v - floor.floor) * 0.1f;
  } else {
    floor.floor = v;
    floor.known = true;
  }
  const float offset = -100.0f - floor.floor;
  std::array<uint8_t, kWfColumns> out{};
  for (size_t j = 0; j < kWfColumns; ++j)
    out[j] = static_cast<uint8_t>(std::clamp(std::round(col[j] + offset + 255.0f), 0.0f, 255.0f));
  return out;
}

Json wf_line_to_value(const WfLine& l) {
  return Json{{"bins", core::base64_encode(l.bins.data(), l.bins.size())},
              {"zoom", l.zoom},
              {"cf_khz", l.cf_khz},
              {"span_khz", l.span_khz},
              {"seq", l.seq}};
}

std::optional<WfLine> SdrWaterfall::tick(const SdrSignalPath& path, unsigned zoom, double wf_centre_khz,
                                         int64_t centre_hz, int64_t wanted_hz) {
  WfLine line;
  line.zoom = zoom;
  line.span_khz = sdr_wf_span_khz(zoom);
  const double room = 480.0 - line.span_khz / 2.0;
  const double centre_khz = static_cast<double>(centre_hz) / 1000.0;
  line.cf_khz = std::clamp(wf_centre_khz, centre_khz - room, centre_khz + room);
  line.seq = ++seq;
  const WfBuffer* src;
  double bin_hz, spectrum_centre;
  if (line.span_khz <= 12.0 && path.narrow().usable()) {
    src = &path.narrow();
    bin_hz = static_cast<double>(kSdrAudioRate) / kWfSamples;
    spectrum_centre = static_cast<double>(wanted_hz) - path.cw_offset();
  } else if (path.wide().usable()) {
    src = &path.wide();
    bin_hz = static_cast<double>(kSdrAudioRate) * kSdrDecimation / kWfSamples;
    spectrum_centre = static_cast<double>(centre_hz);
  } else {
    return std::nullopt;
  }
  line.bins = sdr_waterfall_columns(sdr_waterfall_spectrum(src->samples()), bin_hz, spectrum_centre, line.cf_khz,
                                    line.span_khz, floor);
  return line;
}

}  // namespace quorin::receiver
