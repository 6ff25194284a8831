// MSK144: symbols against msk144code, the code and frame decoding on their
// edges, the transmit waveform, and the receiver on msk144sim pings (a stored
// one, and live files where the tools are installed), also resampled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>

#include "codecs/ft8.hpp"
#include "codecs/ftx_wav.hpp"
#include "codecs/msk144.hpp"
#include "peers.hpp"
#include "receiver/test_source.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::codecs;

namespace {

// The table the packer saves hashed calls to, as the receiver's would be.
ftx::CallTable calls;

const std::string kFixtures = std::string(KESTRELON_SOURCE_DIR) + "/tests/fixtures/";
constexpr const char* kMsg = "K1ABC W9XYZ EN37";

std::string digits(std::span<const std::uint8_t> v) {
  std::string s;
  for (auto x : v) s += static_cast<char>('0' + x);
  return s;
}

std::vector<std::pair<std::string, std::string>> oracle_rows() {
  std::ifstream f(kFixtures + "msk144_oracle.tsv");
  std::vector<std::pair<std::string, std::string>> rows;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

Msk144Bits77 message_bits(const std::string& text) {
  const auto p = pack_ftx_message(text, calls);
  EXPECT_TRUE(p) << text;
  Msk144Bits77 b{};
  for (std::size_t k = 0; k < 77 && p; ++k) b[k] = ((*p)[k / 8] >> (7 - k % 8)) & 1;
  return b;
}

Msk144Baseband baseband(const Msk144Frame& f) { return msk144_frame_waveform(f); }

void feed(Msk144Decoder& d, const std::vector<float>& x, std::size_t block, std::vector<Msk144Decode>* out = nullptr) {
  for (std::size_t pos = 0; pos < x.size(); pos += block) {
    auto got = decode_msk144_block(d, std::span<const float>(x).subspan(pos, std::min(block, x.size() - pos)));
    if (out) out->insert(out->end(), got.begin(), got.end());
  }
}

std::vector<Msk144Decode> decode_all(const std::vector<float>& x, std::uint32_t rate, std::size_t block) {
  auto d = new_msk144_decoder(rate, 1500.0f, 100.0f);
  std::vector<Msk144Decode> out;
  feed(d, x, block, &out);
  return out;
}

// Our encoder's audio, `frames` long, starting `lead` s into `secs` of white
// noise; snr in 2500 Hz.
std::vector<float> encoded_in_noise(const std::string& text, std::uint64_t frames, double lead, double secs,
                                    double snr_db, unsigned seed, float carrier = 1500.0f) {
  std::vector<float> x(static_cast<std::size_t>(secs * 12000));
  std::mt19937 rng(seed);
  const float sigma = 0.05f;
  std::normal_distribution<float> g(0.0f, sigma);
  for (auto& v : x) v = g(rng);
  // A constant-envelope tone of amplitude a has power a²/2.
  const auto a = static_cast<float>(std::sqrt(2.0 * sigma * sigma * 2500.0 / 6000.0 * std::pow(10.0, snr_db / 10.0)));
  const auto w = encode_msk144_wave(text, carrier, frames, a, calls);
  const auto first = static_cast<std::size_t>(lead * 12000);
  for (std::size_t i = 0; i < w->size() && first + i < x.size(); ++i) x[first + i] += (*w)[i];
  return x;
}

}  // namespace

TEST(Msk144Oracle, StoredSymbolsMatchOurFrames) {
  const auto rows = oracle_rows();
  ASSERT_GE(rows.size(), 35u);
  for (const auto& [msg, symbols] : rows) {
    SCOPED_TRACE(msg);
    // msk144code starts every run with an empty table of hashed calls.
    calls.clear();
    const auto f = msk144_message_frame(msg, calls);
    ASSERT_TRUE(f);
    EXPECT_EQ(digits(msk144_tone_directions(*f)), symbols);
    EXPECT_EQ(symbols.substr(0, 7), "1100001");  // from the sync word
  }
}

TEST(Msk144Oracle, LiveToolAgrees) {
  const std::string tool = test::find_tool("msk144code");
  if (tool.empty()) MISSING_PEER() << "msk144code not installed";
  test::TempDir dir;  // it writes into the working folder
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto symbols_of = [&](const std::string& msg) {
    const std::string out = test::run_capture({tool, msg});
    std::string s;
    for (char c : out.substr(out.find("Channel symbols") + 15))
      if (c == '0' || c == '1') s += c;
    return s;
  };
  // Every message of its own test list that it does not mark as truncated.
  std::stringstream list(test::run_capture({tool, "-t"}));
  std::string line;
  int compared = 0;
  while (std::getline(list, line)) {
    if (line.size() < 44 || line[2] != '.') continue;
    std::string msg = line.substr(4, 38);
    msg.erase(msg.find_last_not_of(' ') + 1);
    if (line.find('*', 42) != std::string::npos) continue;
    const std::string want = symbols_of(msg);
    if (want.size() != 144) continue;  // its short messages are another format
    SCOPED_TRACE(msg);
    calls.clear();
    const auto f = msk144_message_frame(msg, calls);
    ASSERT_TRUE(f);
    EXPECT_EQ(digits(msk144_tone_directions(*f)), want);
    ++compared;
  }
  EXPECT_GE(compared, 35);
  EXPECT_EQ(digits(msk144_tone_directions(*msk144_message_frame(kMsg, calls))), symbols_of(kMsg));
  std::filesystem::current_path(cwd);
}

TEST(Msk144Code, CodewordsSatisfyTheChecksAndCarryTheCrc) {
  for (const char* text : {kMsg, "CQ K1ABC FN42", "TNX BOB 73 GL", "123456789ABCDEF012"}) {
    SCOPED_TRACE(text);
    const auto m = message_bits(text);
    const auto cw = msk144_encode_codeword(m);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), cw.begin()));
    std::uint16_t crc = 0;
    for (std::size_t k = 77; k < 90; ++k) crc = static_cast<std::uint16_t>(crc << 1 | cw[k]);
    EXPECT_EQ(crc, msk144_crc13(m));
    // A clean codeword decodes at once with no hard errors.
    std::array<float, 128> llr{};
    for (std::size_t b = 0; b < 128; ++b) llr[b] = cw[b] ? 4.0f : -4.0f;
    const auto r = msk144_ldpc_decode(llr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hard_errors, 0);
    EXPECT_TRUE(std::equal(r->bits.begin(), r->bits.end(), cw.begin()));
  }
}

