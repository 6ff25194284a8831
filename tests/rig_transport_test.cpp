// CAT transport: opening, the trace, the guarded reports, exclusive ports,
// the modem lines, and links whose far end went away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "fakes/line_peer.hpp"
#include "fakes/pty_radio.hpp"
#include "rig/engine.hpp"
#include "rig/semicolon.hpp"
#include "rig_test_util.hpp"

using namespace quorin;
using namespace quorin::rig;
using namespace quorin::test;
using namespace std::chrono_literals;

namespace {

// Turns the outcome of a 60 ms open into one string, the core::Error text on failure or "opened"
// on success, so each case is a single comparison; a transport that does open is a temporary and
// is destroyed at the end of the statement.
std::string open_error(const RigConfig& c, uint32_t baud = 9600) {
  try {
    open_cat_transport(c, baud, 60ms);
  } catch (const core::Error& e) {
    return e.what();
  }
  return "opened";
}

// Installs a manual clock as the process clock for one scope; set_clock returns the clock it
// replaces, which the destructor puts back, so only set_wall and advance move time inside the
// test.
struct ScopedClock {
  core::ManualClock clock;
  core::Clock* old;
  ScopedClock() : old(core::set_clock(&clock)) {}
  ~ScopedClock() { core::set_clock(old); }
};

// 09:15:02.118 UTC on some day.
core::Clock::wall_tp at_0915() {
  // Dividing by 86400 and multiplying back drops the time of day and gives a UTC midnight; 9 h 15
  // min 2 s are added in seconds and 118 ms as a duration, so the trace prints 09:15:02.118.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 / 86400 * 86400 + 9 * 3600 + 15 * 60 + 2)) + 118ms;
}

}  // namespace

// A blank port, even whitespace only, fails before any open; a device path prefixes the system
// error, a tcp: address without a port is rejected as invalid, and a loopback port with no
// listener is refused.
TEST(CatTransport, OpenErrors) {
  EXPECT_EQ(open_error(rig_config("icom", "")), "no serial port chosen");
  EXPECT_EQ(open_error(rig_config("", " \t ")), "no serial port chosen");
  EXPECT_EQ(open_error(rig_config("auto", "/nonexistent/ttyUSB9")), "/nonexistent/ttyUSB9: No such file or directory");
  EXPECT_EQ(open_error(rig_config("icom", "tcp:127.0.0.1")), "127.0.0.1: invalid socket address");
  const std::string refused = "127.0.0.1:" + std::to_string(unused_tcp_port());
  EXPECT_EQ(open_error(rig_config("icom", "tcp:" + refused)), refused + ": Connection refused");
  // rigctld with no host: the default address, whatever answers there.
  std::string e = open_error(rig_config("rigctld", "ignored"));
  // What answers on the default rigctld address depends on the machine, so success is accepted and
  // a failure only has its prefix checked.
  if (e != "opened") {
    EXPECT_TRUE(e.starts_with("rigctld 127.0.0.1:4532: ")) << e;
  }
  // /dev/null does open, so this failure comes from the baud rate check rather than from the open.
  EXPECT_EQ(open_error(rig_config("kenwood", "/dev/null"), 12345), "/dev/null: unsupported baud rate 12345");
}

TEST(CatTrace, LineForms) {
  ScopedClock sc;
  sc.clock.set_wall(at_0915());
  const std::string fa = "FA;";
  cat_trace(Arrow::Write, {reinterpret_cast<const uint8_t*>(fa.data()), fa.size()});
  // 118 + 43 gives .161; the clock is not moved again, so the two later lines carry the same time.
  sc.clock.set_wall(at_0915() + 43ms);
  const std::string ans = "FA00014074000;\r\n";
  cat_trace(Arrow::Read, {reinterpret_cast<const uint8_t*>(ans.data()), ans.size()});
  const Bytes civ{0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD};
  cat_trace(Arrow::Write, civ);
  const Bytes mixed{'F', 'A', 0xFE, ';'};
  cat_trace(Arrow::Read, mixed);
  auto lines = cat_trace_lines();
  ASSERT_GE(lines.size(), 4u);
  std::vector<std::string> last(lines.end() - 4, lines.end());
  EXPECT_EQ(last[0], "09:15:02.118 \u2192 FA;");
  // CR and LF are written as escaped \r\n, so one read stays one trace line.
  EXPECT_EQ(last[1], "09:15:02.161 \u2190 FA00014074000;\\r\\n");
  EXPECT_EQ(last[2], "09:15:02.161 \u2192 FE FE 94 E0 03 FD");
  // A single byte that is not text turns the whole line into hex pairs, the letters and ';'
  // included.
  EXPECT_EQ(last[3], "09:15:02.161 \u2190 46 41 FE 3B");
  EXPECT_TRUE(cat_trace_text().ends_with(last[2] + "\n" + last[3]));
}

