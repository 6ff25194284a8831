#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "fakes/http_fake.hpp"
#include "services/http.hpp"
#include "services/logup.hpp"
#include "services_fixture.hpp"

using namespace quorin;
using services::UploadStatus;

namespace {

// The fields of a form body, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  auto decode = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t e = body.find('&', pos);
    if (e == std::string::npos) e = body.size();
    std::string kv = body.substr(pos, e - pos);
    size_t eq = kv.find('=');
    out.emplace_back(decode(kv.substr(0, eq)), eq == std::string::npos ? "" : decode(kv.substr(eq + 1)));
    pos = e + 1;
  }
  return out;
}

struct Uploads : test::ServiceLog {
  test::HttpFake fake;
  test::ScopedEnv base{"QUORIN_LOGUP_BASE", fake.url("").c_str()};
  void qrz_on() {
    set("qrzlog_on", "1");
    set("qrzlog_key", " KEY-1234 ");
  }
  void clublog_on() {
    set("clublog_on", "1");
    set("clublog_email", " me@example.org ");
    set("clublog_pass", "p w");
    set("clublog_api", "APIKEY");
  }
  void eqsl_on() {
    set("eqsl_up_on", "1");
    set("eqsl_user", "DL1ME");
    set("eqsl_pass", "s3cret&x");
  }
};

}  // namespace

TEST(LogupSettings, SwitchesAndCredentialsDecideWhatIsOn) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    const char* service;
    bool on;
  };
  const Case cases[] = {
      {"qrz on", {{"qrzlog_on", "1"}, {"qrzlog_key", "K"}}, "qrz", true},
      {"qrz '1 '", {{"qrzlog_on", "1 "}, {"qrzlog_key", "K"}}, "qrz", false},
      {"qrz true", {{"qrzlog_on", "true"}, {"qrzlog_key", "K"}}, "qrz", false},
      {"qrz blank key", {{"qrzlog_on", "1"}, {"qrzlog_key", "   "}}, "qrz", false},
      {"clublog one-space password", {{"clublog_on", "1"}, {"clublog_email", "a@b"}, {"clublog_pass", " "}}, "clublog", true},
      {"clublog no password", {{"clublog_on", "1"}, {"clublog_email", "a@b"}}, "clublog", false},
      {"eqsl on", {{"eqsl_up_on", "1"}, {"eqsl_user", "U"}, {"eqsl_pass", "P"}}, "eqsl", true},
      {"eqsl blank user", {{"eqsl_up_on", "1"}, {"eqsl_user", " "}, {"eqsl_pass", "P"}}, "eqsl", false},
      {"lotw needs only its switch", {{"lotw_on", "1"}}, "lotw", true},
      {"upper-case name", {{"qrzlog_on", "1"}, {"qrzlog_key", "K"}}, "QRZ", false},
  };
  for (const auto& c : cases) {
    test::ServiceLog log;
    for (auto& [k, v] : c.settings) log.set(k, v);
    bool on = log.db.with([&](logbook::Db& d) { return services::logup_enabled_services(d, c.service); });
    EXPECT_EQ(on, c.on) << c.what;
  }
}

TEST(LogupSettings, EndpointsFollowTheBaseAndTheSummaryCountsInternetContactsOut) {
  {
    test::ScopedEnv unset("QUORIN_LOGUP_BASE", nullptr);
    EXPECT_EQ(services::logup_endpoint("qrz").rfind("https://", 0), 0u);
    EXPECT_TRUE(services::logup_endpoint("eqsl").ends_with("/qslcard/ImportADIF.cfm"));
    EXPECT_EQ(services::logup_endpoint("lotw"), "");
  }
  test::ScopedEnv base("QUORIN_LOGUP_BASE", "http://127.0.0.1:9");
  EXPECT_EQ(services::logup_endpoint("clublog"), "http://127.0.0.1:9/clublog");
  EXPECT_EQ(services::logup_endpoint("lotw"), "http://127.0.0.1:9/lotw");

  test::ServiceLog log;
  log.add_qsos(3);
  log.db.with([](logbook::Db& d) {
    logbook::Qso q;
    q.qso_date = "20240301";
    q.time_on = "0900";
    q.call = "K1NET";
    q.mode = "FT8";
    q.prop_mode = "INTERNET";
    logbook::insert_qso(d, q);
    logbook::mark_qso_uploaded(d, 1, "qrz");
  });
  auto sum = log.db.with([](logbook::Db& d) { return services::logup_pending_summary(d); });
  EXPECT_EQ(sum, (std::vector<std::pair<std::string, uint64_t>>{{"qrz", 2}, {"clublog", 3}, {"eqsl", 3}, {"lotw", 3}}));
}

