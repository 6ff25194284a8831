// The passes of the FT8/FT4 slot decoder. Each pass searches what remains of
// the slot for candidates, demodulates them, and decodes their bits by
// belief propagation, ordered statistics and a-priori hints; every decode is
// re-synthesised and subtracted before the next pass.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codecs/ft8.hpp"
#include "codecs/ftx_decoder.hpp"

namespace quorin::codecs::ftx {
namespace {

constexpr int kBpIterations = 30;
// Ordered statistics: order.
constexpr int kOsdOrder = 2;
// Weight of the phase reference against the symbol it is added to (the
// neighbours' expected amplitudes are shrunk by their tone uncertainty).
constexpr float kRefScale = 0.8f;
// Highest audio frequency a slot's rate conversion must keep: the top of the
// search and the highest tone above it.
constexpr double kKeepHz = 3300;
// Longest text a decode reports.
constexpr std::size_t kMaxText = 34;

// The first call field and its suffix bit, and the type bits, of a standard message.
std::optional<ApHint> make_hint(std::uint8_t type, const std::string& text, bool ft4, CallTable& calls) {
  auto p = pack_message(text, calls);
  if (!p) return std::nullopt;
  const Bits174 cw = encode_codeword(*p, ft4);
  const int i3 = ((*p)[9] >> 3) & 7;
  if (i3 != 1) return std::nullopt;
  ApHint h;
  h.type = type;
  for (int i = 0; i < 29; ++i) h.bits.emplace_back(i, cw[static_cast<std::size_t>(i)]);
  for (int i = 74; i < 77; ++i) h.bits.emplace_back(i, cw[static_cast<std::size_t>(i)]);
  return h;
}

bool hint_holds(const ApHint& h, const Bits174& cw) {
  return std::all_of(h.bits.begin(), h.bits.end(), [&](const auto& b) { return cw[static_cast<std::size_t>(b.first)] == b.second; });
}

std::optional<Decoded> accept(const Bits174& cw, bool ft4, std::uint8_t ap) {
  Decoded d;
  if (!codeword_payload(cw, ft4, d.payload)) return std::nullopt;
  d.tones = codeword_tones(cw, ft4);
  d.ap = ap;
  return d;
}

// Hard errors an ordered-statistics codeword may have against the soft bits:
// 22 at fine sync 2.8, more for a cleaner sync, at most 30 (on pure noise
// the nearest valid codeword lies about 40 errors away).
int osd_error_limit(float sync) { return std::clamp(static_cast<int>(std::floor(24 + 10 * (sync - 3.0f))), 22, 30); }

// Payloads already reported in this call, keyed by their hash.
class SeenTable {
 public:
  bool insert(const Payload& p) {
    std::uint32_t h = 2166136261u;
    for (auto b : p) h = (h ^ b) * 16777619u;
    std::size_t i = h % kSize;
    for (std::size_t probe = 0; probe < kSize; ++probe, i = (i + 1) % kSize) {
      if (!used_[i]) {
        used_[i] = true;
        keys_[i] = p;
        return true;
      }
      if (keys_[i] == p) return false;
    }
    return true;  // full: let it through
  }

