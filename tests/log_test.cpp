#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "app/info.hpp"
#include "app/lib.hpp"
#include "codecs/codec_log.hpp"
#include "core/log.hpp"
#include "app_fixture.hpp"
#include "test_util.hpp"

using namespace quorin;
namespace fs = std::filesystem;

TEST(Log, LineFormatInUtc) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 10 / 23} + hours(5) + minutes(11) + seconds(2);
  EXPECT_EQ(core::log::format_line("quorin_lib", core::log::Level::Info, "hello", t), "[2026-10-23][05:11:02][quorin_lib][INFO] hello\n");
  EXPECT_EQ(core::log::format_line("quorin_lib::rig", core::log::Level::Warn, "x", t), "[2026-10-23][05:11:02][quorin_lib::rig][WARN] x\n");
  EXPECT_EQ(core::log::target_for("lib"), "quorin_lib");
  EXPECT_EQ(core::log::target_for("testhook"), "quorin_lib::testhook");
  EXPECT_EQ(core::log::quoted(std::string_view("C:\\data\\x")), "\"C:\\\\data\\\\x\"");
}

TEST(Log, LevelFilterAndSizeRuleKeepsOnePreviousFile) {
  test::TempDir t;
  auto f = t.path() / "logs" / "Kestrelon.log";
  core::log::setup(f);
  core::log::debug("quorin_lib", "not written");
  core::log::info("quorin_lib", "first");
  EXPECT_EQ(test::read_file(f).find("not written"), std::string::npos);
  std::string chunk(999, 'x');
  // Fill up to just under the limit, then one more line starts a new file.
  // (Whole messages: a value put into one is cut far shorter.)
  while (fs::file_size(f) + 1100 < core::log::kMaxBytes) core::log::write("quorin_lib", core::log::Level::Info, chunk);
  auto before = fs::file_size(f);
  core::log::write("quorin_lib", core::log::Level::Info, chunk);
  core::log::write("quorin_lib", core::log::Level::Info, chunk);
  core::log::info("quorin_lib", "after the limit");
  core::log::shutdown();
  auto prev = f;
  prev += ".1";
  ASSERT_TRUE(fs::exists(prev));
  EXPECT_LE(fs::file_size(prev), core::log::kMaxBytes);
  EXPECT_GE(fs::file_size(prev), before);
  EXPECT_NE(test::read_file(prev).find("first"), std::string::npos);
  EXPECT_NE(test::read_file(f).find("after the limit"), std::string::npos);
  EXPECT_LT(fs::file_size(f), 4000u);
}

TEST(CoreCommands, UiLogEscapesLineBreaks) {
  test::TempDir t;
  core::log::setup(t.path() / "k.log");
  App app;
  EXPECT_TRUE(test::call(app, "ui_log", {{"msg", "hello"}}).ok);
  EXPECT_TRUE(test::call(app, "ui_log", {{"msg", "a\n[2026-01-01][00:00:00][quorin_lib][ERROR] forged\r\nb"}}).ok);
  EXPECT_FALSE(test::call(app, "ui_log", Json::object()).ok);
  core::log::shutdown();
  auto text = test::read_file(t.path() / "k.log");
  EXPECT_NE(text.find("][quorin_lib][WARN] ui: hello\n"), std::string::npos);
  EXPECT_NE(text.find("ui: a\\n[2026-01-01][00:00:00][quorin_lib][ERROR] forged\\r\\nb\n"), std::string::npos);
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2);
}

