// FT8/FT4 codec: packing against the ft8code/ft4code tools, coding, the bridge
// entries, waveform synthesis and slot decoding.
#include <limits>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "codecs/ftx_coding.hpp"
#include "codecs/ftx_message.hpp"
#include "codecs/ftx_wav.hpp"
#include "test_util.hpp"
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/ft8.hpp"
#include "peers.hpp"

namespace quorin::ft8test {

// The table a receiver lends its slot decodes and its transmitter; cases
// that need it empty clear it.
codecs::ftx::CallTable calls;

struct OracleRow {
  std::string message, decoded, bits, crc, parity, tones;
};

inline std::vector<OracleRow> read_oracle_table(const std::filesystem::path& p) {
  std::vector<OracleRow> rows;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) c.push_back(cell);
    if (c.size() == 6) rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5]});
  }
  return rows;
}

inline std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Parses the printout of `ft8code MSG` / `ft4code MSG`.
inline OracleRow parse_oracle_output(const std::string& msg, const std::string& out) {
  std::vector<std::string> L;
  std::stringstream ss(out);
  std::string l;
  while (std::getline(ss, l)) L.push_back(l);
  OracleRow r{msg, {}, {}, {}, {}, {}};
  if (L.size() > 2 && L[2].size() > 42) r.decoded = trim(L[2].substr(42, 37));
  auto after = [&](const std::string& tag, std::size_t k) -> std::string {
    for (std::size_t i = 0; i + k < L.size(); ++i)
      if (L[i].rfind(tag, 0) == 0) return trim(L[i + k]);
    return {};
  };
  r.bits = after("Source-encoded message", 1);
  r.crc = after("14-bit CRC", 1);
  r.parity = after("83 Parity", 1);
  for (char c : after("Channel symbols", 2))
    if (c >= '0' && c <= '9') r.tones += c;
  if (r.tones.size() == 107) r.tones = r.tones.substr(1, 105);  // (ft4code prints the ramps as R)
  return r;
}

inline std::string which(const std::string& tool) { return test::find_tool(tool); }

inline std::string fixture(const std::string& name) { return std::string(KESTRELON_SOURCE_DIR) + "/tests/fixtures/" + name; }

// A slot of 12 kHz audio holding the given messages in white noise; snr in
// 2500 Hz. Peak level stays well inside ±1 for WAV files.
struct SimSignal {
  std::string text;
  double f0;
  double snr;
  double dt = 0.0;
};
inline std::vector<float> simulate_slot(const std::vector<SimSignal>& sigs, bool ft4, unsigned seed, bool noise = true) {
  const int rate = 12000;
  std::vector<float> x(static_cast<std::size_t>((ft4 ? 7.5 : 15.0) * rate), 0.0f);
  const double sigma = 1.0;  // noise per sample; 2500/6000 of it falls in 2500 Hz
  for (const auto& s : sigs) {
    auto tones = codecs::encode_ftx_tones(s.text, ft4, calls);
    if (!tones) continue;
    auto w = codecs::synth_ftx_wave(*tones, s.f0, ft4, rate);
    const double amp = std::sqrt(2.0 * sigma * sigma * 2500.0 / 6000.0 * std::pow(10.0, s.snr / 10.0));
    const long start = std::lround((0.5 + s.dt) * rate);
    for (std::size_t i = 0; i < w.size(); ++i) {
      const long k = start + static_cast<long>(i);
      if (k >= 0 && k < static_cast<long>(x.size())) x[static_cast<std::size_t>(k)] += static_cast<float>(amp * w[i]);
    }
  }
  if (noise) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, static_cast<float>(sigma));
    for (auto& v : x) v += g(rng);
  }
  for (auto& v : x) v *= 0.05f;
  return x;
}

}  // namespace quorin::ft8test

using namespace quorin;
using namespace quorin::ft8test;
namespace ftx = quorin::codecs::ftx;