 private:
  static constexpr std::size_t kSize = 50;
  std::array<bool, kSize> used_{};
  std::array<Payload, kSize> keys_{};
};

struct Found {
  double t0, f0, drift;
  std::size_t epoch;  // decodes before this one
  Payload payload;
};
struct Tried {
  double t, f;
  std::size_t epoch;  // decodes of the slot when it failed
};

// What a slot decode of one transform length needs beside the samples.
struct Workspace {
  Workspace(const Mode& m, std::size_t n) : n(n), dem(m, n), padded(n) {}
  std::size_t n;
  Demodulator dem;
  std::vector<float> padded;  // the slot, zero-padded to n
  std::vector<cf> spectrum;   // its bins 0 … n/2
  std::mutex busy;
};

// Never destroyed, like the mode table.
Workspace& workspace(const Mode& m, std::size_t n) {
  static std::mutex lock;
  static auto* all = new std::vector<Workspace*>;
  std::lock_guard guard(lock);
  for (Workspace* w : *all)
    if (w->n == n && &w->dem.mode() == &m) return *w;
  all->push_back(new Workspace(m, n));
  return *all->back();
}

std::size_t next_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

std::vector<ApHint> make_hints(std::string_view my_call, bool ft4, CallTable& calls) {
  std::vector<ApHint> out;
  if (auto h = make_hint(1, "CQ AA1AA AA00", ft4, calls)) out.push_back(*h);
  if (!my_call.empty()) {
    std::string call;
    for (char c : my_call) call += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto h = make_hint(2, call + " AA1AA RR73", ft4, calls);
    if (!h) h = make_hint(2, "<" + call + "> AA1AA RR73", ft4, calls);
    if (h) out.push_back(*h);
  }
  return out;
}

std::optional<Decoded> decode_bits(const std::array<Llr, 3>& sets, bool ft4, const std::vector<ApHint>& hints, float sync, bool deep_ok) {
  Bits174 cw{};
  for (const Llr& llr : sets)
    if (ldpc_decode(llr, kBpIterations, cw) == 0)
      if (auto d = accept(cw, ft4, 0)) return d;
  OsdResult r;
  const bool deep = deep_ok && sync >= mode(ft4).osd_min_sync;
  const int max_err = osd_error_limit(sync);
  if (deep && osd_decode(sets[0], {kOsdOrder, 91}, r) && r.hard_errors <= max_err)
    if (auto d = accept(r.cw, ft4, 0)) return d;
  for (const ApHint& h : hints) {
    std::array<Llr, 2> ap{sets[0], sets[1]};
    for (Llr& llr : ap) {
      float top = 0;
      for (float v : llr) top = std::max(top, std::fabs(v));
      for (const auto& [i, v] : h.bits) llr[static_cast<std::size_t>(i)] = v ? 1.5f * top : -1.5f * top;
    }
    for (const Llr& llr : ap)
      if (ldpc_decode(llr, kBpIterations, cw) == 0 && hint_holds(h, cw))
        if (auto d = accept(cw, ft4, h.type)) return d;
    if (deep && osd_decode(ap[0], {kOsdOrder, 91}, r) && hint_holds(h, r.cw) && r.hard_errors <= max_err)
      if (auto d = accept(r.cw, ft4, h.type)) return d;
  }
  return std::nullopt;
}

// SNR in 2500 Hz from the decoded tones' power over the noise per tone.
float estimate_snr(const Signal& s, const Mode& m, const std::vector<std::uint8_t>& tones) {
  double ps = 0;
  int n = 0;
  std::vector<float> other;
  for (int j = 0; j < m.nsym; ++j) {
    if (!s.present[static_cast<std::size_t>(j)]) continue;
    const int t = tones[static_cast<std::size_t>(j)];
    ps += std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(t)]);
    ++n;
    for (int k = 0; k < m.ntones; ++k)
      if (k != t) other.push_back(std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)]));
  }
  if (n == 0 || other.empty()) return -26.0f;
  std::nth_element(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(other.size() / 2), other.end());
  const double noise = std::max(static_cast<double>(other[other.size() / 2]) / 0.693, 1e-30);
  const double ratio = std::max((ps / n - noise) / noise, 1e-3);
  return static_cast<float>(10 * std::log10(ratio) + 10 * std::log10(m.tone() / 2500.0));
}

