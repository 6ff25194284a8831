#include "codecs/fax.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "codecs/codec_log.hpp"
#include "codecs/filters.hpp"

namespace quorin::codecs {
namespace {

constexpr std::size_t kBpTaps = 63;
constexpr std::size_t kHbTaps = 31;
constexpr std::uint32_t kMinRate = 4000;
constexpr const char* kMode = "FAX";

bool is_black(float v) { return v < 0.3f; }
bool is_white(float v) { return v > 0.7f; }

std::uint64_t whole(double v) { return v <= 0 ? 0 : static_cast<std::uint64_t>(std::floor(v)); }

// ---- picture start and end -------------------------------------------------

void start_picture(FaxDecoder& d, double spl, double line_start, FaxLock how, std::vector<PictureEvent>& out) {
  d.samples_per_line = spl;
  d.line_start = line_start;
  d.state = FaxState::Receiving;
  d.lock = how;
  d.lines = 0;
  std::fill(d.pixel_sums.begin(), d.pixel_sums.end(), 0.0f);
  std::fill(d.pixel_counts.begin(), d.pixel_counts.end(), 0u);
  d.edges.clear();
  d.edge_window_valid = false;  // the look-back is not kept up while receiving
  d.phase_count.fill(0);
  d.phase_bin.fill(0);
  d.corr_count.fill(0);
  d.noise_counter = 0;
  d.white_stretch_start = 0;
  d.white_lines = 0;
  d.recent.fill({});
  d.recent[0] = {d.counter, 0, 0};
  d.last_check = d.counter;
  out.push_back(PictureStart{kMode, kFaxWidth, kFaxHeight});
}

// Trailing all-white lines are not part of the picture; at least one line.
std::uint32_t reported_lines(const FaxDecoder& d) {
  const auto lines = static_cast<std::int64_t>(d.lines);
  const auto white = static_cast<std::int64_t>(d.white_lines);
  const std::int64_t n = std::max<std::int64_t>(1, lines - std::min(lines - 1, white));
  return static_cast<std::uint32_t>(n);
}

void end_picture(FaxDecoder& d, std::vector<PictureEvent>& out) {
  out.push_back(PictureDone{kMode, reported_lines(d)});
  d.state = FaxState::Idle;
  d.lines = 0;
  d.noise_counter = 0;
  d.start_hist = 0;
  d.stop_hist = 0;
  d.phase_count.fill(0);
  d.phase_bin.fill(0);
  d.corr_count.fill(0);
  d.white_stretch_start = 0;
}

void enter_phasing(FaxDecoder& d) {
  d.state = FaxState::Phasing;
  d.start_time = d.counter;
  d.edges.clear();
  d.corr_count.fill(0);
  d.phase_count.fill(0);
  d.phase_bin.fill(0);
  d.start_hist = 0;
}

// ---- window evaluation -----------------------------------------------------

void evaluate_window(FaxDecoder& d, std::vector<PictureEvent>& out) {
  d.crossing_rate = static_cast<float>(d.level_crossings) * 10.0f;
  d.mcross = static_cast<float>(d.slow_crossings) * 10.0f;
  d.start_like = d.slow_crossings ? static_cast<float>(d.start_matches) / static_cast<float>(d.slow_crossings) : 0.0f;
  d.stop_like = d.slow_crossings ? static_cast<float>(d.stop_matches) / static_cast<float>(d.slow_crossings) : 0.0f;
  d.swing = d.win_max - d.win_min;
  d.black = static_cast<float>(d.black_count) / static_cast<float>(d.window_samples);
  d.white = static_cast<float>(d.white_count) / static_cast<float>(d.window_samples);
  d.win_min = 1.0f;
  d.win_max = 0.0f;
  d.level_crossings = d.slow_crossings = d.start_matches = d.stop_matches = 0;
  d.black_count = d.white_count = d.window_samples = 0;

  const bool start_v = d.swing > 0.3f && d.mcross >= 480.0f && d.mcross <= 720.0f && d.start_like > 0.8f;
  const bool stop_v = d.swing > 0.3f && d.mcross >= 780.0f && d.mcross <= 1050.0f && d.stop_like > 0.8f;
  if (d.mcross > 300.0f && debug_switch("FAX_DEBUG")) {
    std::fprintf(stderr,
                 "fax window %.1fs: mcross %.0f/s black %.2f white %.2f swing %.2f start_like %.2f stop_like %.2f "
                 "state %s\n",
                 static_cast<double>(d.counter) / d.rate, d.mcross, d.black, d.white, d.swing, d.start_like,
                 d.stop_like, fax_state_name(d.state));
  }
  d.start_hist = ((d.start_hist & 0x7FFFFu) << 1) | (start_v ? 1u : 0u);
  d.stop_hist = ((d.stop_hist & 0x7FFFFu) << 1) | (stop_v ? 1u : 0u);
  if (d.stop_hist == 0) d.stop_from = 0;  // no stop tone for two seconds
  const int s = std::popcount(d.start_hist);
  const int t = std::popcount(d.stop_hist);

  switch (d.state) {
    case FaxState::Idle:
      if (s >= 8) enter_phasing(d);
      else if (t >= 8) d.stop_hist = 0;
      return;
    case FaxState::Phasing:
      if (s >= 8) d.start_hist = 0;  // a long start tone is absorbed
      return;
    case FaxState::Receiving:
      if (t >= 8) {
        // Lines completed while the stop tone sounded are not picture, and
        // neither are the white lines just before it.
        if (d.stop_from != 0) {
          const double margin = 1.5 * d.rate / 900.0;
          for (const auto& m : d.recent)
            if (m.at != 0 && static_cast<double>(m.at) <= static_cast<double>(d.stop_from) - margin && m.lines <= d.lines) {
              d.lines = m.lines;
              d.white_lines = m.white;
              break;
            }
        }
        end_picture(d, out);
        return;
      }
      if (s >= 8 && d.lines > 20) {
        out.push_back(PictureDone{kMode, reported_lines(d)});
        d.lines = 0;
        d.noise_counter = 0;
        d.stop_hist = 0;
        d.white_stretch_start = 0;
        enter_phasing(d);
        return;
      }
      if (s >= 8) d.start_hist = 0;
      break;
  }
  if (d.black < 0.001f && d.white > 0.95f) {
    if (d.white_stretch_start == 0) d.white_stretch_start = d.counter;
    else if (d.counter - d.white_stretch_start > whole(d.rate * 180.0)) end_picture(d, out);
  } else {
    d.white_stretch_start = 0;
  }
}

// ---- reception ---------------------------------------------------------------

// The period is measured piece by piece across the last second: a slant of
// the whole picture (sender and receiver clocks apart) moves every piece that
// holds something by the same amount, a sloped line in the chart only the
// pieces it crosses. Most of the pieces must hold something and the median
// of their periods is taken.
std::optional<PeriodEstimate> picture_period(const std::vector<float>& dil, std::size_t n, double period) {
  constexpr std::size_t kPieces = 16;
  const std::size_t len = n / kPieces;
  std::vector<PeriodEstimate> found;
  for (std::size_t i = 0; i < kPieces; ++i) {
    const std::size_t end = dil.size() - (kPieces - 1 - i) * len;
    auto r = refine_line_period(std::span<const float>(dil.data(), end), len, period);
    if (r && r->score > 0.6f) found.push_back(*r);
  }
  if (found.size() * 4 < kPieces * 3) return std::nullopt;
  const auto mid = found.begin() + static_cast<long>(found.size() / 2);
  std::nth_element(found.begin(), mid, found.end(),
                   [](const PeriodEstimate& a, const PeriodEstimate& b) { return a.period < b.period; });
  return *mid;
}

void refine(FaxDecoder& d) {
  const std::size_t n = whole(d.rate);
  if (d.history.size() < n + whole(d.samples_per_line * 1.02) || debug_switch("FAX_NOREFINE")) return;
  const auto dil = dilate_black(d.history.to_vector());
  auto r = picture_period(dil, n, d.samples_per_line);
  if (!r) return;
  if (debug_switch("FAX_DEBUG")) {
    std::fprintf(stderr, "fax refine at %.1fs: corr %.2f peak %.2f line_len %.2f line %llu\n",
                 static_cast<double>(d.counter) / d.rate, static_cast<double>(r->score), r->period, d.samples_per_line,
                 static_cast<unsigned long long>(d.lines));
  }
  d.samples_per_line += std::clamp(r->period - d.samples_per_line, -0.5, 0.5) * 0.5;
}

void noise_check(FaxDecoder& d, std::vector<PictureEvent>& out) {
  const std::size_t n = whole(d.rate);
  const std::size_t lag = whole(d.samples_per_line);
  const std::size_t len = d.history.size();
  if (len < n + lag + 2) return;
  std::size_t grey = 0;
  double sa = 0, sb = 0;
  std::vector<float> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float va = d.history[len - n + i];
    const float vb = d.history[len - n - lag + i];
    if (va >= 0.3f && va <= 0.7f) ++grey;
    a[i] = va < 0.5f ? 1.0f : 0.0f;
    b[i] = vb < 0.5f ? 1.0f : 0.0f;
    sa += a[i];
    sb += b[i];
  }
  const double ma = sa / static_cast<double>(n), mb = sb / static_cast<double>(n);
  if (ma < 0.02 || ma > 0.95 || mb < 0.02 || mb > 0.95) {
    d.noise_counter = 0;
    return;
  }
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  const bool correlate = saa > 0 && sbb > 0 && sab / std::sqrt(saa * sbb) >= 0.15;
  const bool noisy = static_cast<double>(grey) / static_cast<double>(n) > 0.2 && !correlate;
  if (!noisy) {
    d.noise_counter = 0;
    return;
  }
  if (d.noise_counter == 0) {
    const auto back = static_cast<std::int64_t>(std::floor(d.rate * 5.0 / d.samples_per_line));
    d.noise_mark = static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(d.lines) - back));
    d.noise_counter = 1;
    return;
  }
  if (++d.noise_counter >= 4) {
    // Leave out the lines of the 5 seconds before the noise began and all after.
    d.lines = std::max<std::uint64_t>(1, d.noise_mark);
    d.white_lines = 0;
    end_picture(d, out);
  }
}

