// The protocol engines on their own: CI-V framing, ";" answers, the old
// Yaesu binary blocks and rigctld lines, each against bytes a test chooses.
#include <gtest/gtest.h>

#include "fakes/line_peer.hpp"
#include "fakes/pty_radio.hpp"
#include "rig/civ.hpp"
#include "rig/rigctld.hpp"
#include "rig/semicolon.hpp"
#include "rig/yaesu_bin.hpp"
#include "rig_test_util.hpp"

using namespace quorin;
using namespace quorin::rig;
using namespace quorin::test;
using namespace std::chrono_literals;

namespace {

// The frequency request to 0x94 from E0, and its answer with the addresses swapped and five
// packed-BCD bytes, lowest pair first: 00 40 07 14 00 reads back as 0014074000, which is
// 14,074,000 Hz.
const RadioBytes kAskFreq{0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD};
const RadioBytes kFreqAnswer{0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD};

// Concatenates frames so that several arrive together in one read.
RadioBytes join(std::initializer_list<RadioBytes> parts) {
  RadioBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Turns ASCII text into the bytes a scripted radio sends.
RadioBytes text(const std::string& s) { return RadioBytes(s.begin(), s.end()); }

// A link without a channel: for the parsers.
CatLink bare_link(CatFamily f) { return new_cat_link(CatTransport{}, f, 0x94); }

// Milliseconds since construction; assigning a fresh Elapsed restarts it.
struct Elapsed {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  ms operator()() const { return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0); }
};

}  // namespace

// ------------------------------------------------------------------- CI-V

TEST(CivEngine, EchoSkippedAndAnswerMatched) {
  // The radio first echoes the request, as on a shared CI-V bus, then answers. The exchange must
  // skip the echo and return the answer from 0x94, and the request must have been sent exactly
  // once.
  ScriptedRadio radio;
  CatLink link = raw_link(radio.port(), CatFamily::Icom, 19200, 0x94);
  radio.expect(6, join({kAskFreq, kFreqAnswer}));
  auto a = civ_exchange(link, {0x03}, 300ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->from, 0x94);
  EXPECT_EQ(a->data, (Bytes{0x00, 0x40, 0x07, 0x14, 0x00}));
  EXPECT_EQ(civ_bcd_value(a->data), 14'074'000u);
  EXPECT_EQ(radio.heard(), kAskFreq);
}

TEST(CivEngine, OkNgBroadcastsAndForeignFrames) {
  ScriptedRadio radio;
  // The two scripted answers wait for eight bytes, one request of three payload bytes plus its
  // framing. OK returns success with empty data; NG returns nothing, and within 3 s of a 5 s
  // time-out, so it ends the wait.
  CatLink link = raw_link(radio.port(), CatFamily::Icom, 19200, 0x94);
  // OK: success without bytes.
  radio.expect(8, {0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD});
  auto ok = civ_exchange(link, {0x06, 0x01, 0x01}, 300ms);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->data.empty());
  // NG ends the wait before the time-out.
  radio.expect(8, {0xFE, 0xFE, 0xE0, 0x94, 0xFA, 0xFD});
  Elapsed e;
  EXPECT_FALSE(civ_exchange(link, {0x06, 0x01, 0x01}, 5000ms));
  EXPECT_LT(e(), 3000ms);
  // A broadcast while waiting for the mode: applied, and the wait goes on;
  // a frame for another device and a short frame are dropped.
  radio.expect(6, join({{0xFE, 0xFE, 0x00, 0x94, 0x00, 0x00, 0x50, 0x07, 0x14, 0x00, 0xFD},
                        {0xFE, 0xFE, 0x94, 0x96, 0x04, 0xFD},
                        {0xFE, 0xFE, 0xE0, 0x94, 0xFD},
                        {0xFE, 0xFE, 0xE0, 0x94, 0x04, 0x03, 0x01, 0xFD}}));
  // Of the four frames only the last answers the mode request: the broadcast, addressed to 00,
  // sets the frequency to 14,075,000 Hz on the way; the frame addressed to 0x94 and the one with
  // no command byte are dropped.
  auto m = civ_exchange(link, {0x04}, 300ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, (Bytes{0x03, 0x01}));
  EXPECT_EQ(link.freq_hz, 14'075'000u);
}