// Re-synthesises a decoded signal, fits its complex amplitude along the
// transmission (smoothed over about a symbol, so slow fading is followed)
// and takes it out of the slot.
void subtract(std::vector<float>& x, const Mode& m, const std::vector<std::uint8_t>& tones, double f0, double t0, double drift) {
  const std::size_t n = static_cast<std::size_t>(m.nsps);
  const std::vector<float> steps = gfsk_phase_steps(tones, m.ft4, n, 0.0f);
  const long total = static_cast<long>(tones.size() * n);
  const long s0 = std::lround(t0 * m.rate);
  const long len = static_cast<long>(x.size());
  const int blk = m.nsps / 32;
  const long nblk = (total + blk - 1) / blk;
  const double t_mid = t0 + total / 2.0 / m.rate;
  const long ramp = static_cast<long>(n / 8);
  auto env = [&](long k) {
    const long i = std::min(k, total - 1 - k);
    return i >= ramp ? 1.0 : (1 - std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(2 * ramp))) / 2;
  };
  // Reference: tone deviation and drift near zero frequency, then the carrier.
  std::vector<std::complex<double>> ref(static_cast<std::size_t>(total));
  {
    std::complex<double> dev(1, 0);
    const double w0 = 2 * M_PI * f0 / m.rate;
    const std::complex<double> rot(std::cos(w0), std::sin(w0));
    std::complex<double> car(std::cos(w0 * static_cast<double>(s0)), std::sin(w0 * static_cast<double>(s0)));
    for (long k = 0; k < total; ++k) {
      ref[static_cast<std::size_t>(k)] = env(k) * dev * car;
      const double t = t0 + static_cast<double>(k) / m.rate;
      const double d = static_cast<double>(steps[static_cast<std::size_t>(k) + n]) + 2 * M_PI * drift * (t - t_mid) / m.rate;
      const double d2 = d * d;
      dev *= std::complex<double>(1 - d2 / 2 + d2 * d2 / 24, d - d * d2 / 6);
      car *= rot;
      if ((k & 1023) == 1023) dev /= std::abs(dev), car /= std::abs(car);
    }
  }
  // Amplitude per block, then a triangular smoothing over ±one symbol.
  std::vector<std::complex<double>> za(static_cast<std::size_t>(nblk));
  std::vector<double> wa(static_cast<std::size_t>(nblk));
  for (long k = 0; k < total; ++k) {
    const long i = s0 + k;
    if (i < 0 || i >= len) continue;
    const auto& r = ref[static_cast<std::size_t>(k)];
    za[static_cast<std::size_t>(k / blk)] += static_cast<double>(x[static_cast<std::size_t>(i)]) * std::conj(r);
    wa[static_cast<std::size_t>(k / blk)] += std::norm(r);
  }
  const int half = 32;
  std::vector<std::complex<double>> amp(static_cast<std::size_t>(nblk));
  for (long b = 0; b < nblk; ++b) {
    std::complex<double> zs(0, 0);
    double ws = 0;
    for (long d = -half; d <= half; ++d) {
      const long q = b + d;
      if (q < 0 || q >= nblk) continue;
      const double w = static_cast<double>(half + 1 - std::labs(d));
      zs += w * za[static_cast<std::size_t>(q)];
      ws += w * wa[static_cast<std::size_t>(q)];
    }
    amp[static_cast<std::size_t>(b)] = ws > 0 ? 2.0 * zs / ws : std::complex<double>(0, 0);
  }
  for (long k = 0; k < total; ++k) {
    const long i = s0 + k;
    if (i < 0 || i >= len) continue;
    // Linear between block centres.
    const double pos = (static_cast<double>(k) + 0.5) / blk - 0.5;
    const long b = std::clamp(static_cast<long>(std::floor(pos)), 0L, nblk - 1);
    const long b2 = std::min(b + 1, nblk - 1);
    const double f = std::clamp(pos - static_cast<double>(b), 0.0, 1.0);
    const auto a = (1 - f) * amp[static_cast<std::size_t>(b)] + f * amp[static_cast<std::size_t>(b2)];
    x[static_cast<std::size_t>(i)] -= static_cast<float>((a * ref[static_cast<std::size_t>(k)]).real());
  }
}

std::vector<float> slot_input(std::span<const float> in, int rate, const Mode& m) {
  double energy = 0;
  for (float v : in) energy += static_cast<double>(v) * v;
  std::vector<float> x;
  if (energy > 0 && std::isfinite(energy)) {
    if (std::fabs(rate - m.rate) < 1e-6) x.assign(in.begin(), in.end());
    else x = resample(in, rate, m.rate, kKeepHz);
  }
  return x;
}

std::size_t transform_length(std::size_t samples, const Mode& m) {
  return std::max<std::size_t>(static_cast<std::size_t>(m.min_n),
                               next_pow2(samples + static_cast<std::size_t>(-m.t_min * m.rate) + 4 * static_cast<std::size_t>(m.nsps)));
}

