// Polling, mode setting and keying on connected links of every family, and
// what keying reports to the transmit counters.
#include <gtest/gtest.h>

#include <mutex>

#include "fakes/line_peer.hpp"
#include "fakes/pty_radio.hpp"
#include "rig/engine.hpp"
#include "rig/yaesu_bin.hpp"
#include "rig_test_util.hpp"

using namespace quorin;
using namespace quorin::rig;
using namespace quorin::test;
using namespace std::chrono_literals;

namespace {

size_t count_of(const RadioBytes& hay, const RadioBytes& needle) {
  size_t n = 0;
  // Starting the next search one past each match start means overlapping occurrences are counted
  // too.
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

// The string form converts both sides to bytes and reuses the byte count.
size_t count_of(const std::string& hay, const std::string& needle) {
  return count_of(RadioBytes(hay.begin(), hay.end()), RadioBytes(needle.begin(), needle.end()));
}

// What set_ptt reported, in order.
struct Counted {
  // The tests take mu before reading calls.
  std::mutex mu;
  std::vector<std::pair<bool, bool>> calls;
  // Installs a global callback through set_ptt_counter that appends one (down, ok) pair for each
  // keying report, in order.
  Counted() {
    set_ptt_counter([this](bool down, bool ok) {
      std::lock_guard g(mu);
      calls.emplace_back(down, ok);
    });
  }
  // The callback captures this, so it must be removed before the object goes away, or later keying
  // in other tests would write into a destroyed object.
  ~Counted() { set_ptt_counter(nullptr); }
};

// The request the poll tests count as the data-mode query to address 0x94.
const RadioBytes kAskData{0xFE, 0xFE, 0x94, 0xE0, 0x1A, 0x06, 0xFD};

// A raw link at 19200 with address 0x94, named so that error messages carry a name.
CatLink icom_link(IcomRadio& radio) {
  CatLink l = raw_link(radio.port(), CatFamily::Icom, 19200, 0x94);
  l.name = "Icom IC-7300";
  return l;
}

}  // namespace

// Poll 1 asks for the data mode and polls 2 to 4 reuse the flag, so after four polls the query was
// sent once and the fifth poll sends it again. The five frequency bytes the radio uses are learned
// from the first answer.
TEST(RigPoll, IcomAsksTheDataModeEveryFourthPoll) {
  IcomRadio radio(0x94);
  radio.data = true;
  CatLink link = icom_link(radio);
  poll_rig(link);
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  EXPECT_EQ(link.mode, "DATA-U");
  EXPECT_EQ(link.civ_freq_bytes, 5u);
  for (int i = 0; i < 3; ++i) poll_rig(link);
  EXPECT_EQ(count_of(radio.heard(), kAskData), 1u);
  EXPECT_EQ(link.mode, "DATA-U") << "between the asks the data flag is kept";
  poll_rig(link);
  EXPECT_EQ(count_of(radio.heard(), kAskData), 2u);
}

// The first data query fails, which sets no_data_mode, so none of the next four polls asks again.
// Setting a mode with data requested then sends only the base mode, and the one 1A 06 found is
// that first query.
TEST(RigPoll, IcomWithoutDataModeIsNeverAskedAgain) {
  IcomRadio radio(0x94);
  radio.has_data_mode = false;
  CatLink link = icom_link(radio);
  for (int i = 0; i < 5; ++i) poll_rig(link);
  EXPECT_TRUE(link.no_data_mode);
  EXPECT_EQ(count_of(radio.heard(), kAskData), 1u);
  set_rig_mode(link, "lsb", true);
  EXPECT_EQ(radio.mode, 0x00);
  EXPECT_EQ(link.mode, "LSB");
  EXPECT_EQ(count_of(radio.heard(), RadioBytes{0x1A, 0x06}), 1u) << "no data sub-mode is set";
}

// The radio answers once six request bytes have arrived. In the first frequency answer the nibble
// B is no digit, so it is refused; the mode answer is still applied. The second answer carries
// four frequency bytes and is accepted, and the link learns that width.
TEST(RigPoll, IcomFrequencyAnswersAreChecked) {
  // An answer with a digit that is no digit is not a frequency; with none
  // known the poll fails.
  ScriptedRadio radio;
  CatLink link = raw_link(radio.port(), CatFamily::Icom, 19200, 0x94);
  link.name = "Icom IC-7300";
  link.no_data_mode = true;
  radio.expect(6, {0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00, 0x4B, 0x07, 0x14, 0x00, 0xFD});
  radio.expect(6, {0xFE, 0xFE, 0xE0, 0x94, 0x04, 0x01, 0x01, 0xFD});
  EXPECT_EQ(error_of([&] { poll_rig(link); }), "Icom IC-7300: no answer to the frequency request");
  EXPECT_EQ(link.mode, "USB");
  radio.expect(6, {0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00, 0x40, 0x07, 0x14, 0xFD});
  radio.expect(6, {0xFE, 0xFE, 0xE0, 0x94, 0x04, 0x01, 0x01, 0xFD});
  poll_rig(link);
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  EXPECT_EQ(link.civ_freq_bytes, 4u);
}

// Silence with no frequency known is an error. Once the radio answers, its error reply to DA;
// switches the data query off for good, so a later lsb setting with data sends only MD1; and DA is
// sent just once. Silence after a frequency is known is tolerated.
TEST(RigPoll, KenwoodDataQueryAndMissingFrequency) {
  SemicolonRadio radio(SemicolonRadio::Kind::Kenwood, "021");
  radio.has_da = false;
  CatLink link = raw_link(radio.port(), CatFamily::Kenwood, 9600);
  link.name = "Kenwood TS-590S";
  radio.set_silent(true);
  EXPECT_EQ(error_of([&] { poll_rig(link); }), "Kenwood TS-590S: no answer to FA");
  radio.set_silent(false);
  poll_rig(link);
  EXPECT_TRUE(link.no_data_mode) << "an error reply to DA; switches the query off";
  EXPECT_EQ(link.mode, "USB");
  set_rig_mode(link, "lsb", true);
  ASSERT_TRUE(radio.await_heard("MD1;"));
  EXPECT_EQ(count_of(radio.heard_text(), "DA"), 1u) << "only the one query";
  radio.set_silent(true);
  poll_rig(link);  // a frequency is known: a missed FA is no error
  EXPECT_EQ(link.freq_hz, 14'074'000u);
}

TEST(RigModeSetting, DataVariantsByFamily) {
  struct Case {
    SemicolonRadio::Kind kind;
    const char* id;
    CatFamily family;
    bool md6;
    const char* rx_mode;
    bool data;
    const char* written;
  };
  // Elecraft with md6_is_data writes MD6;DT0; for data whether the side is USB or LSB, and a plain
  // MD1; without data. Kenwood writes the base mode then DA1;, but DA0; for CW, where no data
  // variant exists. Yaesu writes one MD0 command with its own code.
  const Case cases[] = {
      {SemicolonRadio::Kind::Elecraft, "017", CatFamily::Kenwood, true, "usb", true, "MD6;DT0;"},
      {SemicolonRadio::Kind::Elecraft, "017", CatFamily::Kenwood, true, "lsb", true, "MD6;DT0;"},
      {SemicolonRadio::Kind::Elecraft, "017", CatFamily::Kenwood, true, "lsb", false, "MD1;"},
      {SemicolonRadio::Kind::Kenwood, "021", CatFamily::Kenwood, false, "usb", true, "MD2;DA1;"},
      {SemicolonRadio::Kind::Kenwood, "021", CatFamily::Kenwood, false, "nbfm", true, "MD4;DA1;"},
      {SemicolonRadio::Kind::Kenwood, "021", CatFamily::Kenwood, false, "cw", true, "MD3;DA0;"},
      {SemicolonRadio::Kind::Yaesu, "0761", CatFamily::Yaesu, false, "usb", true, "MD0C;"},
      {SemicolonRadio::Kind::Yaesu, "0761", CatFamily::Yaesu, false, "lsb", true, "MD08;"},
  };
  for (const auto& c : cases) {
    SemicolonRadio radio(c.kind, c.id);
    CatLink link = raw_link(radio.port(), c.family, 9600);
    link.md6_is_data = c.md6;
    set_rig_mode(link, c.rx_mode, c.data);
    EXPECT_TRUE(radio.await_heard(c.written)) << c.written;
    // The whole text heard must equal the written string, so nothing else was sent.
    EXPECT_EQ(radio.heard_text(), c.written);
  }
}

// Until a poll confirms a mode, setting the same mode sends it again. Once confirmed, the third
// setting sends nothing, so only two MD1; are heard in all; the poll's own queries do not match
// MD1;.
TEST(RigModeSetting, RepeatedModeWaitsForTheRadiosReport) {
  SemicolonRadio radio(SemicolonRadio::Kind::Kenwood, "021");
  CatLink link = raw_link(radio.port(), CatFamily::Kenwood, 9600);
  link.name = "Kenwood TS-590S";
  set_rig_mode(link, "lsb", false);
  set_rig_mode(link, "lsb", false);  // not confirmed yet: sent again
  ASSERT_TRUE(radio.await_heard("MD1;DA0;MD1;DA0;"));
  poll_rig(link);  // the radio reports LSB: the pending mode is settled
  EXPECT_FALSE(link.pending_mode);
  set_rig_mode(link, "lsb", false);
  poll_rig(link);
  EXPECT_EQ(count_of(radio.heard_text(), "MD1;"), 2u);
}

TEST(RigModeSetting, BinaryYaesuAndRigctld) {
  {
    // The expected command bytes are awaited before polling, so the poll falls within the 800 ms
    // after the setting, and the mode that was set stands.
    Ft817Radio radio(0);
    CatLink link = raw_link(radio.port(), CatFamily::YaesuOld, 4800);
    set_rig_mode(link, "lsb", true);
    ASSERT_TRUE(radio.await_heard(RadioBytes{0x0A, 0, 0, 0, 0x07}));
    poll_rig(link);
    EXPECT_EQ(link.freq_hz, 7'074'000u);
    EXPECT_EQ(link.mode, "DATA-L") << "the radio's DATA-U within 800 ms of the setting is not believed";
  }
  {
    VintageRadio radio(kFt920, 0);
    CatLink link = raw_link(radio.port(), CatFamily::YaesuVintage, 4800);
    link.vintage_model = kFt920;
    set_rig_mode(link, "usb", true);
    ASSERT_TRUE(radio.await_heard(RadioBytes{0, 0, 0, 10, 0x0C}));
    // The mode code is changed after the setting, and the poll is expected to report DATA-U.
    radio.mode_code = 5;
    poll_rig(link);
    EXPECT_EQ(link.freq_hz, 14'074'000u);
    EXPECT_EQ(link.mode, "DATA-U");
  }
  {
    LinePeer peer;
    peer.on("M PKTLSB 0", "RPRT 0\n");
    CatLink link = raw_link("tcp:" + peer.address(), CatFamily::Rigctld);
    // For rigctld the data variant becomes the PKT mode name, and the link takes the mode as set
    // once the peer answers RPRT 0.
    set_rig_mode(link, "lsb", true);
    EXPECT_EQ(peer.lines(), std::vector<std::string>{"M PKTLSB 0"});
    EXPECT_EQ(link.mode, "DATA-L");
  }
}

TEST(RigPoll, RigctldAnswers) {
  LinePeer peer;
  CatLink link = raw_link("tcp:" + peer.address(), CatFamily::Rigctld);
  // A short rigctld time-out makes the unanswered f fail quickly. An answer in MHz with a decimal
  // point is refused and quoted in the error, a leading plus sign is accepted, and the m answer's
  // second line, the passband, is read past.
  link.timings.rigctld = 100ms;
  EXPECT_EQ(error_of([&] { poll_rig(link); }), "rigctld: no answer to f");
  peer.on("f", "7.074\n");
  EXPECT_EQ(error_of([&] { poll_rig(link); }), "rigctld: odd frequency answer [\"7.074\"]");
  peer.on("f", "+14074000\n");
  peer.on("m", "PKTUSB\n3000\n");
  poll_rig(link);
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  EXPECT_EQ(link.mode, "DATA-U");
}

TEST(RigPtt, MethodsAndTheirCounts) {
  Counted counted;
  SemicolonRadio radio(SemicolonRadio::Kind::Kenwood, "021");
  CatLink serial = raw_link(radio.port(), CatFamily::Kenwood, 9600);
  LinePeer peer;
  CatLink tcp = raw_link("tcp:" + peer.address(), CatFamily::Kenwood);

  // vox and none change the link's PTT state without sending anything; RTS and DTR need a serial
  // port, so on the TCP link both fail; method names are case-sensitive, so "VOX" keys over CAT
  // and sends TX;, which the cat unkey follows with RX;.
  set_ptt(serial, true, "vox");
  EXPECT_TRUE(serial.ptt);
  set_ptt(serial, false, "none");
  EXPECT_FALSE(serial.ptt);
  EXPECT_EQ(error_of([&] { set_ptt(tcp, true, "rts"); }), "PTT by RTS needs a serial port");
  EXPECT_EQ(error_of([&] { set_ptt(tcp, false, "dtr"); }), "PTT by DTR needs a serial port");
  set_ptt(serial, true, "VOX");  // not "vox": keys over CAT
  EXPECT_TRUE(serial.ptt);
  set_ptt(serial, false, "cat");
  ASSERT_TRUE(radio.await_heard("TX;RX;"));
  EXPECT_EQ(radio.heard_text(), "TX;RX;") << "vox and none send nothing";
  std::lock_guard g(counted.mu);
  // One pair per call, failures included: the two serial-only methods on TCP report ok false.
  EXPECT_EQ(counted.calls, (std::vector<std::pair<bool, bool>>{
                               {true, true}, {false, true}, {true, false}, {false, false}, {true, true}, {false, true}}));
}

// A radio that refuses keying makes set_ptt throw and leaves link.ptt false. rigctld without PTT
// answers RPRT -1, which the error message quotes. Only the first block unkeys, so the counts end
// with two failed key-downs.
TEST(RigPtt, KeyingThatIsNotConfirmedFails) {
  Counted counted;
  {
    IcomRadio radio(0x94);
    CatLink link = icom_link(radio);
    set_ptt(link, true, "cat");
    EXPECT_TRUE(radio.ptt);
    set_ptt(link, false, "cat");
    radio.refuse_ptt = true;
    EXPECT_EQ(error_of([&] { set_ptt(link, true, "cat"); }), "Icom IC-7300: the radio did not confirm PTT on");
    EXPECT_FALSE(link.ptt);
  }
  {
    Rigctld rigctld(false);  // no PTT: "T 1" gets RPRT -1
    auto c = rig_config("rigctld", "");
    c.host = rigctld.address();
    CatLink link = connect_rig(c, connect_options());
    EXPECT_EQ(error_of([&] { set_ptt(link, true, "cat"); }),
              "Hamlib rigctld " + rigctld.address() + ": the radio did not confirm PTT on (RPRT -1)");
  }
  std::lock_guard g(counted.mu);
  EXPECT_EQ(counted.calls,
            (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {true, false}, {true, false}}));
}