void assemble(FaxDecoder& d, std::vector<PictureEvent>& out) {
  const double t = static_cast<double>(d.counter) - d.line_start;
  if (t < 0) return;
  if (t < d.samples_per_line) {
    const auto p = static_cast<std::size_t>(std::floor(t / d.samples_per_line * kFaxWidth));
    if (p < kFaxWidth) {
      d.pixel_sums[p] += d.level;
      ++d.pixel_counts[p];
    }
    return;
  }
  PictureLine line{std::vector<std::uint8_t>(static_cast<std::size_t>(kFaxWidth) * 3), kMode, kFaxWidth, kFaxHeight,
                   static_cast<std::uint32_t>(d.lines)};
  bool all_white = true;
  for (std::size_t p = 0; p < kFaxWidth; ++p) {
    std::uint8_t v = 255;
    if (d.pixel_counts[p] != 0)
      v = static_cast<std::uint8_t>(
          std::clamp(std::lround(d.pixel_sums[p] / static_cast<float>(d.pixel_counts[p]) * 255.0f), 0l, 255l));
    if (v < 240) all_white = false;
    line.rgb[p * 3] = line.rgb[p * 3 + 1] = line.rgb[p * 3 + 2] = v;
  }
  d.white_lines = all_white ? d.white_lines + 1 : 0;
  out.push_back(std::move(line));
  ++d.lines;
  std::copy_backward(d.recent.begin(), d.recent.end() - 1, d.recent.end());
  d.recent[0] = {d.counter, d.lines, d.white_lines};
  d.line_start += d.samples_per_line;  // the grid does not follow the closing sample
  std::fill(d.pixel_sums.begin(), d.pixel_sums.end(), 0.0f);
  std::fill(d.pixel_counts.begin(), d.pixel_counts.end(), 0u);

  if (d.lines >= kFaxHeight || d.counter - d.last_signal > whole(d.rate * 10.0)) {
    end_picture(d, out);
    return;
  }
  if (d.counter - d.last_check <= whole(d.rate * 5.0)) return;
  d.last_check = d.counter;
  refine(d);
  noise_check(d, out);
}