namespace {

std::string payload_bits(const ftx::Payload& p) {
  std::string s;
  for (int i = 0; i < 77; ++i) s += ((p[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

// Checks one message against what the oracle printed for it.
void expect_like_oracle(const OracleRow& r, bool ft4) {
  SCOPED_TRACE(r.message);
  // Each oracle run starts with an empty table; so does each case here.
  calls.clear();
  auto p = codecs::pack_ftx_message(r.message, calls);
  // The oracle sends the first 13 characters of a text it cannot carry whole;
  // we refuse such a text instead.
  if (r.message.size() > 13 && r.decoded == r.message.substr(0, 13)) {
    EXPECT_FALSE(p.has_value());
    EXPECT_FALSE(codecs::encode_ftx_tones(r.message, ft4, calls).has_value());
    return;
  }
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(payload_bits(*p), r.bits);
  auto cw = ftx::encode_codeword(*p, ft4);
  std::string crc, parity, tones;
  for (int i = 77; i < 91; ++i) crc += static_cast<char>('0' + cw[static_cast<std::size_t>(i)]);
  for (int i = 91; i < 174; ++i) parity += static_cast<char>('0' + cw[static_cast<std::size_t>(i)]);
  EXPECT_EQ(crc, r.crc);
  EXPECT_EQ(parity, r.parity);
  auto t = codecs::encode_ftx_tones(r.message, ft4, calls);
  ASSERT_TRUE(t.has_value());
  for (auto v : *t) tones += static_cast<char>('0' + v);
  EXPECT_EQ(tones, r.tones);
  EXPECT_EQ(codecs::unpack_ftx_message(*p, calls).value_or("(none)"), r.decoded);
}

// Runs the rest of a test in another directory (the oracle tools write files
// where they run) and comes back even when an assertion returns early.
struct InDir {
  std::filesystem::path old = std::filesystem::current_path();
  explicit InDir(const std::filesystem::path& p) { std::filesystem::current_path(p); }
  ~InDir() { std::filesystem::current_path(old); }
};

std::string slot_texts(const std::vector<codecs::FtxDecode>& d) {
  std::string s;
  for (auto& x : d) s += x.text + "|";
  return s;
}

}  // namespace

// ---- packing, CRC, parity and tones against the oracle ---------------------

TEST(Ft8Oracle, FixtureTablesMatch) {
  for (bool ft4 : {false, true}) {
    auto rows = read_oracle_table(fixture(ft4 ? "ft4_oracle.tsv" : "ft8_oracle.tsv"));
    ASSERT_GT(rows.size(), 50u);
    for (const auto& r : rows) expect_like_oracle(r, ft4);
  }
}

TEST(Ft8Oracle, LiveToolsAgree) {
  const std::string ft8code = which("ft8code"), ft4code = which("ft4code");
  if (ft8code.empty() || ft4code.empty()) MISSING_PEER() << "ft8code/ft4code not installed";
  test::TempDir dir;
  InDir in(dir.path());
  // Messages beyond the fixtures, including the extremes of each field.
  const std::vector<std::string> msgs = {
      "CQ 000 K1ABC FN42", "CQ ZZZZ K1ABC AA00", "QRZ W9XYZ R RR99", "K1ABC W9XYZ -50", "K1ABC W9XYZ +50", "K1ABC W9XYZ R-30",
      "K1ABC W9XYZ +31", "W9XYZ/R K1ABC/R RR73", "G4ABC/P PA9XYZ/P R JO22", "K1ABC RR73; W9XYZ <KH1/KH7Z> -30",
      "K1ABC RR73; W9XYZ <KH1/KH7Z> +32", "K1ABC W9XYZ 1A AB", "K1ABC W9XYZ 16F NB", "K1ABC W9XYZ 17A DX", "TU; K1ABC W9XYZ R 599 DC",
      "K1ABC W9XYZ 529 0001", "<AA1AA> <BB2BB> R 592047 RR99XX", "7FFFFFFFFFFFFFFFFF",
      "000000000000000001", "<KA1ABC/MM> YW18FIFA", "YW18FIFA <KA1ABC> 73", "CQ 3DA0XYZ", "ABCDEFGHIJKLMNOP", "+-./? 0123",
      "5B1ABC W9XYZ EN37", "W9XYZ <5B1ABC/P> RRR"};
  for (const auto& m : msgs) {
    for (bool ft4 : {false, true}) {
      auto out = test::run_capture({ft4 ? ft4code : ft8code, m});
      auto r = parse_oracle_output(m, out);
      if (r.bits.empty()) continue;
      expect_like_oracle(r, ft4);
    }
  }
}

TEST(Ft8Pack, RefusalsAndNormalisation) {
  EXPECT_FALSE(codecs::pack_ftx_message(std::string("CQ K1ABC\0FN42", 13), calls).has_value());
  EXPECT_FALSE(codecs::pack_ftx_message("", calls).has_value());
  EXPECT_FALSE(codecs::pack_ftx_message("   ", calls).has_value());
  EXPECT_FALSE(codecs::pack_ftx_message("HI #1", calls).has_value());  // outside the free-text set
  EXPECT_FALSE(codecs::encode_ftx_tones("K1ABC_W9XYZ", false, calls).has_value());
  EXPECT_EQ(codecs::pack_ftx_message("cq  k1abc fn42", calls), codecs::pack_ftx_message("CQ K1ABC FN42", calls));
  // Thirteen characters of free text travel; a longer text is refused, not cut.
  EXPECT_EQ(codecs::unpack_ftx_message(*codecs::pack_ftx_message("HELLO WORLD 1", calls), calls), "HELLO WORLD 1");
  EXPECT_EQ(codecs::unpack_ftx_message(*codecs::pack_ftx_message("  hello   world 1 ", calls), calls), "HELLO WORLD 1");
  for (const char* t : {"HELLO WORLD 12", "THIS TEXT IS FAR TOO LONG TO CARRY", "PA9XYZ 590003 IO91NP"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(codecs::pack_ftx_message(t, calls).has_value());
  }
}

TEST(Ft8Pack, UnusedTypesDoNotUnpack) {
  ftx::Payload p{};
  p[9] = 0x06 << 3;  // i3 = 0, n3 = 6
  p[8] = 0x00;
  EXPECT_FALSE(codecs::unpack_ftx_message(p, calls).has_value());
  ftx::Payload q{};
  q[9] = 0x07 << 3;  // i3 = 7
  EXPECT_FALSE(codecs::unpack_ftx_message(q, calls).has_value());
}

// ---- call table -------------------------------------------------------------

TEST(Ft8CallTable, LookupByEveryHashWidthAndProbing) {
  ftx::CallTable t;
  const std::uint32_t h = ftx::hash22("KH1/KH7Z");
  t.save("KH1/KH7Z", h);
  EXPECT_EQ(t.lookup(h, 22), "KH1/KH7Z");
  EXPECT_EQ(t.lookup(h >> 10, 12), "KH1/KH7Z");
  EXPECT_EQ(t.lookup(h >> 12, 10), "KH1/KH7Z");
  EXPECT_FALSE(t.lookup(h ^ 1, 22).has_value());
  // Calls sharing a start index go to the following entries.
  t.save("A", 5u << 12);
  t.save("B", (5u << 12) | 1);
  EXPECT_EQ(t.lookup((5u << 12) | 1, 22), "B");
  EXPECT_EQ(t.lookup(5u << 12, 22), "A");
  // A full table overwrites the start entry.
  ftx::CallTable full;
  for (std::uint32_t i = 0; i < 256; ++i) full.save("C" + std::to_string(i), i << 12);
  full.save("LATE", 9u << 12);
  EXPECT_EQ(full.lookup(9u << 12, 22), "LATE");
  EXPECT_EQ(std::string(full.entries[(9 * 23) % 256].call), "LATE");
}

TEST(Ft8CallTable, SavedCallLivesElevenSlotDecodes) {
  std::vector<float> silence(180000, 0.0f);
  calls.clear();
  ASSERT_TRUE(codecs::pack_ftx_message("W9XYZ <PJ4/K1ABC> -11", calls).has_value());  // saves the hashed call
  const std::uint32_t h = ftx::hash22("PJ4/K1ABC");
  // Slot 0 stands for the decode during which the call was heard.
  for (int slot = 0; slot <= 11; ++slot) {
    EXPECT_TRUE(codecs::decode_ftx_slot(silence, 180000, 12000, false, calls).empty());
    EXPECT_EQ(calls.lookup(h, 22).has_value(), slot < 11) << slot;
  }
  // Saving again resets the age.
  ASSERT_TRUE(codecs::pack_ftx_message("W9XYZ <PJ4/K1ABC> -11", calls).has_value());
  for (int slot = 1; slot <= 10; ++slot) codecs::decode_ftx_slot(silence, 180000, 12000, false, calls);
  ASSERT_TRUE(codecs::pack_ftx_message("<PJ4/K1ABC> W9XYZ RRR", calls).has_value());
  for (int slot = 1; slot <= 10; ++slot) codecs::decode_ftx_slot(silence, 180000, 12000, false, calls);
  EXPECT_EQ(codecs::unpack_ftx_message(*codecs::pack_ftx_message("W9XYZ <PJ4/K1ABC> -11", calls), calls), "W9XYZ <PJ4/K1ABC> -11");
}

TEST(Ft8CallTable, UnknownHashesShowAsEllipsis) {
  calls.clear();
  auto p = codecs::pack_ftx_message("K1ABC RR73; W9XYZ <KH1/KH7Z> -08", calls);
  ASSERT_TRUE(p);
  calls.clear();
  EXPECT_EQ(codecs::unpack_ftx_message(*p, calls), "K1ABC RR73; W9XYZ <...> -08");
}

// ---- LDPC ---------------------------------------------------------------------

TEST(Ft8Ldpc, CorrectsNoisySoftBitsAndRejectsGarbage) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  int decoded = 0;
  for (int trial = 0; trial < 20; ++trial) {
    ftx::Payload p{};
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    p[9] &= 0xF8;
    for (bool ft4 : {false, true}) {
      auto cw = ftx::encode_codeword(p, ft4);
      std::array<float, 174> llr{};
      int flipped = 0;
      for (std::size_t i = 0; i < 174; ++i) {
        llr[i] = (cw[i] ? 2.0f : -2.0f) + 1.1f * g(rng);
        flipped += (llr[i] > 0) != (cw[i] == 1);
      }
      ftx::Bits174 out{};
      ASSERT_GT(flipped, 1);
      if (ftx::ldpc_decode(llr, 25, out) == 0 && out == cw) {
        ftx::Payload back{};
        ASSERT_TRUE(ftx::codeword_payload(out, ft4, back));
        EXPECT_EQ(back, p);
        ++decoded;
      }
    }
  }
  EXPECT_GE(decoded, 38);
  // Pure noise finds no codeword with a valid CRC.
  for (int trial = 0; trial < 20; ++trial) {
    std::array<float, 174> llr{};
    for (auto& v : llr) v = g(rng);
    ftx::Bits174 out{};
    ftx::Payload back{};
    EXPECT_FALSE(ftx::ldpc_decode(llr, 25, out) == 0 && ftx::codeword_payload(out, false, back));
  }
}

// ---- tones and waveform -------------------------------------------------------

TEST(Ft8Tones, CountsRangesAndSync) {
  for (const char* m : {"CQ K1ABC FN42", "TNX BOB 73 GL", "<W9XYZ> YW18FIFA 73"}) {
    auto t8 = codecs::encode_ftx_tones(m, false, calls);
    auto t4 = codecs::encode_ftx_tones(m, true, calls);
    ASSERT_TRUE(t8 && t4);
    ASSERT_EQ(t8->size(), 79u);
    ASSERT_EQ(t4->size(), 105u);
    EXPECT_TRUE(std::all_of(t8->begin(), t8->end(), [](auto v) { return v < 8; }));
    EXPECT_TRUE(std::all_of(t4->begin(), t4->end(), [](auto v) { return v < 4; }));
    for (int s : {0, 36, 72}) EXPECT_TRUE(std::equal(ftx::kFt8Costas.begin(), ftx::kFt8Costas.end(), t8->begin() + s));
    EXPECT_EQ(t4->front(), 0);
    EXPECT_EQ(t4->back(), 0);
  }
}

TEST(Ft8Wave, LengthsRampsAndToneFrequencies) {
  struct Case {
    bool ft4;
    std::uint32_t rate;
    std::size_t per_symbol, ramp;
  };
  for (const Case c : {Case{false, 12000, 1920, 240}, Case{true, 12000, 576, 72}, Case{false, 48000, 7680, 960}}) {
    SCOPED_TRACE(c.rate);
    std::vector<std::uint8_t> tones(c.ft4 ? 105 : 79, 3);
    auto w = codecs::synth_ftx_wave(tones, 1000.0, c.ft4, c.rate);
    ASSERT_EQ(w.size(), tones.size() * c.per_symbol);
    EXPECT_NEAR(*std::max_element(w.begin(), w.end()), 1.0f, 1e-3f);
    EXPECT_EQ(w.front(), 0.0f);  // first sample starts at phase 0 with the ramp at 0
    EXPECT_LT(std::fabs(w[c.ramp / 4]), 0.5f);
    EXPECT_LT(std::fabs(w.back()), 1e-3f);
    // Zero crossings over the steady middle give f0 + 3 × rate / per_symbol.
    const std::size_t a = w.size() / 4, b = 3 * w.size() / 4;
    int crossings = 0;
    for (std::size_t i = a + 1; i < b; ++i) crossings += (w[i - 1] < 0) != (w[i] < 0);
    const double f = crossings / 2.0 / (static_cast<double>(b - a) / c.rate);
    EXPECT_NEAR(f, 1000.0 + 3.0 * c.rate / static_cast<double>(c.per_symbol), 1.0);
  }
  EXPECT_TRUE(codecs::synth_ftx_wave({}, 1000.0, false, 12000).empty());
  std::vector<std::uint8_t> t{1};
  EXPECT_TRUE(codecs::synth_ftx_wave(t, 1000.0, false, 0).empty());
}

// ---- slot decoding ------------------------------------------------------------

TEST(Ft8Decode, SimulatedSlotsDecodeWithSnrTimeAndFrequency) {
  struct Case {
    bool ft4;
    SimSignal s;
  };
  const std::vector<Case> cases = {
      {false, {"CQ K1ABC FN42", 1000.0, -10.0, 0.0}},
      {false, {"W9XYZ K1ABC -11", 2500.0, -16.0, 1.0}},
      {false, {"K1ABC RR73; W9XYZ <KH1/KH7Z> -08", 350.0, -4.0, -0.3}},
      {true, {"CQ K1ABC FN42", 1200.0, -10.0, 0.0}},
      {true, {"W9XYZ K1ABC R 589 MA", 2000.0, -12.0, 0.3}},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.text);
    auto x = simulate_slot({c.s}, c.ft4, seed++);
    auto d = codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, c.ft4, calls);
    ASSERT_EQ(d.size(), 1u) << slot_texts(d);
    EXPECT_EQ(d[0].text, c.s.text);
    EXPECT_NEAR(d[0].snr, c.s.snr, 2.0);
    EXPECT_NEAR(d[0].dt, c.s.dt, c.ft4 ? 0.05 : 0.1);
    EXPECT_NEAR(d[0].freq, c.s.f0, c.ft4 ? 11.0 : 3.2);
  }
}

TEST(Ft8Decode, SilenceNoiseAndDuplicates) {
  std::vector<float> silence(180000, 0.0f);
  EXPECT_TRUE(codecs::decode_ftx_slot(silence, 180000, 12000, false, calls).empty());
  EXPECT_TRUE(codecs::decode_ftx_slot(silence, 90000, 12000, true, calls).empty());
  EXPECT_TRUE(codecs::decode_ftx_slot(silence, 0, 12000, false, calls).empty());
  EXPECT_TRUE(codecs::decode_ftx_slot(silence, 180000, 0, false, calls).empty());
  auto noise = simulate_slot({}, false, 99);
  EXPECT_TRUE(codecs::decode_ftx_slot(noise, static_cast<int>(noise.size()), 12000, false, calls).empty());
  // One message at two offsets is one decode; a different message is another.
  auto x = simulate_slot({{"CQ K1ABC FN42", 800, -8}, {"CQ K1ABC FN42", 1600, -8}, {"K1ABC W9XYZ EN37", 2200, -8}}, false, 5);
  auto d = codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, false, calls);
  std::multiset<std::string> texts;
  for (auto& e : d) texts.insert(e.text);
  EXPECT_EQ(texts, (std::multiset<std::string>{"CQ K1ABC FN42", "K1ABC W9XYZ EN37"})) << slot_texts(d);
  // The count bounds what is read: a slot cut short before the signal ends yields nothing.
  EXPECT_TRUE(codecs::decode_ftx_slot(x, 60000, 12000, false, calls).empty());
  // Rates no receiver delivers are refused by the codec itself, for FT8 and FT4.
  for (const int rate : {1, 2, 3999, 384001, -12000, std::numeric_limits<int>::max()})
    for (const bool ft4 : {false, true})
      EXPECT_TRUE(codecs::decode_ftx_slot(x, static_cast<int>(x.size()), rate, ft4, calls).empty()) << rate << " " << ft4;
}

TEST(Ft8Decode, CrowdedSlot) {
  std::vector<SimSignal> sigs;
  for (int i = 0; i < 15; ++i)
    sigs.push_back({"K" + std::to_string(i % 10) + "AB" + static_cast<char>('A' + i) + " W9XYZ -" + std::to_string(10 + i), 300.0 + 170.0 * i,
                    -12.0 + (i % 5), 0.1 * (i % 4)});
  auto x = simulate_slot(sigs, false, 21);
  auto d = codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, false, calls);
  std::set<std::string> got;
  for (auto& e : d) got.insert(e.text);
  int found = 0;
  for (auto& s : sigs) found += got.count(s.text) ? 1 : 0;
  EXPECT_GE(found, 14) << slot_texts(d);
  EXPECT_EQ(got.size(), d.size());
}