// 401 writes, L0 to L400, against a 400-line cap: only L0 is dropped. The trace is shared, so
// earlier tests' lines are pushed out too.
TEST(CatTrace, KeepsTheLatest400Lines) {
  for (int i = 0; i <= 400; ++i) {
    std::string s = "L" + std::to_string(i);
    cat_trace(Arrow::Write, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  auto lines = cat_trace_lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with(" L1"));
  EXPECT_TRUE(lines.back().ends_with(" L400"));
}

// A pending set holds the target and when it was sent. At 300 ms a report of the old frequency is
// ignored and the pending entry kept; at 900 ms, past the 800 ms guard, the report is believed and
// the entry cleared.
TEST(CatLinkReports, EightHundredMillisecondGuard) {
  ScopedClock sc;
  LinePeer peer;
  CatLink link = raw_link("tcp:" + peer.address(), CatFamily::Kenwood);
  link.freq_hz = 7'074'000;
  link.pending_freq = std::make_pair(uint64_t{14'074'000}, core::clock().now());
  sc.clock.advance(300ms);
  store_reported_frequency(link, 7'074'000);  // the radio's old value, before it followed us
  EXPECT_EQ(link.freq_hz, 7'074'000u);
  EXPECT_TRUE(link.pending_freq);
  EXPECT_FALSE(link.changed);
  sc.clock.advance(600ms);
  store_reported_frequency(link, 7'074'000);  // 900 ms later: the radio is believed
  EXPECT_FALSE(link.pending_freq);
  EXPECT_EQ(link.freq_hz, 7'074'000u);

  link.pending_freq = std::make_pair(uint64_t{14'074'000}, core::clock().now());
  // A report equal to the pending target needs no guard: it is stored, published to rig_dial_hz
  // and marks the link changed.
  store_reported_frequency(link, 14'074'000);  // the set value itself is taken at once
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  EXPECT_EQ(rig_dial_hz().load(), 14'074'000u);
  EXPECT_TRUE(link.changed);
  EXPECT_FALSE(link.pending_freq);

  link.mode = "USB";
  link.changed = false;
  link.pending_mode = std::make_pair(std::string("DATA-U"), core::clock().now());
  set_reported_mode(link, "USB");
  EXPECT_TRUE(link.pending_mode);
  // 801 ms is just past the guard, so the mode report that follows is taken.
  sc.clock.advance(801ms);
  set_reported_mode(link, "LSB");
  EXPECT_EQ(link.mode, "LSB");
  EXPECT_TRUE(link.changed);
  EXPECT_FALSE(link.pending_mode);
}

TEST(CatTransport, TimeOutsAndClosedPeers) {
  LinePeer peer;
  CatLink link = raw_link("tcp:" + peer.address(), CatFamily::Kenwood);
  link.name = "Kenwood TS-590S";
  link.freq_hz = 14'074'000;
  const size_t before = cat_trace_lines().size();
  uint8_t buf[16];
  // A timed-out read returns 0 bytes, writes no trace and does not mark the link gone.
  EXPECT_EQ(cat_read(link, buf, sizeof buf, 20ms), 0u);
  EXPECT_EQ(cat_trace_lines().size(), before) << "a time-out writes no trace line";
  EXPECT_FALSE(link.gone);

  peer.hang_up();
  // Noticing the hang-up can take several reads; up to 20 reads of 100 ms are allowed, stopping
  // once gone is set.
  for (int i = 0; i < 20 && !link.gone; ++i) EXPECT_EQ(cat_read(link, buf, sizeof buf, 100ms), 0u);
  EXPECT_TRUE(link.gone);
  // The radio stays as it was, but the next poll says what happened.
  try {
    poll_rig(link);
    ADD_FAILURE() << "poll succeeded";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Kenwood TS-590S: the connection to the radio is gone");
  }
  EXPECT_EQ(link.freq_hz, 14'074'000u);
}

TEST(CatTransport, UnpluggedPortFailsThePollAndTracesTheWrite) {
  SemicolonRadio radio(SemicolonRadio::Kind::Kenwood, "021", 9600);
  CatLink link = raw_link(radio.port(), CatFamily::Kenwood, 9600);
  link.name = "Kenwood TS-590S";
  poll_rig(link);
  EXPECT_EQ(link.freq_hz, 14'074'000u);
  radio.unplug();
  try {
    poll_rig(link);
    ADD_FAILURE() << "poll succeeded";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Kenwood TS-590S: the connection to the radio is gone");
  }
  // A write that fails is in the trace all the same.
  link.gone = false;
  EXPECT_THROW(cat_write(link, "TX;"), core::Error);
  EXPECT_TRUE(cat_trace_lines().back().ends_with("\u2192 TX;"));
}

TEST(SerialPort, HeldPortIsInUse) {
  SemicolonRadio radio(SemicolonRadio::Kind::Kenwood, "021", 9600);
  auto config = rig_config("kenwood", radio.port());
  {
    // While first holds the port a second open reports it in use; leaving the scope destroys first
    // and the same open then succeeds.
    CatTransport first = open_cat_transport(config, 9600, 60ms);
    EXPECT_EQ(open_error(config), radio.port() + ": in use by another program");
  }
  EXPECT_EQ(open_error(config), "opened") << "closing releases the port";
}

namespace {

// Records the modem-line calls and passes them on.
struct RecordingLines : SerialOps {
  // Each request with the bits as passed in, recorded before the call is forwarded to the base.
  std::vector<std::pair<unsigned long, int>> calls;
  int modem_ioctl(int fd, unsigned long request, int* bits) override {
    calls.emplace_back(request, *bits);
    return SerialOps::modem_ioctl(fd, request, bits);
  }
};

}  // namespace

TEST(SerialPort, LinesGoLowAtOpenAndOnlyKeyingMovesThem) {
  SemicolonRadio radio(SemicolonRadio::Kind::Kenwood, "021", 9600);
  RecordingLines lines;
  ConnectOptions o = connect_options();
  o.serial = &lines;
  CatLink link = connect_rig(rig_config("kenwood", radio.port(), 9600), o);
  using Call = std::pair<unsigned long, int>;
  ASSERT_FALSE(lines.calls.empty());
  // Connecting makes exactly one call, clearing DTR and RTS together; identification adds none.
  EXPECT_EQ(lines.calls, std::vector<Call>{Call(TIOCMBIC, TIOCM_DTR | TIOCM_RTS)}) << "identification moves no line";
  set_ptt(link, true, "rts");  // a pty has no lines: ENOTTY is no error
  set_ptt(link, false, "rts");
  set_ptt(link, true, "dtr");
  set_ptt(link, false, "dtr");
  // Each set_ptt moves only the named line: set on keying, clear on release, one call each.
  EXPECT_EQ(lines.calls, (std::vector<Call>{Call(TIOCMBIC, TIOCM_DTR | TIOCM_RTS), Call(TIOCMBIS, TIOCM_RTS),
                                             Call(TIOCMBIC, TIOCM_RTS), Call(TIOCMBIS, TIOCM_DTR),
                                             Call(TIOCMBIC, TIOCM_DTR)}));
  EXPECT_FALSE(radio.ptt) << "line keying sends no CAT command";
}

TEST(SerialPort, RealUartOpensWithLinesLow) {
  // Only on a real UART that is not the system console.
  std::ifstream console("/sys/class/tty/ttyS0/console");
  std::string on_console;
  if (console) std::getline(console, on_console);
  // Runs only where ttyS0 can be read and written and its console flag does not read Y.
  if (::access("/dev/ttyS0", R_OK | W_OK) != 0 || on_console == "Y") GTEST_SKIP() << "no free ttyS0 here";
  SerialPort port("/dev/ttyS0", 0);
  int bits = 0;
  // TIOCMGET reads the lines right after SerialPort opened; both DTR and RTS must be clear.
  ASSERT_EQ(::ioctl(port.fd(), TIOCMGET, &bits), 0);
  EXPECT_EQ(bits & (TIOCM_DTR | TIOCM_RTS), 0);
}