TEST(CivEngine, FramesInOneReadAndCutFrames) {
  ScriptedRadio radio;
  // Each scripted answer waits for a single byte, which is what the writes of 0x00 below provide.
  CatLink link = raw_link(radio.port(), CatFamily::Icom, 19200, 0x94);
  // Two frames and the first half of a third; the rest only when asked again.
  radio.expect(1, join({{0xFE, 0xFE, 0x00, 0x94, 0x01, 0x05, 0x01, 0xFD}, {0xFE, 0xFE, 0x00, 0x94, 0x01, 0x03, 0x01, 0xFD},
                        {0xFE, 0xFE, 0x00, 0x94, 0x00, 0x00}}));
  radio.expect(1, {0x50, 0x07, 0x14, 0x00, 0xFD});
  cat_write(link, Bytes{0x00});
  // All complete frames in the buffer are returned together, with the payload after the addresses;
  // a second read with nothing new returns none, while the six bytes of the cut frame stay in
  // rx_buffer until the rest arrives.
  auto frames = civ_read_frame(link, 2000ms);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, (Bytes{0x01, 0x05, 0x01}));
  EXPECT_EQ(frames[1].payload, (Bytes{0x01, 0x03, 0x01}));
  EXPECT_TRUE(civ_read_frame(link, 100ms).empty());
  EXPECT_EQ(link.rx_buffer.size(), 6u) << "the cut frame waits";
  cat_write(link, Bytes{0x00});
  auto rest = civ_read_frame(link, 2000ms);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].payload, (Bytes{0x00, 0x00, 0x50, 0x07, 0x14, 0x00}));
}

// Per the assertions, a payload starting 0x01 sets the mode and one starting 0x00 sets the
// frequency. A USB broadcast keeps the data variant of DATA-U, and an unknown mode code gives "?".
// A frequency with a non-digit nibble, one outside the dial range or one that is too short leaves
// the last good value.
TEST(CivEngine, BroadcastsAppliedAndNoiseIgnored) {
  CatLink link = bare_link(CatFamily::Icom);
  link.mode = "DATA-U";
  parse_civ_frame(link, Bytes{0x01, 0x01, 0x01});
  EXPECT_EQ(link.mode, "DATA-U") << "a USB broadcast keeps the data variant";
  parse_civ_frame(link, Bytes{0x01, 0x03});
  EXPECT_EQ(link.mode, "CW");
  parse_civ_frame(link, Bytes{0x01, 0x23});
  EXPECT_EQ(link.mode, "?");
  parse_civ_frame(link, Bytes{0x00, 0x00, 0x40, 0x07, 0x14, 0x00});
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  parse_civ_frame(link, Bytes{0x00, 0x0A, 0x40, 0x07, 0x14, 0x00});  // a nibble that is no digit
  parse_civ_frame(link, Bytes{0x00, 0x00, 0x00, 0x02, 0x00, 0x00});  // 20 kHz
  parse_civ_frame(link, Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x70});  // 7 GHz
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  parse_civ_frame(link, Bytes{0x00, 0x00, 0x40, 0x07});  // too short
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  // The inverse of the decoding: 14,074,000 back into five bytes, lowest pair first.
  EXPECT_EQ(civ_bcd_bytes(14'074'000, 5), (Bytes{0x00, 0x40, 0x07, 0x14, 0x00}));
}

// ------------------------------------------------------------- ";" answers