// ---- phasing detectors -----------------------------------------------------

// A level step after at least 80 % of the opposite colour; five steps a line
// apart give the line period and its start.
bool edge_detector(FaxDecoder& d, std::vector<PictureEvent>& out) {
  const std::size_t s = whole(d.rate * 0.05);
  const std::size_t m = d.history.size();
  if (m < s + 4) return false;
  // The look-back covers positions m - 2 - s .. m - 2 (exclusive); slide it by one.
  if (!d.edge_window_valid) {
    d.edge_black = d.edge_white = 0;
    for (std::size_t i = m - 2 - s; i < m - 2; ++i) {
      d.edge_black += is_black(d.history[i]);
      d.edge_white += is_white(d.history[i]);
    }
    d.edge_window_valid = true;
  } else {
    const float in = d.history[m - 3], gone = d.history[m - 3 - s];
    d.edge_black += is_black(in);
    d.edge_white += is_white(in);
    d.edge_black -= is_black(gone);
    d.edge_white -= is_white(gone);
  }
  const float l = d.level;
  if ((is_black(l) || is_white(l)) && d.crossing_rate < 400.0f) {
    const bool edge = (is_black(l) && d.edge_white * 10 > s * 8) || (is_white(l) && d.edge_black * 10 > s * 8);
    if (edge && (d.edges.empty() || d.counter - d.edges.back() > whole(d.rate * 0.15))) {
      d.edges.push_back(d.counter);
      if (d.edges.size() > 8) d.edges.pop_front();
    }
  }
  if (d.edges.size() < 5) return false;
  const std::size_t k = d.edges.size() - 5;
  std::array<double, 4> iv{};
  for (std::size_t i = 0; i < 4; ++i) iv[i] = static_cast<double>(d.edges[k + i + 1] - d.edges[k + i]);
  std::array<double, 4> sorted = iv;
  std::sort(sorted.begin(), sorted.end());
  const double med = sorted[2];
  if (med <= 0) return false;
  const double e = d.rate * 60.0 / med;
  const double lpm = nearest_lpm(e);
  for (double v : iv)
    if (!(std::abs(v - med) < med * 0.01)) return false;
  if (!(std::abs(e - lpm) < lpm * 0.02)) return false;
  const double newest = static_cast<double>(d.edges.back());
  start_picture(d, (newest - static_cast<double>(d.edges[k])) * 0.25, newest - 2.0, FaxLock::Edge, out);
  return true;
}

