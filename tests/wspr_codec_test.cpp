// WSPR: message packing and channel symbols against wsprcode, the decoder's
// stages on their edges, and a few whole slots (simulated in the test from
// stored channel symbols, and through wsprd where it is installed).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "codecs/ftx_wav.hpp"
#include "codecs/wspr.hpp"
#include "peers.hpp"
#include "test_util.hpp"

using namespace quorin;
namespace wspr = quorin::codecs::wspr;

namespace {

// `wsprsim -c` of "K1ABC FN42 33" and of the compound call "PJ4/K1ABC 33".
constexpr const char* kK1abcSymbols =
    "330222001020111022120121113022220032012320002030110231230223321222033032321010232032132001303232203022201023"
    "021312330231212223332000010320132220202332323322011222";
constexpr const char* kPj4Symbols =
    "310022001022111220120321111022200230030320022212130033030001323222013012321010012032112201303230223020021023"
    "001110310031230023332000010120112220222132323100031022";

wspr::Symbols symbols_of(std::string_view digits) {
  wspr::Symbols s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(digits[i] - '0');
  return s;
}

std::string digits_of(std::span<const std::uint8_t> s) {
  std::string out;
  for (auto v : s) out += static_cast<char>('0' + v);
  return out;
}

std::string hex_of(const wspr::Bits50& b) {
  std::string out;
  for (int byte = 0; byte < 7; ++byte) {
    int v = 0;
    for (int i = 0; i < 8; ++i) {
      const int k = byte * 8 + i;
      v = v << 1 | (k < 50 ? b[static_cast<std::size_t>(k)] : 0);
    }
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", v);
    out += buf;
  }
  return out;
}

struct OracleRow {
  std::string message, hex, symbols;
};
std::vector<OracleRow> oracle_rows() {
  std::ifstream f(std::string(KESTRELON_SOURCE_DIR) + "/tests/fixtures/wspr_oracle.tsv");
  std::vector<OracleRow> rows;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    OracleRow r;
    std::getline(ss, r.message, '\t');
    std::getline(ss, r.hex, '\t');
    std::getline(ss, r.symbols, '\t');
    rows.push_back(r);
  }
  return rows;
}

std::optional<wspr::Bits50> pack_text(const std::string& text) {
  std::stringstream ss(text);
  std::string call, grid;
  int dbm = -1;
  ss >> call >> grid >> dbm;
  return wspr::pack(call, grid, dbm);
}

// 28-bit call field and 22-bit locator/power field as 50 bits.
wspr::Bits50 fields(std::uint32_t n, std::uint32_t m) {
  wspr::Bits50 b{};
  for (int i = 0; i < 28; ++i) b[static_cast<std::size_t>(i)] = (n >> (27 - i)) & 1;
  for (int i = 0; i < 22; ++i) b[static_cast<std::size_t>(28 + i)] = (m >> (21 - i)) & 1;
  return b;
}
std::uint32_t call_field(const char* six) {
  auto code = [](char c) -> std::uint32_t {
    return c == ' ' ? 36 : c <= '9' ? static_cast<std::uint32_t>(c - '0') : static_cast<std::uint32_t>(c - 'A' + 10);
  };
  std::uint32_t n = code(six[0]) * 36 + code(six[1]);
  n = n * 10 + code(six[2]);
  for (int i = 3; i < 6; ++i) n = n * 27 + (six[i] == ' ' ? 26 : code(six[i]) - 10);
  return n;
}

// De-interleaved soft symbols of a clean transmission: 0 or 255 per code symbol.
std::array<std::uint8_t, wspr::kSymbols> clean_code(const wspr::Bits50& bits) {
  std::array<std::uint8_t, wspr::kSymbols> code{};
  const auto sym = wspr::encode(bits);
  for (std::size_t p = 0; p < code.size(); ++p) code[p] = sym[p] ? 255 : 0;
  return code;
}

std::vector<float> slot_audio(std::vector<wspr::SimSignal> sigs, std::uint32_t seed) {
  return wspr::simulate_slot(sigs, seed);
}

}  // namespace