TEST(Msk144Frame, WaveformEnvelopePhaseAndTemplate) {
  const auto f = *msk144_message_frame(kMsg, calls);
  const auto b = baseband(f);
  for (std::size_t n = 0; n < 864; ++n) EXPECT_NEAR(std::abs(b[n]), 1.0f, 1e-5f) << n;
  EXPECT_NEAR(b[0].real(), 0.0f, 1e-6f);  // phase −90° at the start of every frame
  EXPECT_NEAR(b[0].imag(), -1.0f, 1e-6f);
  for (std::size_t j = 0; j < 144; ++j) {
    const float turn = std::arg(b[(6 * j + 6) % 864] / b[6 * j]);
    EXPECT_NEAR(std::fabs(turn), std::numbers::pi_v<float> / 2, 1e-4f) << j;
  }
  // The sync template's phases in degrees.
  const auto& t = msk144_sync_template();
  std::vector<int> want;
  for (int p = -90; p <= 90; p += 15) want.push_back(p);
  for (int p = 75; p >= -90; p -= 15) want.push_back(p);
  for (int p = -105; p >= -165; p -= 15) want.push_back(p);
  want.push_back(180);
  for (int p = 165; p >= 90; p -= 15) want.push_back(p);
  for (int p = 105; p <= 165; p += 15) want.push_back(p);
  ASSERT_EQ(want.size(), 42u);
  for (std::size_t n = 0; n < 42; ++n) {
    double deg = std::arg(t[n]) * 180.0 / std::numbers::pi;
    if (want[n] == 180 && deg < 0) deg += 360;
    EXPECT_NEAR(deg, want[n], 1e-3) << n;
  }
}

TEST(Msk144Encode, LengthLevelRefusalAndLongPhase) {
  EXPECT_EQ(encode_msk144_wave(kMsg, 1500.0f, 6, 1.0f, calls)->size(), 5184u);
  EXPECT_EQ(encode_msk144_wave(kMsg, 1500.0f, 1, 1.0f, calls)->size(), 864u);
  EXPECT_FALSE(encode_msk144_wave("HI #1", 1500.0f, 6, 1.0f, calls));  // outside the free-text set
  EXPECT_FALSE(encode_msk144_wave(std::string("K1ABC\0W9XYZ", 11), 1500.0f, 6, 1.0f, calls));
  // Thirty seconds on, the carrier phase is still exact.
  const auto w = *encode_msk144_wave(kMsg, 1500.0f, 420, 0.5f, calls);
  const auto b = baseband(*msk144_message_frame(kMsg, calls));
  float peak = 0, err = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    peak = std::max(peak, std::fabs(w[i]));
    if (i < 350000) continue;
    const double th = 2.0 * std::numbers::pi * 1500.0 * static_cast<double>(i) / 12000.0;
    const double ref = 0.5 * (std::cos(th) * b[i % 864].real() - std::sin(th) * b[i % 864].imag());
    err = std::max(err, static_cast<float>(std::fabs(w[i] - ref)));
  }
  EXPECT_LE(peak, 0.5f);
  EXPECT_LT(err, 1e-3f);
}

