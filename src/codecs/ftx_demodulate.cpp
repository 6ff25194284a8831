// Demodulation of one FT8/FT4 candidate: cut from one long transform of the
// slot as a narrow complex baseband, synchronised finely in time, frequency
// and drift, and turned into soft bits from one, two and three symbols (or,
// for FT4, against a phase reference).
#include <algorithm>
#include <bit>
#include <cmath>

#include "codecs/ftx_decoder.hpp"

namespace quorin::codecs::ftx {
namespace {

// Weight of the likelihood-ratio soft bits before belief propagation.
constexpr float kLlrGain = 1.4f;
// Fine timing and frequency: steps of 1/8 sample and 1/8 of the search
// step either side, phases added coherently over blocks of this length.
constexpr int kFineTau = 12, kFineEps = 12;
constexpr double kFineBlockS = 1.2;

// e^x for x ≤ 0 to about 1e−4 relative, through 2^x split into its whole
// and fractional parts; soft bits need no more.
inline float fast_exp_neg(float x) {
  if (x < -80.0f) return 0.0f;
  const float y = x * 1.44269504f;
  const float fl = std::floor(y);
  const float f = y - fl;
  const float p = 1.0f + f * (0.69314718f + f * (0.24022650f + f * (0.05550411f + f * (0.00961813f + f * 0.00133336f))));
  const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<int>(fl) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// Sum over blocks of `block` values of |Σ d_j·r_j|²: phases added coherently
// within a block, powers across blocks.
float block_power(const cf* d, const cf* r, int n, int block) {
  float p = 0;
  for (int j0 = 0; j0 < n; j0 += block) {
    const int j1 = std::min(n, j0 + block);
    float ar = 0, ai = 0;
    for (int j = j0; j < j1; ++j) {
      ar += d[j].real() * r[j].real() - d[j].imag() * r[j].imag();
      ai += d[j].real() * r[j].imag() + d[j].imag() * r[j].real();
    }
    p += ar * ar + ai * ai;
  }
  return p;
}

}  // namespace

Demodulator::Demodulator(const Mode& m, std::size_t n) : m_(m), N_(static_cast<long>(n)) {
  nbb_ = static_cast<int>(N_ * m.bb_sps / m.nsps);
  bin_hz_ = m.rate / static_cast<double>(N_);
  bb_plan_ = &fft_plan(static_cast<std::size_t>(nbb_));
  // Pass band: the tones and a tone and a half either side, cosine edges.
  window_.resize(static_cast<std::size_t>(nbb_));
  const double lo = -1.5 * m.tone(), hi = (m.ntones + 0.5) * m.tone(), edge = 0.75 * m.tone();
  for (int j = 0; j < nbb_; ++j) {
    const int jj = j < nbb_ / 2 ? j : j - nbb_;
    const double f = jj * bin_hz_;
    double w = 0;
    if (f >= lo && f <= hi) w = 1;
    else if (f > lo - edge && f < lo) w = 0.5 * (1 + std::cos(M_PI * (lo - f) / edge));
    else if (f > hi && f < hi + edge) w = 0.5 * (1 + std::cos(M_PI * (f - hi) / edge));
    window_[static_cast<std::size_t>(j)] = static_cast<float>(w);
  }
  // Tone references for one symbol at each frequency offset of the fine search.
  nf_ = static_cast<int>(std::lround(2 * (m.f_search + m.max_drift * m.T * m.nsym / 2) / m.f_step)) + 1;
  ref_.resize(static_cast<std::size_t>(nf_) * static_cast<std::size_t>(m.ntones) * static_cast<std::size_t>(m.bb_sps));
  for (int fi = 0; fi < nf_; ++fi)
    for (int k = 0; k < m.ntones; ++k)
      for (int n = 0; n < m.bb_sps; ++n) {
        const double f = k * m.tone() + offset_hz(fi);
        const double a = -2 * M_PI * f * n / m.bb_rate();
        ref_[(static_cast<std::size_t>(fi) * static_cast<std::size_t>(m.ntones) + static_cast<std::size_t>(k)) * static_cast<std::size_t>(m.bb_sps) +
             static_cast<std::size_t>(n)] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
      }
  // Phase tables of the time/frequency searches: the same for every
  // candidate of a pass, so built here once.
  auto unit = [](double cycles) { return cf(static_cast<float>(std::cos(2 * M_PI * cycles)), static_cast<float>(std::sin(2 * M_PI * cycles))); };
  const std::size_t nsym = static_cast<std::size_t>(m.nsym);
  tau_rot_.resize(2 * kFineTau + 1);
  for (int ti = -kFineTau; ti <= kFineTau; ++ti)
    for (int k = 0; k < m.ntones; ++k) tau_rot_[static_cast<std::size_t>(ti + kFineTau)][static_cast<std::size_t>(k)] = unit(k * (ti / 8.0) / m.bb_sps);
  const double eps_step = m.f_step / 8.0;
  eps_rot_.resize((2 * kFineEps + 1) * nsym);
  for (int ei = -kFineEps; ei <= kFineEps; ++ei)
    for (int j = 0; j < m.nsym; ++j) eps_rot_[static_cast<std::size_t>(ei + kFineEps) * nsym + static_cast<std::size_t>(j)] = unit(-ei * eps_step * (j + 0.5) * m.T);
  if (m.wide_shift > 0) {
    wide_ne_ = static_cast<int>(std::lround(m.wide_eps_hz / 0.25));
    wide_er_.resize(static_cast<std::size_t>(2 * wide_ne_ + 1) * nsym);
    for (int ei = -wide_ne_; ei <= wide_ne_; ++ei)
      for (int j = 0; j < m.nsym; ++j) {
        const double cyc = -ei * 0.25 * (j + 0.5) * m.T;
        wide_er_[static_cast<std::size_t>(ei + wide_ne_) * nsym + static_cast<std::size_t>(j)] =
            cf(static_cast<float>(std::cos(2 * M_PI * cyc)), static_cast<float>(std::sin(2 * M_PI * cyc)));
      }
    // The wide offset's rotation of the baseband, by sample distance from
    // the symbol start; the reach covers every start the search can pick.
    const int span_t = m.bb_sps / 8 + 2;
    wide_nlo_ = -(m.bb_sps + 2 * span_t + 16);
    const int nhi = (m.nsym + 1) * m.bb_sps + 2 * span_t + 16;
    wide_nn_ = nhi - wide_nlo_ + 1;
    wide_rot_.resize(static_cast<std::size_t>(2 * wide_ne_ + 1) * static_cast<std::size_t>(wide_nn_));
    for (int ei = -wide_ne_; ei <= wide_ne_; ++ei) {
      const double w = -2 * M_PI * (ei * 0.25) / m.bb_rate();
      cf* r = &wide_rot_[static_cast<std::size_t>(ei + wide_ne_) * static_cast<std::size_t>(wide_nn_)];
      for (int n = 0; n < wide_nn_; ++n) {
        const double a = w * static_cast<double>(n + wide_nlo_);
        r[n] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
      }
    }
  }
}

std::optional<Signal> Demodulator::sync(const Candidate& cand) const {
  const Mode& m = m_;
  const long k0 = std::lround(cand.f / bin_hz_);
  // One buffer for every candidate of the pass, each element written here.
  std::vector<cf>& bb = bb_;
  bb.resize(static_cast<std::size_t>(nbb_));
  for (int j = 0; j < nbb_; ++j) {
    const int jj = j < nbb_ / 2 ? j : j - nbb_;
    const long k = k0 + jj;
    if (k <= 0 || k >= N_ / 2) {
      bb[static_cast<std::size_t>(j)] = cf(0, 0);
      continue;
    }
    bb[static_cast<std::size_t>(j)] = X_[static_cast<std::size_t>(k)] * window_[static_cast<std::size_t>(j)];
  }
  // Inverse through the forward transform.
  for (auto& v : bb) v = std::conj(v);
  bb_plan_->forward(bb.data());
  const double base_hz = static_cast<double>(k0) * bin_hz_;
  const double bbr = m.bb_rate();
  const int sps = m.bb_sps;
  const int centre = (nf_ - 1) / 2;
  const long s_coarse = std::lround(cand.t * bbr);
  const int span_t = sps / 8 + 2;
  // The stretch of baseband the candidate can occupy, unwrapped.
  const long lo = s_coarse - span_t - 4 - sps;
  const long hi = s_coarse + static_cast<long>(m.nsym + 1) * sps + span_t + 4;
  std::vector<cf> seg(static_cast<std::size_t>(hi - lo));
  for (long i = lo; i < hi; ++i) seg[static_cast<std::size_t>(i - lo)] = std::conj(bb[wrap(i)]);
  auto corr = [&](long s0, int k, int fi) {
    const cf* r = &ref_[(static_cast<std::size_t>(fi) * static_cast<std::size_t>(m.ntones) + static_cast<std::size_t>(k)) * static_cast<std::size_t>(sps)];
    const cf* x = &seg[static_cast<std::size_t>(s0 - lo)];
    cf acc(0, 0);
    for (int n = 0; n < sps; ++n) acc += x[n] * r[n];
    return acc;
  };
  auto sym_present = [&](long s0, int j) {
    const double t = static_cast<double>(s0 + static_cast<long>(j) * sps) / bbr;
    return t + 0.5 * m.T > 0 && t + 0.5 * m.T < static_cast<double>(len_) / m.rate;
  };
  auto sync_power = [&](long s0, int fi) {
    float p = 0;
    for (const auto& [sym, tone] : m.sync)
      if (sym_present(s0, sym)) p += std::norm(corr(s0 + static_cast<long>(sym) * sps, tone, fi));
    return p;
  };
  // 1. Time, at the candidate's frequency.
  long best_s = s_coarse;
  float best = -1;
  for (int d = -span_t; d <= span_t; ++d) {
    const float p = sync_power(s_coarse + d, centre);
    if (p > best) best = p, best_s = s_coarse + d;
  }
  // 2. Frequency and drift: each Costas group's power over the frequencies it
  // can reach, then the line through the groups that collects the most.
  const int ng = static_cast<int>(m.groups.size());
  const double t_mid = (m.nsym / 2.0) * m.T;
  const int half_f = static_cast<int>(std::lround(m.f_search / m.f_step));
  std::vector<std::vector<float>> gp(static_cast<std::size_t>(ng), std::vector<float>(static_cast<std::size_t>(nf_), -1.0f));
  std::vector<double> gt(static_cast<std::size_t>(ng));
  for (int g = 0; g < ng; ++g) {
    const auto& grp = m.groups[static_cast<std::size_t>(g)];
    gt[static_cast<std::size_t>(g)] = (grp.front() + grp.size() / 2.0) * m.T - t_mid;
    const int reach = half_f + static_cast<int>(std::ceil(m.max_drift * std::fabs(gt[static_cast<std::size_t>(g)]) / m.f_step));
    for (int fi = std::max(0, centre - reach); fi <= std::min(nf_ - 1, centre + reach); ++fi) {
      float p = 0;
      for (int sym : grp)
        if (sym_present(best_s, sym)) p += std::norm(corr(best_s + static_cast<long>(sym) * sps, m.known[static_cast<std::size_t>(sym)], fi));
      gp[static_cast<std::size_t>(g)][static_cast<std::size_t>(fi)] = p;
    }
  }
  double best_f = 0, best_d = 0;
  best = -1;
  const int nd = m.max_drift > 0 ? 8 : 0;
  for (int di = -nd; di <= nd; ++di) {
    const double drift = m.max_drift * di / std::max(nd, 1);
    for (int fi = centre - half_f; fi <= centre + half_f; ++fi) {
      float p = 0;
      for (int g = 0; g < ng; ++g) {
        const int gi = fi + static_cast<int>(std::lround(drift * gt[static_cast<std::size_t>(g)] / m.f_step));
        if (gi >= 0 && gi < nf_) p += std::max(0.0f, gp[static_cast<std::size_t>(g)][static_cast<std::size_t>(gi)]);
      }
      // A drift must earn its keep over a steady tone.
      if (di != 0) p *= m.drift_keep;
      if (p > best) best = p, best_f = offset_hz(fi), best_d = drift;
    }
  }
  // 3. Take frequency offset and drift out of the baseband, then time again.
  {
    const double dt = 1.0 / bbr;
    const double t_c = static_cast<double>(best_s) / bbr + t_mid;
    const double t_lo = static_cast<double>(lo) * dt;
    const double ph0 = -2 * M_PI * (best_f * t_lo + 0.5 * best_d * (t_lo - t_c) * (t_lo - t_c));
    std::complex<double> rot(std::cos(ph0), std::sin(ph0));
    // Phase step from sample i to i + 1, and how it changes per sample.
    const double st0 = -2 * M_PI * (best_f * dt + best_d * ((t_lo - t_c) * dt + 0.5 * dt * dt));
    const double st1 = -2 * M_PI * best_d * dt * dt;
    std::complex<double> step(std::cos(st0), std::sin(st0));
    const std::complex<double> step2(std::cos(st1), std::sin(st1));
    for (std::size_t i = 0; i < seg.size(); ++i) {
      seg[i] *= cf(static_cast<float>(rot.real()), static_cast<float>(rot.imag()));
      rot *= step;
      step *= step2;
    }
  }
  long s1 = best_s;
  best = -1;
  for (int d = -2; d <= 2; ++d) {
    const long s0 = std::clamp(best_s + d, lo + sps, hi - static_cast<long>(m.nsym + 1) * sps);
    const float p = sync_power(s0, centre);
    if (p > best) best = p, s1 = s0;
  }
  // 3b. Where the sync symbols are few, time and frequency from them alone
  // stray by a fifth of a symbol and a few hertz at low SNR: search wider
  // with all symbols (the strongest tone of each data symbol), whole
  // samples of time and quarter hertz, phases added over blocks.
  double wide_eps = 0;
  if (m.wide_shift > 0) {
    std::vector<int> tone_at(static_cast<std::size_t>(m.nsym), -1);
    for (int j = 0; j < m.nsym; ++j) {
      if (!sym_present(s1, j)) continue;
      int k = m.known[static_cast<std::size_t>(j)];
      if (k < 0) {
        float top = -1;
        for (int q = 0; q < m.ntones; ++q) {
          const float p = std::norm(corr(s1 + static_cast<long>(j) * sps, q, centre));
          if (p > top) top = p, k = q;
        }
      }
      tone_at[static_cast<std::size_t>(j)] = k;
    }
    const int ne = wide_ne_;
    const int blk = std::max(1, static_cast<int>(std::lround(kFineBlockS / m.T)));
    const int nd = 2 * m.wide_shift + 1;
    std::vector<cf> cd(static_cast<std::size_t>(nd) * static_cast<std::size_t>(m.nsym));
    for (int d = -m.wide_shift; d <= m.wide_shift; ++d) {
      cf* row = &cd[static_cast<std::size_t>(d + m.wide_shift) * static_cast<std::size_t>(m.nsym)];
      for (int j = 0; j < m.nsym; ++j) {
        const int k = tone_at[static_cast<std::size_t>(j)];
        row[j] = k >= 0 && sym_present(s1 + d, j) ? corr(s1 + d + static_cast<long>(j) * sps, k, centre) : cf(0, 0);
      }
    }
    auto wide_power = [&](int d, int ei) {
      return block_power(&cd[static_cast<std::size_t>(d + m.wide_shift) * static_cast<std::size_t>(m.nsym)],
                         &wide_er_[static_cast<std::size_t>(ei + ne) * static_cast<std::size_t>(m.nsym)], m.nsym, blk);
    };
    // Every shift on a 1 Hz grid, then the quarter hertz around the best.
    float wbest = -1;
    long wd = 0;
    int we = 0;
    for (int d = -m.wide_shift; d <= m.wide_shift; ++d)
      for (int ei = -ne; ei <= ne; ei += 4) {
        const float p = wide_power(d, ei);
        if (p > wbest) wbest = p, wd = d, we = ei;
      }
    {
      const long d0 = wd;
      const int e0 = we;
      for (long d = std::max<long>(d0 - 1, -m.wide_shift); d <= std::min<long>(d0 + 1, m.wide_shift); ++d)
        for (int ei = std::max(e0 - 3, -ne); ei <= std::min(e0 + 3, ne); ++ei) {
          if ((ei - e0) % 4 == 0 && (ei + ne) % 4 == 0) continue;  // on the grid: seen
          const float p = wide_power(static_cast<int>(d), ei);
          if (p > wbest) wbest = p, wd = d, we = ei;
        }
    }
    s1 += wd;
    wide_eps = we * 0.25;
    if (we != 0) {
      // Take the offset out of the baseband, phase zero at sample s1.
      const double w = -2 * M_PI * wide_eps / bbr;
      const cf* r = &wide_rot_[static_cast<std::size_t>(we + ne) * static_cast<std::size_t>(wide_nn_)];
      for (long i = lo; i < hi; ++i) {
        const long n = i - s1 - wide_nlo_;
        if (n >= 0 && n < wide_nn_) {
          seg[static_cast<std::size_t>(i - lo)] *= r[n];
        } else {
          const double a = w * static_cast<double>(i - s1);
          seg[static_cast<std::size_t>(i - lo)] *= cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
      }
    }
  }
  Signal s;
  s.c.resize(static_cast<std::size_t>(m.nsym));
  s.present.resize(static_cast<std::size_t>(m.nsym));
  for (int j = 0; j < m.nsym; ++j) {
    s.present[static_cast<std::size_t>(j)] = sym_present(s1, j);
    for (int k = 0; k < m.ntones; ++k) s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] = corr(s1 + static_cast<long>(j) * sps, k, centre);
  }
  // 4. Sub-sample timing and the last fraction of a hertz, from the phases of
  // all symbols (known tones, and the strongest tone of each data symbol)
  // added coherently over blocks of a second or so.
  // The phase of symbol j, tone k, moves by k·τ/sps cycles with the timing
  // and by −ε·t_j with the frequency; both are tabulated once.
  const int kTau = kFineTau, kEps = kFineEps;
  const auto& tau_rot = tau_rot_;
  const double eps_step = m.f_step / 8.0;
  const std::vector<cf>& eps_rot = eps_rot_;
  std::vector<int> tone_of(static_cast<std::size_t>(m.nsym), -1);
  for (int j = 0; j < m.nsym; ++j) {
    if (!s.present[static_cast<std::size_t>(j)]) continue;
    int k = m.known[static_cast<std::size_t>(j)];
    if (k < 0) {
      k = 0;
      for (int q = 1; q < m.ntones; ++q)
        if (std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(q)]) > std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)])) k = q;
    }
    tone_of[static_cast<std::size_t>(j)] = k;
  }
  const int block = std::max(1, static_cast<int>(std::lround(kFineBlockS / m.T)));
  std::vector<cf> dj(static_cast<std::size_t>(m.nsym));
  int dj_tau = kTau + 1;  // timing step dj holds
  auto fine_power = [&](int ti, int ei) {
    if (ti != dj_tau) {
      const auto& tr = tau_rot[static_cast<std::size_t>(ti + kTau)];
      for (int j = 0; j < m.nsym; ++j) {
        const int k = tone_of[static_cast<std::size_t>(j)];
        dj[static_cast<std::size_t>(j)] = k >= 0 ? s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] * tr[static_cast<std::size_t>(k)] : cf(0, 0);
      }
      dj_tau = ti;
    }
    return block_power(dj.data(), &eps_rot[static_cast<std::size_t>(ei + kEps) * static_cast<std::size_t>(m.nsym)], m.nsym, block);
  };
  // A grid of every third step, then every step around its best: the power
  // is smooth over three steps of either.
  int bt = 0, be = 0;
  best = -1;
  for (int ti = -kTau; ti <= kTau; ti += 3)
    for (int ei = -kEps; ei <= kEps; ei += 3) {
      const float p = fine_power(ti, ei);
      if (p > best) best = p, bt = ti, be = ei;
    }
  {
    const int t0 = bt, e0 = be;
    for (int ti = std::max(t0 - 2, -kTau); ti <= std::min(t0 + 2, kTau); ++ti)
      for (int ei = std::max(e0 - 2, -kEps); ei <= std::min(e0 + 2, kEps); ++ei) {
        if (ti == t0 && ei == e0) continue;
        const float p = fine_power(ti, ei);
        if (p > best) best = p, bt = ti, be = ei;
      }
  }
  const double best_tau = bt / 8.0, best_eps = be * eps_step;
  for (int j = 0; j < m.nsym; ++j)
    for (int k = 0; k < m.ntones; ++k)
      s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] *=
          tau_rot[static_cast<std::size_t>(bt + kTau)][static_cast<std::size_t>(k)] * eps_rot[static_cast<std::size_t>(be + kEps) * static_cast<std::size_t>(m.nsym) + static_cast<std::size_t>(j)];
  // Noise per tone: the median power of the data symbols' tones, as for
  // exponential noise.
  std::vector<float> pw;
  for (int j : m.data_pos)
    if (s.present[static_cast<std::size_t>(j)])
      for (int k = 0; k < m.ntones; ++k) pw.push_back(std::norm(s.c[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)]));
  if (pw.size() < static_cast<std::size_t>(m.ntones * 20)) return std::nullopt;
  std::nth_element(pw.begin(), pw.begin() + static_cast<std::ptrdiff_t>(pw.size() / 2), pw.end());
  s.noise = std::max(pw[pw.size() / 2] / 0.693f, 1e-30f);
  {
    double ps = 0;
    int n = 0;
    for (const auto& [sym, tone] : m.sync)
      if (s.present[static_cast<std::size_t>(sym)]) ps += std::norm(s.c[static_cast<std::size_t>(sym)][static_cast<std::size_t>(tone)]), ++n;
    s.amp = static_cast<float>(std::sqrt(std::max(ps / std::max(n, 1) - s.noise, 0.1 * s.noise)));
  }
  s.t0 = (static_cast<double>(s1) + best_tau) / bbr;
  s.f0 = base_hz + best_f + wide_eps + best_eps;
  s.drift = best_d;
  // Fine sync: power of the Costas tones over the mean of the others.
  {
    double sig = 0, oth = 0;
    int n = 0;
    for (const auto& [sym, tone] : m.sync) {
      if (!s.present[static_cast<std::size_t>(sym)]) continue;
      for (int k = 0; k < m.ntones; ++k) {
        const double p = std::norm(s.c[static_cast<std::size_t>(sym)][static_cast<std::size_t>(k)]);
        if (k == tone) sig += p;
        else oth += p;
      }
      ++n;
    }
    s.sync = oth > 0 ? static_cast<float>(sig * (m.ntones - 1) / oth) : 0.0f;
  }
  return s;
}