TEST(WsprOracle, StoredTableMatchesOurPackingAndSymbols) {
  const auto rows = oracle_rows();
  ASSERT_GE(rows.size(), 10u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    const auto bits = pack_text(r.message);
    ASSERT_TRUE(bits);
    EXPECT_EQ(hex_of(*bits), r.hex);
    EXPECT_EQ(digits_of(wspr::channel_symbols(*bits)), r.symbols);
    const auto back = wspr::unpack(*bits);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->call + " " + back->grid + " " + std::to_string(back->power_dbm), r.message);
  }
  EXPECT_EQ(rows[0].symbols, kK1abcSymbols);
}

TEST(WsprOracle, LiveToolsAgree) {
  const std::string wsprcode = test::find_tool("wsprcode"), wsprsim = test::find_tool("wsprsim");
  if (wsprcode.empty() || wsprsim.empty()) MISSING_PEER() << "wsprcode/wsprsim not installed";
  test::TempDir dir;  // both write files into the working folder
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& r : oracle_rows()) {
    SCOPED_TRACE(r.message);
    const std::string out = test::run_capture({wsprcode, r.message});
    auto section = [&](const std::string& title, const std::string& end) {
      const auto a = out.find(title), b = out.find(end, a);
      std::string s;
      for (char c : out.substr(a + title.size(), b - a - title.size()))
        if (c >= '0' && c <= '9') s += c;
      return s;
    };
    auto hex_line = out.substr(out.find("Hex:") + 4, out.find('\n', out.find("Hex:")) - out.find("Hex:") - 4);
    std::erase(hex_line, ' ');
    EXPECT_EQ(hex_line, r.hex);
    EXPECT_EQ(section("Channel symbols:", "Decoded"), r.symbols);
    std::string sync;
    for (auto v : wspr::kSync) sync += static_cast<char>('0' + v);
    EXPECT_EQ(section("Sync symbols:", "Channel"), sync);
  }
  std::string sim;
  for (char c : test::run_capture({wsprsim, "-c", "K1ABC FN42 33"}))
    if (c >= '0' && c <= '9') sim += c;
  EXPECT_EQ(sim, kK1abcSymbols);
  sim.clear();
  for (char c : test::run_capture({wsprsim, "-c", "PJ4/K1ABC 33"}))
    if (c >= '0' && c <= '9') sim += c;
  EXPECT_EQ(sim.substr(sim.size() - 162), kPj4Symbols);
  std::filesystem::current_path(cwd);
}

TEST(WsprPack, RefusesWhatTypeOneCannotCarry) {
  EXPECT_FALSE(wspr::pack("3DA0XYZ", "KG53", 17));  // seven characters
  EXPECT_FALSE(wspr::pack("KA", "FN42", 30));       // no digit
  EXPECT_FALSE(wspr::pack("K1ABC", "FN4", 30));
  EXPECT_FALSE(wspr::pack("K1ABC", "ZZ42", 30));
  EXPECT_FALSE(wspr::pack("K1ABC", "FN42", 5));
  EXPECT_FALSE(wspr::pack("K1ABC", "FN42", 63));
  EXPECT_TRUE(wspr::pack("k1abc", "FN42", 60));
}

TEST(WsprUnpack, FieldEdges) {
  const std::uint32_t k1abc = call_field(" K1ABC");
  const std::uint32_t fn42 = (179 - 10 * ('F' - 'A') - 4) * 180 + 10 * ('N' - 'A') + 2;
  struct Case {
    const char* what;
    std::uint32_t n, m;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"0 dBm", k1abc, fn42 * 128 + 64, "K1ABC FN42 0"},
      {"3 dBm", k1abc, fn42 * 128 + 67, "K1ABC FN42 3"},
      {"7 dBm", k1abc, fn42 * 128 + 71, "K1ABC FN42 7"},
      {"60 dBm", k1abc, fn42 * 128 + 124, "K1ABC FN42 60"},
      {"5 dBm", k1abc, fn42 * 128 + 69, std::nullopt},
      {"61 dBm", k1abc, fn42 * 128 + 125, std::nullopt},
      {"field below 64", k1abc, fn42 * 128 + 63, std::nullopt},
      {"last locator", k1abc, 32399 * 128 + 64, "K1ABC AR09 0"},
      {"first locator", k1abc, 0 * 128 + 64, "K1ABC RA90 0"},
      {"locator 32400", k1abc, 32400 * 128 + 64, std::nullopt},
      {"call of three", call_field(" A1B  "), fn42 * 128 + 64, "A1B FN42 0"},
      {"call trims to two", call_field(" A1   "), fn42 * 128 + 64, std::nullopt},
      {"largest call value: \"Z9\"", 262177559, fn42 * 128 + 64, std::nullopt},
      {"call value past the alphabet", 262177560, fn42 * 128 + 64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = wspr::unpack(fields(c.n, c.m));
    if (!c.text) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->call + " " + m->grid + " " + std::to_string(m->power_dbm), *c.text);
  }
}