TEST(LogupRun, NothingPendingSendsTwoStatesAndNoRequest) {
  Uploads u;
  u.qrz_on();
  auto st = services::start_logup(u.ctx(), "qrz");
  EXPECT_EQ(st, (UploadStatus{"qrz", 0, 0, 0, "", false}));
  ASSERT_EQ(u.states.size(), 2u);
  EXPECT_TRUE(u.states[0].running);
  EXPECT_EQ(u.fake.hits(), 0u);
}

TEST(LogupRun, RefusalsBeforeTheFirstState) {
  Uploads u;
  auto err = [&](const char* service) {
    try {
      services::start_logup(u.ctx(), service);
    } catch (const core::Error& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(err("clublog"), "clublog: not set up");
  EXPECT_EQ(err("QRZ"), "QRZ: not set up");
  EXPECT_EQ(err("nosuch"), "nosuch: not set up");
  u.db.poison_for_test();
  EXPECT_EQ(err("qrz"), core::kPoisoned);
  EXPECT_TRUE(u.states.empty());
}

TEST(LogupRun, QrzAnswersDecideMarksAndStops) {
  struct Case {
    const char* what;
    std::string answer;
    int qsos;
    UploadStatus want;
    size_t requests;
  };
  const Case cases[] = {
      {"ok", "RESULT=OK&LOGID=1", 2, {"qrz", 0, 2, 0, "", false}, 2},
      {"duplicate in any case", "RESULT=FAIL&REASON=Unable to add QSO: DupLicate", 2, {"qrz", 0, 2, 0, "", false}, 2},
      {"refusal goes on", "RESULT=FAIL&REASON=bad band&COUNT=0", 2, {"qrz", 0, 0, 2, "bad band&COUNT=0", false}, 2},
      {"auth in the reason stops", "RESULT=FAIL&REASON=not AUTHorized", 5, {"qrz", 5, 0, 1, "not AUTHorized", false}, 1},
      {"invalid api key stops", "RESULT=AUTH&invalid api key", 3, {"qrz", 3, 0, 1, "RESULT=AUTH&invalid api key", false}, 1},
  };
  for (const auto& c : cases) {
    Uploads u;
    u.qrz_on();
    u.add_qsos(c.qsos);
    u.fake.set("/qrz", {200, c.answer, "text/plain"});
    auto st = services::start_logup(u.ctx(), "qrz");
    EXPECT_EQ(st, c.want) << c.what;
    EXPECT_EQ(u.fake.hits(), c.requests) << c.what;
    EXPECT_EQ(u.pending("qrz"), static_cast<size_t>(c.qsos) - c.want.sent) << c.what;
  }
  // The form: the key trimmed, one ADIF record per request.
  Uploads u;
  u.qrz_on();
  u.add_qsos(1);
  u.fake.set("/qrz", {200, "RESULT=OK", "text/plain"});
  services::start_logup(u.ctx(), "qrz");
  auto f = form_fields(u.fake.requests().at(0).body);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"KEY", "KEY-1234"}));
  EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"ACTION", "INSERT"}));
  EXPECT_NE(f[2].second.find("<CALL:6>DL0ABC<QSO_DATE:8>20240301"), std::string::npos) << f[2].second;
  EXPECT_TRUE(f[2].second.ends_with("<EOR>\n"));
}