TEST(Msk144DecodeFrame, EdgesOfSyncHardErrorsAndTypes) {
  const auto cw = msk144_encode_codeword(message_bits(kMsg));
  const auto clean = msk144_frame(cw);
  auto decode = [](const Msk144Frame& f) { return msk144_decode_frame(baseband(f), calls); };
  EXPECT_EQ(decode(clean), std::optional<std::string>(kMsg));

  // Sync bits: up to four wrong over the two words are accepted.
  for (const auto& [flips, ok] : std::vector<std::pair<std::vector<int>, bool>>{
           {{1, 3, 57, 62}, true}, {{0, 2, 4, 6}, true}, {{1, 3, 57, 62, 7}, false}, {{56, 57, 58, 59, 60}, false}}) {
    auto f = clean;
    for (int i : flips) f[static_cast<std::size_t>(i)] = -f[static_cast<std::size_t>(i)];
    EXPECT_EQ(decode(f).has_value(), ok) << flips.size() << " sync errors";
  }

  // Hard errors: weak wrong code bits that belief propagation corrects; the
  // 18th is one too many.
  for (const auto& [errors, ok] : std::vector<std::pair<int, bool>>{{17, true}, {18, false}}) {
    auto f = clean;
    for (int e = 0; e < errors; ++e) {
      const std::size_t pos = 9 + 7 * static_cast<std::size_t>(e) + (e >= 7 ? 9 : 0);  // code bits only
      f[pos] = -0.15f * f[pos];
    }
    EXPECT_EQ(decode(f).has_value(), ok) << errors << " hard errors";
  }

  // Message types with a good CRC that are never reported, and ones that are.
  auto with_type = [&](int i3, int n3) {
    auto m = message_bits("123456789ABCDEF012");  // telemetry: free content bits
    for (int k = 0; k < 3; ++k) {
      m[static_cast<std::size_t>(74 + k)] = static_cast<std::uint8_t>((i3 >> (2 - k)) & 1);
      m[static_cast<std::size_t>(71 + k)] = static_cast<std::uint8_t>((n3 >> (2 - k)) & 1);
    }
    return m;
  };
  for (const auto& [i3, n3] : std::vector<std::pair<int, int>>{{0, 1}, {0, 3}, {0, 4}, {0, 6}, {0, 7}, {3, 0}, {6, 0}, {7, 5}}) {
    SCOPED_TRACE(std::to_string(i3) + "." + std::to_string(n3));
    const auto m = with_type(i3, n3);
    EXPECT_FALSE(msk144_type_allowed(m));
    EXPECT_FALSE(decode(msk144_frame(msk144_encode_codeword(m))));
  }
  for (const char* text : {"TNX BOB 73 GL", "123456789ABCDEF012", kMsg, "CQ G4ABC/P IO91", "CQ KH1/KH7Z"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(msk144_type_allowed(message_bits(text)));
    EXPECT_TRUE(decode(*msk144_message_frame(text, calls)));
  }
  // "K1ABC W9XYZ 579 WI" packs as type 3: a good frame that is still dropped.
  EXPECT_FALSE(decode(*msk144_message_frame("K1ABC W9XYZ 579 WI", calls)));
}

TEST(Msk144Ldpc, SatisfiedChecksWithAWrongCrcGiveNothing) {
  // A codeword of the (128,90) code whose CRC field does not fit its message.
  const auto good = msk144_encode_codeword(message_bits(kMsg));
  std::array<std::uint8_t, 90> info{};
  std::copy_n(good.begin(), 90, info.begin());
  info[80] ^= 1;
  const auto parity = msk144_parity_bits(info);
  std::array<float, 128> llr{};
  for (std::size_t b = 0; b < 128; ++b) llr[b] = (b < 90 ? info[b] : parity[b - 90]) ? 3.0f : -3.0f;
  EXPECT_FALSE(msk144_ldpc_decode(llr));
  // The same with the right CRC decodes.
  for (std::size_t b = 0; b < 128; ++b) llr[b] = good[b] ? 3.0f : -3.0f;
  EXPECT_TRUE(msk144_ldpc_decode(llr));
}

TEST(Msk144Receiver, WindowsAndResampledTimeKeepPace) {
  auto d = new_msk144_decoder(12000, 1500.0f, 100.0f);
  const std::vector<float> zeros(7167, 0.0f), one(1, 0.0f), rest(3583, 0.0f);
  EXPECT_TRUE(decode_msk144_block(d, zeros).empty());
  EXPECT_EQ(d.clock_samples, 0u);  // no window before the 7168th sample
  decode_msk144_block(d, one);
  EXPECT_EQ(d.clock_samples, 3584u);
  decode_msk144_block(d, rest);
  EXPECT_EQ(d.clock_samples, 3584u);
  decode_msk144_block(d, one);
  EXPECT_EQ(d.clock_samples, 7168u);
  EXPECT_EQ(d.noise, -1.0f);  // silent windows leave the noise estimate alone

  {
    auto d48 = new_msk144_decoder(48000, 1500.0f, 100.0f);
    decode_msk144_block(d48, std::vector<float>(4096, 0.0f));
    EXPECT_EQ(d48.input.size(), 1024u);
  }
  // Ten seconds at any rate, in any blocks, make ten seconds at 12000 Hz.
  for (const auto& [rate, block] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {44100, 441}, {44100, 1024}, {12001, 1024}, {12001, 100}, {11025, 1000}, {48000, 4096}, {8000, 333}}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz in blocks of " + std::to_string(block));
    auto r = new_msk144_decoder(rate, 1500.0f, 100.0f);
    feed(r, std::vector<float>(10 * rate, 0.0f), block);
    EXPECT_NEAR(static_cast<double>(r.clock_samples + r.input.size()), 120000.0, 1.0);
  }
}