// Folds the last lines of a pulse-on-background signal at each table period;
// a sharp pulse that stays at one place of the sample grid gives the rate and
// the line start.
bool histogram_detector(FaxDecoder& d, std::vector<PictureEvent>& out) {
  const std::size_t h = whole(d.rate * 2.0);
  const std::size_t len = d.history.size();
  if (len < h) return false;
  std::size_t black = 0, white = 0;
  for (std::size_t i = len - h; i < len; ++i) {
    black += is_black(d.history[i]);
    white += is_white(d.history[i]);
  }
  bool white_pulses;
  if (black * 4 > h * 3 && white * 1000 >= h * 3 && white * 100 < h * 15) white_pulses = true;
  else if (white * 4 > h * 3 && black * 1000 >= h * 3 && black * 100 < h * 15) white_pulses = false;
  else {
    d.phase_count.fill(0);
    return false;
  }
  auto pulse = [white_pulses](float v) { return white_pulses ? is_white(v) : is_black(v); };

  std::optional<std::size_t> winner;
  std::uint64_t winner_q = 0;
  for (std::size_t j = 0; j < kFaxLpmTable.size(); ++j) {
    const std::size_t v = whole(d.rate * 60.0 / kFaxLpmTable[j]);
    const std::size_t k = v ? h / v : 0;
    if (k < 2) {
      d.phase_count[j] = 0;
      continue;
    }
    const std::size_t kk = std::min<std::size_t>(k, 4);
    const std::size_t span = v * kk;
    // Bins by the place of each sample in the absolute line grid, so that a
    // steady pulse stays in its bin from one look to the next.
    std::array<std::uint32_t, 64> bins{};
    const std::uint64_t first_t = d.counter + 1 - span;
    auto bin_of = [&](std::size_t i) { return static_cast<std::size_t>(((first_t + i) % v) * 64 / v); };
    for (std::size_t i = 0; i < span; ++i)
      if (pulse(d.history[len - span + i])) ++bins[bin_of(i)];
    std::size_t peak = 0;
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < 64; ++b) {
      total += bins[b];
      if (bins[b] >= bins[peak]) peak = b;
    }
    const double others = std::max(1.0, static_cast<double>(total - bins[peak]) / 63.0);
    bool sharp = bins[peak] >= v * kk / 128 && static_cast<double>(bins[peak]) / others > 8.0;
    if (sharp) {
      // A fold at a fraction of the true period shows the pulse only in some
      // of its lines: it must appear in every one.
      std::array<bool, 4> seen{};
      for (std::size_t i = 0; i < span; ++i)
        if (pulse(d.history[len - span + i]) && bin_of(i) == peak) seen[i / v] = true;
      for (std::size_t q = 0; q < kk; ++q) sharp = sharp && seen[q];
    }
    if (!sharp) {
      d.phase_count[j] = 0;
      continue;
    }
    std::size_t q = peak;
    for (int step = 0; step < 8; ++step) {
      const std::size_t prev = (q + 63) % 64;
      if (!(bins[prev] * 2 > bins[peak])) break;
      q = prev;
    }
    const std::size_t pb = static_cast<std::size_t>(d.phase_bin[j]);
    const std::size_t dist = std::min((q + 64 - pb) % 64, (pb + 64 - q) % 64);
    d.phase_count[j] = dist <= 1 ? d.phase_count[j] + 1 : 1;
    d.phase_bin[j] = q;
    if (d.phase_count[j] >= 3 && (!winner || kFaxLpmTable[j] > kFaxLpmTable[*winner])) {
      winner = j;
      winner_q = q;
    }
  }
  if (!winner) return false;
  const std::uint64_t v = whole(d.rate * 60.0 / kFaxLpmTable[*winner]);
  // The latest sample at the pulse's place in the grid.
  const std::uint64_t place = v * winner_q / 64;
  const std::uint64_t back = (d.counter % v + v - place) % v;
  start_picture(d, static_cast<double>(v), static_cast<double>(d.counter - back), FaxLock::Histogram, out);
  return true;
}