TEST(LogupRun, ClubLogStatusAndTextTogether) {
  struct Case {
    const char* what;
    int status;
    std::string text;
    uint64_t sent, failed, pending;
    size_t requests;
  };
  const Case cases[] = {
      {"200 OK", 200, "OK", 2, 0, 0, 2},
      {"200 Dupe", 200, "Dupe", 2, 0, 0, 2},
      {"500 OK is a refusal", 500, "OK", 0, 2, 0, 2},
      {"400 goes on", 400, "Invalid ADIF", 0, 2, 0, 2},
      {"403 stops", 403, "Access denied", 0, 1, 2, 1},
      {"200 without a word", 200, "fail", 0, 2, 0, 2},
  };
  for (const auto& c : cases) {
    Uploads u;
    u.clublog_on();
    u.add_qsos(2);
    u.fake.set("/clublog", {c.status, c.text, "text/plain"});
    auto st = services::start_logup(u.ctx(), "clublog");
    EXPECT_EQ(st.sent, c.sent) << c.what;
    EXPECT_EQ(st.failed, c.failed) << c.what;
    EXPECT_EQ(st.pending, c.pending) << c.what;
    EXPECT_EQ(st.error, c.failed ? c.text : "") << c.what;
    EXPECT_EQ(u.fake.hits(), c.requests) << c.what;
  }
  Uploads u;
  u.clublog_on();
  u.add_qsos(1);
  u.fake.set("/clublog", {200, "OK", "text/plain"});
  services::start_logup(u.ctx(), "clublog");
  auto f = form_fields(u.fake.requests().at(0).body);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].second, "me@example.org");
  EXPECT_EQ(f[1].second, "p w");  // as stored
  EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"callsign", ""}));
  EXPECT_EQ(f[3].second, "APIKEY");

  Uploads noapi;
  noapi.clublog_on();
  noapi.set("clublog_api", " ");
  noapi.add_qsos(1);
  EXPECT_THROW(
      {
        try {
          services::start_logup(noapi.ctx(), "clublog");
        } catch (const core::Error& e) {
          EXPECT_STREQ(e.what(), "Club Log: the application key is missing");
          throw;
        }
      },
      core::Error);
  ASSERT_EQ(noapi.states.size(), 2u);
  EXPECT_FALSE(noapi.states[1].running);
}

TEST(LogupRun, EqslAnswersAreCountedNotGuessed) {
  struct Case {
    const char* what;
    std::string answer;
    size_t batch;
    bool accepted;
    std::string error;
  };
  const Case cases[] = {
      {"all added", "Result: 3 out of 3 records added<BR>", 3, true, ""},
      {"none added", "Result: 0 out of 100 records added", 100, false, "Result: 0 out of 100 records added"},
      {"duplicates make up the rest",
       "Warning: Y=2024 M=03 D=01 DL0ABC 20M FT8 Bad record: Duplicate\n"
       "Warning: Y=2024 M=03 D=01 DL1ABC 20M FT8 Bad record: Duplicate\nResult: 1 out of 3 records added\n",
       3, true, ""},
      {"one lost without a note", "Duplicate\nRESULT: 1 OUT OF 3 RECORDS ADDED", 3, false, "RESULT: 1 OUT OF 3 RECORDS ADDED"},
      {"another batch size", "Result: 2 out of 2 records added", 3, false, "Result: 2 out of 2 records added"},
      {"login", "Error: No match on eQSL_User/eQSL_Pswd (bad PASSWORD)", 3, false, "eQSL: login refused"},
      {"other text, controls left out", "Error:\r\n\tsomething\x01 broke", 3, false, "Error:something broke"},
  };
  for (const auto& c : cases) {
    auto v = services::judge_eqsl_answer(c.answer, c.batch);
    EXPECT_EQ(v.accepted, c.accepted) << c.what;
    EXPECT_EQ(v.error, c.error) << c.what;
  }
}

TEST(LogupRun, EqslBatchesOfAHundredStopAtTheFirstRefusal) {
  Uploads u;
  u.eqsl_on();
  u.set("eqsl_nick", " Home ");
  u.add_qsos(250);
  int n = 0;
  u.fake.set_handler([&](const test::HttpFake::Request&) {
    ++n;
    return test::HttpFake::Reply{200, n == 2 ? "Result: 0 out of 100 records added" : "Result: 100 out of 100 records added",
                                 "text/html"};
  });
  auto st = services::start_logup(u.ctx(), "eqsl");
  EXPECT_EQ(st, (UploadStatus{"eqsl", 150, 100, 100, "Result: 0 out of 100 records added", false}));
  EXPECT_EQ(u.fake.hits(), 2u);
  EXPECT_EQ(u.pending("eqsl"), 150u);
  auto f = form_fields(u.fake.requests().at(0).body);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].second, "DL1ME");
  EXPECT_EQ(f[1].second, "s3cret&x");
  EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"EQSL_QTH_NICKNAME", "Home"}));
  const std::string& doc = f[2].second;
  EXPECT_EQ(doc.substr(0, 62), "Kestrelon upload\n<ADIF_VER:5>3.1.4<PROGRAMID:9>Kestrelon<EOH>\n");
  size_t records = 0;
  for (size_t p = doc.find("<EOR>"); p != std::string::npos; p = doc.find("<EOR>", p + 1)) ++records;
  EXPECT_EQ(records, 100u);
}

