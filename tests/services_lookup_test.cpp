/*
 * Tests the online callsign lookup for QRZ and HamQTH against a fake HTTP server. The tests cover
 * XML helpers, how replies map to a result, retry after session errors, key aging per user,
 * fallback between the services, hiding of credentials in errors, certificate checks and the app
 * commands. Directory points QUORIN_LOOKUP_BASE at the fake, so logins and queries for both
 * services reach its handler, which counts them and records who logged in. Credentials go in as
 * logbook settings through set before a lookup, and one LookupState carries session keys between
 * the lookups made on one fixture.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <pugixml.hpp>
#include <thread>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "fakes/http_fake.hpp"
#include "peers.hpp"
#include "services/lookup.hpp"
#include "services_fixture.hpp"

using namespace quorin;
using Reply = test::HttpFake::Reply;

namespace {

// Wraps extra in a QRZ success reply whose session carries the key K1; these serve as canned query
// answers.
std::string qrz_found(const std::string& extra) {
  return "<?xml version=\"1.0\"?><QRZDatabase version=\"1.34\" xmlns=\"http://xmldata.qrz.com\"><Callsign>" + extra +
         "</Callsign><Session><Key>K1</Key></Session></QRZDatabase>";
}
// QRZ reports service errors in Session/Error, where the lookup reads them.
std::string qrz_error(const std::string& text) {
  return "<QRZDatabase><Session><Error>" + text + "</Error></Session></QRZDatabase>";
}
// HamQTH success reply, with the record fields inside search.
std::string hamqth_found(const std::string& extra) {
  return "<HamQTH version=\"2.8\" xmlns=\"https://www.hamqth.com\"><search>" + extra + "</search></HamQTH>";
}
// HamQTH reports service errors in session/error.
std::string hamqth_error(const std::string& text) {
  return "<HamQTH><session><error>" + text + "</error></session></HamQTH>";
}

// Both lookup services on one fake: logins answer a new key each, queries
// answer the next prepared reply (the last one again when they run out).
struct Directory : test::ServiceLog {
  // Declared before base because members are built in declaration order, so the fake's URL exists
  // when base reads it.
  test::HttpFake fake;
  test::ScopedEnv base{"QUORIN_LOOKUP_BASE", fake.url("").c_str()};
  // Keeps session keys between lookups on this fixture, so a second lookup can skip the login.
  services::LookupState st;
  std::mutex m;
  // Only touched inside the handler under m; the tests read them after the lookup returns.
  int logins = 0, queries = 0;
  std::vector<std::string> login_users;
  std::vector<std::string> qrz_replies{qrz_found("<call>DL1ABC</call>")};
  std::vector<std::string> hamqth_replies{hamqth_found("<callsign>dl1abc</callsign>")};
  // Setting a canned reply here makes every QRZ login answer with it, for example an error or a
  // reply without a key.
  std::string qrz_login_reply;  // empty: a fresh key

  Directory() {
    fake.set_handler([this](const test::HttpFake::Request& r) {
      std::lock_guard g(m);
      // QRZ is recognised by its path; every other request counts as HamQTH.
      bool qrz = r.path() == "/xml/current/";
      // A QRZ login is a POST with credentials in the body, as the body check in the reply test
      // shows. A HamQTH login is a GET whose target holds ?u=.
      bool login = qrz ? r.method == "POST" : r.target.find("?u=") != std::string::npos;
      if (login) {
        ++logins;
        // Keeps the first body field (for example "username=alice") for QRZ, or everything after
        // ?u= for HamQTH.
        login_users.push_back(qrz ? r.body.substr(0, r.body.find('&')) : r.target.substr(r.target.find("?u=") + 3));
        // Keys are numbered by login count, so the third login hands out KEY3 and a query target
        // shows which session it used.
        std::string key = "KEY" + std::to_string(logins);
        if (qrz) return Reply{200, qrz_login_reply.empty() ? "<QRZDatabase><Session><Key>" + key + "</Key></Session></QRZDatabase>" : qrz_login_reply, "text/xml"};
        return Reply{200, "<HamQTH><session><session_id>" + key + "</session_id></session></HamQTH>", "text/xml"};
      }
      auto& list = qrz ? qrz_replies : hamqth_replies;
      // Queries walk the prepared list and then repeat its last entry. With {error, ok}, query 0
      // gets the error and queries 1, 2, … get ok.
      size_t i = std::min<size_t>(queries++, list.size() - 1);
      return Reply{200, list[i], "text/xml"};
    });
  }
  // The lookup reads these settings to decide which service to try.
  void qrz_user(const char* u = "me", const char* p = "pw") {
    set("qrz_user", u);
    set("qrz_pass", p);
  }
  void hamqth_user(const char* u = "me", const char* p = "pw") {
    set("hamqth_user", u);
    set("hamqth_pass", p);
  }
  // Turns the outcome into one string for table tests. A found record yields the "<no error>"
  // marker, and the record itself is dropped.
  std::string lookup_error(const char* call = "DL1ABC") {
    try {
      services::lookup_call_online(db, st, call);
    } catch (const core::Error& e) {
      return e.what();
    }
    return "<no error>";
  }
};

}  // namespace

// Per these cases, names match regardless of namespace prefix and letter case, text is trimmed,
// and the first match in document order wins: "grid" gives JO62, not FN31. Blank text, an element
// that starts with a child element, or a missing name give nullopt, while Call yields the text
// before its child.
TEST(Lookup, XmlChildText) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<a xmlns:q='x'><b><q:Grid> JO62 </q:Grid></b><grid>FN31</grid><Empty>  </Empty><nested><x/>text</nested>"
      "<Call>DL1ABC<i>z</i></Call></a>"));
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"grid", "JO62"}, {"GRID", "JO62"}, {"empty", std::nullopt}, {"nested", std::nullopt},
                        {"call", "DL1ABC"}, {"missing", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(services::xml_child_text(doc, c.name), c.want) << c.name;
  // Signs and exponents parse; a comma decimal and "inf" are rejected.
  EXPECT_EQ(services::read_coordinate(std::string("+52.5")), 52.5);
  EXPECT_EQ(services::read_coordinate(std::string("-1e1")), -10.0);
  EXPECT_EQ(services::read_coordinate(std::string("52,5")), std::nullopt);
  EXPECT_EQ(services::read_coordinate(std::string("inf")), std::nullopt);
}

// QRZ keeps the call as returned, but queries with it trimmed and upper-cased. fname and name are
// joined with a space, qth joins addr2 and country, and a lon that does not parse becomes nullopt.
TEST(Lookup, QrzAndHamqthRepliesFillTheResult) {
  Directory d;
  d.qrz_user();
  d.qrz_replies = {qrz_found("<call>dl1abc</call><fname>Hans</fname><name>Muster</name><addr2>Berlin</addr2>"
                             "<country>Germany</country><grid>JO62qm</grid><lat>52.5</lat><lon>x</lon>"
                             "<email>h@example.org</email><qslmgr>DIRECT</qslmgr>")};
  auto r = services::lookup_call_online(d.db, d.st, " dl1abc ");
  EXPECT_EQ(r.source, "QRZ");
  EXPECT_EQ(r.call, "dl1abc");
  EXPECT_EQ(r.name, "Hans Muster");
  EXPECT_EQ(r.qth, "Berlin, Germany");
  EXPECT_EQ(r.city, "Berlin");
  EXPECT_EQ(r.state, std::nullopt);
  EXPECT_EQ(r.gridsquare, "JO62qm");
  EXPECT_EQ(r.lat, 52.5);
  EXPECT_EQ(r.lon, std::nullopt);
  EXPECT_EQ(r.qsl_via, "DIRECT");
  auto reqs = d.fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The login carries the agent name, and the query then uses the key from that login.
  EXPECT_EQ(reqs[0].body, "username=me&password=pw&agent=Kestrelon0.2");
  EXPECT_EQ(reqs[1].target, "/xml/current/?s=KEY1&callsign=DL1ABC");
  EXPECT_EQ(reqs[1].headers["user-agent"], "Kestrelon/0.2");

  // HamQTH upper-cases the call, maps adr_name to name, uses qth for both qth and city, and maps
  // picture to image.
  Directory h;
  h.hamqth_user();
  h.hamqth_replies = {hamqth_found("<callsign>ok1xyz</callsign><adr_name>Jan</adr_name><qth>Praha</qth>"
                                   "<latitude>50.1</latitude><longitude>14.4</longitude><picture>p.jpg</picture>")};
  auto q = services::lookup_call_online(h.db, h.st, "ok1xyz");
  EXPECT_EQ(q.source, "HamQTH");
  EXPECT_EQ(q.call, "OK1XYZ");
  EXPECT_EQ(q.name, "Jan");
  EXPECT_EQ(q.qth, "Praha");
  EXPECT_EQ(q.city, "Praha");
  EXPECT_EQ(q.lon, 14.4);
  EXPECT_EQ(q.image, "p.jpg");
  EXPECT_EQ(h.fake.requests().at(1).target, "/xml.php?id=KEY1&callsign=OK1XYZ&prg=Kestrelon");
}

// Session-type errors from QRZ cause exactly one new login and one repeat of the query; a second
// refusal is reported as it stands. An Error element beats any data, and a non-XML page fails with
// an XML error.
TEST(Lookup, RetryRules) {
  struct Case {
    const char* what;
    bool qrz;
    std::vector<std::string> replies;
    int logins, queries;
    std::string error;  // empty: found
  };
  const std::string ok_q = qrz_found("<call>DL1ABC</call>"), ok_h = hamqth_found("<callsign>DL1ABC</callsign>");
  const Case cases[] = {
      {"QRZ session", true, {qrz_error("Session Timeout"), ok_q}, 2, 2, ""},
      {"QRZ invalid key, then refused again", true, {qrz_error("Invalid session key"), qrz_error("Session expired")}, 2, 2,
       "QRZ: Session expired"},
      {"QRZ timeout", true, {qrz_error("timeout"), ok_q}, 2, 2, ""},
      {"QRZ invalid but not found", true, {qrz_error("Invalid: Not found: XX1XX")}, 1, 1, "QRZ: Invalid: Not found: XX1XX"},
      {"QRZ other", true, {qrz_error("Account suspended")}, 1, 1, "QRZ: Account suspended"},
      {"QRZ error wins over data", true, {qrz_found("<call>X</call><Error>Not found: X</Error>")}, 1, 1, "QRZ: Not found: X"},
      {"QRZ not XML", true, {"<html><body>502<br></body></html>"}, 1, 1, "QRZ XML: "},
      {"HamQTH session", false, {hamqth_error("Session does not exist or expired"), ok_h}, 2, 2, ""},
      {"HamQTH timeout is no reason", false, {hamqth_error("Request timeout")}, 1, 1, "HamQTH: Request timeout"},
      {"HamQTH not found", false, {hamqth_error("Callsign not found")}, 1, 1, "HamQTH: Callsign not found"},
  };
  // A fresh fixture per case keeps the login and query counters, and the keys, from leaking
  // between cases.
  for (const auto& c : cases) {
    Directory d;
    if (c.qrz) {
      d.qrz_user();
      d.qrz_replies = c.replies;
    } else {
      d.hamqth_user();
      d.hamqth_replies = c.replies;
    }
    std::string err = d.lookup_error();
    if (c.error.empty())
      EXPECT_EQ(err, "<no error>") << c.what;
    else
      EXPECT_TRUE(err.starts_with(c.error)) << c.what << ": " << err;
    // The counts show that one refusal never leads to a loop of logins.
    EXPECT_EQ(d.logins, c.logins) << c.what;
    EXPECT_EQ(d.queries, c.queries) << c.what;
  }
}

// The manual clock is installed for the whole process and restored after the block. Only the
// lookups inside the block see its time.
TEST(Lookup, KeysAgeOutAfter3000SecondsAndBelongToTheirUser) {
  core::ManualClock clk;
  auto* old = core::set_clock(&clk);
  {
    Directory d;
    d.qrz_user("alice", "pw");
    ASSERT_EQ(d.lookup_error(), "<no error>");
    // At 2999 s the key is still reused; one more second makes it stale and forces the second
    // login.
    clk.advance(std::chrono::seconds(2999));
    ASSERT_EQ(d.lookup_error(), "<no error>");
    EXPECT_EQ(d.logins, 1);
    clk.advance(std::chrono::seconds(1));
    ASSERT_EQ(d.lookup_error(), "<no error>");
    EXPECT_EQ(d.logins, 2);
    // Another account logs in for itself at once, though the key is fresh.
    d.qrz_user("bob", "pw2");
    ASSERT_EQ(d.lookup_error(), "<no error>");
    EXPECT_EQ(d.logins, 3);
    // The first two logins belong to alice; bob's login at once is the third.
    EXPECT_EQ(d.login_users, (std::vector<std::string>{"username=alice", "username=alice", "username=bob"}));
    EXPECT_EQ(d.fake.requests().back().target, "/xml/current/?s=KEY3&callsign=DL1ABC");
  }
  core::set_clock(old);

  // When the key's slot has been poisoned through poison_for_test, session_key_if_fresh returns
  // nullopt rather than throwing.
  services::LookupSession s;
  services::store_session_key(s, "u", "k");
  s.slot.poison_for_test();
  EXPECT_EQ(services::session_key_if_fresh(s, "u"), std::nullopt);
}

// QRZ is tried first and HamQTH second, and when both fail their errors are joined with "; ". The
// request counts follow: a failed QRZ login plus a HamQTH login and query make 3, and a missing
// password sends no request.
TEST(Lookup, WhichServiceAnswers) {
  struct Case {
    const char* what;
    std::function<void(Directory&)> setup;
    std::string want;  // the source, or the error
    size_t requests;
  };
  const Case cases[] = {
      {"nothing set", [](Directory&) {}, "no lookup service configured", 0},
      {"QRZ without password", [](Directory& d) { d.qrz_user("me", ""); }, "QRZ: credentials not set", 0},
      {"password without user is ignored", [](Directory& d) { d.set("qrz_pass", "pw"); d.hamqth_user(); }, "HamQTH", 2},
      {"QRZ fails, HamQTH answers",
       [](Directory& d) {
         d.qrz_user();
         d.qrz_login_reply = qrz_error("Username/password incorrect");
         d.hamqth_user();
       },
       "HamQTH", 3},
      {"both fail, joined",
       [](Directory& d) {
         d.qrz_user();
         d.qrz_login_reply = "<QRZDatabase/>";
         d.hamqth_user("me", "");
       },
       "QRZ: no session key; HamQTH: credentials not set", 1},
  };
  for (const auto& c : cases) {
    Directory d;
    c.setup(d);
    std::string got;
    try {
      got = services::lookup_call_online(d.db, d.st, "DL1ABC").source;
    } catch (const core::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(d.fake.hits(), c.requests) << c.what;
  }
}

// The server is destroyed at the end of the block, so its URL no longer answers and both services
// fail at the transport level.
TEST(Lookup, FailuresNameNoCredentials) {
  std::string closed;
  {
    test::HttpFake gone;
    closed = gone.url("");
  }
  test::ScopedEnv base("QUORIN_LOOKUP_BASE", closed.c_str());
  test::ServiceLog log;
  log.set("qrz_user", "qrzuser");
  log.set("qrz_pass", "pa ss");
  log.set("hamqth_user", "hamuser");
  log.set("hamqth_pass", "s3cr&t");
  services::LookupState st;
  std::string err;
  try {
    services::lookup_call_online(log.db, st, "DL1ABC");
  } catch (const core::Error& e) {
    err = e.what();
  }
  EXPECT_TRUE(err.starts_with("QRZ: ")) << err;
  EXPECT_NE(err.find("; HamQTH: "), std::string::npos) << err;
  // Neither the user nor the password may appear, whether raw or URL-encoded, and neither may the
  // HamQTH path.
  for (const char* s : {"qrzuser", "pa ss", "pa%20ss", "hamuser", "s3cr&t", "s3cr%26t", "xml.php"})
    EXPECT_EQ(err.find(s), std::string::npos) << s << " in " << err;
}

// s_server presents a self-signed certificate, so the lookup has to fail while verifying it rather
// than talk to the server.
TEST(Lookup, CertificatesAreChecked) {
  std::string openssl = test::find_tool("openssl");
  if (openssl.empty()) MISSING_PEER() << "openssl is not installed";
  test::TempDir t;
  std::string key = (t.path() / "key.pem").string(), cert = (t.path() / "cert.pem").string();
  int rc = 0;
  test::run_capture({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert},
                    &rc);
  ASSERT_EQ(rc, 0);
  // The listener is only probed after s_server is confirmed to be listening on this port, so a
  // failure is not just a server that has not started yet.
  const uint16_t p = test::unused_loopback_port(SOCK_STREAM);
  const std::string port = std::to_string(p);
  test::Background server({openssl, "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + port, "-cert", cert,
                           "-key", key},
                          t.path() / "s_server.log");
  ASSERT_TRUE(server.running());
  // Asked once it listens; its log says why when it never does.
  ASSERT_TRUE(test::eventually([&] { return test::listens(server.pid(), p); })) << test::read_file(t.path() / "s_server.log");
  test::ScopedEnv base("QUORIN_LOOKUP_BASE", ("https://127.0.0.1:" + port).c_str());
  test::ServiceLog log;
  log.set("qrz_user", "me");
  log.set("qrz_pass", "pw");
  services::LookupState st;
  std::string err;
  try {
    services::lookup_call_online(log.db, st, "DL1ABC");
  } catch (const core::Error& e) {
    err = e.what();
  }
  EXPECT_TRUE(err.starts_with("QRZ: SSL certificate problem")) << err;
}

// online_lookup returns every field, with null for those the reply lacks. own_grid_guess looks up
// the trimmed my_call and returns the grid upper-cased together with its source, "lookup".
TEST(Lookup, CommandsAnswerTheRecordAndTheOwnLocator) {
  test::TempDir t;
  App app;
  auto st = std::make_shared<AppState>(logbook::open_logbook(t.path() / "quorin.sqlite"));
  app.manage(st);
  test::HttpFake fake;
  fake.set_handler([](const test::HttpFake::Request& r) {
    if (r.method == "POST") return Reply{200, "<QRZDatabase><Key>K</Key></QRZDatabase>", "text/xml"};
    return Reply{200, qrz_found("<call>DL1ME</call><grid>jo62qm</grid>"), "text/xml"};
  });
  test::ScopedEnv base("QUORIN_LOOKUP_BASE", fake.url("").c_str());
  st->db.with([](logbook::Db& d) {
    logbook::set_setting(d, "qrz_user", "me");
    logbook::set_setting(d, "qrz_pass", "pw");
    logbook::set_setting(d, "my_call", " dl1me ");
  });
  auto a = test::call(app, "online_lookup", Json{{"call", "dl1me"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(),
            R"({"source":"QRZ","call":"DL1ME","name":null,"qth":null,"gridsquare":"jo62qm","country":null,"lat":null,)"
            R"("lon":null,"email":null,"qsl_via":null,"image":null,"city":null,"state":null})");
  auto g = test::call(app, "own_grid_guess");
  ASSERT_TRUE(g.ok) << g.value.dump();
  EXPECT_EQ(g.value, Json::array({"JO62QM", "lookup"}));
  app.shutdown();
}

// The user and password are masked as *** in any letter case (DL1XYZ, Hunter22), at login as well
// as on a query.
TEST(Lookup, AnswersThatEchoTheLoginShowNeitherLoginNorPassword) {
  struct Case {
    const char* what;
    bool qrz, at_login;
    std::string text;  // the service's own words
    std::string error;
  };
  const Case cases[] = {
      {"QRZ login", true, true, "Username/password incorrect for DL1XYZ (pass hunter22)", "QRZ: Username/password incorrect for *** (pass ***)"},
      {"QRZ query", true, false, "Session Timeout for dl1xyz", "QRZ: Session Timeout for ***"},
      {"HamQTH login", false, true, "Wrong user name DL1XYZ or password Hunter22", "HamQTH: Wrong user name *** or password ***"},
  };
  for (const auto& c : cases) {
    Directory d;
    if (c.qrz) {
      d.qrz_user("dl1xyz", "hunter22");
      if (c.at_login) d.qrz_login_reply = qrz_error(c.text);
      d.qrz_replies = {qrz_error(c.text)};
    } else {
      d.hamqth_user("dl1xyz", "hunter22");
      d.hamqth_replies = {hamqth_error(c.text)};
      // For a failing HamQTH login, the handler is replaced so that every request, the login
      // included, gets the error reply.
      if (c.at_login)
        d.fake.set_handler([&](const test::HttpFake::Request&) { return Reply{200, hamqth_error(c.text), "text/xml"}; });
    }
    EXPECT_EQ(d.lookup_error(), c.error) << c.what;
  }
}