// Once a second: a table period at which the black of the last second repeats
// (and not at 77 % of it) for three seconds in a row; then the 40-s time-out.
void correlation_detector(FaxDecoder& d, std::vector<PictureEvent>& out) {
  const std::size_t n = whole(d.rate);
  if (d.counter - d.last_signal > whole(d.rate * 0.5) || d.crossing_rate > 450.0f) {
    d.corr_count.fill(0);
  } else if (d.history.size() >= n + whole(d.rate * 60.0 / 60.0)) {
    const auto dil = dilate_black(d.history.to_vector());
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < kFaxLpmTable.size(); ++j) {
      const std::size_t v = whole(d.rate * 60.0 / kFaxLpmTable[j]);
      auto a = lagged_correlation(dil, n, v);
      auto b = lagged_correlation(dil, n, v * 77 / 100);
      const bool pass = a && b && *a > 0.3f && *a - std::max(*b, 0.0f) > 0.2f;
      d.corr_count[j] = pass ? d.corr_count[j] + 1 : 0;
      if (d.corr_count[j] >= 3 && (!best || kFaxLpmTable[j] > kFaxLpmTable[*best])) best = j;
    }
    if (best) {
      double p = d.rate * 60.0 / kFaxLpmTable[*best];
      if (auto r = refine_line_period(dil, n, p)) p = r->period;
      start_picture(d, p, static_cast<double>(d.counter), FaxLock::Correlation, out);
      return;
    }
  }
  if (d.state == FaxState::Phasing && d.counter - d.start_time > whole(d.rate * 40.0))
    start_picture(d, d.samples_per_line, static_cast<double>(d.counter), FaxLock::Timeout, out);
}

