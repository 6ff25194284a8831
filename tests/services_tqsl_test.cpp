/*
 * Tests the LoTW upload that hands pending contacts to TQSL, using the kFakeTqsl shell script
 * named by QUORIN_TQSL that records what it received into FAKE_TQSL_DIR. The Lotw fixture installs
 * that script and points XDG_RUNTIME_DIR at a temporary folder that receives the upload file. It
 * also turns the service on with a space-padded location. Tests cover how exit codes and output
 * become a run's status, the argument list, folder and file modes, the process group and standard
 * input, a foreign folder, early failures, a hanging run, output capping and, when installed, the
 * real TQSL.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

// posix_spawn in the last test passes this to Xvfb as the current environment.
extern char** environ;

#include "peers.hpp"
#include "services/logup.hpp"
#include "services/tqsl.hpp"
#include "services_fixture.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

// A stand-in for TQSL: writes down its arguments (as it reads them, and as
// every other user sees them), what a program it starts inherits, its folder
// and file modes, its process group and standard input, prints the chosen
// lines and exits with the chosen code, or hangs with a helper of its own.
const char* kFakeTqsl = R"SH(#!/bin/sh
d="$FAKE_TQSL_DIR"
printf '%s\n' "$@" > "$d/argv"
tr '\0' '\n' < /proc/$$/cmdline > "$d/cmdline"
sh -c 'echo "${LD_PRELOAD-unset}|${KESTRELON_TQSL_PASS_FD-unset}"' > "$d/inherited"
readlink /proc/$$/fd/3 >> "$d/inherited" 2>/dev/null || echo closed >> "$d/inherited"
for a; do last="$a"; done
stat -c '%a %u' "$(dirname "$last")" > "$d/dirmode"
stat -c '%a %h' "$last" > "$d/filemode"
cp "$last" "$d/upload.adi"
echo "$$ $(ps -o pgid= -p $$ | tr -d ' ')" > "$d/group"
readlink /proc/$$/fd/0 > "$d/stdin"
[ -f "$d/out" ] && cat "$d/out"
[ -f "$d/err" ] && cat "$d/err" >&2
if [ "$FAKE_TQSL_HANG" = 1 ]; then
  sleep 30 & echo $! > "$d/helper"
  wait
fi
exit "${FAKE_TQSL_EXIT:-0}"
)SH";

// Members initialise in declaration order, so work exists before fake's path is formed and before
// FAKE_TQSL_DIR and QUORIN_TQSL are set from it. The location is stored with surrounding spaces;
// the argument test expects "Home QTH" trimmed.
struct Lotw : test::ServiceLog {
  test::TempDir work;   // the fake's notes
  test::TempDir runtime;  // stands in for $XDG_RUNTIME_DIR
  fs::path fake = work.path() / "tqsl";
  test::ScopedEnv rt{"XDG_RUNTIME_DIR", runtime.path().c_str()};
  test::ScopedEnv dir{"FAKE_TQSL_DIR", work.path().c_str()};
  test::ScopedEnv prog{"QUORIN_TQSL", fake.c_str()};
  Lotw() {
    test::write_file(fake, kFakeTqsl);
    // owner_all gives read, write and execute to the owner alone, enough for the script to run.
    fs::permissions(fake, fs::perms::owner_all);
    set("lotw_on", "1");
    set("lotw_location", " Home QTH ");
  }
  std::string note(const char* name) { return test::read_file(work.path() / name); }
  // The script prints these files to its stdout and stderr; an empty err still exists but prints
  // nothing.
  void output(const std::string& out, const std::string& err = "") {
    test::write_file(work.path() / "out", out);
    test::write_file(work.path() / "err", err);
  }
  std::string run_error() {
    try {
      services::start_logup(ctx(), "lotw");
    } catch (const core::Error& e) {
      return e.what();
    }
    return "<no error>";
  }
};

}  // namespace

// Codes 0, 8 and 9 mark all contacts sent; other codes leave them pending and failed. Any non-zero
// code yields "TQSL <code>: " plus the first output line that is neither blank nor the version
// banner, with a trailing \r dropped and cut to 200 characters. With only blank lines, nothing
// follows the colon.
TEST(Tqsl, ExitCodesAndWordsBecomeTheRunsStatus) {
  const std::string banner = "TQSL Version 2.6.5 [unknown]\n";
  // 300 characters, so the "cut" case expects only the first 200.
  const std::string long_line(300, 'x');
  struct Case {
    const char* what;
    int code;
    std::string out, err;
    bool marked;
    std::string error;
  };
  const Case cases[] = {
      {"accepted", 0, banner, "Final Status: Success(0)\n", true, ""},
      {"all sent before: done, said", 8, banner, "All QSOs are duplicates\nFinal Status: No QSOs written(8)\n", true,
       "TQSL 8: All QSOs are duplicates"},
      {"some out of range: done, said", 9, "", banner + "\nFinal Status: Some QSOs were duplicates or out of date range(9)\n",
       true, "TQSL 9: Some QSOs were duplicates or out of date range(9)"},
      {"first real line, cut", 2, banner + long_line + "\r\nsecond\n", "", false, "TQSL 2: " + long_line.substr(0, 200)},
      {"only blank lines", 10, "\n  \n", "\r\n", false, "TQSL 10: "},
      {"the line, not the banner", 10, "", banner + "The selected station location could not be found\nFinal Status: Command Syntax Error(10)\n",
       false, "TQSL 10: The selected station location could not be found"},
  };
  for (const auto& c : cases) {
    Lotw l;
    l.add_qsos(12);
    l.output(c.out, c.err);
    std::string code = std::to_string(c.code);
    test::ScopedEnv ex("FAKE_TQSL_EXIT", code.c_str());
    auto st = services::start_logup(l.ctx(), "lotw");
    EXPECT_EQ(st.error, c.error) << c.what;
    EXPECT_EQ(st.sent, c.marked ? 12u : 0u) << c.what;
    EXPECT_EQ(st.failed, c.marked ? 0u : 12u) << c.what;
    EXPECT_EQ(st.pending, c.marked ? 0u : 12u) << c.what;
    EXPECT_EQ(l.pending("lotw"), c.marked ? 0u : 12u) << c.what;
  }
}

// Runs once without and once with a certificate passphrase; the passphrase with spaces, including
// a trailing one, checks that it is passed as one argument untrimmed.
TEST(Tqsl, CommandLineFolderAndFileArePrivate) {
  struct Case {
    const char* pass;
    std::vector<std::string> middle;
  };
  const Case cases[] = {{"", {}}, {"pass word ", {"-p", "pass word "}}};
  for (const auto& c : cases) {
    Lotw l;
    l.set("lotw_cert_pass", c.pass);
    l.add_qsos(2);
    auto st = services::start_logup(l.ctx(), "lotw");
    EXPECT_EQ(st.sent, 2u);
    std::vector<std::string> argv;
    std::istringstream in(l.note("argv"));
    for (std::string a; std::getline(in, a);) argv.push_back(a);
    std::vector<std::string> want = {"-d", "-u", "-a", "compliant", "-l", "Home QTH", "-x"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    // The one extra argument is the upload file's path, always last, checked further down.
    ASSERT_EQ(argv.size(), want.size() + 1);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1), want);
    // Other users read the placeholder; what TQSL starts gets neither the
    // helper nor the pipe.
    std::string shown = l.note("cmdline");
    // Other users see kPassphrasePlaceholder after -p and never the real passphrase.
    if (*c.pass) {
      EXPECT_EQ(shown.find(c.pass), std::string::npos) << shown;
      EXPECT_NE(shown.find(std::string("-p\n") + services::kPassphrasePlaceholder + "\n"), std::string::npos) << shown;
    }
    const char* preload = std::getenv("LD_PRELOAD");
    std::string inherited = l.note("inherited");
    // A program TQSL starts sees the test's own LD_PRELOAD and no KESTRELON_TQSL_PASS_FD.
    EXPECT_TRUE(inherited.starts_with(std::string(preload ? preload : "unset") + "|unset\n")) << inherited;
    if (*c.pass) {
      // Descriptor 3, which carries the passphrase, is closed by the time the script looks.
      EXPECT_TRUE(inherited.ends_with("\nclosed\n")) << inherited;  // the pipe is read and closed
    }
    fs::path file = argv.back();
    // The upload goes to an upload-* file in kestrelon-lotw under the runtime folder. It is
    // removed after the run, the folder is mode 700 and owned by this user, and the file is mode
    // 600 with one link.
    EXPECT_EQ(file.parent_path(), l.runtime.path() / "kestrelon-lotw");
    EXPECT_TRUE(file.filename().string().starts_with("upload-")) << file;
    EXPECT_FALSE(fs::exists(file)) << "removed after the run";
    EXPECT_EQ(l.note("dirmode"), "700 " + std::to_string(::geteuid()) + "\n");
    EXPECT_EQ(l.note("filemode"), "600 1\n");
    EXPECT_EQ(l.note("stdin"), "/dev/null\n");
    // Its own process group.
    std::istringstream g(l.note("group"));
    long pid = 0, pgid = 0;
    g >> pid >> pgid;
    // pid equal to pgid means TQSL leads a group of its own, one different from the test's.
    EXPECT_EQ(pid, pgid);
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
    std::string adi = l.note("upload.adi");
    // The uploaded file is the ADIF export, header line first, holding the logged contacts.
    EXPECT_TRUE(adi.starts_with("Kestrelon ADIF export\n")) << adi;
    EXPECT_NE(adi.find("<CALL:6>DL1ABC"), std::string::npos);
  }
}

// A symlink in the folder's place is refused before anything is written through it or TQSL starts.
// An existing folder of this user with mode 777 is narrowed to 700 and used.
TEST(Tqsl, AFolderThatIsNotOursIsRefusedAndAWideOneIsClosed) {
  {
    Lotw l;
    l.add_qsos(1);
    test::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), l.runtime.path() / "kestrelon-lotw");
    EXPECT_NE(l.run_error().find("is not a private folder of this user"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_FALSE(fs::exists(l.work.path() / "argv"));
  }
  {
    Lotw l;
    l.add_qsos(1);
    fs::path d = l.runtime.path() / "kestrelon-lotw";
    fs::create_directory(d);
    ::chmod(d.c_str(), 0777);
    EXPECT_EQ(services::start_logup(l.ctx(), "lotw").sent, 1u);
    EXPECT_EQ(l.note("dirmode"), "700 " + std::to_string(::geteuid()) + "\n");
  }
}

TEST(Tqsl, EarlyEnds) {
  {
    Lotw l;
    l.add_qsos(1);
    test::ScopedEnv missing("QUORIN_TQSL", (l.work.path() / "nope").c_str());
    // A missing program fails with the system's error text, the contact stays pending, and the
    // last published state is not running.
    EXPECT_EQ(l.run_error(), "TQSL: No such file or directory");
    EXPECT_EQ(l.pending("lotw"), 1u);
    ASSERT_FALSE(l.states.empty());
    EXPECT_FALSE(l.states.back().running);
  }
  {
    Lotw l;
    l.add_qsos(1);
    l.set("lotw_location", "   ");
    // A location of only spaces fails before the upload folder is created.
    EXPECT_EQ(l.run_error(), "LoTW: the station location name from TQSL is not set");
    EXPECT_FALSE(fs::exists(l.runtime.path() / "kestrelon-lotw"));
  }
  {
    // Nothing pending: TQSL is not even looked for.
    Lotw l;
    test::ScopedEnv missing("QUORIN_TQSL", "/nonexistent/tqsl");
    EXPECT_EQ(services::start_logup(l.ctx(), "lotw").sent, 0u);
  }
}

// FAKE_TQSL_HANG makes the script start a background sleep and wait. After the 2500 ms limit all
// three contacts fail and stay pending, and the upload folder is left empty.
TEST(Tqsl, AHangingTqslIsEndedWithItsGroup) {
  Lotw l;
  l.add_qsos(3);
  test::ScopedEnv hang("FAKE_TQSL_HANG", "1");
  auto ctx = l.ctx();
  // Long enough for the stand-in to start its helper on a busy machine.
  ctx.tqsl_limit = std::chrono::milliseconds(2500);
  auto st = services::start_logup(ctx, "lotw");
  EXPECT_EQ(st.failed, 3u);
  EXPECT_EQ(st.error, "TQSL: no result within 2500 ms");
  EXPECT_EQ(l.pending("lotw"), 3u);
  EXPECT_TRUE(fs::is_empty(l.runtime.path() / "kestrelon-lotw"));
  // The helper it started went with it.
  pid_t helper = std::stoi(l.note("helper"));
  bool gone = false;
  // Polls up to 100 times, 20 ms apart. Signal 0 sends nothing, and kill fails once no such
  // process exists, showing that the group kill reached the helper.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(helper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// The script writes 3,000,000 bytes; run_child keeps 1,048,576 of them, still reports exit code 3,
// and does not time out.
TEST(Tqsl, OutputIsKeptToOneMebibyte) {
  test::TempDir t;
  fs::path script = t.path() / "chatty";
  test::write_file(script, "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' x\nexit 3\n");
  fs::permissions(script, fs::perms::owner_all);
  auto r = services::run_child(script.string(), {}, std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output.size(), size_t{1} << 20);
}

TEST(Tqsl, RealTqslNamesTheUnknownLocation) {
  std::string tqsl = test::find_tool("tqsl"), xvfb = test::find_tool("xvfb-run");
  // MISSING_PEER skips the test when the tools are absent.
  if (tqsl.empty() || xvfb.empty()) MISSING_PEER() << "tqsl or xvfb-run is not installed";
  Lotw l;
  test::TempDir home;
  // TQSL needs a display even with -x; an empty home has no station locations.
  test::write_file(l.fake, "#!/bin/sh\nHOME='" + home.path().string() + "' exec " + xvfb + " -a " + tqsl + " \"$@\"\n");
  l.set("lotw_location", "No Such Place");
  l.add_qsos(1);
  auto st = services::start_logup(l.ctx(), "lotw");
  // The real TQSL exits 10 for an unknown location, and its line becomes the error as in the table
  // above.
  EXPECT_EQ(st.error, "TQSL 10: The selected station location could not be found");
  EXPECT_EQ(st.failed, 1u);
  EXPECT_EQ(l.pending("lotw"), 1u);
}

TEST(Tqsl, RealTqslReadsThePassphraseFromThePipe) {
  std::string tqsl = test::find_tool("tqsl"), xvfb = test::find_tool("Xvfb");
  if (tqsl.empty() || xvfb.empty()) MISSING_PEER() << "tqsl or Xvfb is not installed";
  auto helper = services::find_passphrase_helper();
  ASSERT_TRUE(helper) << "the helper is built beside the programs";
  // TQSL needs a display even with -x; a wrapper script around it would
  // take the passphrase itself, so the display is started here.
  int display = 0;
  // Takes the first display from 180 to 239 with no X socket, so it does not clash with a running
  // server.
  for (int n = 180; n < 240 && !display; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) display = n;
  ASSERT_NE(display, 0);
  pid_t x = 0;
  std::string name = ":" + std::to_string(display);
  std::vector<char*> xargv{xvfb.data(), name.data(), const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
  ASSERT_EQ(::posix_spawn(&x, xvfb.c_str(), nullptr, nullptr, xargv.data(), environ), 0);
  // Waits up to 5 s (100 × 50 ms) for Xvfb's socket to appear.
  for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().c_str()), d("DISPLAY", name.c_str());
  fs::path diag = home.path() / "diag.txt", log = home.path() / "log.adi";
  test::write_file(log, "<EOH>\n");
  // With this secret, run_child starts TQSL through the named helper, which puts the passphrase
  // where kPassphrasePlaceholder stands.
  const services::ChildSecret secret{"pass word ", helper->string()};
  auto r = services::run_child(tqsl,
                               {"-t", diag.string(), "-d", "-u", "-a", "compliant", "-l", "No Such Place", "-x", "-p",
                                services::kPassphrasePlaceholder, log.string()},
                               std::chrono::seconds(60), {}, &secret);
  ::kill(x, SIGTERM);
  ::waitpid(x, nullptr, 0);
  EXPECT_EQ(r.exit_code, 10);
  // TQSL's own trace writes down the command line it works with.
  std::string trace = test::read_file(diag);
  // Two spaces: one ends the passphrase "pass word ", the other separates it from the log path.
  EXPECT_NE(trace.find("-p pass word  " + log.string()), std::string::npos) << trace;
  EXPECT_EQ(trace.find(services::kPassphrasePlaceholder), std::string::npos) << trace;
}