TEST(WsprFano, DecodesThroughErrorsAndGivesUpOnNoise) {
  const auto bits = pack_text("K1ABC FN42 33");
  ASSERT_TRUE(bits);
  auto code = clean_code(*bits);
  auto decoded = wspr::fano_decode(code);
  ASSERT_TRUE(decoded);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*decoded)[static_cast<std::size_t>(i)], (*bits)[static_cast<std::size_t>(i)]);
  for (int i = 50; i < 81; ++i) EXPECT_EQ((*decoded)[static_cast<std::size_t>(i)], 0);

  // Confident symbols with eight of them wrong still decode.
  for (auto& v : code) v = v ? 235 : 20;
  for (std::size_t p : {3u, 17u, 30u, 44u, 61u, 75u, 92u, 110u}) code[p] = static_cast<std::uint8_t>(255 - code[p]);
  decoded = wspr::fano_decode(code);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(wspr::accept(code, *decoded));

  // Random soft symbols: either no path within the budget or none that passes.
  std::mt19937 rng(3);
  for (auto& v : code) v = static_cast<std::uint8_t>(rng());
  decoded = wspr::fano_decode(code);
  if (decoded) {
    EXPECT_FALSE(wspr::accept(code, *decoded));
  }
  EXPECT_FALSE(wspr::fano_decode(code, 10));
}

TEST(WsprFano, TailBitsAreKnownZeros) {
  const auto bits = pack_text("K1ABC FN42 33");
  ASSERT_TRUE(bits);
  const auto clean = clean_code(*bits);
  struct Case {
    const char* what;
    std::vector<std::size_t> flipped;  // confident wrong symbols
  };
  // Errors in the last symbols, where a free tail would follow them.
  const std::vector<Case> cases = {
      {"none", {}},
      {"the last pair", {160, 161}},
      {"spread over the tail", {101, 110, 123, 137, 150, 158, 160, 161}},
      {"message and tail", {5, 40, 77, 99, 120, 141, 155, 161}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto code = clean;
    for (auto& v : code) v = v ? 220 : 35;
    for (std::size_t p : c.flipped) code[p] = static_cast<std::uint8_t>(255 - code[p]);
    const auto decoded = wspr::fano_decode(code);
    ASSERT_TRUE(decoded);
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*decoded)[static_cast<std::size_t>(i)], (*bits)[static_cast<std::size_t>(i)]) << i;
  }
  // Whatever the input, a path found never has a 1 in the tail.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    std::array<std::uint8_t, wspr::kSymbols> code{};
    for (auto& v : code) v = static_cast<std::uint8_t>(rng());
    if (const auto d = wspr::fano_decode(code, 200000)) {
      EXPECT_TRUE(std::all_of(d->begin() + 50, d->end(), [](std::uint8_t b) { return b == 0; }));
    }
  }
}

TEST(WsprAccept, AgreementTailAndMessage) {
  const auto bits50 = pack_text("K1ABC FN42 33");
  ASSERT_TRUE(bits50);
  std::array<std::uint8_t, 81> bits{};
  std::copy(bits50->begin(), bits50->end(), bits.begin());
  auto with_errors = [&](int n) {
    auto code = clean_code(*bits50);
    for (int i = 0; i < n; ++i) code[static_cast<std::size_t>(7 * i)] = static_cast<std::uint8_t>(255 - code[static_cast<std::size_t>(7 * i)]);
    return code;
  };
  EXPECT_TRUE(wspr::accept(with_errors(22), bits));   // 140 agree
  EXPECT_FALSE(wspr::accept(with_errors(23), bits));  // 139 agree
  auto code = clean_code(*bits50);
  code[3] = 128;  // exactly 128 reads as a 1
  EXPECT_EQ(wspr::accept(code, bits).has_value(), true);
  auto tail = bits;
  tail[80] = 1;
  EXPECT_FALSE(wspr::accept(clean_code(*bits50), tail));
  const auto msg = wspr::accept(clean_code(*bits50), bits);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->call, "K1ABC");
  EXPECT_EQ(msg->grid, "FN42");
  EXPECT_EQ(msg->power_dbm, 33);
}