TEST(CoreCommands, AppInfoAndDiagnostics) {
  App app;
  {
    test::ScopedEnv e("QUORIN_TEST_PORT", "");
    auto a = test::call(app, "app_info");
    ASSERT_TRUE(a.ok);
    const auto& v = a.value;
    EXPECT_EQ(v.size(), 7u);
    EXPECT_EQ(v["version"], "0.4.8 (2026-10-23 05:11)");
    EXPECT_EQ(v["app_version"], "0.4.8");
    EXPECT_EQ(v["build"], "2026-10-23 05:11");
    EXPECT_EQ(v["os"], "linux");
    EXPECT_EQ(v["test"], "1");
    EXPECT_EQ(v["os_version"], info::os_version());
  }
  test::ScopedEnv e("QUORIN_TEST_PORT", nullptr);
  EXPECT_EQ(test::call(app, "app_info").value["test"], "");

  test::TempDir t;
  test::write_file(t.path() / "a", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n");
  EXPECT_EQ(info::os_version(t.path() / "a"), "12");
  test::write_file(t.path() / "b", "NAME=x\nVERSION_ID=24.04\n");
  EXPECT_EQ(info::os_version(t.path() / "b"), "24.04");
  EXPECT_EQ(info::os_version(t.path() / "missing"), "");

  EXPECT_EQ(test::call(app, "diag_last_error").value, "");
  info::last_diag_error().with([](std::string& s) { s = "site: down"; });
  EXPECT_EQ(test::call(app, "diag_last_error").value, "site: down");
  info::last_diag_error().with([](std::string& s) { s.clear(); });
}

TEST(Log, CodecLinesGoToTheirModulesTarget) {
  test::TempDir t;
  auto f = t.path() / "Kestrelon.log";
  core::log::setup(f);
  install_codec_log();
  codecs::codec_log("sstv", codecs::CodecLogLevel::Info, "sstv: Robot 36 (320x240)");
  codecs::codec_log("sstv", codecs::CodecLogLevel::Debug, "sstv: VIS parity error (code 40)");
  codecs::set_codec_log_sink(nullptr);
  core::log::shutdown();
  const std::string text = test::read_file(f);
  EXPECT_NE(text.find("[quorin_lib::sstv][INFO] sstv: Robot 36 (320x240)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("parity"), std::string::npos);  // debug lines stay out of the file
}

TEST(Log, EveryLineIsOneLineAndValuesAreCut) {
  test::TempDir t;
  core::log::setup(t.path() / "k.log");
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x\x1b[31m\x7f", 11), "nul\\x00x\\x1b[31m\\x7f"},
      {"next\u0085line\u2028sep", "next\\u0085line\\u2028sep"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"plain \u00e9t\u00e9", "plain \u00e9t\u00e9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::log::escape_controls(in), out) << out;
  // A cut never splits a character.
  EXPECT_EQ(core::log::cut("\u00e9\u00e9\u00e9", 4), "\u00e9\u2026 (6 bytes in all) \u2026\u00e9");
  EXPECT_EQ(core::log::cut("\u00e9\u00e9", 3), "\u2026 (4 bytes in all) \u2026\u00e9");
  EXPECT_EQ(core::log::cut("short", 5), "short");
  core::log::info("quorin_lib", "name {} and {}", std::string(1000, 'n'), "x\n[forged]");
  core::log::write("quorin_lib", core::log::Level::Warn, std::string(10000, 'w'));
  core::log::shutdown();
  const auto text = test::read_file(t.path() / "k.log");
  const std::string n(core::log::kMaxValue / 2, 'n'), w(core::log::kMaxMessage / 2, 'w');
  EXPECT_NE(text.find(" name " + n + "\u2026 (1000 bytes in all) \u2026" + n + " and x\\n[forged]\n"), std::string::npos);
  EXPECT_NE(text.find("] " + w + "\u2026 (10000 bytes in all) \u2026" + w + "\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Log, RepeatsAreToldOncePerIntervalWithTheirCount) {
  core::ManualClock clock;
  core::Clock* prev = core::set_clock(&clock);
  core::log::Repeats r(std::chrono::seconds(60), 2);
  EXPECT_EQ(r.admit("a"), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.admit("a"));
  EXPECT_EQ(r.admit("b"), 0u);
  // Past its size the table folds new sources into one entry.
  EXPECT_EQ(r.admit("c"), 0u);
  EXPECT_FALSE(r.admit("d"));
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(r.admit("a"), 5u);
  EXPECT_FALSE(r.admit("a"));
  EXPECT_EQ(r.admit("e"), 1u);
  EXPECT_EQ(core::log::repeats_note(0), "");
  EXPECT_EQ(core::log::repeats_note(4), " (and 4 more like it)");
  core::set_clock(prev);
}
