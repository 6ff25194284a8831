// Identification: families, speeds, addresses, model names and the fallback
// to automatic detection, against the radios' fakes, the real rigctld, and
// Hamlib's own backends as a check on the fakes.
#include <gtest/gtest.h>

#include "fakes/line_peer.hpp"
#include "fakes/pty_radio.hpp"
#include "rig/connect.hpp"
#include "rig/engine.hpp"
#include "rig/yaesu_bin.hpp"
#include "rig_test_util.hpp"

using namespace quorin;
using namespace quorin::rig;
using namespace quorin::test;
using namespace std::chrono_literals;

namespace {

// Runs connect_rig and returns the thrown core::Error message, or "connected" when it returns, so
// failure texts can be compared directly.
std::string connect_error(const RigConfig& c, const ConnectOptions& o) {
  try {
    connect_rig(c, o);
  } catch (const core::Error& e) {
    return e.what();
  }
  return "connected";
}

// True when needle occurs as one contiguous run anywhere in the recorded bytes; used to prove that
// a request was or was not sent.
bool heard_any(const RadioBytes& hay, const RadioBytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

// Each selector yields an ordered list of rates to try in turn. Selectors match exactly, so
// "Kenwood", "" and "auto" all get the icom list. A nonzero baud narrows the list to that one
// rate, and a "tcp:" port with baud 0 gives {0}, even with the leading space.
TEST(RigConnect, BaudListsBySelector) {
  struct Case {
    const char* protocol;
    const char* port;
    uint32_t baud;
    std::vector<uint32_t> rates;
  };
  const std::vector<uint32_t> icom{19200, 9600, 38400, 115200, 4800, 57600};
  const Case cases[] = {
      {"icom", "/dev/ttyUSB0", 0, icom},
      {"auto", "/dev/ttyUSB0", 0, icom},
      {"", "/dev/ttyUSB0", 0, icom},
      {"Kenwood", "/dev/ttyUSB0", 0, icom},  // selectors are exact
      {"kenwood", "/dev/ttyUSB0", 0, {9600, 38400, 115200, 19200, 4800, 57600}},
      {"yaesu", "/dev/ttyUSB0", 0, {9600, 38400, 115200, 19200, 4800, 57600}},
      {"yaesu_old", "/dev/ttyUSB0", 0, {4800, 9600, 38400}},
      {"yaesu_757", "/dev/ttyUSB0", 0, {4800, 9600, 1200}},
      {"yaesu_vintage", "/dev/ttyUSB0", 0, {4800, 9600, 1200}},
      {"kenwood", "/dev/ttyUSB0", 38400, {38400}},
      {"kenwood", " tcp:10.0.0.2:4000", 0, {0}},
      {"icom", "tcp:10.0.0.2:4000", 9600, {9600}},
  };
  for (const auto& c : cases) EXPECT_EQ(baud_rates_for(rig_config(c.protocol, c.port, c.baud)), c.rates) << c.protocol;
}

// The radio answers only at 38400, so with the kenwood list the first rate, 9600, fails and the
// second finds it; the family and name come from the radio's answer, not from the selector.
TEST(RigConnect, SemicolonSelectorFindsAYaesu) {
  RigLog log;
  SemicolonRadio radio(SemicolonRadio::Kind::Yaesu, "0761", 38400);
  CatLink link = connect_rig(rig_config("kenwood", radio.port()), connect_options());
  EXPECT_EQ(link.family, CatFamily::Yaesu);
  EXPECT_EQ(link.name, "Yaesu FTDX10");
  EXPECT_EQ(link.fa_digits, 9u);
  EXPECT_EQ(link.transport.serial()->speed(), 38400u) << "found on the second rate";
  EXPECT_TRUE(radio.await_heard("AI1;"));
  EXPECT_TRUE(radio.auto_info);
  EXPECT_NE(log.text().find("[quorin_lib::rig][INFO] rig: Yaesu FTDX10 on " + radio.port() + " @ 38400 (yaesu)"),
            std::string::npos)
      << log.text();
}

// The same id "017" names different radios by kind, and only the Elecraft kind sets md6_is_data.
// Unknown ids fall back to a name that carries the code. The semicolon kinds other than Yaesu are
// expected to be sent AI2;, while the Yaesu radio above was sent AI1;.
TEST(RigConnect, KenwoodAndElecraftNames) {
  struct Case {
    SemicolonRadio::Kind kind;
    const char* id;
    const char* name;
    bool md6;
  };
  const Case cases[] = {
      {SemicolonRadio::Kind::Elecraft, "017", "Elecraft K3 / K3S / KX3 / KX2 / K4", true},
      {SemicolonRadio::Kind::Kenwood, "017", "Kenwood TS-570D", false},
      {SemicolonRadio::Kind::Kenwood, "014", "Kenwood (\u043a\u043e\u0434 014)", false},
      {SemicolonRadio::Kind::Yaesu, "0999", "Yaesu (\u043a\u043e\u0434 0999)", false},
  };
  for (const auto& c : cases) {
    SemicolonRadio radio(c.kind, c.id, 9600);
    CatLink link = connect_rig(rig_config("kenwood", radio.port(), 9600), connect_options());
    EXPECT_EQ(link.name, c.name);
    EXPECT_EQ(link.md6_is_data, c.md6) << c.name;
    if (c.kind != SemicolonRadio::Kind::Yaesu) {
      EXPECT_TRUE(radio.await_heard("AI2;")) << c.name;
    }
  }
}

// Opens the link raw so that only the Kenwood engine's probe runs. The probe refuses a reported
// frequency outside the limits its id allows: for id 019, 1.5 GHz and 29,999 Hz fail while 1.2 GHz
// passes; for 0570, 470,000,001 Hz fails and 440 MHz passes; the two-digit id "19" fails even at
// 7,074,000 Hz.
TEST(RigConnect, SemicolonProbeLimits) {
  struct Case {
    SemicolonRadio::Kind kind;
    const char* id;
    uint64_t hz;
    bool found;
  };
  const Case cases[] = {
      {SemicolonRadio::Kind::Kenwood, "019", 1'500'000'000, false}, {SemicolonRadio::Kind::Kenwood, "019", 1'200'000'000, true},
      {SemicolonRadio::Kind::Yaesu, "0570", 470'000'001, false},    {SemicolonRadio::Kind::Yaesu, "0570", 440'000'000, true},
      {SemicolonRadio::Kind::Kenwood, "019", 29'999, false},        {SemicolonRadio::Kind::Kenwood, "19", 7'074'000, false},
  };
  for (const auto& c : cases) {
    SemicolonRadio radio(c.kind, c.id, 9600);
    radio.freq_hz = c.hz;
    radio.fa_digits = 11;
    CatLink link = raw_link(radio.port(), CatFamily::Kenwood, 9600);
    EXPECT_EQ(engine_for(CatFamily::Kenwood).probe(link), c.found) << c.id << " " << c.hz;
  }
}

// The radio sits at 0xA4 while the record says 0x94, so the first pass fails and a second,
// automatic run finds the radio and logs a warning naming what it found.
TEST(RigConnect, ConfiguredCivAddressThatIsWrongFallsBack) {
  RigLog log;
  IcomRadio radio(0xA4, 19200);
  CatLink link = connect_rig(rig_config("icom", radio.port(), 0, 0x94), connect_options(0.5));
  EXPECT_EQ(link.name, "Icom IC-705");
  EXPECT_EQ(link.civ_address, 0xA4);
  EXPECT_FALSE(link.receiver);
  EXPECT_NE(log.text().find("[WARN] rig: " + radio.port() +
                            " did not answer as icom @ auto; found Icom IC-705 (icom) on the port instead"),
            std::string::npos)
      << log.text();
  // The first pass never scanned: only 0x94 and, in the fallback, 0x00.
  EXPECT_FALSE(heard_any(radio.heard(), {0xFE, 0xFE, 0x88, 0xE0}));
}

// answers_address_zero false means the radio answers only its own address, so 0x98 must be found
// by scanning. silent_1c leaves the 1C 00 query unanswered, which marks a receiver; a model known
// as a receiver by name is not asked at all. An unknown address gets a generic name with its hex
// value.
TEST(RigConnect, IcomAddressScanAndReceivers) {
  struct Case {
    uint8_t address;
    bool answers_zero;
    bool silent_1c;
    const char* name;
    bool receiver;
  };
  const Case cases[] = {
      {0x98, false, false, "Icom IC-7610", false},  // found by the scan
      {0x94, true, false, "Icom IC-7300", false},
      {0x94, true, true, "Icom IC-7300", true},
      {0x96, true, false, "Icom IC-R8600", true},
      {0x5F, true, false, "Icom CI-V 5Fh", false},
  };
  for (const auto& c : cases) {
    IcomRadio radio(c.address, 9600);
    radio.answers_address_zero = c.answers_zero;
    radio.receiver = c.silent_1c;
    CatLink link = connect_rig(rig_config("icom", radio.port(), 9600), connect_options());
    EXPECT_EQ(link.name, c.name);
    EXPECT_EQ(link.civ_address, c.address);
    EXPECT_EQ(link.receiver, c.receiver) << c.name;
    // The 1C 00 query is expected exactly when the name lacks "IC-R".
    EXPECT_EQ(heard_any(radio.heard(), {0x1C, 0x00, 0xFD}), std::string(c.name).find("IC-R") == std::string::npos)
        << "receivers by name are not asked";
    EXPECT_EQ(link.freq_hz, 14'074'000u);
  }
}

// The first block checks a normal identification. The second sets noise so that answers do not
// repeat; the probe then refuses the port and logs the bytes it saw.
TEST(RigConnect, OldYaesuRepeatsOrIsNoise) {
  {
    Ft817Radio radio(4800);
    CatLink link = connect_rig(rig_config("yaesu_old", radio.port(), 4800), connect_options());
    EXPECT_EQ(link.name, "Yaesu FT-817 / 857 / 897 (CAT)");
    EXPECT_EQ(link.family, CatFamily::YaesuOld);
    EXPECT_EQ(link.freq_hz, 7'074'000u);
    EXPECT_EQ(link.mode, "USB");
  }
  RigLog log;
  Ft817Radio noise(4800);
  noise.noise = true;
  CatLink link = raw_link(noise.port(), CatFamily::YaesuOld, 4800);
  EXPECT_FALSE(engine_for(CatFamily::YaesuOld).probe(link));
  // The log line is matched in two pieces, so the bytes between the two pieces are left unchecked.
  EXPECT_NE(log.text().find("[INFO] rig: an old-Yaesu answer that does not repeat ([00, 70, 7"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("]): noise, not a radio"), std::string::npos);
}

// The yaesu_990 selector gives a model hint, so the F7 request is never sent and the name comes
// straight from the hint; that model also marks the link as having no data mode. The automatic run
// below reaches the vintage family without any hint.
TEST(RigConnect, VintageSelectorsAndAutomaticDetection) {
  {
    VintageRadio radio(kFt990, 4800);
    CatLink link = connect_rig(rig_config("yaesu_990", radio.port()), connect_options());
    EXPECT_EQ(link.name, "Yaesu FT-990 (CAT)");
    EXPECT_FALSE(heard_any(radio.heard(), {0, 0, 0, 0, 0xF7})) << "the hint settles the 32-byte block";
    EXPECT_TRUE(link.no_data_mode);
  }
  RigLog log;
  VintageRadio radio(kFt920, 4800);
  CatLink link = connect_rig(rig_config("auto", radio.port()), connect_options());
  EXPECT_EQ(link.name, "Yaesu FT-920 (CAT)");
  EXPECT_EQ(link.family, CatFamily::YaesuVintage);
  EXPECT_FALSE(link.no_data_mode);
  EXPECT_NE(log.text().find("rig: Yaesu FT-920 (CAT) on " + radio.port() + " @ 4800 (yaesu_vintage)"), std::string::npos);
}

// With a silent radio, automatic detection tries every rate; the error names the last rate tried,
// 57600, the last of the icom list.
TEST(RigConnect, NothingAnswers) {
  // Every rate and family of automatic detection, on a radio that is off.
  SemicolonRadio radio(SemicolonRadio::Kind::Kenwood, "021", 9600);
  radio.set_silent(true);
  EXPECT_EQ(connect_error(rig_config("auto", radio.port()), connect_options(0.1)),
            "nothing answered on " + radio.port() + " at 57600 Bd");
  EXPECT_EQ(connect_error(rig_config("kenwood", ""), connect_options(0.1)), "no serial port chosen");
  // A TCP endpoint: one pass, no second automatic run.
  LinePeer peer;
  // A TCP endpoint has no rates to cycle, so the failure must come after one pass at 0 Bd, well
  // inside two seconds with the 0.1 option.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_error(rig_config("auto", "tcp:" + peer.address()), connect_options(0.1)),
            "nothing answered on tcp:" + peer.address() + " at 0 Bd");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Starts a real rigctld; its name is built from the listening address. The retune goes through
// Hamlib's network client, model 2, so the change happens outside this link.
TEST(RigConnect, RealRigctld) {
  Rigctld rigctld(true);
  auto c = rig_config("rigctld", "");
  c.host = rigctld.address();
  CatLink link = connect_rig(c, connect_options());
  EXPECT_EQ(link.name, "Hamlib rigctld " + rigctld.address());
  EXPECT_EQ(link.freq_hz, 145'000'000u);
  EXPECT_EQ(link.mode, "FM");
  EXPECT_FALSE(link.receiver);
  set_ptt(link, true, "cat");
  set_ptt(link, false, "cat");
  // Another program retunes the radio; the next poll follows.
  int rc = -1;
  run_capture({"rigctl", "-m", "2", "-r", rigctld.address(), "F", "14074000", "M", "USB", "2400", "t"}, &rc);
  EXPECT_EQ(rc, 0);
  // Cleared before polling so that the changed flag asserted afterwards can only have been set by
  // this poll.
  link.changed = false;
  poll_rig(link);
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  EXPECT_EQ(link.mode, "USB");
  EXPECT_TRUE(link.changed);
}

TEST(RigConnect, RealRigctldWithoutPttIsAReceiver) {
  // Rigctld(false) runs without PTT support, which the connection reports by marking the link as a
  // receiver.
  Rigctld rigctld(false);
  auto c = rig_config("rigctld", "");
  c.host = rigctld.address();
  CatLink link = connect_rig(c, connect_options());
  EXPECT_TRUE(link.receiver);
}

// Hamlib's own backends accept the fakes: they are radios as far as another
// program can tell.
TEST(RadioFakes, IcomPassesHamlibsIc7300) {
  // Hamlib's backend for this model is pointed at the fake with address 148, which is 0x94, the
  // fake's address. The expected output is the frequency, then the two PTT reads: 1 after keying
  // and 0 after unkeying.
  IcomRadio radio(0x94, 19200);
  int rc = -1;
  auto out = run_capture(
      {"rigctl", "-m", "3073", "-r", radio.port(), "-s", "19200", "-c", "148", "f", "T", "1", "t", "T", "0", "t"}, &rc);
  EXPECT_EQ(out, "14074000\n1\n0\n");
  EXPECT_EQ(rc, 0);
}

TEST(RadioFakes, KenwoodPassesHamlibsTs590s) {
  SemicolonRadio radio(SemicolonRadio::Kind::Kenwood, "021", 9600);
  int rc = -1;
  // The expected output is the frequency, the mode, a 2200 Hz passband and the two PTT reads. The
  // loop then checks that the backend's own queries reached the fake.
  auto out = run_capture({"rigctl", "-m", "2031", "-r", radio.port(), "-s", "9600", "f", "m", "T", "1", "t", "T", "0", "t"}, &rc);
  EXPECT_EQ(out, "14074000\nUSB\n2200\n1\n0\n");
  EXPECT_EQ(rc, 0);
  for (const char* asked : {"PS;", "FV;", "FB;", "IF;"}) EXPECT_NE(radio.heard_text().find(asked), std::string::npos) << asked;
}

TEST(RadioFakes, Ft817PassesHamlibsFt817) {
  Ft817Radio radio(4800);
  int rc = -1;
  auto out = run_capture(
      {"rigctl", "-m", "1020", "-r", radio.port(), "-s", "4800", "f", "F", "14074000", "f", "T", "1", "t", "T", "0", "t"}, &rc);
  EXPECT_EQ(out, "7074000\n14074000\n1\n0\n");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(heard_any(radio.heard(), {0xBB})) << "it reads the EEPROM";
}

TEST(RigCatTool, ConnectsPollsSetsModeAndKeys) {
  IcomRadio radio(0x94, 19200);
  const std::string tool = std::string(KESTRELON_BINARY_DIR) + "/rig-cat";
  // The ptt value is padded and upper case; the output below still expects the radio to be keyed.
  const std::string cfg = R"({"protocol":"icom","port":")" + radio.port() + R"(","baud":19200,"ptt":" CAT "})";
  int rc = -1;
  // Each step prints one JSON line of the link state, and --trace adds the bytes sent, with the
  // frequency request among them.
  auto out = run_capture({tool, "--trace", cfg, "poll", "mode=usb+data", "ptt=1", "wait=20"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  const std::string base = R"({"civ":148,"family":"icom","freq_hz":14074000,)";
  EXPECT_TRUE(out.starts_with(base + R"("mode":"USB","name":"Icom IC-7300","ptt":false,"receiver":false})"
                                     "\n"))
      << out;
  EXPECT_NE(out.find(R"("mode":"DATA-U","name":"Icom IC-7300","ptt":true,"receiver":false})"), std::string::npos) << out;
  EXPECT_NE(out.find("\u2192 FE FE 94 E0 03 FD"), std::string::npos) << "the trace follows";
  // The tool must unkey before it exits, even though the last step left PTT on.
  EXPECT_FALSE(radio.ptt) << "unkeyed before it exits";
  EXPECT_TRUE(radio.data);

  // Failures print "error: " and the message and exit with 1: an empty port stops the run before
  // any step.
  out = run_capture({tool, R"({"protocol":"icom","port":""})"}, &rc);
  EXPECT_EQ(out, "error: no serial port chosen\n");
  EXPECT_EQ(rc, 1);
  // An unknown step fails even after a valid step has run.
  out = run_capture({tool, R"({"protocol":"icom","port":")" + radio.port() + R"(","baud":19200})", "mode=lsb", "bogus"}, &rc);
  EXPECT_NE(out.find("error: unknown step: bogus"), std::string::npos) << out;
  EXPECT_EQ(rc, 1);
}