// CAT keying throws kFt757NoCatPtt and logs it as a warning, while unkeying over CAT reports
// success; keying by RTS works and sends nothing over CAT.
TEST(RigPtt, Ft757HasNoCatKeying) {
  Counted counted;
  RigLog log;
  VintageRadio radio(kFt757, 0);
  CatLink link = raw_link(radio.port(), CatFamily::YaesuVintage, 4800);
  link.vintage_model = kFt757;
  EXPECT_EQ(error_of([&] { set_ptt(link, true, "cat"); }), kFt757NoCatPtt);
  EXPECT_FALSE(link.ptt);
  set_ptt(link, false, "cat");
  set_ptt(link, true, "rts");  // the way that works
  EXPECT_TRUE(link.ptt);
  EXPECT_TRUE(radio.heard().empty()) << "nothing is sent over CAT";
  EXPECT_NE(log.text().find(std::string("[WARN] ") + kFt757NoCatPtt), std::string::npos) << log.text();
  std::lock_guard g(counted.mu);
  EXPECT_EQ(counted.calls, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}, {true, true}}));
}

TEST(RigPtt, BinaryYaesuKeying) {
  Ft817Radio ft817(0);
  CatLink a = raw_link(ft817.port(), CatFamily::YaesuOld, 4800);
  set_ptt(a, true, "cat");
  ASSERT_TRUE(ft817.await_heard(RadioBytes{0, 0, 0, 0, 0x08}));
  EXPECT_TRUE(ft817.ptt);
  // An empty method keys over CAT, as the expected unkey command shows.
  set_ptt(a, false, "");
  ASSERT_TRUE(ft817.await_heard(RadioBytes{0, 0, 0, 0, 0x88}));

  VintageRadio ft1000(kFt1000mp, 0);
  // The vintage model is never set on this link, and keying over CAT is still expected to send its
  // five-byte command.
  CatLink b = raw_link(ft1000.port(), CatFamily::YaesuVintage, 4800);
  set_ptt(b, true, "cat");
  ASSERT_TRUE(ft1000.await_heard(RadioBytes{0, 0, 0, 1, 0x0F}));
  EXPECT_TRUE(b.ptt);
}