TEST(SemicolonEngine, ExchangesEndAtTheirAnswerOrAnError) {
  // The answer comes back without its ";". An error reply "?;" returns nothing, well before the 5
  // s time-out. An answer to something else, here MD3;, is applied and the wait goes on for FA.
  // Leading CR, LF and spaces and the space before ";" are stripped. 1100 bytes with no ";" leave
  // at most 1024 in the buffer.
  ScriptedRadio radio;
  CatLink link = raw_link(radio.port(), CatFamily::Kenwood, 9600);
  radio.expect(3, text("FA00014074000;"));
  EXPECT_EQ(semicolon_exchange(link, "FA", 300ms), "FA00014074000");
  radio.expect(3, text("?;"));
  Elapsed e;
  EXPECT_FALSE(semicolon_exchange(link, "MD", 5000ms));
  EXPECT_LT(e(), 3000ms);
  // An answer of its own first: applied, and the wait goes on.
  radio.expect(3, text("MD3;"), {{30, text("FA00007074000;")}});
  EXPECT_EQ(semicolon_exchange(link, "FA", 2000ms), "FA00007074000");
  EXPECT_EQ(link.mode, "CW");
  radio.expect(3, text("\r\n ID019 ;"));
  EXPECT_EQ(semicolon_exchange(link, "ID", 300ms), "ID019");
  // Garbage without ";" does not pile up for ever.
  radio.expect(3, RadioBytes(1100, 'x'));
  EXPECT_FALSE(semicolon_exchange(link, "IF", 300ms));
  EXPECT_LE(link.rx_buffer.size(), 1024u);
}

TEST(SemicolonEngine, AnswersApplied) {
  struct Case {
    CatFamily family;
    bool md6;
    const char* mode_before;
    const char* answer;
    const char* mode_after;
  };
  // MD6 is RTTY unless md6_is_data, then DATA-U. A base mode keeps an existing data variant, as
  // with MD1 after DATA-U. DA1 and DA0 switch the variant on and off. A Yaesu code that is not
  // hex, or a bare MD, gives "?"; Yaesu MD02 drops the variant; "M" is too short to change
  // anything.
  const Case cases[] = {
      {CatFamily::Kenwood, false, "USB", "MD6", "RTTY"},   {CatFamily::Kenwood, true, "USB", "MD6", "DATA-U"},
      {CatFamily::Kenwood, false, "DATA-U", "MD1", "DATA-L"}, {CatFamily::Kenwood, false, "USB", "MD", "?"},
      {CatFamily::Kenwood, false, "USB", "DA1", "DATA-U"},  {CatFamily::Kenwood, false, "DATA-L", "DA0", "LSB"},
      {CatFamily::Yaesu, false, "USB", "MD0C", "DATA-U"},   {CatFamily::Yaesu, false, "USB", "MD0:", "?"},
      {CatFamily::Yaesu, false, "DATA-U", "MD02", "USB"},   {CatFamily::Kenwood, false, "USB", "M", "USB"},
  };
  for (const auto& c : cases) {
    CatLink link = bare_link(c.family);
    link.md6_is_data = c.md6;
    link.mode = c.mode_before;
    parse_semicolon_answer(link, c.answer);
    EXPECT_EQ(link.mode, c.mode_after) << c.answer << " after " << c.mode_before;
  }
  CatLink link = bare_link(CatFamily::Kenwood);
  // A 20 kHz value is refused, an overlong number is refused rather than overflowing, and a
  // nine-digit FA is still read, so the digit count is not fixed.
  parse_semicolon_answer(link, "FA00000020000");
  EXPECT_EQ(link.freq_hz, 0u) << "20 kHz is no dial frequency";
  parse_semicolon_answer(link, "FA99999999999999999999");
  EXPECT_EQ(link.freq_hz, 0u);
  parse_semicolon_answer(link, "FA014074000");
  EXPECT_EQ(link.freq_hz, 14'074'000u);
}

// ------------------------------------------------------------- old Yaesu

