// ftx-sim: writes simulated FT8/FT4 slots (12 kHz, 16-bit WAV) for the
// benchmarks: white noise and signals of our own waveform, each file beside
// a list of what it holds (NAME.txt: text, tone 0 in Hz, dt in s, SNR in dB
// per line, tab-separated).
//
//   ftx-sim --out DIR [--ft4] [--files N] [--seed S]
//           [--random N --snr LO:HI --freq LO:HI --dt LO:HI --min-sep HZ]
//           [--sig "TEXT|FREQ|DT|SNR"]... [--drift HZ_PER_S] [--fade HZ]
//           [--no-noise]
//
// --random adds N signals with random calls and message types (unique in a
// file); --sig adds a fixed one. --drift makes every signal's frequency move
// linearly (reaching the given frequency at the middle of the transmission);
// --fade gives every signal Rayleigh fading of that Doppler spread.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codecs/ft8.hpp"
#include "codecs/ftx_dsp.hpp"
#include "codecs/ftx_wav.hpp"

namespace {

namespace codecs = quorin::codecs;

struct Sig {
  std::string text;
  double f0, dt, snr;
};

struct Range {
  double lo = 0, hi = 0;
};

bool parse_range(const char* s, Range& r) { return std::sscanf(s, "%lf:%lf", &r.lo, &r.hi) == 2 && r.lo <= r.hi; }

std::string random_call(std::mt19937& rng) {
  static const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto L = [&] { return letters[rng() % 26]; };
  std::string c;
  const int pre = 1 + static_cast<int>(rng() % 2);
  for (int i = 0; i < pre; ++i) c += L();
  c += static_cast<char>('0' + rng() % 10);
  const int suf = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < suf; ++i) c += L();
  return c;
}

std::string random_grid(std::mt19937& rng) {
  std::string g;
  g += static_cast<char>('A' + rng() % 18);
  g += static_cast<char>('A' + rng() % 18);
  g += static_cast<char>('0' + rng() % 10);
  g += static_cast<char>('0' + rng() % 10);
  return g;
}

std::string random_message(std::mt19937& rng) {
  const std::string a = random_call(rng), b = random_call(rng);
  char rep[8];
  std::snprintf(rep, sizeof rep, "%+03d", -24 + static_cast<int>(rng() % 35));
  switch (rng() % 7) {
    case 0: return "CQ " + a + " " + random_grid(rng);
    case 1: return a + " " + b + " " + random_grid(rng);
    case 2: return a + " " + b + " " + rep;
    case 3: return a + " " + b + " R" + rep;
    case 4: return a + " " + b + " RR73";
    case 5: return a + " " + b + " 73";
    default: return a + " " + b + " RRR";
  }
}

// Complex Gaussian gain with a Gaussian Doppler spectrum of the given width,
// unit mean power, at the given rate: white noise filtered in the frequency domain.
std::vector<std::complex<float>> fading(std::size_t n, double rate, double spread, std::mt19937& rng) {
  std::size_t N = 1;
  while (N < n) N <<= 1;
  std::normal_distribution<float> g;
  std::vector<codecs::ftx::cf> v(N);
  for (auto& z : v) z = {g(rng), g(rng)};
  codecs::ftx::long_fft(v);
  double power = 0;
  for (std::size_t k = 0; k < N; ++k) {
    const double f = (k < N / 2 ? static_cast<double>(k) : static_cast<double>(k) - static_cast<double>(N)) * rate / static_cast<double>(N);
    const double w = std::exp(-0.5 * (f / (spread / 2)) * (f / (spread / 2)));
    v[k] *= static_cast<float>(w);
    power += std::norm(v[k]);
  }
  codecs::ftx::long_ifft(v);
  // Parseval: mean power in time = power / N over N samples of an unscaled inverse.
  const float scale = static_cast<float>(1.0 / std::sqrt(power * static_cast<double>(N) / static_cast<double>(N)));
  for (auto& z : v) z *= scale;
  v.resize(n);
  return v;
}