// Slots the plain search misses: weak signals among strong ones, a weak one
// inside a strong one's band (found only once that is subtracted), starts
// before the slot, tones at the top of the band. Every signal must decode,
// and nothing else.
TEST(Ft8Decode, HardSlotsDecodeFully) {
  struct Case {
    const char* name;
    bool ft4;
    std::vector<SimSignal> sigs;
  };
  const std::vector<Case> cases = {
      {"strong beside weak", false,
       {{"CQ K1ABC FN42", 600, -6, 0.1}, {"W9XYZ K1ABC -11", 1400, -6, 0.3}, {"CQ DL1AA JO62", 2200, -6, 0.0},
        {"K2DEF W9XYZ R-12", 350, -16, 0.2}, {"K3GHI W9XYZ EN37", 900, -16, 0.4}, {"CQ K4JKL EM12", 1150, -16, 0.0},
        {"K5MNO W9XYZ RR73", 1700, -16, 0.5}, {"CQ K6PQR DM03", 1950, -16, 0.1}, {"K7STU W9XYZ -15", 2500, -16, 0.3},
        {"CQ K8VWX EN81", 2800, -16, 0.2}}},
      {"close pair", false, {{"CQ K1ABC FN42", 1500, -4, 0.1}, {"W9XYZ K1ABC R-07", 1520, -14, 0.3}}},
      {"early start and top of band", false,
       {{"CQ K1ABC FN42", 1200, -12, -2.0}, {"W9XYZ DL1AA R-05", 2000, -12, -2.4}, {"CQ K4JKL EM12", 3080, -12, 0.2}}},
      {"ft4 close pair and early start", true,
       {{"CQ K1ABC FN42", 1000, -4, 0.1}, {"W9XYZ K1ABC R-07", 1050, -12, 0.2}, {"CQ DL1AA JO62", 2000, -10, -0.8}}},
      // Near the threshold FT4's 16 sync symbols alone place these a fifth of
      // a symbol and a few hertz off; all symbols together find them.
      {"ft4 weak signals", true,
       {{"K2DEF W9XYZ RR73", 700, -17, 0.2}, {"W9XYZ K1ABC R-07", 1300, -17, 0.4}, {"K5MNO DL1AA -15", 1900, -17, 0.0},
        {"DL1AA K3GHI JO62", 2400, -17, 0.3}}},
  };
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = simulate_slot(c.sigs, c.ft4, seed++);
    auto d = codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, c.ft4, calls);
    std::multiset<std::string> want, got;
    for (const auto& sg : c.sigs) want.insert(sg.text);
    for (const auto& e : d) got.insert(e.text);
    EXPECT_EQ(got, want) << slot_texts(d);
  }
}