TEST(YaesuBinary, StatusBlocksDecode) {
  // Each model's status block is decoded from its own layout and length; the FT-747 block with two
  // mode bits set yields the lowest, with none set "?", and the kFt757 block gives no status.
  Bytes b(16, 0);
  b[1] = 0x01, b[2] = 0x5A, b[3] = 0x6E, b[4] = 0x80, b[7] = 0x02;
  auto r = parse_vintage_status(kFt1000mp, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 14'189'840u);
  EXPECT_EQ(r->second, "CW");
  Bytes f100(32, 0);
  f100[2] = 0xAB, f100[3] = 0xCD, f100[4] = 0xEF, f100[5] = 0x13;  // mode 3, upper bits ignored
  r = parse_vintage_status(kFt100, f100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 14'074'218u);
  EXPECT_EQ(r->second, "CW-R");
  Bytes f920(28, 0);
  f920[7] = 0x40;
  EXPECT_EQ(parse_vintage_status(kFt920, f920)->second, "USB");
  f920[7] = 0x44;
  EXPECT_EQ(parse_vintage_status(kFt920, f920)->second, "DATA-L");
  Bytes f747(344, 0);
  f747[24] = 0x18;  // USB and LSB bits: the lowest wins
  EXPECT_EQ(parse_vintage_status(kFt747, f747)->second, "USB");
  f747[24] = 0x00;
  EXPECT_EQ(parse_vintage_status(kFt747, f747)->second, "?");
  EXPECT_FALSE(parse_vintage_status(kFt757, Bytes(74, 0)));
}

TEST(YaesuBinary, VintageModelFromTheBlock) {
  struct Case {
    uint8_t model;
    uint8_t hint;
    size_t f7_answer;
    const char* name;
    bool probes_f7;
  };
  // A hint of 255 leaves the model open: for kFt990 and kFt100 blocks the F7 request is sent and
  // the answer's length settles the model. A hint equal to the model skips it, and a block that
  // already tells the model, as with kFt890 or kFt1000mp under a wrong hint, needs no request.
  const Case cases[] = {
      {kFt990, 255, 0, "Yaesu FT-990 (CAT)", true},   {kFt990, 255, 4, "Yaesu FT-990 (CAT)", true},
      {kFt100, 255, 6, "Yaesu FT-100 (CAT)", true},   {kFt100, 255, 9, "Yaesu FT-100 (CAT)", true},
      {kFt990, kFt990, 9, "Yaesu FT-990 (CAT)", false}, {kFt890, 255, 0, "Yaesu FT-890 / 840 / 900 (CAT)", false},
      {kFt1000mp, kFt920, 0, "Yaesu FT-1000MP (CAT)", false},
  };
  for (const auto& c : cases) {
    VintageRadio radio(c.model, 0);
    radio.f7_answer = c.f7_answer;
    CatLink link = raw_link(radio.port(), CatFamily::YaesuVintage, 4800);
    link.vintage_hint = c.hint;
    ASSERT_TRUE(read_vintage_status(link)) << c.name;
    EXPECT_EQ(link.name, c.name);
    EXPECT_EQ(link.freq_hz, 14'074'000u);
    const auto heard = radio.heard();
    // The tenth byte heard is the last byte of the second five-byte command, which is F7 only when
    // the probe was sent.
    EXPECT_EQ(heard.size() > 5 && heard[9] == 0xF7, c.probes_f7) << c.name;
  }
}

TEST(YaesuBinary, VintageBlocksRefused) {
  {  // 70 MHz is above the model's limit
    // A 70 MHz status is refused; the link gets no name and the buffer is emptied. The second
    // block shows that a 20-byte block matches no model's length.
    VintageRadio radio(kFt890, 0);
    radio.freq_hz = 70'000'000;
    CatLink link = raw_link(radio.port(), CatFamily::YaesuVintage, 4800);
    EXPECT_FALSE(read_vintage_status(link));
    EXPECT_TRUE(link.name.empty());
    EXPECT_TRUE(link.rx_buffer.empty());
  }
  {  // no model sends 20 bytes
    ScriptedRadio radio;
    radio.expect(5, RadioBytes(20, 0x01));
    CatLink link = raw_link(radio.port(), CatFamily::YaesuVintage, 4800);
    EXPECT_FALSE(read_vintage_status(link));
  }
}

