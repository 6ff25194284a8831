// Finding the radio: candidates, the models a family cannot tell apart, and
// scans over pty radios and TCP peers, with the port listing pointed at an
// empty tree so the machine's own ports are never probed.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <future>
#include <stop_token>
#include <thread>
#include <mutex>

#include "core/error.hpp"
#include "fakes/line_peer.hpp"
#include "fakes/pty_radio.hpp"
#include "rig/ports.hpp"
#include "rig/scan.hpp"
#include "rig/yaesu_bin.hpp"
#include "rig_test_util.hpp"
#include "test_util.hpp"

namespace quorin::rig {
namespace {

using namespace std::chrono_literals;
using test::IcomRadio;
using test::SemicolonRadio;

struct EmptyPorts {
  test::TempDir tree;
  EmptyPorts() {
    std::filesystem::create_directories(tree.path() / "sys");
    std::filesystem::create_directories(tree.path() / "dev");
  }
  ScanOptions options(double f = 0.3) {
    ScanOptions o;
    o.connect = test::connect_options(f);
    o.list_ports = [this] { return rig::list_serial_ports(tree.path() / "sys", tree.path() / "dev"); };
    o.pick_audio = [] { return std::pair<std::string, std::string>{"USB Audio CODEC", "USB Audio CODEC"}; };
    return o;
  }
};

std::string scan_error(const RigConfig& c, const ScanOptions& o) {
  try {
    scan_for_rig(c, o);
    return "found";
  } catch (const core::Error& e) {
    return e.what();
  }
}

TEST(RigScan, ChoicesByFamilyAndIdentification) {
  struct Case {
    CatFamily family;
    uint8_t civ;
    bool md6;
    uint8_t vintage;
    size_t count;
    const char* first;
  };
  const Case cases[] = {
      {CatFamily::Icom, 0x70, false, 0, 4, "Icom IC-7000"},
      {CatFamily::Icom, 0x94, false, 0, 0, ""},
      {CatFamily::Kenwood, 0, true, 0, 5, "Elecraft K3"},
      {CatFamily::Kenwood, 0, false, 0, 0, ""},
      {CatFamily::Yaesu, 0, false, 0, 0, ""},
      {CatFamily::YaesuOld, 0, false, 0, 5, "Yaesu FT-817"},
      {CatFamily::YaesuVintage, 0, false, kFt1000mp, 3, "Yaesu FT-1000MP"},
      {CatFamily::YaesuVintage, 0, false, kFt890, 3, "Yaesu FT-890"},
      {CatFamily::YaesuVintage, 0, false, kFt757, 2, "Yaesu FT-757GX II"},
      {CatFamily::YaesuVintage, 0, false, kFt100, 2, "Yaesu FT-100"},
      {CatFamily::YaesuVintage, 0, false, kFt920, 0, ""},
      {CatFamily::Rigctld, 0, false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    CatLink l = new_cat_link(CatTransport{}, c.family, c.civ);
    l.md6_is_data = c.md6;
    l.vintage_model = c.vintage;
    const auto got = rig_choices(l);
    ASSERT_EQ(got.size(), c.count) << family_name(c.family) << " " << int(c.vintage);
    if (c.count) {
      EXPECT_EQ(got[0], c.first);
    }
  }
}

TEST(RigScan, CandidateOrder) {
  const std::vector<SerialPortEntry> ports = {
      {"/dev/ttyS0", "ttyS0"}, {"COM1", "COM1"}, {"CNCA0", "CNCA0"}, {"/dev/ttyUSB1", "u"}, {"COM7", "COM7"},
      {"/dev/ttyAMA0", "a"},   {"/dev/SLAB_USBtoUART", "s"}};
  EXPECT_EQ(scan_candidates(ports, nullptr),
            (std::vector<std::string>{"COM1", "/dev/ttyUSB1", "COM7", "/dev/SLAB_USBtoUART", "/dev/ttyS0", "/dev/ttyAMA0"}));
  EXPECT_TRUE(scan_candidates({}, " , ,,\t").empty());
  EXPECT_EQ(scan_candidates({}, " tcp:127.0.0.1:9 ,, CNCA1"), (std::vector<std::string>{"tcp:127.0.0.1:9", "CNCA1"}));
}

TEST(RigScan, FindsEveryRadioAndAnswersTheFirst) {
  EmptyPorts none;
  IcomRadio icom(0x70, 19200);
  SemicolonRadio elecraft(SemicolonRadio::Kind::Elecraft, "017", 38400);
  test::LinePeer silent;
  const std::string scan = " , " + icom.port() + " ,tcp:" + silent.address() + ", " + elecraft.port() + " ,";
  test::ScopedEnv env("QUORIN_RIG_SCAN", scan.c_str());
  test::RigLog log;
  const auto p = scan_for_rig(test::rig_config("auto", "  "), none.options());
  EXPECT_EQ(p.protocol, "icom");
  EXPECT_EQ(p.port, icom.port());
  EXPECT_EQ(p.baud, 19200u);
  EXPECT_EQ(p.civ, 112);
  EXPECT_EQ(p.choices.size(), 4u);
  EXPECT_EQ(p.freq_hz, 14'074'000u);
  EXPECT_EQ(p.audio_in, "USB Audio CODEC");
  ASSERT_EQ(p.others.size(), 1u);
  EXPECT_EQ(p.others[0], "Elecraft K3 / K3S / KX3 / KX2 / K4 on " + elecraft.port());
  EXPECT_NE(log.text().find("rig probe: Elecraft K3 / K3S / KX3 / KX2 / K4 on " + elecraft.port() + " @ 38400 (kenwood)"),
            std::string::npos)
      << log.text();
  const std::string json = serialize_rig_probe(p).dump();
  EXPECT_TRUE(json.starts_with(R"({"protocol":"icom","port":")")) << json;
  EXPECT_NE(json.find(R"("baud":19200,"civ":112,"name":")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"(,"audio_in":"USB Audio CODEC","audio_out":"USB Audio CODEC","others":[")"), std::string::npos);

  // A port of its own (trimmed) is the only candidate: the scan list is not read.
  const auto only = scan_for_rig(test::rig_config("auto", " " + elecraft.port() + "\t"), none.options());
  EXPECT_EQ(only.protocol, "kenwood");
  EXPECT_EQ(only.civ, 0);
  EXPECT_EQ(only.choices.size(), 5u);
  EXPECT_TRUE(only.others.empty());
}

TEST(RigScan, Failures) {
  EmptyPorts none;
  {
    test::ScopedEnv env("QUORIN_RIG_SCAN", nullptr);
    EXPECT_EQ(scan_error(test::rig_config("auto", ""), none.options()),
              "no serial port found: is the radio plugged in and switched on?");
  }
  {
    test::ScopedEnv env("QUORIN_RIG_SCAN", " ,, ");
    EXPECT_EQ(scan_error(test::rig_config("auto", ""), none.options()),
              "no serial port found: is the radio plugged in and switched on?");
  }
  // Every candidate fails: the last one's text.
  test::LinePeer silent;
  const std::string closed = "127.0.0.1:" + std::to_string(test::unused_tcp_port());
  const std::string scan = "tcp:" + closed + ",tcp:" + silent.address();
  test::ScopedEnv env("QUORIN_RIG_SCAN", scan.c_str());
  EXPECT_EQ(scan_error(test::rig_config("kenwood", ""), none.options()),
            "nothing answered on tcp:" + silent.address() + " at 0 Bd");
}

TEST(RigScan, RigctldRoadTouchesNoPort) {
  test::Rigctld radio(true);
  bool listed = false;
  ScanOptions o;
  o.list_ports = [&] {
    listed = true;
    return std::vector<SerialPortEntry>{};
  };
  auto c = test::rig_config("rigctld", "/dev/ttyUSB0");
  c.host = radio.address();
  const auto p = scan_for_rig(c, o);
  EXPECT_FALSE(listed);
  EXPECT_EQ(p.protocol, "rigctld");
  EXPECT_EQ(p.port, "");
  EXPECT_EQ(p.baud, 0u);
  EXPECT_EQ(p.freq_hz, 145'000'000u);
  EXPECT_TRUE(p.choices.empty());
  EXPECT_TRUE(p.others.empty());
}

// Watches how the ports are opened and what happens to their modem lines. A
// pty has no modem lines, so this proves what the program asks of the
// port and in which order: one open per port, and the request for DTR and
// RTS low as the first thing after it (the kernel raises both at open), no
// request ever to raise one while probing. How fast a real UART's lines
// follow is the driver's.
struct WatchedPorts : SerialOps {
  struct Event {
    std::string what;  // "open PATH" or "lines REQUEST BITS"
    int fd;
  };
  std::mutex mu;
  std::vector<Event> events;
  int open_port(const char* path, int flags) override {
    const int fd = SerialOps::open_port(path, flags);
    std::lock_guard g(mu);
    events.push_back({std::string("open ") + path, fd});
    return fd;
  }
  int modem_ioctl(int fd, unsigned long request, int* bits) override {
    {
      std::lock_guard g(mu);
      events.push_back({std::string(request == TIOCMBIC ? "lower" : request == TIOCMBIS ? "raise" : "other") +
                            (*bits == (TIOCM_DTR | TIOCM_RTS) ? " DTR+RTS" : " one"),
                        fd});
    }
    return SerialOps::modem_ioctl(fd, request, bits);
  }
  size_t opens(const std::string& path) {
    std::lock_guard g(mu);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.what == "open " + path; }));
  }
  // Every open is followed at once by lowering both lines on that port, and
  // nothing raises a line.
  std::string line_faults() {
    std::lock_guard g(mu);
    std::string out;
    for (size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.what.starts_with("raise")) out += "raised on fd " + std::to_string(e.fd) + "; ";
      if (!e.what.starts_with("open ")) continue;
      if (i + 1 == events.size() || events[i + 1].fd != e.fd || events[i + 1].what != "lower DTR+RTS")
        out += "no lowering right after " + e.what + "; ";
    }
    return out;
  }
};

