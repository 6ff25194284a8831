#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "decode_fixture.hpp"
#include "fakes/air_fake.hpp"
#include "receiver/receiver.hpp"
#include "rig/session.hpp"
#include "logbook/db.hpp"
#include "logbook/psk_settings.hpp"
#include "psk_tap.hpp"
#include "test_util.hpp"

using namespace quorin;
using spots::PskReporterSettings;

namespace {

class SettingsCommands : public ::testing::Test {
 protected:
  test::TempDir dir;
  App app;
  std::shared_ptr<AppState> st;
  test::PskTap psk;

  void SetUp() override {
    st = std::make_shared<AppState>(logbook::open_logbook(dir.path() / "quorin.sqlite"));
    st->psk_tx = psk.tx;
    app.manage(st);
  }

  Answer run(const std::string& cmd, Json args = Json::object()) {
    Answer out;
    Call c;
    c.cmd = cmd;
    c.args = std::move(args);
    EXPECT_TRUE(app.dispatcher().invoke(std::move(c), [&](Answer a) { out = std::move(a); }));
    return out;
  }
  Answer save(const char* json) { return run("save_settings", {{"settings", Json::parse(json)}}); }
  Json settings() {
    Answer a = run("get_settings");
    EXPECT_TRUE(a.ok) << a.value;
    return a.value;
  }
  std::vector<PskReporterSettings> sent() {
    std::vector<PskReporterSettings> out;
    for (const auto& m : psk.sent()) out.push_back(std::get<PskReporterSettings>(m));
    return out;
  }
  void exec(const char* sql) {
    st->db.with([&](logbook::Db& db) { logbook::exec(db, sql); });
  }
};

}  // namespace

TEST_F(SettingsCommands, EmptyTableAndEmptySave) {
  EXPECT_EQ(settings(), Json::object());
  Answer a = save("{}");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(settings(), Json::object());
  EXPECT_EQ(sent(), std::vector<PskReporterSettings>{PskReporterSettings{}});  // sent even for an empty save
}

TEST_F(SettingsCommands, SaveKeepsTextSendsUpperCasedCallAndGrid) {
  ASSERT_TRUE(save(R"({"my_call":"dl1abc/p","my_grid":"jo62qm","my_antenna":"dipole","psk_upload":"1"})").ok);
  ASSERT_TRUE(save(R"({"language":"ru","empty":""})").ok);
  Json s = settings();
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s["my_call"], "dl1abc/p");  // the table keeps what was written
  EXPECT_EQ(s["empty"], "");
  PskReporterSettings want{"DL1ABC/P", "JO62QM", "dipole", true};
  EXPECT_EQ(sent(), (std::vector<PskReporterSettings>{want, want}));  // unchanged ones are sent again
}

TEST_F(SettingsCommands, UploadSwitchIsOnOnlyForExactlyOne) {
  for (const char* v : {"0", "", "01", " 1", "1 ", "yes", "true"}) {
    ASSERT_TRUE(save((std::string(R"({"psk_upload":")") + v + "\"}").c_str()).ok);
    EXPECT_FALSE(sent().back().enabled) << '"' << v << '"';
  }
  ASSERT_TRUE(save(R"({"psk_upload":"1"})").ok);
  EXPECT_TRUE(sent().back().enabled);
  // Full Unicode upper-casing, nothing trimmed.
  ASSERT_TRUE(save(R"({"my_call":" straße ","my_antenna":" yagi "})").ok);
  EXPECT_EQ(sent().back().call, " STRASSE ");
  EXPECT_EQ(sent().back().antenna, " yagi ");
}