void Demodulator::soft_bits(const Signal& s, int before, int after, Llr& llr) const {
  const Mode& m = m_;
  const int nt = m.ntones;
  auto here = [&](int j) { return j >= 0 && j < m.nsym && s.present[static_cast<std::size_t>(j)]; };
  // Likelihood of each tone of a symbol, summed over the tones of its
  // neighbours in the window (joined coherently): exp(gain·|sum|) relative to
  // the largest term. The gain (signal amplitude over noise power) normalises
  // the bits to the candidate's SNR and holds for any window length.
  const float gain = 2.0f * s.amp / s.noise;
  std::vector<float> x;
  std::size_t bit = 0;
  for (int j : m.data_pos) {
    if (!here(j)) {
      for (int b = 0; b < m.bps; ++b) llr[bit++] = 0.0f;
      continue;
    }
    // The window: a two-symbol one takes the symbol before where the one
    // after is missing; a known tone is taken as it is.
    int lo = j - before, hi = j + after;
    if (before + after == 1 && !here(hi) && here(lo - 1)) --lo, --hi;
    struct Nb {
      int j, lo, n;
    };
    std::array<Nb, 6> nbs{};
    int nn = 0, combos = 1;
    for (int q = lo; q <= hi; ++q) {
      if (q == j || !here(q) || nn == static_cast<int>(nbs.size())) continue;
      const int k = m.known[static_cast<std::size_t>(q)];
      nbs[static_cast<std::size_t>(nn++)] = {q, k >= 0 ? k : 0, k >= 0 ? 1 : nt};
      combos *= k >= 0 ? 1 : nt;
    }
    x.resize(static_cast<std::size_t>(nt * combos));
    float top = -1e30f;
    const auto& cj = s.c[static_cast<std::size_t>(j)];
    // Sum of the neighbours' amplitudes for each combination of their tones.
    std::vector<cf> nsum(static_cast<std::size_t>(combos), cf(0, 0));
    for (int c = 0; c < combos; ++c) {
      int r = c;
      cf acc(0, 0);
      for (int i = 0; i < nn; ++i) {
        const Nb& nb = nbs[static_cast<std::size_t>(i)];
        acc += s.c[static_cast<std::size_t>(nb.j)][static_cast<std::size_t>(nb.lo + r % nb.n)];
        r /= nb.n;
      }
      nsum[static_cast<std::size_t>(c)] = acc;
    }
    for (int k = 0; k < nt; ++k)
      for (int c = 0; c < combos; ++c) {
        const float e = gain * std::sqrt(std::norm(cj[static_cast<std::size_t>(k)] + nsum[static_cast<std::size_t>(c)]));
        x[static_cast<std::size_t>(k * combos + c)] = e;
        top = std::max(top, e);
      }
    std::array<float, 8> mt{};
    for (int k = 0; k < nt; ++k) {
      float sum = 0;
      for (int c = 0; c < combos; ++c) sum += fast_exp_neg(x[static_cast<std::size_t>(k * combos + c)] - top);
      mt[static_cast<std::size_t>(k)] = sum;
    }
    for (int b = 0; b < m.bps; ++b) {
      float one = 0, zero = 0;
      for (int k = 0; k < nt; ++k) {
        const bool set = (m.value_of[static_cast<std::size_t>(k)] >> (m.bps - 1 - b)) & 1;
        (set ? one : zero) += mt[static_cast<std::size_t>(k)];
      }
      llr[bit++] = kLlrGain * (std::log(one + 1e-30f) - std::log(zero + 1e-30f));
    }
  }
}