int usage() {
  std::fprintf(stderr,
               "usage: ftx-sim --out DIR [--ft4] [--files N] [--seed S] [--random N --snr LO:HI --freq LO:HI --dt LO:HI --min-sep HZ]\n"
               "               [--sig \"TEXT|FREQ|DT|SNR\"]... [--drift HZ_PER_S] [--fade HZ] [--no-noise]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out;
  bool ft4 = false, noise = true;
  int files = 1, random_n = 0;
  unsigned seed = 1;
  Range snr{-20, -10}, freq{300, 2700}, dt{-0.5, 0.5};
  double min_sep = 0, drift = 0, fade = 0;
  std::vector<Sig> fixed;
  for (int i = 1; i < argc; ++i) {
    auto arg = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && i + 1 < argc; };
    if (std::strcmp(argv[i], "--ft4") == 0) ft4 = true;
    else if (std::strcmp(argv[i], "--no-noise") == 0) noise = false;
    else if (arg("--out")) out = argv[++i];
    else if (arg("--files")) files = std::atoi(argv[++i]);
    else if (arg("--seed")) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg("--random")) random_n = std::atoi(argv[++i]);
    else if (arg("--snr")) { if (!parse_range(argv[++i], snr)) return usage(); }
    else if (arg("--freq")) { if (!parse_range(argv[++i], freq)) return usage(); }
    else if (arg("--dt")) { if (!parse_range(argv[++i], dt)) return usage(); }
    else if (arg("--min-sep")) min_sep = std::atof(argv[++i]);
    else if (arg("--drift")) drift = std::atof(argv[++i]);
    else if (arg("--fade")) fade = std::atof(argv[++i]);
    else if (arg("--sig")) {
      const std::string s = argv[++i];
      const auto a = s.find('|'), b = s.find('|', a + 1), c = s.find('|', b + 1);
      if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return usage();
      fixed.push_back({s.substr(0, a), std::atof(s.substr(a + 1).c_str()), std::atof(s.substr(b + 1).c_str()), std::atof(s.substr(c + 1).c_str())});
    } else return usage();
  }
  if (out.empty() || files < 1) return usage();
  std::filesystem::create_directories(out);
  const int rate = 12000;
  const double slot = ft4 ? 7.5 : 15.0;
  std::mt19937 rng(seed);
  for (int file = 1; file <= files; ++file) {
    codecs::ftx::CallTable calls;
    std::vector<Sig> sigs = fixed;
    std::set<std::string> texts;
    for (auto& s : sigs) texts.insert(s.text);
    std::uniform_real_distribution<double> u(0, 1);
    for (int k = 0, tries = 0; k < random_n && tries < 100000; ++tries) {
      Sig s{random_message(rng), freq.lo + (freq.hi - freq.lo) * u(rng), dt.lo + (dt.hi - dt.lo) * u(rng), snr.lo + (snr.hi - snr.lo) * u(rng)};
      if (texts.count(s.text) || !codecs::encode_ftx_tones(s.text, ft4, calls)) continue;
      if (std::any_of(sigs.begin(), sigs.end(), [&](const Sig& o) { return std::fabs(o.f0 - s.f0) < min_sep; })) continue;
      texts.insert(s.text);
      sigs.push_back(s);
      ++k;
    }
    std::vector<double> x(static_cast<std::size_t>(slot * rate), 0.0);
    // Noise of unit variance per sample: 2500/6000 of it falls in 2500 Hz.
    for (const Sig& s : sigs) {
      auto tones = codecs::encode_ftx_tones(s.text, ft4, calls);
      if (!tones) continue;
      const std::size_t n = static_cast<std::size_t>((ft4 ? 0.048 : 0.16) * rate + 0.5);
      const std::size_t total = tones->size() * n;
      const auto steps = codecs::ftx::gfsk_phase_steps(*tones, ft4, n, 0.0f);
      const double amp = std::sqrt(2.0 * 2500.0 / 6000.0 * std::pow(10.0, s.snr / 10.0));
      const long start = std::lround((0.5 + s.dt) * rate);
      const double mid = static_cast<double>(total) / 2.0 / rate;
      std::vector<std::complex<float>> gain;
      if (fade > 0) gain = fading(total, rate, fade, rng);
      double phase = 2 * M_PI * u(rng);
      const std::size_t ramp = n / 8;
      for (std::size_t k = 0; k < total; ++k) {
        double e = 1;
        const std::size_t edge = std::min(k, total - 1 - k);
        if (edge < ramp) e = (1 - std::cos(2 * M_PI * static_cast<double>(edge) / static_cast<double>(2 * ramp))) / 2;
        const long i = start + static_cast<long>(k);
        std::complex<double> z = std::polar(amp * e, phase);
        if (!gain.empty()) z *= std::complex<double>(gain[k]);
        if (i >= 0 && i < static_cast<long>(x.size())) x[static_cast<std::size_t>(i)] += z.real();
        const double t = static_cast<double>(k) / rate - mid;
        phase += 2 * M_PI * (s.f0 + drift * t) / rate + steps[k + n];
      }
    }
    if (noise) {
      std::normal_distribution<double> g;
      for (auto& v : x) v += g(rng);
    }
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(0.03 * x[i]);
    char name[32];
    std::snprintf(name, sizeof name, "000000_%06d", file);
    if (!codecs::write_wav(out / (std::string(name) + ".wav"), y, rate)) {
      std::fprintf(stderr, "ftx-sim: cannot write %s\n", (out / name).c_str());
      return 1;
    }
    std::ofstream list(out / (std::string(name) + ".txt"));
    for (const Sig& s : sigs) list << s.text << '\t' << s.f0 << '\t' << s.dt << '\t' << s.snr << '\n';
  }
  return 0;
}
