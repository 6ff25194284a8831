/*
 * Exercises QSL downloading against an in-process HttpFake server that QUORIN_QSL_BASE points
 * every request at. It covers the request addresses for both services, and how the eQSL reply
 * page's download link is chosen and checked against the configured site. It also covers how
 * status codes, content and ADIF headers turn into results or named errors, and how downloaded
 * records confirm matching logged contacts. For eQSL the handler serves the inbox page first and
 * the file at the linked path second. The last test drives the app command, checking the emitted
 * event and the fallback to a stored password.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "event_recorder.hpp"
#include "fakes/http_fake.hpp"
#include "logbook/db.hpp"
#include "logbook/qso_store.hpp"
#include "services/qsl.hpp"
#include "services_fixture.hpp"

using namespace quorin;

namespace {

// Writes each field as <NAME:length>value, the length being the value's byte count, so "1000"
// becomes <TIME_ON:4>1000. An empty call omits CALL and a null qsl omits QSL_RCVD, which the
// matching tests use for unmatched and unconfirmed records; date and band are fixed.
std::string rec(const std::string& call, const std::string& time, const std::string& mode, const char* qsl = "Y") {
  auto f = [](const char* n, const std::string& v) { return "<" + std::string(n) + ":" + std::to_string(v.size()) + ">" + v; };
  std::string r = call.empty() ? "" : f("CALL", call);
  r += f("QSO_DATE", "20240301") + f("TIME_ON", time) + f("BAND", "20M") + f("MODE", mode);
  if (qsl) r += f("QSL_RCVD", qsl);
  return r + "<EOR>\n";
}

// fake is declared before base, so the server exists when base reads its URL during member
// initialisation.
struct Sync : test::ServiceLog {
  test::HttpFake fake;
  test::ScopedEnv base{"QUORIN_QSL_BASE", fake.url("").c_str()};
  // Returns the core::Error text of a sync with a fixed login, or "<no error>" when the call
  // returns normally, so failures compare as plain strings.
  std::string error(const std::string& service, const std::string& pass = "pw") {
    try {
      services::qsl_sync(db, service, "DL1ME", pass, std::nullopt);
    } catch (const core::Error& e) {
      return e.what();
    }
    return "<no error>";
  }
};

}  // namespace

// Nothing listens on the base port; only URL building runs here. The cases show the password
// percent-encoded (space as %20, & as %26, é as its two UTF-8 bytes). LoTW's since date passes as
// given, eQSL's loses its dashes, and an empty since adds no parameter.
TEST(QslSync, RequestAddresses) {
  test::ScopedEnv base("QUORIN_QSL_BASE", "http://127.0.0.1:9");
  struct Case {
    const char* service;
    const char* login;
    const char* pass;
    const char* since;
    std::string want;
  };
  const Case cases[] = {
      {"lotw", "DL1ME", "a b&c", "",
       "http://127.0.0.1:9/lotwuser/lotwreport.adi?login=DL1ME&password=a%20b%26c&qso_query=1&qso_qsl=yes&qso_qsldetail=yes"},
      {"lotw", "DL1ME", "p", "2024-03-01",
       "http://127.0.0.1:9/lotwuser/lotwreport.adi?login=DL1ME&password=p&qso_query=1&qso_qsl=yes&qso_qsldetail=yes"
       "&qso_qslsince=2024-03-01"},
      {"eqsl", "dl1me", "é", "2024-03-01",
       "http://127.0.0.1:9/qslcard/DownloadInBox.cfm?UserName=dl1me&Password=%C3%A9&RcvdSince=20240301"},
      {"eqsl", "dl1me", "p", "", "http://127.0.0.1:9/qslcard/DownloadInBox.cfm?UserName=dl1me&Password=p"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::qsl_request_url(c.service, c.login, c.pass, c.since), c.want);
  // Service names match exactly: "LOTW" is refused although "lotw" is accepted.
  EXPECT_THROW(services::qsl_request_url("LOTW", "a", "b", ""), core::Error);
}

TEST(QslSync, EqslLinksLeadOnlyToTheEqslSite) {
  test::ScopedEnv base("QUORIN_QSL_BASE", "http://127.0.0.1:9");
  const std::string file = "http://127.0.0.1:9/qslcard/downloadedfiles/x.adi";
  struct Case {
    const char* what;
    std::string page;
    std::string want;  // the address, or the error
  };
  // A relative link resolves under /qslcard/, whether it starts with a slash, with qslcard/ or
  // with the file's folder. An absolute one must match the base's scheme, host and port, and text
  // before an @ is not taken as the host. Links in single quotes or with a mixed-case Href
  // attribute are not accepted; such pages and a page with no link end in the two errors shown.
  const Case cases[] = {
      {"slash and folder", R"(<A HREF="/qslcard/downloadedfiles/x.adi">.ADI file</A>)", file},
      {"folder only", R"(<a href="qslcard/downloadedfiles/x.adi">)", file},
      {"the file's folder", R"(<a href="downloadedfiles/x.adi">)", file},
      {"absolute, same site", R"(<a href="http://127.0.0.1:9/qslcard/downloadedfiles/x.adi">)", file},
      {"another host", R"(<a href="http://evil.example/x.adi">)", "eQSL: the download link points to another site"},
      {"another port", R"(<a href="http://127.0.0.1:10/x.adi">)", "eQSL: the download link points to another site"},
      {"user part naming the site", R"(<a href="http://127.0.0.1:9@evil.example/x.adi">)",
       "eQSL: the download link points to another site"},
      {"https where the site is http", R"(<a href="https://127.0.0.1:9/x.adi">)",
       "eQSL: the download link points to another site"},
      {"single quotes are no link", R"(<a href='x.adi'>Your password</a>)", "eQSL: login refused (check username / password)"},
      {"mixed case attribute, an error page", R"(<a Href="x.adi">Error</a>)", "eQSL: login refused (check username / password)"},
      {"nothing at all", "<html>Thanks</html>", "eQSL: no download link in the reply"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = services::eqsl_download_url(c.page);
    } catch (const core::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  // With the variable unset the real eQSL site applies: http is refused, the host compares without
  // regard to case, and the returned address keeps the page's spelling.
  test::ScopedEnv real("QUORIN_QSL_BASE", nullptr);
  // The real site: https only, host in any case.
  EXPECT_THROW(services::eqsl_download_url(R"(<a href="http://www.eqsl.cc/qslcard/x.adi">)"), core::Error);
  EXPECT_EQ(services::eqsl_download_url(R"(<a href="https://WWW.eqsl.cc/qslcard/x.adi">)"),
            "https://WWW.eqsl.cc/qslcard/x.adi");
}

// Results print as records, confirmed, unmatched. The log is empty here, so "1 0 1" means the one
// record confirmed nothing and matched nothing.
TEST(QslSync, StatusAndHeaderAreChecked) {
  const std::string adif = "LoTW report\n<eoh>\n" + rec("DL0ABC", "1000", "FT8");
  struct Case {
    const char* what;
    const char* service;
    test::HttpFake::Reply first, second;
    std::string want;
  };
  // An HTML reply with an ADIF header still counts as a report, and a lower-case <eoh> is
  // accepted. HTML without a header reads as a refused login, plain text without one as a non-ADIF
  // answer, and any status other than 200 is reported with its number before the body is looked
  // at.
  const Case cases[] = {
      {"lotw fine, lower-case header", "lotw", {200, adif, "text/plain"}, {}, "1 0 1"},
      {"lotw error status", "lotw", {503, adif, "text/plain"}, {}, "LoTW: the server answered HTTP 503"},
      {"lotw html login page", "lotw", {200, "<HTML><body>Username/password incorrect</body></html>", "text/html"}, {},
       "LoTW: login refused (check username / password)"},
      {"lotw html page with a header", "lotw", {200, "<html>" + adif, "text/html"}, {}, "1 0 1"},
      {"lotw neither", "lotw", {200, "Service down", "text/plain"}, {}, "LoTW: the answer is not an ADIF report"},
      {"eqsl fine", "eqsl", {200, R"(<a href="downloadedfiles/x.adi">)", "text/html"}, {200, adif, "text/plain"}, "1 0 1"},
      {"eqsl page status", "eqsl", {500, R"(<a href="downloadedfiles/x.adi">)", "text/html"}, {200, adif, "text/plain"},
       "eQSL: the server answered HTTP 500"},
      {"eqsl file status", "eqsl", {200, R"(<a href="downloadedfiles/x.adi">)", "text/html"}, {404, adif, "text/plain"},
       "eQSL: the server answered HTTP 404"},
      {"eqsl file without a header", "eqsl", {200, R"(<a href="downloadedfiles/x.adi">)", "text/html"},
       {200, "<html>gone</html>", "text/html"}, "eQSL: the download is not an ADIF file"},
  };
  for (const auto& c : cases) {
    Sync s;
    // Only the download path gets the second reply, so the file is reached solely through the link
    // resolved from the page.
    s.fake.set_handler([&](const test::HttpFake::Request& r) {
      return r.path() == "/qslcard/downloadedfiles/x.adi" ? c.second : c.first;
    });
    std::string got;
    try {
      auto res = services::qsl_sync(s.db, c.service, "DL1ME", "pw", std::nullopt);
      got = std::to_string(res.records) + " " + std::to_string(res.confirmed) + " " + std::to_string(res.unmatched);
    } catch (const core::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Eight FT4 contacts are logged and ten records downloaded. The first seven match by call and
// minute even though their mode is FT8, and eQSL records confirm without any QSL_RCVD field. The
// last three confirm nothing, and only two of them count as unmatched, giving {10, 7, 2}.
TEST(QslSync, RecordsAreCountedAndMatchedContactsConfirmed) {
  Sync s;
  s.add_qsos(8, "FT4");  // DL0ABC.. at 10:00, 10:01, ...
  std::string file = "eQSL inbox\n<EOH>\n";
  // Times 1000 to 1006 line up with the logged minutes of DL0ABC to DL6ABC.
  for (int i = 0; i < 7; ++i) file += rec("DL" + std::to_string(i) + "ABC", "10" + std::string(i < 10 ? "0" : "") + std::to_string(i), "FT8", nullptr);
  file += rec("DL7ABC", "1038", "FT8", nullptr);  // 31 minutes off
  file += rec("K1XX", "1000", "FT8", nullptr);
  file += rec("", "1000", "FT8", nullptr);
  // Page and file on the same fake.
  s.fake.set_handler([&](const test::HttpFake::Request& r) {
    if (r.path() == "/qslcard/DownloadInBox.cfm") return test::HttpFake::Reply{200, R"(<A HREF="/qslcard/f.adi">)", "text/html"};
    return test::HttpFake::Reply{200, file, "text/plain"};
  });
  auto res = services::qsl_sync(s.db, "eqsl", "DL1ME", "pw", std::string("2024-03-01"));
  EXPECT_EQ(res, (services::QslSyncResult{10, 7, 2}));
  auto qsos = s.db.with([](logbook::Db& d) { return logbook::all_qsos_in_order(d); });
  // A confirmed contact gets qsl_rcvd "Y" and the service name as its comment; DL7ABC, whose
  // record is 31 minutes off, does not.
  EXPECT_EQ(qsos[0].qsl_rcvd, "Y");
  EXPECT_EQ(qsos[0].comment, "eQSL");
  EXPECT_NE(qsos[7].qsl_rcvd, "Y");
  EXPECT_NE(s.fake.requests().at(0).target.find("&RcvdSince=20240301"), std::string::npos);

  // LoTW takes only records it says are confirmed.
  Sync l;
  l.add_qsos(2);
  // Only the lower-case "y" record confirms: "N" and a missing QSL_RCVD are neither confirmed nor
  // unmatched, giving {3, 1, 0}.
  std::string report = "<EOH>" + rec("DL0ABC", "1000", "FT8", "N") + rec("DL1ABC", "1001", "FT8", nullptr) +
                       rec("DL1ABC", "1001", "FT8", "y");
  l.fake.set_handler([&](const test::HttpFake::Request&) { return test::HttpFake::Reply{200, report, "text/plain"}; });
  EXPECT_EQ(services::qsl_sync(l.db, "lotw", "DL1ME", "pw", std::nullopt), (services::QslSyncResult{3, 1, 0}));
  // With no since date the request carries no qso_qslsince parameter.
  EXPECT_EQ(l.fake.requests().at(0).target.find("qso_qslsince"), std::string::npos);
}

// The base URL comes from a server that is destroyed at once, so each sync fails to connect. The
// error must name neither the login nor the password, raw or percent-encoded, nor the request
// paths that would carry them.
TEST(QslSync, FailuresNameNoCredentials) {
  std::string closed;
  {
    test::HttpFake gone;
    closed = gone.url("");
  }
  test::ScopedEnv base("QUORIN_QSL_BASE", closed.c_str());
  test::ServiceLog log;
  for (const char* service : {"lotw", "eqsl"}) {
    std::string err;
    try {
      services::qsl_sync(log.db, service, "DL1ME", "top secret", std::nullopt);
    } catch (const core::Error& e) {
      err = e.what();
    }
    EXPECT_FALSE(err.empty());
    for (const char* s : {"DL1ME", "top secret", "top%20secret", "lotwreport", "DownloadInBox"})
      EXPECT_EQ(err.find(s), std::string::npos) << service << ": " << err;
  }
}

// The server answers with a bare header, so zero records; a successful command returns the three
// counts as JSON and emits exactly one log:changed event.
TEST(QslSync, TheCommandAnnouncesTheChangedLog) {
  test::TempDir t;
  App app;
  app.manage(std::make_shared<AppState>(logbook::open_logbook(t.path() / "quorin.sqlite")));
  auto names = std::make_shared<test::EventRecorder>();
  app.events().set_sink(names);
  test::HttpFake fake;
  fake.set_handler([](const test::HttpFake::Request&) { return test::HttpFake::Reply{200, "<EOH>", "text/plain"}; });
  test::ScopedEnv base("QUORIN_QSL_BASE", fake.url("").c_str());
  auto a = test::call(app, "qsl_sync", Json{{"service", "lotw"}, {"login", "a"}, {"password", "b"}, {"since", nullptr}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"records":0,"confirmed":0,"unmatched":0})");
  EXPECT_EQ(names->names(), std::vector<std::string>{"log:changed"});
  // An empty password means the stored one: the page never holds it.
  app.state()->db.with([](logbook::Db& db) { logbook::set_setting(db, "lotw_pass", "st0red"); });
  // since is left out entirely here, so the command takes it absent as well as null.
  ASSERT_TRUE(test::call(app, "qsl_sync", Json{{"service", "lotw"}, {"login", "a"}, {"password", ""}}).ok);
  ASSERT_EQ(fake.requests().size(), 2u);
  // The trailing & pins the whole password value, since further parameters follow it.
  EXPECT_NE(fake.requests()[0].target.find("password=b&"), std::string::npos);
  EXPECT_NE(fake.requests()[1].target.find("password=st0red&"), std::string::npos);
  names->clear();
  // The event list is cleared first, so the empty check shows that a failed command emits nothing.
  auto bad = test::call(app, "qsl_sync", Json{{"service", "qrz"}, {"login", "a"}, {"password", "b"}});
  EXPECT_EQ(bad.value, "unknown QSL service");
  EXPECT_TRUE(names->names().empty());
  app.shutdown();
}