// Soft bits against a phase reference: the expected signal of the symbols
// around each one (their amplitudes weighted by their own tone likelihoods)
// is added to each tone of the symbol, so that symbol is detected almost
// coherently against a long stretch of the transmission.
void Demodulator::soft_bits_ref(const Signal& s, int reach, float scale, Llr& llr) const {
  const Mode& m = m_;
  const int nt = m.ntones;
  const float gain = 2.0f * s.amp / s.noise;
  std::vector<cf> e(static_cast<std::size_t>(m.nsym), cf(0, 0));
  for (int j = 0; j < m.nsym; ++j) {
    if (!s.present[static_cast<std::size_t>(j)]) continue;
    const auto& c = s.c[static_cast<std::size_t>(j)];
    const int known = m.known[static_cast<std::size_t>(j)];
    if (known >= 0) {
      e[static_cast<std::size_t>(j)] = c[static_cast<std::size_t>(known)];
      continue;
    }
    std::array<float, 8> v{};
    float top = -1e30f;
    for (int k = 0; k < nt; ++k) top = std::max(top, v[static_cast<std::size_t>(k)] = gain * std::sqrt(std::norm(c[static_cast<std::size_t>(k)])));
    float sum = 0;
    cf acc(0, 0);
    for (int k = 0; k < nt; ++k) {
      const float p = fast_exp_neg(v[static_cast<std::size_t>(k)] - top);
      sum += p;
      acc += p * c[static_cast<std::size_t>(k)];
    }
    e[static_cast<std::size_t>(j)] = acc / sum;
  }
  std::size_t bit = 0;
  for (int j : m.data_pos) {
    if (!s.present[static_cast<std::size_t>(j)]) {
      for (int b = 0; b < m.bps; ++b) llr[bit++] = 0.0f;
      continue;
    }
    cf r(0, 0);
    for (int q = std::max(0, j - reach); q <= std::min(m.nsym - 1, j + reach); ++q)
      if (q != j) r += e[static_cast<std::size_t>(q)];
    r *= scale;
    const auto& c = s.c[static_cast<std::size_t>(j)];
    std::array<float, 8> v{};
    float top = -1e30f;
    for (int k = 0; k < nt; ++k) top = std::max(top, v[static_cast<std::size_t>(k)] = gain * std::sqrt(std::norm(c[static_cast<std::size_t>(k)] + r)));
    for (int b = 0; b < m.bps; ++b) {
      float one = 0, zero = 0;
      for (int k = 0; k < nt; ++k) {
        const bool set = (m.value_of[static_cast<std::size_t>(k)] >> (m.bps - 1 - b)) & 1;
        (set ? one : zero) += fast_exp_neg(v[static_cast<std::size_t>(k)] - top);
      }
      llr[bit++] = kLlrGain * (std::log(one + 1e-30f) - std::log(zero + 1e-30f));
    }
  }
}

}  // namespace quorin::codecs::ftx