// A weak CQ decodes with the CQ bits known (marked 1), a weak message to the
// own call with that call known (2) and not without it; a signal strong
// enough for a plain decode stays unmarked even when a hint would fit.
TEST(Ft8Decode, APrioriDecodesAreMarked) {
  struct Case {
    const char* my_call;
    SimSignal sig;
    int want;  // ap type, or −1 for no decode
    unsigned seed = 7;
  };
  const std::vector<Case> cases = {
      {"", {"CQ K1ABC FN42", 1000, -8, 0.1}, 0},
      {"", {"CQ K1ABC FN42", 1000, -22, 0.1}, 1, 9},
      {"W9XYZ", {"W9XYZ K1ABC R-07", 1500, -22, 0.3}, 2},
      {"", {"W9XYZ K1ABC R-07", 1500, -22, 0.3}, -1},
      {"w9xyz", {"W9XYZ K1ABC R-07", 1500, -8, 0.3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sig.text) + " " + std::to_string(c.sig.snr) + " " + c.my_call);
    auto x = simulate_slot({c.sig}, false, c.seed);
    auto d = codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, false, calls, c.my_call);
    if (c.want < 0) {
      EXPECT_TRUE(d.empty()) << slot_texts(d);
      continue;
    }
    ASSERT_EQ(d.size(), 1u) << slot_texts(d);
    EXPECT_EQ(d[0].text, c.sig.text);
    EXPECT_EQ(d[0].ap, c.want);
  }
}