void phasing(FaxDecoder& d, std::vector<PictureEvent>& out) {
  if (edge_detector(d, out)) return;
  const std::uint64_t quarter = whole(d.rate / 4.0);
  if (quarter && d.counter % quarter == 0 && histogram_detector(d, out)) return;
  const std::uint64_t second = whole(d.rate);
  if (second && d.counter % second == 0) correlation_detector(d, out);
}

void push_sample(FaxDecoder& d, float x, std::vector<PictureEvent>& out) {
  // 1. Band-pass 1100..2700 Hz.
  d.bp_delay[d.bp_pos] = x;
  d.bp_delay[d.bp_pos + kBpTaps] = x;
  const float* bd = &d.bp_delay[d.bp_pos + 1];  // bd[62] newest
  d.bp_pos = (d.bp_pos + 1) % kBpTaps;
  // Four partial sums keep the adds from waiting on each other.
  float acc[4] = {0, 0, 0, 0};
  const float* h = d.bp_taps.data();
  std::size_t k = 0;
  for (; k + 4 <= kBpTaps; k += 4)
    for (std::size_t j = 0; j < 4; ++j) acc[j] += h[k + j] * bd[kBpTaps - 1 - k - j];
  for (; k < kBpTaps; ++k) acc[0] += h[k] * bd[kBpTaps - 1 - k];
  const float y = (acc[0] + acc[1]) + (acc[2] + acc[3]);

  // 2. Analytic signal.
  d.hb_delay[d.hb_pos] = y;
  d.hb_delay[d.hb_pos + kHbTaps] = y;
  const float* e = &d.hb_delay[d.hb_pos + 1];  // e[30] newest
  d.hb_pos = (d.hb_pos + 1) % kHbTaps;
  float qa = 0, qb = 0;  // odd offsets only: the even-offset taps are zero
  for (std::size_t i = 0; i < kHbTaps; i += 4) {
    qa += d.hb_taps[i] * e[kHbTaps - 1 - i];
    if (i + 2 < kHbTaps) qb += d.hb_taps[i + 2] * e[kHbTaps - 3 - i];
  }
  const float q = qa + qb;
  const float in = e[15];

  // 3-4. Frequency and level.
  const float phi = std::atan2(q, in);
  float dphi = phi - d.prev_phase;
  if (dphi > std::numbers::pi_v<float>) dphi -= 2 * std::numbers::pi_v<float>;
  else if (dphi < -std::numbers::pi_v<float>) dphi += 2 * std::numbers::pi_v<float>;
  d.prev_phase = phi;
  const float f = dphi * static_cast<float>(d.rate) / (2 * std::numbers::pi_v<float>);
  const float sample_level = std::clamp((f - 1500.0f) / 800.0f, 0.0f, 1.0f);
  const float prev = d.level;
  d.level = prev + (sample_level - prev) * 0.5f;
  const float l = d.level;

  // 5. Counters.
  ++d.counter;
  if (in * in + q * q > 0.003f * 0.003f) d.last_signal = d.counter;  // amplitude above 0.003

  // 6. Window statistics.
  if ((l < 0.5f) != (prev < 0.5f)) {
    ++d.level_crossings;
    // Twenty stop-tone half periods in a row mark where the tone began.
    const double since = static_cast<double>(d.counter - d.last_level_crossing);
    if (std::abs(since - d.rate / 900.0) < 0.25 * d.rate / 900.0) {
      if (d.stop_run++ == 0) d.stop_run_begin = d.last_level_crossing;
      if (d.stop_run >= 20 && d.stop_from == 0) d.stop_from = d.stop_run_begin;
    } else {
      d.stop_run = 0;
    }
    d.last_level_crossing = d.counter;
  }
  const float avg = d.slow_avg;
  d.slow_avg = avg + (l - avg) * 0.002f;
  d.win_min = std::min(d.win_min, l);
  d.win_max = std::max(d.win_max, l);
  if ((avg > prev) != (avg > l)) {
    ++d.slow_crossings;
    const double since = static_cast<double>(d.counter - d.last_slow_crossing);
    d.last_slow_crossing = d.counter;
    if (std::abs(since - d.rate / 600.0) < 0.25 * d.rate / 600.0) ++d.start_matches;
    if (std::abs(since - d.rate / 900.0) < 0.25 * d.rate / 900.0) ++d.stop_matches;
  }
  if (is_black(l)) ++d.black_count;
  else if (is_white(l)) ++d.white_count;
  ++d.window_samples;

  // 7. Window evaluation.
  if (static_cast<double>(d.window_samples) >= d.rate * 0.1) evaluate_window(d, out);

  // 8. History.
  d.history.push(l);

  // 9-10. Picture, or phasing.
  if (d.state == FaxState::Receiving) assemble(d, out);
  else phasing(d, out);
}

}  // namespace

