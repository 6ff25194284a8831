#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <functional>

#include <sys/stat.h>

#include "app/app.hpp"
#include "app/lib.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "logbook/builtin_data.hpp"
#include "app/state.hpp"
#include "core/threads.hpp"
#include "app_fixture.hpp"
#include "logbook/cty.hpp"
#include "logbook/geocode.hpp"
#include "spots/wsjtx.hpp"
#include "test_util.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

const char* kTestland = "Testland:                 14:  28:  EU:   50.00:   -10.00:    -1.0:  TL:\n    TL,TM;\n";

// A private home for one start of the program.
struct Home {
  test::TempDir t;
  test::ScopedEnv xdg{"XDG_DATA_HOME", (t.path() / "share").c_str()};
  test::ScopedEnv data{"QUORIN_DATA_DIR", (t.path() / "data").c_str()};
  test::ScopedEnv hook{"QUORIN_TEST_PORT", nullptr};
  test::ScopedEnv tle{"QUORIN_CELESTRAK_BASE", "http://127.0.0.1:9"};
  test::ScopedEnv pota{"QUORIN_POTA_BASE", "http://127.0.0.1:9"};
  test::ScopedEnv psk{"QUORIN_PSK_COLLECTOR", "127.0.0.1:9"};
  test::ScopedEnv kiwi{"QUORIN_KIWI_LIST_BASE", "http://127.0.0.1:9"};
  test::ScopedEnv owrx{"QUORIN_OWRX_MAP_BASE", "https://127.0.0.1:9"};
  fs::path log() const { return t.path() / "share" / "host.brisvan.kestrelon" / "logs" / "Kestrelon.log"; }
  ~Home() { core::log::shutdown(); }
};

}  // namespace

TEST(Startup, FirstRunMakesTheDataDirectoryAndLogbook) {
  Home h;
  App app;
  setup_app(app);
  ASSERT_TRUE(app.state());
  EXPECT_TRUE(fs::exists(h.t.path() / "data" / "quorin.sqlite"));
  EXPECT_EQ(fs::status(h.t.path() / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  auto st = app.state();
  EXPECT_GT(st->cty->entity_count(), 300u);
  EXPECT_GT(st->places->size(), 1000u);
  std::string line = "[quorin_lib][INFO] Kestrelon 0.4.8 — db at \"" + (h.t.path() / "data").string() + "\", " +
                     std::to_string(st->cty->entity_count()) + " DXCC entities, " + std::to_string(st->places->size()) +
                     " cities\n";
  EXPECT_NE(test::read_file(h.log()).find(line), std::string::npos) << test::read_file(h.log());
  // Commands reach the state once start-up is through.
  EXPECT_TRUE(test::call(app, "get_settings").ok);
  // Without a satellite cache the refresh task fetches at once (here from a
  // closed port), and the cache folder is under the application data folder.
  std::string log;
  for (int i = 0; i < 500 && log.find("satellites: fetch failed: amateur: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = test::read_file(h.log());
  }
  EXPECT_NE(log.find("[quorin_lib::sats][WARN] satellites: fetch failed: amateur: "), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(h.t.path() / "share" / "host.brisvan.kestrelon" / "tle"));
  // ...and the page's file commands cannot take the open logbook away.
  auto db = (h.t.path() / "data" / "quorin.sqlite").string();
  auto a = test::call(app, "remove_files", {{"paths", {db}}});
  EXPECT_EQ(a.value, "refused: " + db + " is a file of the open logbook");
  a = test::call(app, "export_adif", {{"path", db + "-wal"}});
  EXPECT_EQ(a.value, "refused: " + db + "-wal is a file of the open logbook");
  EXPECT_TRUE(fs::exists(db));
  core::files::protect_logbook({}, "");
}

TEST(Startup, CountryFileOfTheDataDirectoryWinsUnlessItCannotServe) {
  test::TempDir t;
  core::log::setup(t.path() / "k.log");
  const size_t builtin = logbook::parse_cty_dat(logbook::builtin_cty_text()).entity_count();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    size_t entities;
    bool warned;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, builtin, false},
      {"own", [](const fs::path& f) { test::write_file(f, kTestland); }, 1, false},
      {"not UTF-8", [](const fs::path& f) { test::write_file(f, "Bad\xff\xfe:  14:  28:  EU:  50: -10: -1: TL:\n TL;\n"); },
       builtin, true},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, builtin, true},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, builtin, true},
      {"empty", [](const fs::path& f) { test::write_file(f, ""); }, builtin, true},
      {"NUL bytes", [](const fs::path& f) { test::write_file(f, std::string(4096, '\0')); }, builtin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = t.path() / c.name;
    fs::create_directories(dir);
    c.make(dir / "cty.dat");
    EXPECT_EQ(load_country_table(dir).entity_count(), c.entities);
    bool warned = test::read_file(t.path() / "k.log").find(core::log::quoted(dir / "cty.dat")) != std::string::npos;
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(Startup, ACountryFileThatWouldBlockDoesNotStopStartUp) {
  Home h;
  fs::create_directories(h.t.path() / "data");
  ASSERT_EQ(::mkfifo((h.t.path() / "data" / "cty.dat").c_str(), 0600), 0);
  App app;
  setup_app(app);
  EXPECT_GT(app.state()->cty->entity_count(), 300u);
  EXPECT_NE(test::read_file(h.log()).find("[WARN] the country file"), std::string::npos);
}

TEST(Startup, ASpeakerThreadThatCannotStartDoesNotStopStartUp) {
  Home h;
  core::fail_thread_starts_for_test("Resource temporarily unavailable");
  App app;
  EXPECT_NO_THROW(setup_app(app));
  core::fail_thread_starts_for_test(nullptr);
  ASSERT_TRUE(app.state());
  EXPECT_NE(test::read_file(h.log()).find("[quorin_lib][WARN] audio thread: Resource temporarily unavailable"),
            std::string::npos)
      << test::read_file(h.log());
  EXPECT_TRUE(test::call(app, "get_settings").ok);
}

TEST(Startup, ANonDatabaseLogbookStopsStartUp) {
  Home h;
  fs::create_directories(h.t.path() / "data");
  std::string junk(8192, 'j');
  test::write_file(h.t.path() / "data" / "quorin.sqlite", junk);
  App app;
  try {
    setup_app(app);
    FAIL() << "start-up went on";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  EXPECT_FALSE(app.state());
  EXPECT_EQ(test::read_file(h.t.path() / "data" / "quorin.sqlite"), junk);
}

TEST(Startup, WsjtxSettingsAsTheListenerReadsThem) {
  struct Case {
    std::optional<std::string> on, port;
    bool enabled;
    uint16_t want;
  };
  const Case cases[] = {
      {"1", std::nullopt, true, 2237},   {"1", "2238 ", true, 2237}, {"1", "-1", true, 2237},
      {"1", "65536", true, 2237},        {"1", "", true, 2237},      {"1", "+2238", true, 2238},
      {"1", "0", true, 0},               {"true", "2238", false, 2238}, {" 1", "2238", false, 2238},
      {std::nullopt, std::nullopt, false, 2237},
  };
  for (const auto& c : cases) {
    auto s = spots::wsjtx_settings_from(c.on, c.port, std::string("239.255.0.1"));
    EXPECT_EQ(s.enabled, c.enabled) << c.on.value_or("(none)");
    EXPECT_EQ(s.port, c.want) << c.port.value_or("(none)");
    EXPECT_EQ(s.addr, "239.255.0.1");
  }
  EXPECT_EQ(spots::wsjtx_settings_from(std::nullopt, std::nullopt, std::nullopt).addr, "");
}