std::vector<FtxDecode> decode_slot(std::span<const float> in, int rate, bool ft4, CallTable& calls,
                                   std::string_view my_call, std::size_t max_results) {
  std::vector<FtxDecode> out;
  if (!in.empty() && rate > 0 && max_results > 0) {
    const Mode& m = mode(ft4);
    std::vector<float> x = slot_input(in, rate, m);
    const long len = static_cast<long>(x.size());
    if (len >= static_cast<long>(m.nsps) * 16) {
      const std::vector<ApHint> hints = make_hints(my_call, ft4, calls);
      const std::size_t N = transform_length(x.size(), m);
      SeenTable seen;
      std::vector<Found> done;
      std::vector<Tried> failed;
      // The tables and buffers of this slot length, kept for the process; a
      // second caller at the same time gets its own.
      Workspace& shared = workspace(m, N);
      std::unique_lock ws_lock(shared.busy, std::try_to_lock);
      std::optional<Workspace> own;
      if (!ws_lock.owns_lock()) own.emplace(m, N);
      Workspace& ws = own ? *own : shared;
      const double tone = m.tone();
      for (int pass = 0; pass < m.passes && out.size() < max_results; ++pass) {
        const std::size_t before = done.size();
        // Decodes of this pass are taken out only for the next one, so a
        // failure now is retried when anything in its band decodes from here on.
        const Spectrogram sg = make_spectrogram(x, m);
        const std::vector<Candidate> cands = find_candidates(sg, m);
        if (cands.empty()) break;
        std::fill(ws.padded.begin(), ws.padded.end(), 0.0f);
        std::copy_n(x.begin(), std::min<std::size_t>(x.size(), N), ws.padded.begin());
        real_fft(ws.padded.data(), N, ws.spectrum);
        ws.dem.use(ws.spectrum.data(), len);
        const Demodulator& dem = ws.dem;
        for (const Candidate& c : cands) {
          if (out.size() >= max_results) break;
          // Another view of a signal decoded already.
          if (std::any_of(done.begin(), done.end(), [&](const Found& d) {
                return std::fabs(c.f - d.f0) < 0.6 * tone && std::fabs(c.t - d.t0) < m.T;
              }))
            continue;
          // Failed before, and nothing has been taken out of its band since.
          if (std::any_of(failed.begin(), failed.end(), [&](const Tried& f) {
                if (std::fabs(c.f - f.f) > 0.6 * tone || std::fabs(c.t - f.t) > 0.5 * m.T) return false;
                for (std::size_t i = f.epoch; i < done.size(); ++i)
                  if (std::fabs(done[i].f0 - c.f) < (m.ntones + 1) * tone) return false;
                return true;
              }))
            continue;
          auto sig = dem.sync(c);
          std::optional<Decoded> dec;
          if (sig) {
            std::array<Llr, 3> sets{};
            for (std::size_t i = 0; i < sets.size(); ++i)
              if (i == 0 && m.ref_reach > 0) dem.soft_bits_ref(*sig, m.ref_reach, kRefScale, sets[i]);
              else dem.soft_bits(*sig, m.windows[i].first, m.windows[i].second, sets[i]);
            // Next to a signal decoded in this pass, whose remains still sit in
            // this pass's spectrum, only plain belief propagation is trusted.
            const bool deep_ok = std::none_of(done.begin() + static_cast<std::ptrdiff_t>(before), done.end(),
                                              [&](const Found& d) { return std::fabs(d.f0 - c.f) < (m.ntones + 1) * tone; });
            dec = decode_bits(sets, ft4, hints, sig->sync, deep_ok);
          }
          if (!dec) {
            failed.push_back({c.t, c.f, before});
            continue;
          }
          auto text = unpack_message(dec->payload, calls);
          if (!text || text->empty()) continue;
          // The same message again right beside its first decode is that
          // signal seen once more, already taken out.
          if (std::any_of(done.begin(), done.end(), [&](const Found& d) {
                return d.payload == dec->payload && std::fabs(sig->f0 - d.f0) < 2.5 * tone && std::fabs(sig->t0 - d.t0) < 2 * m.T;
              }))
            continue;
          subtract(x, m, dec->tones, sig->f0, sig->t0, sig->drift);
          done.push_back({sig->t0, sig->f0, sig->drift, done.size(), dec->payload});
          if (!seen.insert(dec->payload)) continue;
          const float snr = std::clamp(estimate_snr(*sig, m, dec->tones), -26.0f, 30.0f);
          FtxDecode& r = out.emplace_back();
          r.snr = snr;
          r.dt = static_cast<float>(sig->t0 - 0.5);
          r.freq = static_cast<float>(sig->f0);
          r.score = static_cast<std::int32_t>(std::lround((snr + 27.0f) / 0.8f));
          r.text = text->substr(0, kMaxText);
          r.ap = dec->ap;
        }
        if (done.size() == before) break;
      }
    }
  }
  calls.age();
  return out;
}

}  // namespace quorin::codecs::ftx