const char* fax_state_name(FaxState s) {
  switch (s) {
    case FaxState::Idle: return "Idle";
    case FaxState::Phasing: return "Phasing";
    case FaxState::Receiving: return "Receiving";
  }
  return "Idle";
}

void LevelRing::reset(std::size_t capacity) {
  buf_.assign(std::max<std::size_t>(capacity, 1), 0.0f);
  head_ = 0;
  size_ = 0;
}

void LevelRing::push(float v) {
  if (size_ < buf_.size()) {
    buf_[(head_ + size_) % buf_.size()] = v;
    ++size_;
  } else {
    buf_[head_] = v;
    head_ = (head_ + 1) % buf_.size();
  }
}

std::vector<float> LevelRing::to_vector() const {
  std::vector<float> v;
  v.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) v.push_back((*this)[i]);
  return v;
}

FaxDecoder new_fax_decoder(std::uint32_t rate) {
  FaxDecoder d;
  d.rate = static_cast<double>(rate);
  d.usable = rate >= kMinRate;
  d.bp_taps = fax_bandpass_taps(31, d.rate, 0, kBpTaps);
  d.hb_taps = hilbert_taps(15, kHbTaps, 0, kHbTaps);
  d.samples_per_line = d.rate * 0.5;
  if (d.usable) {
    d.history.reset(whole(d.rate * 2.2));
    d.pixel_sums.assign(kFaxWidth, 0.0f);
    d.pixel_counts.assign(kFaxWidth, 0u);
  }
  return d;
}

std::vector<PictureEvent> decode_fax_block(FaxDecoder& d, std::span<const float> samples) {
  std::vector<PictureEvent> out;
  if (!d.usable) return out;
  for (float x : samples) push_sample(d, x, out);
  return out;
}