TEST(RigScan, OneRunOpensEachPortOnceAndLowersItsLinesFirst) {
  EmptyPorts none;
  WatchedPorts ports;
  ScanOptions o = none.options();
  o.connect.serial = &ports;
  // A radio that is off: the named family's six speeds, then automatic
  // detection's vintage probe and six speeds, all on one open port.
  SemicolonRadio off(SemicolonRadio::Kind::Kenwood, "021", 9600);
  off.set_silent(true);
  {
    test::ScopedEnv env("QUORIN_RIG_SCAN", off.port().c_str());
    EXPECT_EQ(scan_error(test::rig_config("kenwood", ""), o), "nothing answered on " + off.port() + " at 57600 Bd");
  }
  EXPECT_EQ(ports.opens(off.port()), 1u);
  // Found at another speed, and found by the fallback after the named family failed.
  IcomRadio icom(0x94, 19200);
  SemicolonRadio elecraft(SemicolonRadio::Kind::Elecraft, "017", 38400);
  const std::string scan = elecraft.port() + "," + icom.port();
  test::ScopedEnv env("QUORIN_RIG_SCAN", scan.c_str());
  const auto p = scan_for_rig(test::rig_config("kenwood", ""), o);
  EXPECT_EQ(p.port, elecraft.port());
  EXPECT_EQ(p.baud, 38400u);
  ASSERT_EQ(p.others.size(), 1u);
  EXPECT_EQ(p.others[0], "Icom IC-7300 on " + icom.port());
  EXPECT_EQ(ports.opens(elecraft.port()), 1u);
  EXPECT_EQ(ports.opens(icom.port()), 1u);
  EXPECT_EQ(ports.line_faults(), "");
}

TEST(RigScan, AStopEndsItBetweenItsTries) {
  // Two radios that are off: some 20 s of probing at the radios' own pace.
  SemicolonRadio a(SemicolonRadio::Kind::Kenwood, "021", 9600), b(SemicolonRadio::Kind::Kenwood, "021", 9600);
  a.set_silent(true);
  b.set_silent(true);
  const std::string scan = a.port() + "," + b.port();
  test::ScopedEnv env("QUORIN_RIG_SCAN", scan.c_str());
  EmptyPorts none;
  ScanOptions o = none.options(1.0);
  std::stop_source stop;
  o.connect.stop = stop.get_token();
  auto waiting = std::async(std::launch::async, [&] { return scan_error(test::rig_config("kenwood", ""), o); });
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_EQ(waiting.get(), kRigSearchStopped);
  // The longest single try (an Icom address scan) still ends first.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3500ms);
}

}  // namespace
}  // namespace quorin::rig