// Deep decoding and the hints must not invent messages: noise slots of both
// modes, with the own call set so every hint is tried, decode nothing.
TEST(Ft8Decode, NoiseSlotsDecodeNothing) {
  for (const bool ft4 : {false, true})
    for (unsigned seed = 100; seed < 108; ++seed) {
      SCOPED_TRACE(std::to_string(seed) + (ft4 ? " ft4" : " ft8"));
      auto x = simulate_slot({}, ft4, seed);
      auto d = codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, ft4, calls, "K1ABC");
      EXPECT_TRUE(d.empty()) << slot_texts(d);
    }
}

// The tool's lines: a plain decode as before, an a-priori one with its text
// padded to 36 columns and the type after it.
TEST(Ft8Decode, ToolMarksAPrioriDecodes) {
  const std::string tool = std::string(KESTRELON_BINARY_DIR) + "/ftx-decode";
  test::TempDir dir;
  ASSERT_TRUE(codecs::write_wav(dir.path() / "000000_000001.wav", simulate_slot({{"CQ K1ABC FN42", 1000, -8, 0.1}}, false, 7), 12000));
  ASSERT_TRUE(codecs::write_wav(dir.path() / "000015_000002.wav", simulate_slot({{"CQ K1ABC FN42", 1000, -22, 0.1}}, false, 9), 12000));
  ASSERT_TRUE(codecs::write_wav(dir.path() / "000030_000003.wav", simulate_slot({{"W9XYZ K1ABC R-07", 1500, -22, 0.3}}, false, 7), 12000));
  int rc = -1;
  std::istringstream out(test::run_capture({tool, "--mycall", "W9XYZ", (dir.path() / "000000_000001.wav").string(),
                                            (dir.path() / "000015_000002.wav").string(), (dir.path() / "000030_000003.wav").string()},
                                           &rc));
  EXPECT_EQ(rc, 0);
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l.substr(std::min<std::size_t>(l.size(), 6 + 1 + 3 + 1 + 4 + 1 + 4 + 1)));
  EXPECT_EQ(lines, (std::vector<std::string>{"~  CQ K1ABC FN42", "~  CQ K1ABC FN42                         a1",
                                             "~  W9XYZ K1ABC R-07                      a2"}));
  test::run_capture({tool, "--mycall"}, &rc);
  EXPECT_EQ(rc, 2);
}

