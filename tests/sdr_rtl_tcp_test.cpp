/*
 * Exercises the child-process helper and the rtl_tcp path: finding and probing the program named
 * by QUORIN_RTL_TCP, starting a local server and judging its console, connecting to a fake server,
 * sending settings and reading samples. Small executable shell scripts give each case the console
 * output and exit status it needs, and RtlTcpFake plays the server with a chosen greeting, tuner
 * and stream. After each start, failure or reset, no_children checks that every child was killed
 * and reaped. quick() shortens connect timings so failing connects end within a fraction of a
 * second.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/error.hpp"
#include "fakes/rtl_tcp_fake.hpp"
#include "os/process.hpp"
#include "receiver/sdr_rtl_tcp.hpp"
#include "test_util.hpp"

using namespace quorin;
using namespace quorin::receiver;
using namespace std::chrono_literals;
using quorin::test::RtlTcpFake;

namespace {

// An executable shell script in `dir`.
std::string script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  // Writes a shebang and the body, then marks the file executable with mode 0755.
  const auto p = dir / name;
  test::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p.string();
}

template <class F>
std::string failure(F&& f) {
  // Returns the error text, or "no failure" when f returns; other exception types pass through.
  try {
    f();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "no failure";
}

// No child of ours is left, running or unreaped.
bool no_children() {
  int st = 0;
  // waitpid fails with ECHILD only when no child exists; a running child gives 0 and an exited one
  // its pid, both false.
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

SdrTimings quick() {
  // Two connect attempts 20 ms apart and a 300 ms read limit, so the failing cases end quickly.
  SdrTimings t;
  t.connect_attempts = 2;
  t.connect_pause = 20ms;
  t.read_timeout = 300ms;
  return t;
}

}  // namespace

TEST(ChildProcess, StreamsAndInheritance) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leak = ::open("/dev/null", O_RDONLY);
  // Opened without close-on-exec, so the child would inherit it unless start closes extra
  // descriptors.
  ASSERT_GE(leak, 3);
  os::process::Options o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.pipe_stderr = true;
  auto child = os::process::Child::start(o);
  ::close(leak);
  // The child's open descriptors, listed through /proc.
  const auto fds = std::filesystem::path("/proc") / std::to_string(child.pid()) / "fd";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(fds)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the three standard streams: stdin and stdout on /dev/null, stderr on the requested pipe.
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink(fds / "0"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fds / "1"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fds / "2").string().substr(0, 5), "pipe:");
  EXPECT_FALSE(child.try_wait());
  // Kills and waits; the status of a SIGKILL reads signal: 9.
  const auto st = child.kill_and_reap();
  ASSERT_TRUE(st);
  EXPECT_EQ(os::process::exit_text(*st), "signal: 9");
  EXPECT_TRUE(no_children());

  o.program = "/bin/sh";
  o.args = {"-c", "echo out; echo err >&2; exit 4"};
  o.pipe_stdout = true;
  // run captures both pipes and the exit status within a 5 s limit.
  const auto cap = os::process::run(o, 5s);
  EXPECT_EQ(cap.out, "out\n");
  EXPECT_EQ(cap.err, "err\n");
  ASSERT_TRUE(cap.status);
  EXPECT_EQ(os::process::exit_text(*cap.status), "exit status: 4");

  // exec makes sleep the shell's own process, so ending it after the 200 ms limit ends the whole
  // child.
  o.args = {"-c", "exec sleep 30"};
  const auto t0 = std::chrono::steady_clock::now();
  const auto slow = os::process::run(o, 200ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(no_children());

  o.program = "/nonexistent/program";
  // A failed exec reaches the caller as the system's error text.
  EXPECT_EQ(failure([&] { os::process::Child::start(o); }), "No such file or directory");
}

TEST(RtlTcpProgram, ProbeAnswers) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string program;  // QUORIN_RTL_TCP
    bool want;
  };
  // Only Found on stderr without the no-devices text counts as a dongle; a hang is cut at the 300
  // ms limit, and missing or relative paths give false.
  const Case cases[] = {
      {"found", script(dir.path(), "found", "echo 'Found 1 device(s):' >&2\nexit 1\n"), true},
      {"both words", script(dir.path(), "both", "echo Found >&2\necho 'No supported devices found.' >&2\n"), false},
      {"neither", script(dir.path(), "neither", "echo hello >&2\n"), false},
      {"on stdout only", script(dir.path(), "stdout", "echo 'Found 1 device(s):'\n"), false},
      {"hangs", script(dir.path(), "hangs", "exec sleep 30\n"), false},
      {"missing file", (dir.path() / "nothing").string(), false},
      {"relative path", "rtl/rtl_tcp", false},
      // The real program without a dongle: "No supported devices found."
      {"real rtl_tcp", "/usr/bin/rtl_tcp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("QUORIN_RTL_TCP", c.program.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    // Each probe ends well within 2 s and leaves no child, hung or not.
    EXPECT_EQ(probe_rtl_dongle(300ms), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(no_children());
  }
}

TEST(RtlTcpProgram, NeverFromTheWorkingFolder) {
  test::TempDir dir;
  const auto marker = dir.path() / "ran";
  std::filesystem::create_directory(dir.path() / "rtl");
  for (const char* name : {"rtl_tcp.exe", "rtl_tcp"})
    script(dir.path() / "rtl", name, "touch " + marker.string() + "\necho 'Found 1 device(s):' >&2\n");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // Unset, so locate_rtl_tcp must search on its own.
    test::ScopedEnv env("QUORIN_RTL_TCP", nullptr);
    const auto where = locate_rtl_tcp();
    ASSERT_TRUE(where);
    EXPECT_TRUE(where->is_absolute());
    // An absolute path outside the working folder's rtl folder.
    EXPECT_NE(where->parent_path(), dir.path() / "rtl");
    EXPECT_FALSE(probe_rtl_dongle(2s));  // the system's program, without a dongle
  }
  std::filesystem::current_path(old);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RtlTcpProgram, StartJudgesTheConsole) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string program;
    std::string want;  // the failure text; empty: it runs
    bool waits_in_full = false;  // neither reports that it runs nor exits
  };
  const std::string usb_hint =
      "the dongle could not be opened (Linux: blacklist the DVB-T driver dvb_usb_rtl28xxu and replug; your user "
      "needs the plugdev group of the rtl-sdr udev rule)";
  // A known stderr line or an early exit decides at once; a program that does neither is judged
  // after the full wait of at least 2400 ms. Of a quitting program only the last stderr line,
  // trimmed of spaces and CR, goes into the message.
  const Case cases[] = {
      {"busy dongle", script(dir.path(), "claim", "echo 'Found 1 device(s):' >&2\necho 'usb_claim_interface error -6' >&2\nexit 1\n"),
       usb_hint},
      // Judged at the end of the wait; the child is killed then.
      {"busy dongle, still running",
       script(dir.path(), "claim2", "echo 'LIBUSB_ERROR_BUSY' >&2\nexec sleep 30\n"), usb_hint, true},
      {"no devices", script(dir.path(), "none", "echo 'no devices' >&2\n"), "no SDR dongle found on USB"},
      {"no dongle (real rtl_tcp)", "/usr/bin/rtl_tcp", "no SDR dongle found on USB"},
      {"quits at once", script(dir.path(), "quits", "echo one >&2\nprintf 'last words  \\r\\n\\n' >&2\nexit 3\n"),
       "rtl_tcp quit at once (exit status: 3): last words"},
      {"quits silently", script(dir.path(), "silent", "exit 2\n"), "rtl_tcp quit at once (exit status: 2): "},
      {"reports that it runs", script(dir.path(), "tuned", "echo 'Tuned to 100000000 Hz.' >&2\nexec sleep 30\n"), ""},
      {"missing", (dir.path() / "nothing").string(), "the bundled rtl_tcp is missing from this build"},
  };
  std::atomic<bool> stop{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("QUORIN_RTL_TCP", c.program.c_str());
    std::unique_ptr<LocalRtlTcp> srv;
    const auto t0 = std::chrono::steady_clock::now();
    // Returns a server only when the program is judged to be running; the stop flag stays false
    // here.
    EXPECT_EQ(failure([&] { srv = start_local_rtl_tcp(SdrTimings{}, stop); }), c.want.empty() ? "no failure" : c.want);
    const auto took = std::chrono::steady_clock::now() - t0;
    // A case that neither exits nor reports must take the full wait; every other case ends under 2
    // s.
    if (c.waits_in_full)
      EXPECT_GE(took, 2400ms);
    else
      EXPECT_LT(took, 2s);
    EXPECT_EQ(srv != nullptr, c.want.empty());
    // Dropping the server must leave no child behind.
    srv.reset();
    EXPECT_TRUE(no_children());
  }
}

TEST(RtlTcpProgram, SilentServerIsWaitedForThenConnectedTo) {
  test::TempDir dir;
  test::ScopedEnv env("QUORIN_RTL_TCP", script(dir.path(), "mute", "exec sleep 30\n").c_str());
  std::atomic<bool> stop{false};
  const auto t0 = std::chrono::steady_clock::now();
  // The script prints nothing and never exits, so start waits the full time and then hands back
  // the process.
  auto srv = start_local_rtl_tcp(SdrTimings{}, stop);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(srv);
  EXPECT_GE(waited, 2400ms);
  EXPECT_LT(waited, 4s);
  // Nothing listens on its port: the connection step decides, and the
  // process goes with the failure.
  const std::string address = "127.0.0.1:" + std::to_string(srv->port());
  // srv is moved in, so the failed connect owns the process and takes it down with the failure.
  EXPECT_EQ(failure([&] { connect_rtl_tcp(address, std::move(srv), quick()); }),
            "rtl_tcp at " + address + ": Connection refused (os error 111)");
  EXPECT_TRUE(no_children());
}

TEST(RtlTcpProgram, NewServerWaitsForThePreviousOneAndTakesAFreePort) {
  test::TempDir dir;
  test::ScopedEnv env("QUORIN_RTL_TCP",
                      script(dir.path(), "tuned", "echo 'Tuned to 100000000 Hz.' >&2\nexec sleep 30\n").c_str());
  std::atomic<bool> stop{false};
  // Someone else holds the usual port.
  RtlTcpFake squatter;
  const uint16_t taken = squatter.port();
  // Passing the held port as the usual one makes the start take another.
  auto first = start_local_rtl_tcp(SdrTimings{}, stop, taken);
  ASSERT_TRUE(first);
  EXPECT_NE(first->port(), taken);
  const int first_pid = first->pid();

  std::unique_ptr<LocalRtlTcp> second;
  std::atomic<bool> started{false};
  // The second start runs on its own thread, since it blocks while the first server lives.
  std::thread t([&] {
    second = start_local_rtl_tcp(SdrTimings{}, stop, taken);
    started = true;
  });
  // 300 ms gives the second start time to show that it waits.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(started);  // the first one still holds the dongle
  EXPECT_EQ(::kill(first_pid, 0), 0);
  // Destroying the first server releases the wait.
  first.reset();
  t.join();
  ASSERT_TRUE(second);
  EXPECT_NE(::kill(first_pid, 0), 0);  // reaped before the second began

  // A stop ends the wait without starting anything.
  std::atomic<bool> stopping{true};
  // A stop already set ends the wait at once with nullptr, while the second server still runs.
  EXPECT_EQ(start_local_rtl_tcp(SdrTimings{}, stopping), nullptr);
  second.reset();
  EXPECT_TRUE(no_children());
}

TEST(RtlTcpClient, ConnectFailures) {
  // Never greets, so the connect runs out of read time.
  RtlTcpFake silent({.greeting = RtlTcpFake::Greeting::None});
  // Greets with text the client must reject as not rtl_tcp.
  RtlTcpFake http({.greeting = RtlTcpFake::Greeting::Wrong});
  uint16_t closed_port;
  {
    RtlTcpFake gone;
    // The port is closed once its fake is destroyed, so connecting there is refused.
    closed_port = gone.port();
  }
  struct Case {
    std::string address;
    std::string want;
  };
  // Each error names the address; the last two fail while parsing, before any connect: no port,
  // and 99999 above 65535.
  const Case cases[] = {
      {silent.address(), "rtl_tcp at " + silent.address() + " sent no greeting: timed out"},
      {http.address(), http.address() + " is not an rtl_tcp server"},
      {"127.0.0.1:" + std::to_string(closed_port),
       "rtl_tcp at 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused (os error 111)"},
      {"127.0.0.1", "127.0.0.1: invalid socket address (host:port)"},
      {"localhost:99999", "localhost:99999: invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string got = failure([&] { connect_rtl_tcp(c.address, nullptr, quick()); });
    // Prefix match, since the system may add more text.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

TEST(RtlTcpClient, TriesEveryAddressAndReadsTheTuner) {
  // "localhost" gives ::1 first; the fake listens on 127.0.0.1 only.
  RtlTcpFake fake({.tuner = 6, .stream = false});
  auto c = connect_rtl_tcp("localhost:" + std::to_string(fake.port()), nullptr, quick());
  EXPECT_EQ(c.tuner, 6u);
  EXPECT_EQ(tuner_name(c.tuner), "R828D");
  EXPECT_EQ(tuner_name(5), "R820T");
  // Unknown tuner numbers get the generic name.
  EXPECT_EQ(tuner_name(77), "tuner");
}

TEST(RtlTcpClient, SettingsSequence) {
  using Cmd = RtlTcpFake::Cmd;
  // -5 as a 32-bit two's complement value.
  const uint32_t ppm_minus5 = 0xFFFFFFFB;
  struct Case {
    const char* name;
    uint32_t tuner;
    RtlSettings settings;
    std::vector<int64_t> centres;  // one sequence for each
    std::vector<Cmd> want;
  };
  // The pair sent when the gain text is empty or AUTO.
  const std::vector<Cmd> automatic = {{0x03, 0}, {0x08, 1}};
  auto seq = [](std::vector<Cmd> head, const std::vector<Cmd>& gain, std::vector<Cmd> tail) {
    head.insert(head.end(), gain.begin(), gain.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Manual gain goes out in tenths of a dB: 49.6 becomes 496.
  auto manual = [](uint32_t tenths) { return std::vector<Cmd>{{0x08, 0}, {0x03, 1}, {0x04, tenths}}; };
  // Every sequence starts with these three; the zeros in the last two come from ppm 0 and bias
  // off, as the ppm and bias case shows.
  const std::vector<Cmd> head = {{0x02, 960000}, {0x05, 0}, {0x0E, 0}};
  // Gain text parsing: spaces and trailing dB in any case are dropped, negatives clamp to 0, and a
  // word falls back to 300, i.e. 30.0 dB; a centre below 1 Hz is sent as 0.
  const Case cases[] = {
      {"empty gain", 5, {"", 0, false}, {28'600'000}, seq(head, automatic, {{0x01, 28'600'000}})},
      {"AUTO", 5, {" AUTO ", 0, false}, {28'600'000}, seq(head, automatic, {{0x01, 28'600'000}})},
      {"49.6", 5, {"49.6", 0, false}, {28'600'000}, seq(head, manual(496), {{0x01, 28'600'000}})},
      {"49.6 dB", 5, {"49.6 dB", 0, false}, {28'600'000}, seq(head, manual(496), {{0x01, 28'600'000}})},
      {"38.6dBdb", 5, {"38.6dBdb", 0, false}, {28'600'000}, seq(head, manual(386), {{0x01, 28'600'000}})},
      {"-5", 5, {"-5", 0, false}, {28'600'000}, seq(head, manual(0), {{0x01, 28'600'000}})},
      {"a word", 5, {"loud", 0, false}, {28'600'000}, seq(head, manual(300), {{0x01, 28'600'000}})},
      {"ppm and bias",
       5,
       {"", -5, true},
       {28'600'000},
       {{0x02, 960000}, {0x05, ppm_minus5}, {0x0E, 1}, {0x03, 0}, {0x08, 1}, {0x01, 28'600'000}}},
      // Direct sampling below 24 MHz on the R820T, switched only on a change.
      {"R820T 7074, 14200, 28500",
       5,
       {"", 0, false},
       {7'174'000, 14'300'000, 28'600'000},
       [&] {
         // The first centre, below 24 MHz on the R820T, sends 0x09 with 2 before tuning; the
         // second stays in that mode and sends no switch; the third, above 24 MHz, sends 0x09 with
         // 0.
         auto a = seq(head, automatic, {{0x09, 2}, {0x01, 7'174'000}});
         auto b = seq(head, automatic, {{0x01, 14'300'000}});
         auto c = seq(head, automatic, {{0x09, 0}, {0x01, 28'600'000}});
         a.insert(a.end(), b.begin(), b.end());
         a.insert(a.end(), c.begin(), c.end());
         return a;
       }()},
      {"R828D 7074", 6, {"", 0, false}, {7'174'000}, seq(head, automatic, {{0x01, 7'174'000}})},
      {"below 1 Hz", 6, {"", 0, false}, {-5}, seq(head, automatic, {{0x01, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtlTcpFake fake({.tuner = c.tuner, .stream = false});
    auto conn = connect_rtl_tcp(fake.address(), nullptr, quick());
    bool ds = false;
    // ds carries the direct-sampling state from one call to the next, so a switch is sent only on
    // a change.
    for (int64_t centre : c.centres) apply_rtl_tcp_settings(conn.socket.get(), conn.tuner, c.settings, centre, ds);
    // Waits for one frequency command per centre, the last command of each sequence, before
    // comparing.
    ASSERT_TRUE(fake.wait_command(0x01, c.centres.size()));
    EXPECT_EQ(fake.commands(), c.want);
  }
  // A closed socket fails with the system's text.
  RtlTcpFake fake({.stream = false});
  auto conn = connect_rtl_tcp(fake.address(), nullptr, quick());
  ::shutdown(conn.socket.get(), SHUT_WR);
  // With the write side shut down, the send fails with EPIPE's text.
  EXPECT_EQ(failure([&] { send_rtl_tcp_command(conn.socket.get(), 0x01, 1); }), "rtl_tcp: Broken pipe (os error 32)");
}

TEST(RtlTcpClient, SampleReaderPassesPiecesAndEnds) {
  // The fake sends 100,000 bytes of samples and then closes the connection.
  RtlTcpFake fake({.stream_bytes = 100'000, .close = true});
  auto conn = connect_rtl_tcp(fake.address(), nullptr, quick());
  bool ds = false;
  apply_rtl_tcp_settings(conn.socket.get(), conn.tuner, {}, 100'000'000, ds);
  auto [tx, rx] = SampleChannel::make();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The reader gets its own duplicate of the socket; the loop below runs until the channel reports
  // Disconnected after the stream ends.
  std::thread reader(read_rtl_tcp_samples, core::Fd(::dup(conn.socket.get())), stop, std::move(tx));
  size_t total = 0, biggest = 0;
  SamplePiece piece;
  while (true) {
    // A 5 s silence returns something other than Value and must then be Disconnected, or the check
    // fails.
    const auto w = rx.recv_for(5000ms, piece);
    if (w != SampleChannel::Receiver::Wait::Value) {
      EXPECT_EQ(w, SampleChannel::Receiver::Wait::Disconnected);
      break;
    }
    total += piece.size();
    biggest = std::max(biggest, piece.size());
  }
  reader.join();
  // Every byte arrives, in pieces of at most 32768.
  EXPECT_EQ(total, 100'000u);
  EXPECT_LE(biggest, 32768u);
}