TEST_F(SettingsCommands, MalformedArgumentStoresNothing) {
  struct Case {
    Json args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"settings", {{"a", "1"}, {"wsjtx_port", 2237}}}},
       "invalid args `settings` for command `save_settings`: invalid type: integer `2237`, expected a string"},
      {{{"settings", {{"a", nullptr}}}},
       "invalid args `settings` for command `save_settings`: invalid type: null, expected a string"},
      {{{"settings", Json::array()}},
       "invalid args `settings` for command `save_settings`: invalid type: sequence, expected a map"},
      {Json::object(),
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
  };
  for (const auto& c : cases) {
    Answer a = run("save_settings", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_EQ(settings(), Json::object());
  EXPECT_TRUE(sent().empty());
}

TEST_F(SettingsCommands, FailedSaveStoresNothingAndSendsNothing) {
  ASSERT_TRUE(save(R"({"a":"old","my_call":"k1abc"})").ok);
  exec("CREATE TRIGGER boom BEFORE INSERT ON settings WHEN NEW.key='m' BEGIN SELECT RAISE(ABORT,'boom'); END");
  // Written in key order: "a" before the failing "m", "z" after it.
  Answer a = save(R"({"z":"new","a":"new","m":"x","my_call":"w1aw"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "boom");
  EXPECT_EQ(settings(), (Json{{"a", "old"}, {"my_call", "k1abc"}}));
  EXPECT_EQ(sent().size(), 1u);
  // The connection is usable afterwards.
  ASSERT_TRUE(save(R"({"a":"newer"})").ok);
  EXPECT_EQ(settings()["a"], "newer");
}

TEST_F(SettingsCommands, DatabaseErrorsAndPoisonedLockAreAnswered) {
  exec("DROP TABLE settings");
  Answer g = run("get_settings");
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.value, "no such table: settings");
  st->db.poison_for_test();
  for (const char* cmd : {"get_settings", "save_settings"}) {
    Answer a = run(cmd, {{"settings", Json::object()}});
    EXPECT_EQ(a.value, "poisoned lock: another task failed inside") << cmd;
  }
  EXPECT_TRUE(sent().empty());
}

TEST(SettingsPsk, ReadsDefaultsWhenKeysOrTableAreMissing) {
  test::TempDir dir;
  logbook::Db db = logbook::open_logbook(dir.path() / "quorin.sqlite");
  EXPECT_EQ(logbook::psk_settings_from_db(db), PskReporterSettings{});
  logbook::set_setting(db, "my_grid", "jo62qm");
  logbook::set_setting(db, "my_antenna", "vertical");
  EXPECT_EQ(logbook::psk_settings_from_db(db), (PskReporterSettings{"", "JO62QM", "vertical", false}));
  logbook::exec(db, "DROP TABLE settings");
  EXPECT_EQ(logbook::psk_settings_from_db(db), PskReporterSettings{});  // errors never surface
}

TEST_F(SettingsCommands, SecretsAreMaskedAndTheMaskIsNeverStored) {
  const std::string mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  ASSERT_TRUE(save(R"({"qrz_user":"dl1me","qrz_pass":"hunter2","clublog_api":"k-123","lotw_cert_pass":"","eqsl_pass":"e",
                      "site_token":"tok-site-9","cloud_code":"ABCDEFGHIJKLMNOPQRSTUVWXY","phone_code":"6VYD-GTAF"})").ok);
  Json s = settings();
  EXPECT_EQ(s["qrz_user"], "dl1me");  // logins stay readable
  for (const char* k : {"qrz_pass", "clublog_api", "eqsl_pass", "site_token", "cloud_code", "phone_code"})
    EXPECT_EQ(s[k], mask) << k;
  EXPECT_EQ(s["lotw_cert_pass"], "");  // nothing stored shows as nothing
  for (const char* clear : {"hunter2", "tok-site-9", "ABCDEFGHIJKLMNOPQRSTUVWXY", "6VYD-GTAF"})
    EXPECT_EQ(s.dump().find(clear), std::string::npos) << clear;
  // The Remote tab reads the pairing code where it shows it.
  Answer info = run("remote_info");
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["code"], "6VYD-GTAF");

  // The page sends the whole copy back: the masks keep the stored values,
  // a newly typed secret and an emptied one are written.
  Json back = s;
  back["eqsl_pass"] = "new";
  back["clublog_api"] = "";
  back["my_note"] = mask;  // not a secret key: stored as given
  ASSERT_TRUE(run("save_settings", {{"settings", back}}).ok);
  auto stored = [&](const char* k) {
    return st->db.with([&](logbook::Db& db) { return logbook::get_setting(db, k).value_or("<none>"); });
  };
  EXPECT_EQ(stored("qrz_pass"), "hunter2");
  EXPECT_EQ(stored("site_token"), "tok-site-9");
  EXPECT_EQ(stored("cloud_code"), "ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_EQ(stored("phone_code"), "6VYD-GTAF");
  EXPECT_EQ(stored("eqsl_pass"), "new");
  EXPECT_EQ(stored("clublog_api"), "");
  EXPECT_EQ(stored("my_note"), mask);
}

// The page holds the site token only as the mask; the online band it starts
// still logs in with the stored one.
TEST(SecretMask, TheOnlineBandLogsInWithTheStoredToken) {
  test::AirFake fake;
  ASSERT_TRUE(fake.ok());
  test::ScopedEnv site("QUORIN_SITE_URL", fake.base().c_str());
  test::ScopedEnv trust("SSL_CERT_FILE", fake.cert().string().c_str());
  test::TempDir t;
  App app;
  auto st = test::manage_decode_state(app, t.path());
  st->rx.with([](receiver::ReceiverState& rx) {
    rx = receiver::new_receiver_state();
    rx.sources.rig = rig::rig_session_source();
  });
  st->db.with([](logbook::Db& db) { logbook::set_setting(db, "site_token", " T0k "); });
  const Json rig = {{"protocol", "air"}, {"audio_in", "air"}, {"audio_out", "air"}, {"ptt", "cat"},
                    {"token", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"}, {"grid", "JO22"}};
  auto started = test::call(app, "rx_start",
                            {{"params", {{"host", ""}, {"port", 0}, {"freq_khz", 14074}, {"mode", "usb"}, {"rig", rig}}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  for (int i = 0; i < 100 && fake.targets().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(fake.targets().empty());
  EXPECT_EQ(fake.targets().at(0), "/api/v1/air?token=T0k&grid=JO22&khz=14074&mode=usb");
  (void)test::call(app, "rx_stop");
  EXPECT_TRUE(receiver::wait_receiver_threads_idle(std::chrono::seconds(10)));
  app.shutdown();
}