TEST(Ft8Decode, ConcurrentCallersDecodeAlike) {
  auto x = simulate_slot({{"CQ K1ABC FN42", 1000, -8}}, false, 3);
  std::vector<std::thread> th;
  std::vector<std::size_t> n(4);
  for (std::size_t i = 0; i < n.size(); ++i)
    th.emplace_back([&, i] {
      n[i] = codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, false, calls).size();
      codecs::encode_ftx_tones("K1ABC W9XYZ EN37", i % 2 == 1, calls);
    });
  for (auto& t : th) t.join();
  for (auto v : n) EXPECT_EQ(v, 1u);
}

// A transmission is encoded while a slot decode that shares its call table
// runs: encodes started after the decode began finish before it does, and
// what they pack (a hashed call) the decode's table then knows.
TEST(Ft8Decode, TransmitEncodingDoesNotWaitForASlotDecode) {
  std::vector<SimSignal> crowd;
  for (int i = 0; i < 25; ++i)
    crowd.push_back({"K" + std::to_string(i % 10) + "A" + static_cast<char>('A' + i) + " W9XYZ -1" + std::to_string(i % 10),
                     300.0 + 100.0 * i, -8});
  const auto x = simulate_slot(crowd, false, 11);
  auto table = std::make_shared<codecs::ftx::CallTable>();
  const auto expected = codecs::encode_ftx_tones("W9XYZ <PJ4/K1ABC> -11", false, *table);
  ASSERT_TRUE(expected);
  table->clear();
  std::atomic<bool> decoding{true};
  std::size_t decodes = 0;
  std::thread slot([&] {
    decodes = codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, false, *table).size();
    decoding = false;
  });
  // Encodes that finished while the decode was still running; behind a lock
  // held for the whole decode, at most the first would.
  int during = 0;
  while (decoding) {
    const auto t = codecs::encode_ftx_tones("W9XYZ <PJ4/K1ABC> -11", false, *table);
    EXPECT_EQ(t, expected);
    if (decoding) ++during;
  }
  slot.join();
  EXPECT_EQ(decodes, crowd.size());
  EXPECT_GE(during, 10);
  EXPECT_EQ(table->lookup(ftx::hash22("PJ4/K1ABC"), 22), "PJ4/K1ABC");
}

