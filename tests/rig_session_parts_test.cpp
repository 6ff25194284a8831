// The rig session's own pieces: state record, tune bytes, meter scales,
// receive resampler, online band passband, waterfall and speech chain.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/resample.hpp"
#include "audio/wav.hpp"
#include "peers.hpp"
#include "rig/civ.hpp"
#include "core/base64.hpp"
#include "rig/session.hpp"
#include "rig/session_parts.hpp"
#include "test_util.hpp"

namespace quorin::rig {
namespace {

// The receiver's table the transmit side borrows.
codecs::ftx::CallTable calls;

TEST(RigSessionParts, StateRecordKeepsItsOrder) {
  // Keys keep a fixed order. With no link every field is empty or zero and only the error is set,
  // and any non-empty error reports connected false even when a link exists.
  EXPECT_EQ(serialize_rig_state(nullptr, "no rig found").dump(),
            R"({"connected":false,"protocol":"","name":"","receiver":false,"freq_hz":0,"mode":"","ptt":false,"error":"no rig found"})");
  CatLink l;
  l.family = CatFamily::Rigctld;
  l.name = "Hamlib rigctld";
  l.freq_hz = 14074000;
  l.mode = "USB";
  l.ptt = true;
  EXPECT_EQ(serialize_rig_state(&l, "").dump(),
            R"({"connected":true,"protocol":"rigctld","name":"Hamlib rigctld","receiver":false,"freq_hz":14074000,"mode":"USB","ptt":true,"error":""})");
  EXPECT_EQ(serialize_rig_state(&l, "sound gone")["connected"], false);
}

TEST(RigSessionParts, ReceiveModeOfRadioModes) {
  // Every FM-like mode and DV go to nbfm, CW-R to cw and DATA-L to lsb. DATA-U, RTTY, the empty
  // name and unknown names go to usb.
  for (auto [radio, rx] : std::vector<std::pair<const char*, const char*>>{
           {"AM", "am"}, {"AM-N", "am"}, {"FM", "nbfm"}, {"WFM", "nbfm"}, {"DATA-FM", "nbfm"}, {"DV", "nbfm"},
           {"CW", "cw"}, {"CW-R", "cw"}, {"LSB", "lsb"}, {"DATA-L", "lsb"}, {"DATA-U", "usb"}, {"RTTY", "usb"},
           {"", "usb"}, {"usb", "usb"}})
    EXPECT_EQ(receive_mode_for_radio_mode(radio), rx) << radio;
}

TEST(RigSessionParts, TuneBytesPerFamily) {
  // CI-V packs the frequency as BCD, least significant pair first: 14074000 gives pairs 00 40 07
  // 14 00.
  EXPECT_EQ(hex_bytes(civ_bcd_bytes(14074000, 5)), "00 40 07 14 00");
  // The old Yaesu command packs 7074000 Hz in 10 Hz units as the BCD digits 00707400, most
  // significant first, then opcode 01. The vintage command puts the same four bytes lowest first,
  // then 0A.
  EXPECT_EQ(hex_bytes(yaesu_old_freq_command(7074000)), "00 70 74 00 01");
  EXPECT_EQ(hex_bytes(yaesu_vintage_freq_command(7074000)), "00 74 70 00 0A");
  // The second argument is the zero-padded digit count.
  EXPECT_EQ(fa_command(14074000, 11), "FA00014074000;");
  EXPECT_EQ(fa_command(7074000, 8), "FA07074000;");
  // The sub-hertz part is dropped, negatives clamp to 0 and values too large clamp to UINT64_MAX.
  EXPECT_EQ(khz_to_hz(14074.0004), 14074000u);
  EXPECT_EQ(khz_to_hz(-3), 0u);
  EXPECT_EQ(khz_to_hz(1e30), UINT64_MAX);
}

TEST(RigSessionParts, MeterScales) {
  // Every family's reading lands on a -127 … -13 dB scale; for Icom, 0 gives -127, 120 gives -73
  // and 241 gives -13.
  EXPECT_FLOAT_EQ(icom_meter_db(120), -73);
  EXPECT_FLOAT_EQ(icom_meter_db(241), -13);
  EXPECT_FLOAT_EQ(icom_meter_db(0), -127);
  // The flag selects the scale: with true, 10 gives -91 and 15 gives -73. With false, 120 gives
  // -73 and 255 gives -13. Unreadable digits give -127, and an answer that is not SM gives no
  // value.
  EXPECT_FLOAT_EQ(*semicolon_meter_db("SM0010", true), -91);  // "SM" answer: v = 0010
  EXPECT_FLOAT_EQ(*semicolon_meter_db("SM00015", true), -73);
  EXPECT_FLOAT_EQ(*semicolon_meter_db("SM00120", false), -73);
  EXPECT_FLOAT_EQ(*semicolon_meter_db("SM0255", false), -13);
  EXPECT_FLOAT_EQ(*semicolon_meter_db("SMxx", true), -127);
  EXPECT_FALSE(semicolon_meter_db("?", true));
  // 0xF5 reads as -97, the same as 5 would on this scale, where 9 is -73 and 15 is -13.
  EXPECT_FLOAT_EQ(ft817_meter_db(0x09), -73);
  EXPECT_FLOAT_EQ(ft817_meter_db(0xF5), -127 + 30);
  EXPECT_FLOAT_EQ(ft817_meter_db(15), -13);
  EXPECT_FLOAT_EQ(vintage_meter_db(0), -127);
  EXPECT_FLOAT_EQ(vintage_meter_db(255), -13);
  EXPECT_FLOAT_EQ(vintage_meter_db(128), -73);
}

TEST(RigSessionParts, WatchdogAndGeneration) {
  const auto t0 = core::Clock::steady_tp{} + std::chrono::hours(1);
  // The watchdog fires only once strictly more than 300 s have passed.
  EXPECT_FALSE(watchdog_due(t0, t0 + std::chrono::seconds(300)));
  EXPECT_TRUE(watchdog_due(t0, t0 + std::chrono::seconds(300) + std::chrono::milliseconds(1)));
  struct Case {
    receiver::Tx tx;
    std::string error;
    size_t samples;
  };
  auto tx = [](std::string kind, std::string text = "", float secs = 0) {
    receiver::Tx t;
    t.kind = std::move(kind);
    t.text = std::move(text);
    t.secs = secs;
    return t;
  };
  auto sstv = [](std::string mode, const std::string& picture) {
    receiver::Tx t;
    t.kind = "sstv";
    t.mode = std::move(mode);
    t.data = core::base64_encode(std::string_view(picture));
    return t;
  };
  // Kinds are case-sensitive, and errors are matched by prefix. At 48000 Hz FT8 comes out as 79
  // symbols of 7680 samples each. A tone with no length lasts 10 s (480000 samples), and one with
  // 1.0 s gives 48000.
  for (const auto& c : std::vector<Case>{
           {tx("ft8", "CQ K1ABC FN42"), "", 79 * 7680},
           {tx("ft8", "CQ {K1ABC}"), "not a message FT8 can carry: CQ {K1ABC}", 0},
           {tx("FT8", "CQ K1ABC FN42"), "unknown transmission kind FT8", 0},
           {tx("tone"), "", 480000},
           {tx("tone", "", 1.0f), "", 48000},
           {tx("msk144", "CQ K1ABC FN42", 0.072f), "", 0},
           {tx("rtty", "CQ CQ DE K1ABC"), "", 0},
           {tx("psk31", "CQ CQ DE K1ABC"), "", 0},
           {tx("msk144", "CQ {K1ABC}"), "not a message MSK144 can carry", 0},
           {sstv("M1", std::string(320 * 256 * 3, '\x80')), "", 0},
           {sstv("R36", "AAAA"), "picture must be", 0},
           {sstv("PD90", ""), "SSTV mode PD90 is not transmitted", 0}}) {
    // 12000 * 4 is the output sample rate, 48000 Hz.
    const auto a = generate_tx_audio(c.tx, 12000 * 4, calls);
    EXPECT_TRUE(a.error.value_or("").starts_with(c.error) && a.error.has_value() == !c.error.empty())
        << c.tx.kind << ": " << a.error.value_or("");
    if (c.error.empty()) {
      EXPECT_FALSE(a.samples.empty()) << c.tx.kind;
    }
    if (c.samples) {
      EXPECT_EQ(a.samples.size(), c.samples) << c.tx.kind;
    }
  }
  EXPECT_FALSE(voice_rate_usable(0));
  EXPECT_FALSE(voice_rate_usable(999));
  EXPECT_TRUE(voice_rate_usable(8000));
  EXPECT_FALSE(voice_rate_usable(384001));
}

TEST(RigSessionParts, ReceiveResamplerAndPassband) {
  RxResampler pass(12000);
  std::vector<float> out;
  // At 12000 Hz the resampler passes samples through untouched.
  pass.run(std::vector<float>{1, 2, 3}, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  // 48 kHz: one output per four inputs, the same whether in one or many blocks.
  RxResampler a(48000), b(48000);
  std::vector<float> in(4800);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
  std::vector<float> one, many;
  a.run(in, one);
  // Blocks of 333 samples, not a multiple of four, check that filter state and decimation phase
  // carry across calls.
  for (size_t i = 0; i < in.size(); i += 333) b.run(std::span(in).subspan(i, std::min<size_t>(333, in.size() - i)), many);
  EXPECT_EQ(one.size(), 1200u);
  ASSERT_EQ(one.size(), many.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_FLOAT_EQ(one[i], many[i]);
  // A symmetric ±3000 Hz band uses 2 sections, 200 … 2700 Hz uses 4, and 0 … 6000 Hz uses none.
  for (auto [lo, hi, n] : {std::tuple{-3000, 3000, 2u}, {200, 2700, 4u}, {0, 6000, 0u}})
    EXPECT_EQ(AirPassband(lo, hi).sections.size(), n) << lo << " " << hi;
  // Silence reads -127 dB and a steady 0.6 reads -13 dB.
  EXPECT_FLOAT_EQ(air_level_db(std::vector<float>(240, 0.0f)), -127);
  EXPECT_FLOAT_EQ(air_level_db(std::vector<float>(240, 0.6f)), -13);
}

// The tone is sampled at 12000 Hz, the rate the waterfall and voice chain take.
std::vector<float> tone(double hz, size_t n, double amp) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / 12000.0));
  return v;
}

TEST(RigSessionParts, WaterfallSpansColumnsAndFloor) {
  for (auto [zoom, mode, span] : std::vector<std::tuple<int, const char*, double>>{
           {0, "usb", 6}, {12, "usb", 6}, {13, "usb", 30000.0 / 8192}, {14, "usb", 3}, {11, "am", 12},
           {12, "am", 30000.0 / 4096}, {9, "nbfm", 12}})
    EXPECT_DOUBLE_EQ(waterfall_span_khz(static_cast<uint8_t>(zoom), mode), span) << zoom << mode;
  // USB 200 … 2700 Hz at 14074 kHz: centre 1.45 kHz up; data only where the
  // audio lies in 140 … 2760 Hz, and a 1500 Hz tone lands in its column.
  RigWaterfall wf;
  auto buf = tone(1500, 4096, 0.5);
  std::vector<float> noise(4096);
  // A fixed linear congruential generator adds the same tiny noise, within ±5e-6, on every run, so
  // no in-band bin is exactly zero.
  uint32_t r = 1;
  for (size_t i = 0; i < buf.size(); ++i) {
    r = r * 1664525u + 1013904223u;
    noise[i] = (static_cast<float>(r >> 8) / 16777216.0f - 0.5f) * 1e-5f;
    buf[i] += noise[i];
  }
  auto l = wf.line(buf, 14074, "USB", 200, 2700, 12);
  // The centre is the dial plus the passband middle: 14074 + (200 + 2700) / 2 / 1000 = 14075.45
  // kHz.
  EXPECT_NEAR(l.cf_khz, 14075.45, 1e-9);
  EXPECT_DOUBLE_EQ(l.span_khz, 6);
  int peak = 0;
  for (int i = 0; i < 1024; ++i) {
    // Bin i's audio frequency is the left edge (cf minus 3 kHz) plus i + 0.5 bins of 6/1024 kHz,
    // minus the dial. The data window runs 60 Hz past each passband edge.
    const double a = (l.cf_khz - 3 + (i + 0.5) * 6.0 / 1024 - 14074) * 1000;
    if (a < 140 || a > 2760) EXPECT_EQ(l.bins[i], 0) << i;
    else EXPECT_GT(l.bins[i], 0) << i;
    if (l.bins[i] > l.bins[peak]) peak = i;
  }
  const double peak_hz = (l.cf_khz - 3 + (peak + 0.5) * 6.0 / 1024 - 14074) * 1000;
  EXPECT_NEAR(peak_hz, 1500, 8);
  // The strongest bin is scaled to the full 255.
  EXPECT_EQ(l.bins[peak], 255);
  // The floor follows a rise of 30 dB with smoothing, ignores one of 50 dB.
  const float f0 = *wf.floor;
  auto scaled = [&](float k) {
    std::vector<float> v(noise);
    for (float& x : v) x *= k;
    return v;
  };
  wf.line(scaled(std::pow(10.0f, 30 / 20.0f)), 14074, "USB", 200, 2700, 12);
  // One line after a 30 dB rise moves the floor about 3 dB, a tenth of the rise.
  EXPECT_NEAR(*wf.floor, f0 + 3, 0.5);
  const float f1 = *wf.floor;
  wf.line(scaled(std::pow(10.0f, 80 / 20.0f)), 14074, "USB", 200, 2700, 12);
  // 80 dB over the first noise is 50 dB over the current floor, so the floor stays put.
  EXPECT_FLOAT_EQ(*wf.floor, f1);
  // CW with 400 … 800 Hz sits on the dial; CW-R runs the other way; AM on the dial.
  EXPECT_DOUBLE_EQ(wf.line(buf, 7030, "CW", 400, 800, 12).cf_khz, 7030);
  EXPECT_DOUBLE_EQ(wf.line(buf, 7030, "CW-R", 400, 800, 12).cf_khz, 7030);
  EXPECT_DOUBLE_EQ(wf.line(buf, 7030, "AM", -5000, 5000, 12).cf_khz, 7030);
  // Keys come out in alphabetical order, and bins is base64 of one byte per column.
  const auto p = waterfall_payload(l, 12, 7);
  EXPECT_EQ(p.dump().substr(0, 8), R"({"bins":)");
  EXPECT_EQ(core::base64_decode_lenient(p["bins"].get<std::string>()).size(), 1024u);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bins", "cf_khz", "seq", "span_khz", "zoom"}));
}

TEST(RigSessionParts, SpeechChain) {
  for (auto [mode, cut] : std::vector<std::pair<const char*, float>>{
           {"FM", 4500}, {"AM", 3500}, {"USB", 2700}, {"LSB", 2700}, {"CW", 2700}, {"DATA-U", 2700}})
    EXPECT_EQ(VoiceChain(mode).cutoff_hz, cut) << mode;
  VoiceChain two("USB");
  // The coefficients of section 4 are pinned for USB.
  EXPECT_NEAR(two.sections[4].b0, 0.24834, 1e-5);
  EXPECT_NEAR(two.sections[4].a1, -0.18421, 1e-5);
  // A steady tone is driven toward 0.12 rms before the compressor; the
  // output never passes 0.89.
  VoiceChain v("USB");
  auto t = tone(1000, 12000 * 8, 0.02);
  double peak = 0;
  for (float& x : t) {
    x = v.run(x);
    peak = std::max(peak, static_cast<double>(std::fabs(x)));
  }
  // ms is the running mean square, so agc times its root is the level fed to the compressor.
  EXPECT_NEAR(v.agc * std::sqrt(v.ms), 0.12, 0.02);
  EXPECT_LE(peak, 0.89);
  // Silence closes the gate toward 0.1 within about a second.
  for (int i = 0; i < 12000; ++i) v.run(0);
  EXPECT_NEAR(v.gate, 0.1, 0.01);
  // Recorded speech (22050 Hz) through the linear step and the chain.
  const std::string espeak = test::find_tool("espeak-ng");
  if (espeak.empty()) MISSING_PEER() << "espeak-ng missing";
  test::TempDir dir;
  const auto wav = (dir.path() / "speech.wav").string();
  int rc = -1;
  test::run_capture({espeak, "-w", wav, "CQ CQ test"}, &rc);
  ASSERT_EQ(rc, 0);
  const auto s = audio::read_pcm16_wav(wav);
  ASSERT_EQ(s.rate, 22050u);
  VoiceChain sp("USB");
  // The sample count is scaled to 12000 Hz, and a step of 22050 / 12000 = 1.8375 input samples per
  // output sample does the conversion.
  const size_t n = s.samples.size() * 12000 / s.rate;
  auto at12 = audio::resample_linear(s.samples, s.rate / 12000.0, 0, n);
  float top = 0;
  // A gain of 4 drives real speech hard, so the 0.89 ceiling is tested under load while the peak
  // stays above 0.3.
  for (float x : at12) top = std::max(top, std::fabs(sp.run(x * 4.0f)));
  EXPECT_LE(top, 0.89f);
  EXPECT_GT(top, 0.3f);
}

}  // namespace
}  // namespace quorin::rig
