// The site, update and diagnostics commands as the page calls them: their
// argument names and answer shapes.
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "app_fixture.hpp"
#include "core/env.hpp"
#include "fakes/http_fake.hpp"
#include "logbook/db.hpp"
#include "test_util.hpp"

using namespace quorin;
using test::HttpFake;

namespace {

// Both environment variables are set by earlier members before App is built, so the app sees the
// fake site and the temporary data dir. TearDown shuts the app down before the members are
// destroyed.
class SiteCommands : public ::testing::Test {
 protected:
  test::TempDir dir;
  HttpFake site;
  test::ScopedEnv url{"QUORIN_SITE_URL", site.url("").c_str()};
  test::ScopedEnv data{"QUORIN_DATA_DIR", dir.path().c_str()};
  App app;
  std::shared_ptr<AppState> st;

  void SetUp() override {
    st = std::make_shared<AppState>(logbook::open_logbook(dir.path() / "quorin.sqlite"));
    app.manage(st);
  }
  void TearDown() override { app.shutdown(); }
  Answer call(const std::string& cmd, Json args) { return test::call(app, cmd, std::move(args)); }
};

TEST_F(SiteCommands, ArgumentsAndAnswers) {
  site.set("/api/v1/app/register", {200, R"({"token":"t1","swl_id":null})"});
  // site_post sends the "body" JSON to "path" and answers the site's parsed JSON.
  Answer a = call("site_post", {{"path", "/api/v1/app/register"}, {"body", {{"install_id", "abc"}}}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["token"], "t1");

  site.set("/api/v1/dx?since=0&limit=500&hours=24", {200, R"({"rows":[]})"});
  // The path is passed with its query, and the server matches the whole target.
  a = call("site_get", {{"path", "/api/v1/dx?since=0&limit=500&hours=24"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value["rows"].is_array());

  a = call("site_upload", {{"path", "/api/v1/recordings"}, {"bodyB64", "QUJD"}, {"contentType", "audio/mpeg"}, {"meta", ""}});
  // Without a stored site key the upload is refused before any request, and the reason is the
  // answer value.
  EXPECT_EQ(a.value, "no site key yet");

  // The update check must reach exactly this target: platform, architecture, version 0.4.8, the
  // given lang and an empty channel.
  site.set(std::string("/api/v1/app/update/linux/") + core::env::arch() + "/0.4.8?lang=ru&channel=", {204, ""});
  a = call("update_check", {{"lang", "ru"}});
  ASSERT_TRUE(a.ok) << a.value;
  // A 204 answer means no update, and the command answers null.
  EXPECT_TRUE(a.value.is_null());
  a = call("update_install", {{"lang", "ru"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "no update");

  // Both diagnostics commands refuse without a site key, and the reason is the answer value.
  a = call("diag_send", {{"reason", nullptr}});
  EXPECT_EQ(a.value, "no site key");
  a = call("diag_last_error", Json::object());
  EXPECT_EQ(a.value, "no site key");
}

}  // namespace