TEST(LogupRun, ASecondRunWaitsForNoneAndIsRefused) {
  Uploads u;
  u.qrz_on();
  u.add_qsos(1);
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  u.fake.set_handler([&](const test::HttpFake::Request&) {
    entered.set_value();
    release_f.wait();
    return test::HttpFake::Reply{200, "RESULT=OK", "text/plain"};
  });
  std::thread first([&] { services::start_logup(u.ctx(), "qrz"); });
  entered.get_future().wait();
  size_t states_before = u.states.size();
  try {
    services::start_logup(u.ctx(), "eqsl");
    ADD_FAILURE() << "no refusal";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "an upload is running already");
  }
  EXPECT_EQ(u.states.size(), states_before);
  release.set_value();
  first.join();
  EXPECT_EQ(u.pending("qrz"), 0u);
}

TEST(LogupRun, TransportFailuresCarryNoCredentials) {
  // A port nothing listens on.
  std::string closed;
  {
    test::HttpFake gone;
    closed = gone.url("");
  }
  test::ServiceLog log;
  test::ScopedEnv base("QUORIN_LOGUP_BASE", closed.c_str());
  log.set("eqsl_up_on", "1");
  log.set("eqsl_user", "DL1ME");
  log.set("eqsl_pass", "hunter2 pass");
  log.add_qsos(2);
  auto st = services::start_logup(log.ctx(), "eqsl");
  EXPECT_EQ(st.failed, 2u);
  EXPECT_FALSE(st.error.empty());
  for (const char* secret : {"hunter2", "hunter2%20pass", "DL1ME"}) EXPECT_EQ(st.error.find(secret), std::string::npos);

  // And the cleaner itself, for values inside an address.
  EXPECT_EQ(services::scrub("GET http://h/x?u=DL1ME&p=a%26b failed for a&b", {"DL1ME", "a&b"}),
            "GET http://h/x?u=***&p=*** failed for ***");
}

TEST(LogupRun, RefusalsThatEchoTheAccountShowNeitherLoginNorPassword) {
  struct Case {
    const char* service;
    std::string answer, error;
  };
  const Case cases[] = {
      {"qrz", "RESULT=FAIL&REASON=invalid api key key-1234", "invalid api key ***"},
      {"clublog", "Login failed for ME@EXAMPLE.ORG with password p w", "Login failed for *** with password ***"},
      {"eqsl", "Error: no such user dl1me / s3cret&x", "Error: no such user *** / ***"},
  };
  for (const auto& c : cases) {
    Uploads u;
    u.qrz_on();
    u.clublog_on();
    u.eqsl_on();
    u.add_qsos(1);
    u.fake.set(std::string("/") + c.service, {200, c.answer, "text/plain"});
    auto st = services::start_logup(u.ctx(), c.service);
    EXPECT_EQ(st.failed, 1u) << c.service;
    EXPECT_EQ(st.error, c.error) << c.service;
  }
}

TEST(LogupRun, ANewContactIsUploadedTenSecondsLater) {
  core::ManualClock clk;
  auto* old = core::set_clock(&clk);
  {
    test::TempDir t;
    App app;
    auto st = std::make_shared<AppState>(logbook::open_logbook(t.path() / "quorin.sqlite"));
    app.manage(st);
    test::HttpFake fake;
    fake.set("/qrz", {200, "RESULT=OK", "text/plain"});
    test::ScopedEnv base("QUORIN_LOGUP_BASE", fake.url("").c_str());
    st->db.with([](logbook::Db& d) {
      logbook::set_setting(d, "qrzlog_on", "1");
      logbook::set_setting(d, "qrzlog_key", "K");
    });
    Json q = {{"qso_date", "20240301"}, {"time_on", "1200"}, {"call", "dl1abc"}, {"mode", "FT8"}, {"band", "20m"}};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::call(app, "add_qso", Json{{"qso", q}}).ok);
    while (clk.waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clk.advance(std::chrono::seconds(9));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake.hits(), 0u);
    clk.advance(std::chrono::seconds(1));
    for (int i = 0; i < 500 && fake.hits() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fake.hits(), 3u);
    // The later contacts' turns find nothing left.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake.hits(), 3u);
    EXPECT_EQ(test::call(app, "logup_pending").value["qrz"], 0);
    app.shutdown();
  }
  core::set_clock(old);
}