namespace {

// Records each call in order as text; send_tune prints kHz with std::to_string, which gives six
// decimals.
struct FakeAir : AirChannel {
  std::vector<std::string> calls;
  void stop() override { calls.push_back("stop"); }
  void send_tune(double khz, const std::string& mode) override { calls.push_back(std::to_string(khz) + " " + mode); }
  void set_ptt(bool on) override { calls.push_back(on ? "ptt on" : "ptt off"); }
};

}  // namespace

// The link holds the channel only inside the block. Polling sends nothing on the channel; setting
// the mode tunes to the current frequency, 14,074,000 Hz as 14074.000000 kHz, with DATA-U; CAT
// bytes neither go out nor come in. Calling stop when the link is destroyed closes the list.
TEST(RigAir, TheOnlineBandSeam) {
  auto air = std::make_shared<FakeAir>();
  {
    CatLink link = new_cat_link(CatTransport{AirTransport(air)}, CatFamily::Air, 0);
    link.freq_hz = 14'074'000;
    poll_rig(link);
    set_rig_mode(link, "usb", true);
    set_ptt(link, true, "cat");
    cat_write(link, "FA;");  // carries no CAT bytes
    uint8_t buf[8];
    EXPECT_EQ(cat_read(link, buf, sizeof buf), 0u);
  }
  EXPECT_EQ(air->calls, (std::vector<std::string>{"14074.000000 DATA-U", "ptt on", "stop"}));
}