TEST(Msk144Receiver, RatesOutsideTheRangeYieldNothing) {
  const auto ping = receiver::read_wav(kFixtures + "msk144_sim_ping.wav").samples;
  for (std::uint32_t rate : {0u, 1u, 3999u, 192001u}) {
    SCOPED_TRACE(rate);
    auto d = new_msk144_decoder(rate, 1500.0f, 100.0f);
    EXPECT_GE(d.rate, 1u);
    EXPECT_TRUE(decode_msk144_block(d, ping).empty());
    EXPECT_TRUE(d.input.empty());  // nothing buffered, nothing multiplied
  }
  for (std::uint32_t rate : {4000u, 192000u}) EXPECT_TRUE(new_msk144_decoder(rate, 1500.0f, 100.0f).usable);
}

TEST(Msk144Receiver, StoredPingDecodesAtItsOwnAndOtherRates) {
  auto ping = receiver::read_wav(kFixtures + "msk144_sim_ping.wav").samples;
  // Non-finite samples count as silence.
  ping[100] = std::numeric_limits<float>::quiet_NaN();
  ping[12000] = std::numeric_limits<float>::infinity();
  ping[12001] = -std::numeric_limits<float>::infinity();
  const auto ref = decode_all(ping, 12000, 1024);
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(ref[0].text, kMsg);
  EXPECT_NEAR(ref[0].freq_hz, 1500.0f, 3.0f);
  EXPECT_NEAR(ref[0].t_s, 0.8f, 0.2f);
  EXPECT_GE(ref[0].snr_db, -8);
  EXPECT_LE(ref[0].snr_db, 24);
  for (const auto& [rate, block] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {44100, 441}, {44100, 1024}, {12001, 1024}, {12001, 100}, {48000, 4096}}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz in blocks of " + std::to_string(block));
    const auto got = decode_all(receiver::resample_linear(ping, 12000, rate), rate, block);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].text, kMsg);
    EXPECT_NEAR(got[0].freq_hz, ref[0].freq_hz, 3.0f);
    EXPECT_NEAR(got[0].t_s, ref[0].t_s, 0.05f);
  }
}