// Slot decodes run on threads of their own and may still be busy when the
// process exits; an exit handler registered before the decoder's first call
// runs after anything the decoder registered, and holds the exit open while
// the decode keeps going.
TEST(Ft8Decode, DecodeStillRunningAtExitEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
        static std::atomic<bool> started{false};
        // The pass holds its table, as the chain's passes do.
        std::thread([x = simulate_slot({{"CQ K1ABC FN42", 1200, -10}}, false, 5), t = std::make_shared<codecs::ftx::CallTable>()] {
          for (;;) {
            started = true;
            codecs::decode_ftx_slot(x, static_cast<int>(x.size()), 12000, false, *t);
          }
        }).detach();
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- files: stored fixtures and the live oracle tools ----------------------------

TEST(Ft8Fixtures, StoredSimulatorFilesDecodeLikeJt9) {
  struct File {
    const char* name;
    bool ft4;
  };
  // Two ft8sim files and one FT4 slot of our own synthesis; jt9's output beside each.
  for (const File file : {File{"ft8_sim_cq_m14", false}, File{"ft8_sim_dxped_m16", false}, File{"ft4_sim_m10", true}}) {
    const std::string name = file.name;
    SCOPED_TRACE(name);
    auto wav = codecs::read_wav(fixture(name + ".wav"));
    ASSERT_TRUE(wav.has_value());
    ASSERT_EQ(wav->rate, 12000u);
    std::ifstream f(fixture(name + ".jt9.txt"));
    std::string line;
    std::getline(f, line);
    std::istringstream ss(line);
    std::string hhmmss, tilde;
    double snr, dt, freq;
    ss >> hhmmss >> snr >> dt >> freq >> tilde;
    std::string text;
    std::getline(ss, text);
    text = trim(text);
    auto d = codecs::decode_ftx_slot(wav->samples, static_cast<int>(wav->samples.size()), 12000, file.ft4, calls);
    ASSERT_EQ(d.size(), 1u) << slot_texts(d);
    EXPECT_EQ(d[0].text, text);
    EXPECT_NEAR(d[0].snr, snr, 2.5);
    EXPECT_NEAR(d[0].dt, dt, 0.1);
    EXPECT_NEAR(d[0].freq, freq, file.ft4 ? 11.0 : 3.2);
  }
}

TEST(Ft8Fixtures, WavRoundTripAndRejects) {
  test::TempDir dir;
  std::vector<float> x = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f};
  ASSERT_TRUE(codecs::write_wav(dir.path() / "a.wav", x, 12000));
  auto w = codecs::read_wav(dir.path() / "a.wav");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rate, 12000u);
  ASSERT_EQ(w->samples.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(w->samples[i], x[i], 1e-4);
  test::write_file(dir.path() / "b.wav", "RIFF....WAVEjunk");
  EXPECT_FALSE(codecs::read_wav(dir.path() / "b.wav").has_value());
  EXPECT_FALSE(codecs::read_wav(dir.path() / "missing.wav").has_value());
}