TEST(WsprCandidates, RangeShapeThresholdAndCount) {
  // A flat spectrum with the four tones (±1 and ±3 bins) of signals raised.
  struct Signal {
    int centre;
    double level;
  };
  auto spectrum = [](const std::vector<Signal>& sigs) {
    std::array<double, 512> p{};
    p.fill(1.0);
    for (const auto& s : sigs)
      for (int t : {-3, -1, 1, 3}) p[static_cast<std::size_t>((s.centre + t + 512) % 512)] = s.level;
    return p;
  };
  auto offsets = [](const std::array<double, 512>& p, std::size_t max = 16, double min = 1.06) {
    std::vector<double> out;
    for (const auto& c : wspr::find_candidates(p, max, min)) out.push_back(c.offset_hz);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Signal> sigs;
    std::vector<int> centres;  // expected, strongest first
  };
  const std::vector<Case> cases = {
      {"one signal: its centre only, not the three-tone sums 2 bins off", {{40, 3.0}}, {40}},
      {"109.86 Hz either side is in range", {{150, 3.0}, {-150, 2.0}}, {150, -150}},
      {"110.60 Hz is not", {{151, 3.0}, {-151, 3.0}}, {}},
      {"at the threshold: none; over it: one", {{-60, 1.06}, {60, 1.08}}, {60}},
      {"strongest first", {{-80, 2.0}, {10, 5.0}, {90, 3.0}}, {10, 90, -80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = offsets(spectrum(c.sigs));
    ASSERT_EQ(got.size(), c.centres.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.centres[i] * wspr::kBinHz, 1e-9);
  }
  // The strength is the tone sum over the local floor, which follows a
  // spectrum that falls off towards the band edges.
  auto p = spectrum({});
  for (int k = 0; k < 512; ++k) p[static_cast<std::size_t>(k)] = 1.0 - 0.6 * std::fabs((k < 256 ? k : k - 512) / 160.0);
  for (int t : {-3, -1, 1, 3}) p[static_cast<std::size_t>(140 + t)] *= 2.0;
  const auto edge = wspr::find_candidates(p);
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_NEAR(edge[0].offset_hz, 140 * wspr::kBinHz, 1e-9);
  EXPECT_NEAR(edge[0].strength, 2.0, 0.2);  // a floor over the whole band would make it 1.3
  // Twenty signals: only the 16 strongest, equal strengths in scan order.
  std::vector<Signal> many;
  for (int i = 0; i < 20; ++i) many.push_back({-140 + 14 * i, i < 10 ? 4.0 : 8.0});
  const auto got = offsets(spectrum(many));
  ASSERT_EQ(got.size(), 16u);
  EXPECT_NEAR(got[0], (-140 + 14 * 10) * wspr::kBinHz, 1e-9);
  EXPECT_NEAR(got[9], (-140 + 14 * 19) * wspr::kBinHz, 1e-9);
  EXPECT_NEAR(got[10], -140 * wspr::kBinHz, 1e-9);
  EXPECT_NEAR(got[15], (-140 + 14 * 5) * wspr::kBinHz, 1e-9);
}

TEST(WsprSynth, ToneFrequenciesAndPhaseContinuity) {
  const auto sym = symbols_of(kK1abcSymbols);
  const auto w = wspr::synth_wave(sym, 1500.0, 12000);
  ASSERT_EQ(w.size(), 162u * 8192);
  // Symbol 2 is tone 0: its frequency, from zero crossings, is 1500 − 1.5 × 1.465 Hz.
  int crossings = 0;
  for (std::size_t i = 2 * 8192 + 1; i < 3 * 8192; ++i) crossings += (w[i - 1] < 0) != (w[i] < 0);
  EXPECT_NEAR(crossings / 2.0 / (8192 / 12000.0), 1500.0 - 1.5 * wspr::kToneSpacing, 1.5);
  float jump = 0;
  for (std::size_t i = 1; i < w.size(); ++i) jump = std::max(jump, std::fabs(w[i] - w[i - 1]));
  EXPECT_LT(jump, 0.8f);  // 2π·1502/12000 is the largest step of a continuous phase
}

TEST(WsprDecode, UnusableInputGivesNothing) {
  // Rates outside 4 kHz..192 kHz and streams under 55.296 s are not decoded.
  const std::vector<float> short_slot(20735 * 32, 0.1f);
  EXPECT_TRUE(codecs::decode_wspr_slot(short_slot, 12000, 1500).empty());
  const std::vector<float> few(1000, 0.5f);
  for (std::uint32_t rate : {0u, 1u, 3999u, 192001u}) EXPECT_TRUE(codecs::decode_wspr_slot(few, rate, 1500).empty());
  EXPECT_TRUE(codecs::decode_wspr_slot({}, 12000, 1500).empty());
}

TEST(WsprDecode, OneSignalBesideWsprdWithNonFiniteSamples) {
  // The audio goes through a 16-bit WAV file, as wsprd reads it.
  test::TempDir dir;
  const auto wav = dir.path() / "250101_1200.wav";
  ASSERT_TRUE(codecs::write_wav(wav, slot_audio({{symbols_of(kK1abcSymbols), 1520.0, -20.0}}, 11), 12000));
  auto audio = codecs::read_wav(wav)->samples;
  for (std::size_t i : {1000u, 500000u, 500001u, 900000u}) audio[i] = std::numeric_limits<float>::quiet_NaN();
  audio[700000] = std::numeric_limits<float>::infinity();
  audio[700001] = -std::numeric_limits<float>::infinity();

  const auto got = codecs::decode_wspr_slot(audio, 12000, 1500.0);
  ASSERT_EQ(got.size(), 1u);
  const auto& d = got[0];
  EXPECT_EQ(d.call, "K1ABC");
  EXPECT_EQ(d.grid, "FN42");
  EXPECT_EQ(d.power_dbm, 33);
  EXPECT_NEAR(d.freq_hz, 1520.0, 0.3);
  EXPECT_NEAR(d.dt_s, 1.0, 0.03);  // the signal starts 1 s in
  EXPECT_NEAR(d.snr_db, -20.0, 2.0);
  EXPECT_NEAR(d.drift_hz, 0.0, 1.0);

  const std::string wsprd = test::find_tool("wsprd");
  if (wsprd.empty()) MISSING_PEER() << "wsprd not installed";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // wsprd writes into the working folder too
  const std::string out = test::run_capture({wsprd, "-a", dir.path().string(), wav.string()});
  std::filesystem::current_path(cwd);
  // 1200 -20 -0.0   0.001520  0  K1ABC FN42 33
  std::stringstream ss(out);
  std::string hhmm, call, grid;
  double snr = 0, dt = 0, mhz = 0;
  int drift = 0, dbm = 0;
  ss >> hhmm >> snr >> dt >> mhz >> drift >> call >> grid >> dbm;
  EXPECT_EQ(call + " " + grid + " " + std::to_string(dbm), "K1ABC FN42 33") << out;
  EXPECT_NEAR(d.snr_db, snr, 2.0);
  EXPECT_NEAR(d.freq_hz, mhz * 1e6, 0.5);
  EXPECT_NEAR(d.dt_s - 1.0, dt, 0.1);
}

TEST(WsprDecode, EightSignalsWithinAHundredHertz) {
  // SNRs from −10 to −24 dB also show the SNR scale over that range.
  const std::vector<std::pair<std::string, double>> sigs = {
      {"K1ABC FN42 33", -10}, {"G4XYZ IO91 37", -14}, {"W1AW FN31 30", -22}, {"VK2ABC QF56 10", -16},
      {"9A1A JN75 0", -24},   {"K9AN EN50 60", -12},  {"DL1ABC JO62 23", -20}, {"JA1XYZ PM95 7", -18}};
  std::vector<wspr::SimSignal> sim;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    wspr::SimSignal s;
    s.symbols = wspr::channel_symbols(*pack_text(sigs[i].first));
    s.freq_hz = 1500.0 - 96.0 + 27.0 * static_cast<double>(i);
    s.snr_db = sigs[i].second;
    s.start_s = 1.0 + 0.1 * static_cast<double>(i % 3);
    sim.push_back(s);
  }
  const auto got = codecs::decode_wspr_slot(slot_audio(sim, 5), 12000, 1500.0);
  for (std::size_t i = 0; i < sim.size(); ++i) {
    SCOPED_TRACE(sigs[i].first);
    const auto it = std::find_if(got.begin(), got.end(), [&](const codecs::WsprDecode& d) {
      return d.call + " " + d.grid + " " + std::to_string(d.power_dbm) == sigs[i].first;
    });
    ASSERT_NE(it, got.end());
    EXPECT_NEAR(it->freq_hz, sim[i].freq_hz, 0.3);
    EXPECT_NEAR(it->dt_s, sim[i].start_s, 0.03);
    EXPECT_NEAR(it->snr_db, sim[i].snr_db, 2.0);
  }
  EXPECT_EQ(got.size(), sim.size());
}

TEST(WsprDecode, WeakSignalsAtMinus28Decode) {
  // wsprsim's symbols at −28 dB, 1437.5 Hz and 1582.1 Hz, on three noise
  // seeds each: all decode, with SNR, frequency and start near the truth.
  for (const double hz : {1437.5, 1582.1})
    for (const std::uint32_t seed : {21u, 22u, 23u}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz, seed " << seed);
      const auto got = codecs::decode_wspr_slot(slot_audio({{symbols_of(kK1abcSymbols), hz, -28.0}}, seed), 12000, 1500.0);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].call + " " + got[0].grid + " " + std::to_string(got[0].power_dbm), "K1ABC FN42 33");
      EXPECT_NEAR(got[0].freq_hz, hz, 0.2);
      EXPECT_NEAR(got[0].dt_s, 1.0, 0.05);
      EXPECT_NEAR(got[0].snr_db, -28.0, 2.5);
    }
  // Noise alone: nothing, over a run of slots.
  for (std::uint32_t seed = 100; seed < 110; ++seed)
    EXPECT_TRUE(codecs::decode_wspr_slot(slot_audio({}, seed), 12000, 1500.0).empty()) << seed;
}