TEST(Msk144Receiver, OurEncoderDecodesCleanAndInNoise) {
  // Noiseless, from the first sample: decoded in the first window, with no
  // noise estimate yet, so SNR 0.
  auto clean = *encode_msk144_wave(kMsg, 1500.0f, 6, 0.5f, calls);
  clean.resize(7168, 0.0f);
  auto d = new_msk144_decoder(12000, 1500.0f, 100.0f);
  const auto first = decode_msk144_block(d, clean);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, kMsg);
  EXPECT_EQ(first[0].snr_db, 0);
  EXPECT_NEAR(first[0].freq_hz, 1500.0f, 2.0f);

  // In noise, at another carrier and a few dB over the noise in 2500 Hz.
  const auto noisy = encoded_in_noise("CQ K1ABC FN42", 14, 0.7, 3.0, 3.0, 9, 1540.0f);
  const auto got = decode_all(noisy, 12000, 1024);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].text, "CQ K1ABC FN42");
  EXPECT_NEAR(got[0].freq_hz, 1540.0f, 5.0f);  // the long-average search steps 2.5 Hz
  EXPECT_NEAR(got[0].t_s, 1.2f, 0.6f);
  EXPECT_GT(got[0].snr_db, 0);
}

TEST(Msk144Receiver, RepeatsTimeAndOneDecodePerWindow) {
  auto clean = *encode_msk144_wave(kMsg, 1500.0f, 6, 0.5f, calls);
  clean.resize(7168, 0.0f);
  struct Case {
    const char* what;
    double last_time;  // seconds before this window
    std::int32_t last_snr;
    bool reported;
  };
  for (const auto& c : std::vector<Case>{{"9.9 s later, same SNR", 9.9, 0, false},
                                         {"9.9 s later, higher SNR", 9.9, -1, true},
                                         {"10 s later", 10.0, 0, true}}) {
    SCOPED_TRACE(c.what);
    auto d = new_msk144_decoder(12000, 1500.0f, 100.0f);
    d.last_text = kMsg;
    d.last_snr = c.last_snr;
    d.last_time = -c.last_time;
    EXPECT_EQ(decode_msk144_block(d, clean).size(), c.reported ? 1u : 0u);
  }
  // A ping 60 s after the decoder was built reports the time modulo 60.
  auto d = new_msk144_decoder(12000, 1500.0f, 100.0f);
  d.clock_samples = 60 * 12000;
  const auto late = decode_msk144_block(d, clean);
  ASSERT_EQ(late.size(), 1u);
  auto fresh = new_msk144_decoder(12000, 1500.0f, 100.0f);
  EXPECT_NEAR(late[0].t_s, decode_msk144_block(fresh, clean).at(0).t_s, 1e-3f);

  // Two stations at once: never more than one decode per window.
  auto two = encoded_in_noise(kMsg, 28, 0.5, 4.0, 10.0, 4, 1420.0f);
  const auto other = encoded_in_noise("CQ K1ABC FN42", 28, 0.5, 4.0, 10.0, 5, 1580.0f);
  for (std::size_t i = 0; i < two.size(); ++i) two[i] += other[i];
  auto r = new_msk144_decoder(12000, 1500.0f, 100.0f);
  std::size_t total = 0;
  for (std::size_t pos = 0; pos + 3584 <= two.size(); pos += 3584) {
    const auto got = decode_msk144_block(r, std::span<const float>(two).subspan(pos, 3584));
    EXPECT_LE(got.size(), 1u);
    total += got.size();
  }
  EXPECT_GE(total, 1u);
}

TEST(Msk144Live, SimulatorFilesDecodeAlsoResampledBySox) {
  const std::string sim = test::find_tool("msk144sim"), sox = test::find_tool("sox");
  if (sim.empty() || sox.empty()) MISSING_PEER() << "msk144sim/sox not installed";
  test::TempDir dir;  // msk144sim writes its files into the working folder
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  test::run_capture({sim, kMsg, "15", "1500", "0.3", "10", "2"});
  std::filesystem::current_path(cwd);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().extension() == ".wav") files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const auto got = decode_all(read_wav(f)->samples, 12000, 1024);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].text, kMsg);
  }
  const auto ref = decode_all(read_wav(files[0])->samples, 12000, 1024);
  for (const auto& [rate, block] : std::vector<std::pair<std::string, std::size_t>>{{"44100", 441}, {"12001", 1024}}) {
    SCOPED_TRACE(rate);
    const auto out = dir.path() / ("r" + rate + ".wav");
    test::run_capture({sox, files[0].string(), "-r", rate, out.string()});
    const auto w = read_wav(out);
    ASSERT_TRUE(w);
    ASSERT_EQ(std::to_string(w->rate), rate);
    const auto got = decode_all(w->samples, w->rate, block);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].text, kMsg);
    EXPECT_NEAR(got[0].freq_hz, ref[0].freq_hz, 3.0f);
    EXPECT_NEAR(got[0].t_s, ref[0].t_s, 0.05f);
  }
}