TEST(Ft8Live, SimulatorFilesDecode) {
  const std::string ft8sim = which("ft8sim");
  if (ft8sim.empty()) MISSING_PEER() << "ft8sim not installed";
  test::TempDir dir;
  InDir in(dir.path());
  for (int snr : {-8, -14}) {
    test::run_capture({ft8sim, "K1ABC W9XYZ EN37", "1500", "0.2", "0", "0", "2", std::to_string(snr)});
    for (const char* f : {"000000_000001.wav", "000000_000002.wav"}) {
      auto wav = codecs::read_wav(dir.path() / f);
      ASSERT_TRUE(wav);
      auto d = codecs::decode_ftx_slot(wav->samples, static_cast<int>(wav->samples.size()), 12000, false, calls);
      ASSERT_EQ(d.size(), 1u) << snr;
      EXPECT_EQ(d[0].text, "K1ABC W9XYZ EN37");
      EXPECT_NEAR(d[0].snr, snr, 2.0);
      EXPECT_NEAR(d[0].dt, 0.2, 0.1);
      EXPECT_NEAR(d[0].freq, 1500.0, 3.2);
    }
  }
}

TEST(Ft8Live, Jt9DecodesOurWaveforms) {
  const std::string jt9 = which("jt9");
  if (jt9.empty()) MISSING_PEER() << "jt9 not installed";
  test::TempDir dir;
  InDir in(dir.path());
  struct Case {
    bool ft4;
    const char* text;
  };
  for (const Case c : {Case{false, "CQ K1ABC FN42"}, Case{false, "<W9XYZ> YW18FIFA 73"}, Case{true, "K1ABC W9XYZ R-09"},
                       Case{true, "W9XYZ K1ABC R 17B EMA"}}) {
    SCOPED_TRACE(c.text);
    auto x = simulate_slot({{c.text, 1300.0, -6.0}}, c.ft4, 8);
    ASSERT_TRUE(codecs::write_wav(dir.path() / "000000_000000.wav", x, 12000));
    auto out = test::run_capture({jt9, c.ft4 ? "-5" : "-8", (dir.path() / "000000_000000.wav").string()});
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}
