// The candidate search of the FT8/FT4 slot decoder: the mode tables, the
// slot's spectrogram and the Costas sync search, measured as the ratio of the
// sync tone to the other tones of its symbol, so a strong signal does not
// bury weak candidates.
#include <algorithm>
#include <cmath>

#include "codecs/ftx_decoder.hpp"

namespace quorin::codecs::ftx {
namespace {

// Weight of the sync's standing (in spreads above the slot's median) beside
// the presence score when candidates are ranked.
constexpr float kSyncWeight = 0.5f;

Mode make_mode(bool ft4) {
  Mode m;
  if (!ft4) {
    m.T = 0.16, m.ntones = 8, m.nsym = 79, m.bps = 3, m.rate = 12800, m.nsps = 2048, m.bb_sps = 32;
    m.min_n = 1 << 18, m.t_min = -2.5, m.t_max = 3.0, m.f_min = 200, m.f_max = 3100;
    m.f_search = 2.5, m.f_step = 0.25, m.max_drift = 1.2, m.passes = 4, m.max_candidates = 300;
    m.min_sync = 1.6f;
    m.windows = {{{1, 1}, {0, 0}, {0, 1}}};
    m.known.assign(79, -1);
    for (int g : {0, 36, 72}) {
      std::vector<int> grp;
      for (int i = 0; i < 7; ++i) {
        m.known[static_cast<std::size_t>(g + i)] = kFt8Costas[static_cast<std::size_t>(i)];
        m.sync.emplace_back(g + i, kFt8Costas[static_cast<std::size_t>(i)]);
        grp.push_back(g + i);
      }
      m.groups.push_back(grp);
    }
    m.gray = kFt8Gray.data();
  } else {
    m.ft4 = true;
    m.T = 0.048, m.ntones = 4, m.nsym = 105, m.bps = 2, m.rate = 32000.0 / 3.0, m.nsps = 512, m.bb_sps = 16;
    m.min_n = 1 << 17, m.t_min = -1.0, m.t_max = 2.0, m.f_min = 200, m.f_max = 3100;
    m.f_search = 7.0, m.f_step = 1.0, m.max_drift = 1.2, m.passes = 4, m.max_candidates = 300;
    m.min_sync = 1.6f;
    // Only 16 of its 103 symbols are sync: time and frequency are searched
    // again with all of them, a drift must clearly beat a steady tone, the
    // first soft bits are taken against a phase reference of six symbols
    // either side, and ordered statistics start at a lower sync.
    m.windows = {{{0, 0}, {1, 1}, {0, 0}}};
    m.ref_reach = 6;
    m.wide_shift = 4, m.wide_eps_hz = 4.0, m.drift_keep = 0.95f, m.osd_min_sync = 2.4f;
    m.min_score = 2.0f;
    m.known.assign(105, -1);
    m.known[0] = 0;
    m.known[104] = 0;
    for (int g = 0; g < 4; ++g) {
      std::vector<int> grp;
      const int first = 1 + 33 * g;
      for (int i = 0; i < 4; ++i) {
        const int t = kFt4Costas[static_cast<std::size_t>(g)][static_cast<std::size_t>(i)];
        m.known[static_cast<std::size_t>(first + i)] = t;
        m.sync.emplace_back(first + i, t);
        grp.push_back(first + i);
      }
      m.groups.push_back(grp);
    }
    m.gray = kFt4Gray.data();
  }
  for (int j = 0; j < m.nsym; ++j)
    if (m.known[static_cast<std::size_t>(j)] < 0) m.data_pos.push_back(j);
  for (int v = 0; v < m.ntones; ++v) m.value_of[m.gray[v]] = v;
  return m;
}

}  // namespace

// Never destroyed: a slot decode on a background thread may still be running
// while the process exits, and must not find its tables freed under it.
const Mode& mode(bool ft4) {
  static const Mode* const modes = new Mode[2]{make_mode(false), make_mode(true)};
  return modes[ft4 ? 1 : 0];
}

Spectrogram make_spectrogram(const std::vector<float>& x, const Mode& m) {
  Spectrogram s;
  const int n = m.nsps;
  const int nfft = 2 * n;
  s.step = n / 4;
  s.first = static_cast<long>(std::lround(m.t_min * m.rate / s.step)) * s.step;
  const long len = static_cast<long>(x.size());
  s.frames = static_cast<int>((len - s.first) / s.step);
  s.bin_lo = static_cast<int>(std::floor(m.f_min * 2 * m.T)) - 2;
  const int bin_hi = static_cast<int>(std::ceil(m.f_max * 2 * m.T)) + 2 * (m.ntones - 1) + 3;
  s.bins = bin_hi - s.bin_lo;
  if (s.frames <= 0 || s.bins <= 0 || bin_hi >= n) return Spectrogram{};
  s.p.assign(static_cast<std::size_t>(s.frames) * static_cast<std::size_t>(s.bins), 0.0f);
  s.present.assign(static_cast<std::size_t>(s.frames), 0);
  std::vector<cf> z(static_cast<std::size_t>(nfft));
  const FftPlan& plan = fft_plan(static_cast<std::size_t>(nfft));
  auto sample = [&](long i) { return i >= 0 && i < len ? x[static_cast<std::size_t>(i)] : 0.0f; };
  for (int f = 0; f < s.frames; f += 2) {
    const long a = s.first + static_cast<long>(f) * s.step;
    const long b = a + s.step;
    const bool second = f + 1 < s.frames;
    std::fill(z.begin(), z.end(), cf(0, 0));
    for (int i = 0; i < n; ++i) z[static_cast<std::size_t>(i)] = cf(sample(a + i), second ? sample(b + i) : 0.0f);
    plan.forward(z.data());
    float* r1 = &s.p[static_cast<std::size_t>(f) * static_cast<std::size_t>(s.bins)];
    float* r2 = second ? r1 + s.bins : nullptr;
    for (int k = 0; k < s.bins; ++k) {
      const int bin = s.bin_lo + k;
      const cf u = z[static_cast<std::size_t>(bin)];
      const cf v = std::conj(z[static_cast<std::size_t>(nfft - bin)]);
      r1[k] = std::norm(u + v) * 0.25f;
      if (r2) r2[k] = std::norm(u - v) * 0.25f;
    }
    s.present[static_cast<std::size_t>(f)] = a + n > 0 && a < len;
    if (second) s.present[static_cast<std::size_t>(f) + 1] = b + n > 0 && b < len;
  }
  return s;
}

// Noise power of each spectrogram bin: a low percentile over the frames (a
// signal holds a bin for most of an FT4 slot, so the median would follow it),
// scaled to the mean of exponential noise.
std::vector<float> noise_floor(const Spectrogram& s) {
  std::vector<float> out(static_cast<std::size_t>(s.bins), 1e-30f);
  std::vector<float> col;
  for (int b = 0; b < s.bins; ++b) {
    col.clear();
    // Every other frame: neighbours overlap by three quarters and add little.
    for (int f = 0; f < s.frames; f += 2)
      if (s.present[static_cast<std::size_t>(f)]) col.push_back(s.at(f, b));
    if (col.empty()) continue;
    const auto q = col.begin() + static_cast<std::ptrdiff_t>(col.size() * 3 / 10);
    std::nth_element(col.begin(), q, col.end());
    out[static_cast<std::size_t>(b)] = std::max(*q / 0.3567f, 1e-30f);  // −ln(0.7)
  }
  return out;
}

// How clearly an FSK signal occupies the data symbols of a candidate: the
// strongest tone of each data symbol over the noise, summed and taken as a
// z-score against noise alone (for which the strongest of n tones has the
// mean H_n and the variance Σ 1/k² up to n). Unlike the sync ratio, which the
// search maximises over time and frequency, this is measured once, so noise
// candidates score about N(0, 1).
float presence(const Spectrogram& s, const Mode& m, const std::vector<float>& floor, int l, int b) {
  double mean = 0, var = 0;
  for (int k = 1; k <= m.ntones; ++k) mean += 1.0 / k, var += 1.0 / (static_cast<double>(k) * k);
  std::array<float, 8> inv{};
  for (int k = 0; k < m.ntones; ++k) inv[static_cast<std::size_t>(k)] = 1.0f / floor[static_cast<std::size_t>(b + 2 * k)];
  double sum = 0;
  int n = 0;
  for (int j : m.data_pos) {
    const int f = l + 4 * j;
    if (f >= s.frames || !s.present[static_cast<std::size_t>(f)]) continue;
    float top = 0;
    for (int k = 0; k < m.ntones; ++k) top = std::max(top, s.at(f, b + 2 * k) * inv[static_cast<std::size_t>(k)]);
    sum += top - mean;
    ++n;
  }
  return n > 0 ? static_cast<float>(sum / std::sqrt(var * n)) : 0.0f;
}

std::vector<Candidate> find_candidates(const Spectrogram& s, const Mode& m) {
  if (s.frames == 0) return {};
  const std::vector<float> floor = m.min_score > -1e9f ? noise_floor(s) : std::vector<float>{};
  const int nt = m.ntones;
  // Power of all tones of a symbol starting at each bin.
  const int nb = s.bins - 2 * (nt - 1);
  std::vector<float> all(static_cast<std::size_t>(s.frames) * static_cast<std::size_t>(nb));
  for (int f = 0; f < s.frames; ++f)
    for (int b = 0; b < nb; ++b) {
      float sum = 0;
      for (int k = 0; k < nt; ++k) sum += s.at(f, b + 2 * k);
      all[static_cast<std::size_t>(f) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)] = sum;
    }
  const int lags = static_cast<int>(std::lround((m.t_max - m.t_min) / (m.T / 4))) + 1;
  const int min_symbols = static_cast<int>(m.groups[0].size());
  auto score = [&](int l, int b) -> float {
    float sig = 0, tot = 0;
    int n = 0;
    for (const auto& [sym, tone] : m.sync) {
      const int f = l + 4 * sym;
      if (f >= s.frames || !s.present[static_cast<std::size_t>(f)]) continue;
      sig += s.at(f, b + 2 * tone);
      tot += all[static_cast<std::size_t>(f) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)];
      ++n;
    }
    if (n < min_symbols || tot <= sig) return 0.0f;
    return sig * static_cast<float>(nt - 1) / (tot - sig);
  };
  // Only starting bins whose tone 0 lies in the searched range.
  const int b_first = std::max(0, static_cast<int>(std::ceil(m.f_min * 2 * m.T)) - s.bin_lo);
  const int b_last = std::min(nb - 1, static_cast<int>(std::floor(m.f_max * 2 * m.T)) - s.bin_lo);
  std::vector<float> sc(static_cast<std::size_t>(lags) * static_cast<std::size_t>(nb), 0.0f);
  for (int l = 0; l < lags; ++l)
    for (int b = std::max(0, b_first - 1); b <= std::min(nb - 1, b_last + 1); ++b)
      sc[static_cast<std::size_t>(l) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)] = score(l, b);
  auto at = [&](int l, int b) { return sc[static_cast<std::size_t>(l) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(b)]; };
  std::vector<Candidate> c;
  for (int b = b_first; b <= b_last; ++b) {
    // The two best peaks in time of each bin, each a peak across frequency too.
    int best[2] = {-1, -1};
    for (int l = 0; l < lags; ++l) {
      const float v = at(l, b);
      if (v < m.min_sync) continue;
      if ((l > 0 && at(l - 1, b) > v) || (l + 1 < lags && at(l + 1, b) >= v)) continue;
      if ((b > 0 && at(l, b - 1) > v) || (b + 1 < nb && at(l, b + 1) >= v)) continue;
      if (best[0] < 0 || v > at(best[0], b)) {
        best[1] = best[0];
        best[0] = l;
      } else if (best[1] < 0 || v > at(best[1], b)) {
        best[1] = l;
      }
    }
    for (int l : best)
      if (l >= 0) {
        Candidate cand{static_cast<double>(s.first + static_cast<long>(l) * s.step) / m.rate, (s.bin_lo + b) / (2 * m.T), at(l, b)};
        if (m.min_score > -1e9f) cand.presence = presence(s, m, floor, l, b);
        c.push_back(cand);
      }
  }
  if (m.min_score > -1e9f && c.size() >= 8) {
    // Ranked by presence and by how far the sync stands out of this slot's
    // candidates (most of which are noise): median and spread of their syncs.
    std::vector<float> v(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) v[i] = c[i].sync;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    const float med = *mid;
    for (float& x : v) x = std::fabs(x - med);
    std::nth_element(v.begin(), mid, v.end());
    const float spread = std::max(*mid * 1.4826f, 1e-3f);
    for (Candidate& cand : c) cand.score = cand.presence + kSyncWeight * (cand.sync - med) / spread;
    std::erase_if(c, [&](const Candidate& cand) { return cand.score < m.min_score; });
    std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  } else {
    std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.sync > b.sync; });
  }
  if (c.size() > static_cast<std::size_t>(m.max_candidates)) c.resize(static_cast<std::size_t>(m.max_candidates));
  return c;
}

}  // namespace quorin::codecs::ftx