TEST(YaesuBinary, PausesInsideAndAfterABlock) {
  const auto t = timings();  // a block ends after a 200 ms pause
  {
    // Three pieces 40 ms apart stay one block under a 200 ms gap; two pieces 450 ms apart are
    // split, and the first alone is too short.
    VintageRadio radio(kFt1000mp, 0);
    radio.pieces = 3;
    radio.pause_ms = 40;
    CatLink link = raw_link(radio.port(), CatFamily::YaesuVintage, 4800);
    link.timings = t;
    EXPECT_TRUE(read_vintage_status(link)) << "short pauses keep one block";
  }
  {
    VintageRadio radio(kFt1000mp, 0);
    radio.pieces = 2;
    radio.pause_ms = 450;
    CatLink link = raw_link(radio.port(), CatFamily::YaesuVintage, 4800);
    link.timings = t;
    EXPECT_FALSE(read_vintage_status(link)) << "a long pause cuts the block short";
  }
}

TEST(YaesuBinary, ExchangeWantsItsBytes) {
  ScriptedRadio radio;
  CatLink link = raw_link(radio.port(), CatFamily::YaesuOld, 4800);
  radio.expect(5, {0x01, 0x40, 0x74, 0x00, 0x01, 0x99, 0x98});
  // Returns the first five bytes and drops the two extra. 01 40 74 00 is read as the digits
  // 01407400 in tens of hertz, 14,074,000 Hz. A two-byte answer fails and stays buffered, and a
  // non-digit nibble such as 0x4A gives no frequency.
  auto a = yaesu_bin_exchange(link, {0, 0, 0, 0, 3}, 5, 300ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Bytes{0x01, 0x40, 0x74, 0x00, 0x01}));
  EXPECT_TRUE(link.rx_buffer.empty()) << "extra bytes are dropped";
  EXPECT_EQ(ft817_frequency(*a), 14'074'000u);
  radio.expect(5, {0x01, 0x40});
  EXPECT_FALSE(yaesu_bin_exchange(link, {0, 0, 0, 0, 3}, 5, 500ms));
  EXPECT_EQ(link.rx_buffer.size(), 2u);
  EXPECT_FALSE(ft817_frequency(Bytes{0x01, 0x4A, 0x74, 0x00}));
}

// ---------------------------------------------------------------- rigctld

TEST(RigctldEngine, LinesAndStatusLines) {
  LinePeer peer;
  peer.on("f", "14074000\n");
  peer.on("T 1", "RPRT 0\n");
  peer.on("T 0", "RPRT -11\n");
  peer.on("m", "USB\r\n2400\r\n");
  peer.on("M USB 0", "USB\n");
  peer.on("l STRENGTH", "-54\n");
  CatLink link = raw_link("tcp:" + peer.address(), CatFamily::Rigctld);
  Elapsed e;
  // The count is how many data lines the command must return; an RPRT line ends the exchange at
  // once, so both calls finish well under 5 s.
  EXPECT_EQ(rigctld_exchange(link, "f", 1, 5000ms), std::vector<std::string>{"14074000"});
  EXPECT_EQ(rigctld_exchange(link, "T 1", 0, 5000ms), std::vector<std::string>{});
  EXPECT_LT(e(), 5000ms) << "answers end the exchange";
  // rigctld_reply also keeps the status line: RPRT -11 marks the reply incomplete. CR LF endings
  // are stripped.
  auto refused = rigctld_reply(link, "T 0", 0, 600ms);
  EXPECT_FALSE(refused.complete);
  EXPECT_EQ(refused.status, "RPRT -11");
  EXPECT_EQ(rigctld_exchange(link, "m", 2, 600ms), (std::vector<std::string>{"USB", "2400"}));
  // Only one of two lines by the time-out: nothing.
  EXPECT_FALSE(rigctld_exchange(link, "M USB 0", 2, 100ms));
  // No status line: the whole time-out, then what came.
  e = Elapsed();
  // With no lines expected and no RPRT arriving, the exchange runs the full 400 ms and then
  // returns the lines it got.
  EXPECT_EQ(rigctld_exchange(link, "l STRENGTH", 0, 400ms), std::vector<std::string>{"-54"});
  EXPECT_GE(e(), 400ms);
}