TEST(WsprDecode, DriftingSignalsDecodeWithTheirDrift) {
  for (const double drift : {-3.0, -1.0, 1.5, 4.0}) {
    SCOPED_TRACE(drift);
    wspr::SimSignal sig{symbols_of(kK1abcSymbols), 1460.0, -25.0, 1.0, drift};
    const auto got = codecs::decode_wspr_slot(slot_audio({sig}, 31), 12000, 1500.0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].call, "K1ABC");
    EXPECT_NEAR(got[0].drift_hz, drift, 0.5);
    EXPECT_NEAR(got[0].freq_hz, 1460.0 - drift / 2, 0.3);  // at the start
  }
}

TEST(WsprDecode, SecondPassFindsTheSignalUnderAStrongOne) {
  // A weak signal 1.5 Hz from a strong one shares its tone bins; once the
  // strong one is decoded and taken out, the weak one decodes too.
  wspr::SimSignal strong{wspr::channel_symbols(*pack_text("K1ABC FN42 33")), 1500.0, -8.0, 1.0};
  wspr::SimSignal weak{wspr::channel_symbols(*pack_text("G4XYZ IO91 37")), 1501.5, -24.0, 1.5};
  const auto got = codecs::decode_wspr_slot(slot_audio({strong, weak}, 9), 12000, 1500.0);
  std::set<std::string> texts;
  for (const auto& d : got) texts.insert(d.call + " " + d.grid + " " + std::to_string(d.power_dbm));
  EXPECT_EQ(texts, (std::set<std::string>{"K1ABC FN42 33", "G4XYZ IO91 37"}));
}

TEST(WsprDecode, CompoundCallGivesNoTypeOneDecode) {
  EXPECT_TRUE(codecs::decode_wspr_slot(slot_audio({{symbols_of(kPj4Symbols), 1500.0, -10.0}}, 7), 12000, 1500.0).empty());
}