std::vector<float> dilate_black(const std::vector<float>& levels) {
  const std::size_t n = levels.size();
  std::vector<float> out(n, 0.0f);
  // Index of the nearest black mark at or before each position, swept both ways.
  std::int64_t last = -1000;
  for (std::size_t i = 0; i < n; ++i) {
    if (levels[i] < 0.5f) last = static_cast<std::int64_t>(i);
    if (static_cast<std::int64_t>(i) - last <= 7) out[i] = 1.0f;
  }
  last = static_cast<std::int64_t>(n) + 1000;
  for (std::size_t i = n; i-- > 0;) {
    if (levels[i] < 0.5f) last = static_cast<std::int64_t>(i);
    if (last - static_cast<std::int64_t>(i) <= 7) out[i] = 1.0f;
  }
  return out;
}

namespace {
// Sums in eight lanes (still single precision) so that the loops vectorise.
constexpr std::size_t kLanes = 8;
float lane_total(const float (&s)[kLanes]) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}
}  // namespace

std::optional<float> lagged_correlation(std::span<const float> v, std::size_t n, std::size_t lag) {
  const std::size_t len = v.size();
  if (lag == 0 || n == 0 || len < n + lag) return std::nullopt;
  const float* a = v.data() + (len - n);
  const float* b = v.data() + (len - n - lag);
  const std::size_t body = n - n % kLanes;
  float sa[kLanes] = {}, sb[kLanes] = {};
  for (std::size_t i = 0; i < body; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) {
      sa[j] += a[i + j];
      sb[j] += b[i + j];
    }
  for (std::size_t i = body; i < n; ++i) {
    sa[0] += a[i];
    sb[0] += b[i];
  }
  const float ma = lane_total(sa) / static_cast<float>(n), mb = lane_total(sb) / static_cast<float>(n);
  if (ma < 0.005f || ma > 0.6f || mb < 0.005f || mb > 0.6f) return std::nullopt;
  float sab[kLanes] = {}, saa[kLanes] = {}, sbb[kLanes] = {};
  for (std::size_t i = 0; i < body; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) {
      const float da = a[i + j] - ma, db = b[i + j] - mb;
      sab[j] += da * db;
      saa[j] += da * da;
      sbb[j] += db * db;
    }
  for (std::size_t i = body; i < n; ++i) {
    const float da = a[i] - ma, db = b[i] - mb;
    sab[0] += da * db;
    saa[0] += da * da;
    sbb[0] += db * db;
  }
  const float ab = lane_total(sab), aa = lane_total(saa), bb = lane_total(sbb);
  if (aa == 0.0f || bb == 0.0f) return 0.0f;
  return ab / std::sqrt(aa * bb);
}

std::optional<PeriodEstimate> refine_line_period(std::span<const float> v, std::size_t n, double nominal) {
  const auto lo = static_cast<std::int64_t>(std::floor(0.985 * nominal));
  const auto hi = static_cast<std::int64_t>(std::floor(1.015 * nominal));
  std::optional<std::int64_t> best;
  float best_score = 0;
  std::vector<std::optional<float>> scores;
  for (std::int64_t lag = lo; lag <= hi; ++lag) {
    std::optional<float> s;
    if (lag > 0) s = lagged_correlation(v, n, static_cast<std::size_t>(lag));
    scores.push_back(s);
    if (s && (!best || *s > best_score)) {
      best = lag;
      best_score = *s;
    }
  }
  if (!best) return std::nullopt;
  double period = static_cast<double>(*best);
  const auto at = static_cast<std::size_t>(*best - lo);
  if (*best != lo && *best != hi && scores[at - 1] && scores[at + 1]) {
    const double sm = *scores[at - 1], sp = *scores[at + 1], s0 = best_score;
    const double den = sm - 2 * s0 + sp;
    double c = std::abs(den) > 1e-6 ? 0.5 * (sm - sp) / den : 0.0;
    period += std::clamp(c, -1.0, 1.0);
  }
  return PeriodEstimate{best_score, period};
}

double nearest_lpm(double measured) {
  double best = kFaxLpmTable[0];
  for (double l : kFaxLpmTable)
    if (std::abs(l - measured) < std::abs(best - measured)) best = l;
  return best;
}

}  // namespace quorin::codecs
